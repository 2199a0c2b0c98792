# gdb pretty-printers for keyrow: Keyrow<T, K> as {[key] = value, ...},
# its iterators (reverse ones too) as the element they give (or "end"),
# Pointer as what it refers to, KeyrowNode as its key and value, String as
# its text, and Docket as its file, header and open mode. Also xmethods, so that
# "print row[3]", "row.at(3)", "row.size()" and "row.empty()" read the list
# instead of calling the program: operator[] would otherwise make the
# element it is asked for.
#
# Loaded by gdb on its own beside libkeyrow_recordfile.so (its auto-load
# directory), or by hand for a program that uses the headers or the static
# libraries:
#
#   (gdb) source /usr/share/keyrow/gdb/keyrow_printers.py
#
# Every printer reads the members by name. A member that is missing (a
# layout this file does not know) makes the printer step aside, and gdb
# prints the raw value as it would without this file.

import gdb
import gdb.printing
import gdb.xmethod

# A list whose links loop, or a count that was overwritten, must not hang
# the debugger: a walk stops after this many elements beyond the count.
_SLACK = 16


def _outer_name(type_):
    """The type's name with every template argument list removed:
    keyrow::Keyrow<int, int>::Iterator<false> gives
    keyrow::Keyrow::Iterator."""
    tag = type_.tag or type_.name
    if tag is None:
        return None
    out = []
    depth = 0
    for c in tag:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def _target(link):
    """The element a Pointer refers to, as a pointer value (null or not)."""
    return link["target"]


def _is_null(pointer):
    return int(pointer) == 0


def _is_end_mark(pointer):
    """Whether a next link is the last element's mark, which holds the
    address of the array with its lowest bit set instead of an element."""
    return int(pointer) & 1 == 1


def _after(element):
    """The element after element, as a pointer value, null after the last."""
    after = _target(element["next"])
    return gdb.Value(0).cast(after.type) if _is_end_mark(after) else after


def _walk(row, limit=None):
    """The elements of a Keyrow in key order, as KeyrowNode values."""
    count = int(row["elementCount"])
    bound = max(count, 0) + _SLACK
    node = _target(row["head"])
    seen = 0
    while not _is_null(node) and seen < bound:
        if limit is not None and seen >= limit:
            return
        element = node.dereference()
        yield element
        seen += 1
        node = _after(element)


def _only_keyrow_iterator(val):
    """Raises unless val is one of Keyrow's iterators: a reverse_iterator of
    anything else is not ours to print."""
    if _outer_name(val.type.strip_typedefs()) != "keyrow::Keyrow::Iterator":
        raise RuntimeError("not a Keyrow iterator")
    return val["node"]


def _check(*reads):
    """Whether every read succeeds: the members exist under these names."""
    try:
        for read in reads:
            read()
        return True
    except (gdb.error, RuntimeError):
        return False


class KeyrowPrinter:
    """Keyrow<T, K>: its size, then {[key] = value, ...}, one child a key
    and one a value, so that gdb's "set print elements" limits them."""

    def __init__(self, val):
        self.val = val

    def to_string(self):
        count = int(self.val["elementCount"])
        type_ = self.val.type.strip_typedefs()
        name = type_.tag or str(type_)
        if count == 0:
            return "%s (empty)" % name
        return "%s with %d element%s" % (name, count, "" if count == 1 else "s")

    def children(self):
        try:
            for i, element in enumerate(_walk(self.val)):
                yield "[%d]" % i, element["key"]
                yield "[%d]" % i, element["data"]
        except gdb.error:
            # Memory that cannot be read (a destroyed array, a stray
            # pointer): what was read so far stands.
            return

    def display_hint(self):
        return "map"


class KeyrowNodePrinter:
    """KeyrowNode<T, K>: its key and its value, without the links, which
    would print the whole list from any element."""

    def __init__(self, val):
        self.val = val

    def to_string(self):
        return None

    def children(self):
        yield "key", self.val["key"]
        yield "data", self.val["data"]


class KeyrowIteratorPrinter:
    """Keyrow<T, K>::iterator and const_iterator: the element, or end."""

    def __init__(self, val):
        self.val = val

    def to_string(self):
        if _is_null(self.val["node"]):
            return "end"
        return None

    def children(self):
        node = self.val["node"]
        if _is_null(node):
            return
        element = node.dereference()
        yield "key", element["key"]
        yield "data", element["data"]


class KeyrowReverseIteratorPrinter:
    """Keyrow<T, K>::reverse_iterator and const_reverse_iterator: the
    element before the one its base stands on, as operator* gives it, or
    end (rend) when there is none."""

    def __init__(self, val):
        self.val = val

    def _element(self):
        base = self.val["current"]
        node = base["node"]
        if not _is_null(node):
            before = _target(node.dereference()["prev"])
            return None if _is_null(before) else before.dereference()
        # From an end(): the tail of the array it ends, as the iterator's
        # own step back finds it.
        row = base["row"]
        if _is_null(row):
            return None
        tail = _target(row.dereference()["tail"])
        return None if _is_null(tail) else tail.dereference()

    def to_string(self):
        if self._element() is None:
            return "end"
        return None

    def children(self):
        element = self._element()
        if element is None:
            return
        yield "key", element["key"]
        yield "data", element["data"]


class PointerPrinter:
    """Pointer<N>: null, or the element it refers to and how many Pointers
    share it."""

    def __init__(self, val):
        self.val = val

    def to_string(self):
        target = _target(self.val)
        if _is_null(target):
            return "keyrow::Pointer (null)"
        if _is_end_mark(target):
            return "keyrow::Pointer (after the last element of the array at 0x%x)" % (int(target) - 1)
        try:
            shared = int(target.dereference()["refCount"])
        except gdb.error:
            return "keyrow::Pointer to %s" % target
        return "keyrow::Pointer (refCount %d) to %s" % (shared, target.format_string(raw=True))

    def children(self):
        target = _target(self.val)
        if _is_null(target) or _is_end_mark(target):
            return
        try:
            yield "*target", target.dereference()
        except gdb.error:
            return


class StringPrinter:
    """String: its text."""

    def __init__(self, val):
        self.val = val

    def to_string(self):
        chars = self.val["chars"]
        if _is_null(chars):
            return "0x0"
        return chars.lazy_string()

    def display_hint(self):
        return "string"


def _open_file_name(descriptor):
    """The name of the inferior's open file descriptor, where the system
    tells it (Linux, a live process); None otherwise."""
    try:
        import os

        pid = gdb.selected_inferior().pid
        if pid <= 0:
            return None
        return os.readlink("/proc/%d/fd/%d" % (pid, descriptor))
    except (OSError, gdb.error, AttributeError):
        return None


class DocketPrinter:
    """Docket: the file it holds (or closed), how it was opened, its header
    and whether it has changes not committed; then its index."""

    def __init__(self, val):
        self.val = val

    def _stream(self):
        return self.val["file"]

    def _handle(self):
        handle = self._stream()["file"]
        if handle.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
            # A Windows HANDLE: INVALID_HANDLE_VALUE is -1, null is none.
            value = int(handle)
            return None if value in (0, (1 << (8 * handle.type.sizeof)) - 1) else value
        value = int(handle)
        return None if value < 0 else value

    def _access(self):
        text = str(self._stream()["access"])
        return text.rsplit("::", 1)[-1]

    def to_string(self):
        handle = self._handle()
        if handle is None:
            where = "closed"
        else:
            name = _open_file_name(handle)
            where = ('"%s"' % name) if name else "open"
            where += " (%s)" % self._access()
        return "keyrow::Docket %s, recordCount %d, indexOffset %d%s" % (
            where,
            int(self.val["recordCount"]),
            int(self.val["indexOffset"]),
            ", changes not committed" if bool(self.val["dirty"]) else "",
        )

    def children(self):
        yield "index", self.val["index"]


# Each printer with the reads it needs: when one fails, the type's layout
# is not the one this file knows, and the value is printed raw.
_PRINTERS = {
    "keyrow::Keyrow": (
        KeyrowPrinter,
        lambda v: (lambda: v["elementCount"], lambda: v["head"]["target"]),
    ),
    "keyrow::KeyrowNode": (
        KeyrowNodePrinter,
        lambda v: (lambda: v["key"], lambda: v["data"]),
    ),
    "keyrow::Keyrow::Iterator": (
        KeyrowIteratorPrinter,
        lambda v: (lambda: v["node"],),
    ),
    "std::reverse_iterator": (
        KeyrowReverseIteratorPrinter,
        lambda v: (
            lambda: _only_keyrow_iterator(v["current"]),
            lambda: v["current"]["row"],
        ),
    ),
    "keyrow::Pointer": (
        PointerPrinter,
        lambda v: (lambda: v["target"],),
    ),
    "keyrow::String": (
        StringPrinter,
        lambda v: (lambda: v["chars"],),
    ),
    "keyrow::Docket": (
        DocketPrinter,
        lambda v: (
            lambda: v["file"]["file"],
            lambda: v["file"]["access"],
            lambda: v["recordCount"],
            lambda: v["indexOffset"],
            lambda: v["dirty"],
            lambda: v["index"],
        ),
    ),
}


class KeyrowPrettyPrinter(gdb.printing.PrettyPrinter):
    def __init__(self):
        super().__init__("keyrow", [gdb.printing.SubPrettyPrinter(n) for n in sorted(_PRINTERS)])

    def __call__(self, val):
        type_ = val.type
        if type_.code == gdb.TYPE_CODE_REF or type_.code == gdb.TYPE_CODE_RVALUE_REF:
            type_ = type_.target()
        type_ = type_.unqualified().strip_typedefs()
        name = _outer_name(type_)
        entry = _PRINTERS.get(name)
        if entry is None:
            return None
        for sub in self.subprinters:
            if sub.name == name and not sub.enabled:
                return None
        printer, reads = entry
        if not _check(*reads(val)):
            return None
        return printer(val)


# row[key] and row.at(key) give the element's value, read from the list;
# a key that is not stored is an error, not an element made on the spot.
class _Lookup(gdb.xmethod.XMethodWorker):
    def __init__(self, key_type):
        self.key_type = key_type

    def get_arg_types(self):
        return self.key_type

    def get_result_type(self, obj, key):
        return obj.type.strip_typedefs().template_argument(0)

    def __call__(self, obj, key):
        wanted = int(key)
        for element in _walk(obj):
            stored = int(element["key"])
            if stored == wanted:
                return element["data"]
            if stored > wanted:
                break
        raise gdb.GdbError("key %d is not stored" % wanted)


class _Size(gdb.xmethod.XMethodWorker):
    def get_arg_types(self):
        return None

    def get_result_type(self, obj):
        return gdb.lookup_type("unsigned long")

    def __call__(self, obj):
        return gdb.Value(int(obj["elementCount"])).cast(gdb.lookup_type("unsigned long"))


class _Empty(gdb.xmethod.XMethodWorker):
    def get_arg_types(self):
        return None

    def get_result_type(self, obj):
        return gdb.lookup_type("bool")

    def __call__(self, obj):
        return gdb.Value(int(obj["elementCount"]) == 0).cast(gdb.lookup_type("bool"))


class KeyrowXMethods(gdb.xmethod.XMethodMatcher):
    _NAMES = {"operator[]": "lookup", "at": "lookup", "size": "size", "empty": "empty"}

    def __init__(self):
        super().__init__("keyrow")
        self.methods = [gdb.xmethod.XMethod(n) for n in sorted(self._NAMES)]

    def match(self, class_type, method_name):
        kind = self._NAMES.get(method_name)
        if kind is None:
            return None
        type_ = class_type.unqualified().strip_typedefs()
        if _outer_name(type_) != "keyrow::Keyrow":
            return None
        if not any(m.name == method_name and m.enabled for m in self.methods):
            return None
        try:
            key_type = type_.template_argument(1)
        except (gdb.error, RuntimeError):
            return None
        if kind == "lookup":
            return _Lookup(key_type)
        if kind == "size":
            return _Size()
        return _Empty()


def register(objfile=None):
    """Registers the printers and the xmethods for objfile, or for every
    program when it is None; loading the file twice replaces them."""
    gdb.printing.register_pretty_printer(objfile, KeyrowPrettyPrinter(), replace=True)
    gdb.xmethod.register_xmethod_matcher(objfile, KeyrowXMethods(), replace=True)


# Auto-loaded beside a library, the printers belong to that library's
# objfile (and still apply to every value of these types); sourced by hand,
# to the whole session.
register(gdb.current_objfile())
