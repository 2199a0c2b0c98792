// Drives Keyrow<Value, K> through a sequence of operations read from the
// input, for a signed and an unsigned 32-bit key, against a std::map model;
// the array's Verify runs after every step and every element is accounted for
// when an array is destroyed. The operations are those of the array and of
// std::map alike (search, try_emplace, insert_or_assign, erase, copies from
// constant and non-constant arrays, assignment, moves), First/Next walks
// with removals under the cursor, and insertions and copies with an
// allocation refused. Any mismatch aborts with a description.
//
// Each operation is one byte, most followed by a key: a small key (so that
// operations meet stored keys often), an extreme of the key type, or four
// raw bytes. An input that starts with 0xFF reads its operation bytes in a
// wider table, which adds the rest of std::map's vocabulary (the hinted
// insertions, emplace, ranges, count, equal_range, at, erase of a range,
// erase_if, construction from a range, the orderings, and iterators across
// a swap and a move); any other input reads them as it always has, so that
// the saved inputs keep their meaning.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "fuzz/byte_reader.hpp"
#include "tests/support/fail_alloc.hpp"
#include "tests/support/keyrow_check.hpp"

namespace keyrow::fuzzing {
namespace {

// An element value that counts the live ones, so that a destroyed array
// can be seen to have freed every element.
class Value {
public:
    Value() noexcept { ++live; }
    Value(int v) noexcept : value(v) { ++live; }  // NOLINT: the model assigns ints
    Value(const Value& other) noexcept : value(other.value) { ++live; }
    Value& operator=(const Value& other) = default;
    ~Value() { --live; }
    operator int() const noexcept { return value; }  // NOLINT: compared as an int

    static long Live() { return live; }

private:
    int value = 0;
    static inline long live = 0;
};

// Enough steps to build lists a few hundred long; each step verifies the
// whole list, so a run stays quadratic in its length.
constexpr int kMaxSteps = 2000;

// The first byte of an input that reads the wider table of operations.
constexpr std::uint8_t kWideTable = 0xFF;

[[noreturn]] void Abort(const char* what, const char* message)
{
    std::fprintf(stderr, "keyrow fuzzer: %s: %s\n", what, message);
    std::abort();
}

void Check(const ::testing::AssertionResult& result, const char* keyType)
{
    if (!result) {
        Abort(keyType, result.message());
    }
}

template <class K>
K ReadKey(ByteReader& in)
{
    const std::uint8_t selector = in.Byte();
    if (selector >= 0xF8) {
        using Limits = std::numeric_limits<K>;
        const K extremes[] = {Limits::min(), static_cast<K>(Limits::min() + 1),
                              static_cast<K>(Limits::max() - 1), Limits::max()};
        return extremes[selector & 3];
    }
    if (selector >= 0xF0) {
        return static_cast<K>(in.Word());
    }
    // -32 .. 31, which an unsigned key turns into both ends of its range.
    return static_cast<K>(static_cast<int>(selector % 64) - 32);
}

// Indexing, try_emplace or insert_or_assign (by how) with the element's
// allocation refused: a new key must throw the Pointer error and leave the
// array as it was; a stored key allocates nothing and is found as usual.
template <class K>
void FailedInsert(testing::KeyrowAgainstModel<K, Value>& model, K key, std::uint8_t how, const char* keyType)
{
    const bool stored = model.Model().count(key) != 0;
    bool threw = false;
    bool refused = false;
    {
        testing::FailAllocation fail(1);
        try {
            switch (how % 3) {
                case 0:
                    model.Array()[key];
                    break;
                case 1:
                    model.Array().try_emplace(key, 0);
                    break;
                default:
                    // A refused insertion assigns nothing, so the model's
                    // value for a stored key stays right.
                    if (!stored) {
                        model.Array().insert_or_assign(key, 0);
                    } else {
                        model.Array().try_emplace(key, 0);
                    }
                    break;
            }
        } catch (typename testing::KeyrowAgainstModel<K, Value>::Row::Link::Exceptions) {
            threw = true;
        }
        refused = fail.Failed();
    }
    if (threw == stored || refused == stored) {
        Abort(keyType, stored ? "indexing a stored key allocated" : "a refused allocation was not reported");
    }
    Check(model.Verify("failed insert"), keyType);
}

// A copy whose nth element cannot be allocated (n one past the count: none
// fails) either completes or throws the Pointer error, freeing every
// element it made. The source's cursor has walked part of the way; First
// puts it back where the model can follow, and verifies the source.
template <class K>
void FailedCopy(testing::KeyrowAgainstModel<K, Value>& model, std::uint8_t selector, const char* keyType)
{
    using Row = typename testing::KeyrowAgainstModel<K, Value>::Row;
    const std::size_t nth = selector % (model.Model().size() + 1) + 1;
    bool threw = false;
    bool refused = false;
    {
        testing::FailAllocation fail(nth);
        try {
            Row copy(model.Array());
        } catch (typename Row::Link::Exceptions) {
            threw = true;
        }
        refused = fail.Failed();
    }
    if (threw != refused || refused != (nth <= model.Model().size())) {
        Abort(keyType, "a copy did not fail exactly when an allocation was refused");
    }
    // Only the source's own elements are left.
    if (Value::Live() != static_cast<long>(model.Model().size())) {
        Abort(keyType, "a failed copy left elements alive");
    }
    Check(model.First(), keyType);
}

template <class K>
void Run(const std::uint8_t* data, std::size_t size, const char* keyType)
{
    {
        ByteReader in(data, size);
        const bool wide = size > 0 && data[0] == kWideTable;
        if (wide) {
            in.Byte();
        }
        const int operations = wide ? 33 : 24;
        testing::KeyrowAgainstModel<K, Value> model;
        for (int step = 0; step < kMaxSteps && !in.Empty(); ++step) {
            switch (in.Byte() % operations) {
                case 0:
                case 1:
                case 2: {
                    const K key = ReadKey<K>(in);
                    Check(model.Set(key, static_cast<std::int8_t>(in.Byte())), keyType);
                    break;
                }
                case 3:
                    Check(model.Lookup(ReadKey<K>(in)), keyType);
                    break;
                case 4:
                case 5:
                    Check(model.Remove(ReadKey<K>(in)), keyType);
                    break;
                case 6:
                    Check(model.First(), keyType);
                    break;
                case 7:
                case 8:
                    Check(model.Next(), keyType);
                    break;
                case 9:
                    switch (in.Byte() % 3) {
                        case 0:
                            Check(model.Copy(), keyType);
                            break;
                        case 1:
                            Check(model.CopyAndSwitch(), keyType);
                            break;
                        default:
                            FailedCopy(model, in.Byte(), keyType);
                            break;
                    }
                    break;
                case 10:
                    Check(model.Clear(wide ? in.Byte() : 0), keyType);
                    break;
                case 11:
                    Check(model.Destroy(), keyType);
                    if (Value::Live() != 0) {
                        Abort(keyType, "a destroyed array left elements alive");
                    }
                    break;
                case 12:
                    // Removes what the cursor rests on: the next Next goes on
                    // after the removed key.
                    if (auto key = model.CursorKey()) {
                        Check(model.Remove(*key), keyType);
                    }
                    break;
                case 13: {
                    const K key = ReadKey<K>(in);
                    FailedInsert(model, key, in.Byte(), keyType);
                    break;
                }
                case 14: {
                    const K key = ReadKey<K>(in);
                    Check(model.TryEmplace(key, static_cast<std::int8_t>(in.Byte())), keyType);
                    break;
                }
                case 15: {
                    const K key = ReadKey<K>(in);
                    Check(model.InsertOrAssign(key, static_cast<std::int8_t>(in.Byte())), keyType);
                    break;
                }
                case 16: {
                    const K key = ReadKey<K>(in);
                    Check(model.Write(key, static_cast<std::int8_t>(in.Byte())), keyType);
                    break;
                }
                case 17:
                    Check(model.Search(ReadKey<K>(in)), keyType);
                    break;
                case 18:
                    Check(model.EraseKey(ReadKey<K>(in)), keyType);
                    break;
                case 19:
                    Check(model.EraseAt(ReadKey<K>(in)), keyType);
                    break;
                case 20:
                    Check(model.CopyConstant(), keyType);
                    break;
                case 21:
                    Check(model.Assign(ReadKey<K>(in)), keyType);
                    break;
                case 22:
                    Check(model.MoveAndSwap(), keyType);
                    break;
                case 24:
                case 25: {
                    const K key = ReadKey<K>(in);
                    const auto value = static_cast<std::int8_t>(in.Byte());
                    Check(model.Insert(key, value, in.Byte()), keyType);
                    break;
                }
                case 26: {
                    const K key = ReadKey<K>(in);
                    Check(model.InsertRange(key, in.Byte()), keyType);
                    break;
                }
                case 27:
                    Check(model.Query(ReadKey<K>(in)), keyType);
                    break;
                case 28: {
                    const K from = ReadKey<K>(in);
                    Check(model.EraseRange(from, ReadKey<K>(in)), keyType);
                    break;
                }
                case 29:
                    Check(model.EraseIf(in.Byte()), keyType);
                    break;
                case 30: {
                    const K key = ReadKey<K>(in);
                    Check(model.BuildAndCompare(key, static_cast<std::int8_t>(in.Byte())), keyType);
                    break;
                }
                case 31:
                    Check(model.StepAfterSwap(ReadKey<K>(in)), keyType);
                    break;
                default:
                    // A walk from the cursor that removes every element it
                    // meets whose key the next byte's bits pick out.
                    if (const std::uint8_t mask = in.Byte(); !model.Model().empty()) {
                        for (int steps = 0; steps < 64; ++steps) {
                            if (auto key = model.CursorKey(); key && (mask >> (*key & 7) & 1) != 0) {
                                Check(model.Remove(*key), keyType);
                            }
                            Check(model.Next(), keyType);
                            if (!model.CursorKey()) {
                                break;
                            }
                        }
                    }
                    break;
            }
        }
    }
    if (Value::Live() != 0) {
        Abort(keyType, "a destroyed array left elements alive");
    }
}

}  // namespace
}  // namespace keyrow::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    keyrow::fuzzing::Run<std::int32_t>(data, size, "int32 keys");
    keyrow::fuzzing::Run<std::uint32_t>(data, size, "uint32 keys");
    return 0;
}
