// Intrusive reference counting and the checked smart pointer built on it.
//
//   struct Node : keyrow::RefCounted { int value = 0; };
//
//   keyrow::Pointer<Node> a(new Node);   // the Node's count is 1: a owns it
//   {
//     keyrow::Pointer<Node> b = a;       // 2: a and b share it
//     b->value = 7;                      // checked access
//   }                                    // 1: b gave its reference back
//   keyrow::Pointer<Node> c = std::move(a);  // still 1: c holds it, a is null
//   c.Reset();                           // 0: the Node is deleted here
//   c->value;                            // throws Pointer<Node>::Exceptions::NullTarget
//
// An object derived from RefCounted is owned jointly by the Pointers that
// refer to it; the Pointer that gives back the last reference deletes it,
// through its virtual destructor, inside that very call. Counts are plain
// integers: the types are meant for one thread.
#ifndef KEYROW_SPARSE_POINTER_HPP
#define KEYROW_SPARSE_POINTER_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cstdint>
#include <memory>
#include <type_traits>

namespace keyrow {

template <class N>
class Pointer;

// Base of every object whose life is governed by Pointers. The count is
// changed only by Pointer, so that it always equals the number of Pointers
// that refer to the object.
class RefCounted {
public:
    RefCounted() noexcept = default;
    // A copy is a new object: nobody refers to it yet.
    RefCounted(const RefCounted&) noexcept {}
    // Assignment copies a value, never the count of references to it.
    // cppcheck-suppress operatorEqVarError ; the count belongs to the object, not to its value
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }
    // Virtual, so that the last Pointer to let go, which knows only this
    // base, destroys the whole object.
    virtual ~RefCounted() = default;

    // The number of Pointers that refer to this object now.
    std::int32_t RefCount() const noexcept { return refCount; }

protected:
    void AddRef() noexcept { ++refCount; }

    // Gives back one reference; the last one deletes the object within
    // this call. A count below zero cannot arise while only Pointers count.
    void Release() noexcept
    {
        if (--refCount == 0) {
            Destroy();
        }
    }

private:
    // Out of line where the compiler allows it: the last release is rare on
    // the paths that move links about, and inlining the destructors that it
    // reaches into every link change makes those paths slower.
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    void
    Destroy() noexcept
    {
        delete this;
    }

    template <class N>
    friend class Pointer;

    std::int32_t refCount = 0;
};

// A checked, reference-counting pointer to one object of type N (derived
// from RefCounted), or to nothing. Every access through a null Pointer
// throws Exceptions::NullTarget by value; constructing, copying, moving,
// assigning, resetting, testing and destroying never throw and never
// allocate. Every operation takes constant time, except that giving back
// the last reference destroys the object (and whatever only it kept
// alive).
//
// A Pointer is itself RefCounted, so that a Pointer may in turn be held
// through Pointers like any other counted object; its own count stays 0
// until one is.
template <class N>
class Pointer : public RefCounted {
public:
    enum class Exceptions { NullTarget = 0 };

    // A null Pointer.
    Pointer() noexcept = default;

    // Refers to node (which may be null) and counts one reference to it.
    // The first Pointer made to a new object takes ownership of it.
    explicit Pointer(N* node) noexcept : RefCounted(), target(node) { Take(); }

    // Shares other's target: one more reference to it.
    Pointer(const Pointer& other) noexcept : RefCounted(), target(other.target) { Take(); }

    // Takes over other's reference, leaving other null; no count changes.
    Pointer(Pointer&& other) noexcept : RefCounted(), target(other.target) { other.target = nullptr; }

    ~Pointer() override { GiveBack(target); }

    // Nothing at all happens for self-assignment, not even for a moment.
    // Otherwise other's target is read before anything is given back: other
    // may live inside the old target (a Pointer stepping along its own
    // element's link) and die with it.
    // cppcheck-suppress operatorEqVarError ; Reset stores the target
    Pointer& operator=(const Pointer& other) noexcept
    {
        if (this != std::addressof(other)) {
            Reset(other.target);
        }
        return *this;
    }

    // Takes over other's reference (other becomes null) and gives back the
    // old target's; nothing at all happens for self-assignment. other is
    // emptied before the old target is given back, since other may live
    // inside it.
    Pointer& operator=(Pointer&& other) noexcept
    {
        if (this != std::addressof(other)) {
            N* old = target;
            target = other.target;
            other.target = nullptr;
            GiveBack(old);
        }
        return *this;
    }

    // Refers to node instead of the old target. The new reference is taken
    // before the old one is given back, so that a node kept alive only
    // through the old target (or the old target itself) survives the swap.
    Pointer& Reset(N* node) noexcept
    {
        N* old = target;
        target = node;
        Take();
        GiveBack(old);
        return *this;
    }

    // Lets go of the target (deleting it if this was the last reference)
    // and becomes null.
    Pointer& Reset() noexcept { return Reset(nullptr); }

    N* operator->() { return std::addressof(Checked()); }
    const N* operator->() const { return std::addressof(Checked()); }
    N& operator*() { return Checked(); }
    const N& operator*() const { return Checked(); }

    bool IsNull() const noexcept { return target == nullptr; }
    bool IsNotNull() const noexcept { return target != nullptr; }

    // Identity of the targets; never reaches into them.
    bool operator==(const Pointer& other) const noexcept { return target == other.target; }
    bool operator!=(const Pointer& other) const noexcept { return target != other.target; }

private:
    // The element type lets its array take a whole list apart without
    // counting each reference down one by one.
    friend N;

    static_assert(!std::is_reference_v<N>, "Pointer refers to objects, not references");

    N& Checked() const
    {
        if (target == nullptr) {
            throw Exceptions::NullTarget;
        }
        return *target;
    }

    void Take() noexcept
    {
        static_assert(std::is_base_of_v<RefCounted, N>, "Pointer<N> needs N derived from RefCounted");
        if (target != nullptr) {
            target->AddRef();
        }
    }

    static void GiveBack(N* node) noexcept
    {
        if (node != nullptr) {
            node->Release();
        }
    }

    // Hands the reference over to the caller without giving it back.
    N* Detach() noexcept
    {
        N* node = target;
        target = nullptr;
        return node;
    }

    N* target = nullptr;
};

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_SPARSE_POINTER_HPP
