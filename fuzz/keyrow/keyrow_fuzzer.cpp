// Drives Keyrow<Value, K> through a sequence of operations read from the
// input, for a signed and an unsigned 32-bit key, against a std::map model;
// the list is verified after every step and every element is accounted for
// when an array is destroyed. Among the operations are indexing and copying
// with an allocation refused. Any mismatch aborts with a description.
//
// Each operation is one byte, most followed by a key: a small key (so that
// operations meet stored keys often), an extreme of the key type, or four
// raw bytes.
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

// Indexing with the element's allocation refused: a new key must throw the
// Pointer error and leave the array as it was; a stored key allocates
// nothing and is found as usual.
template <class K>
void FailedInsert(testing::KeyrowAgainstModel<K, Value>& model, K key, const char* keyType)
{
    const bool stored = model.Model().count(key) != 0;
    bool threw = false;
    bool refused = false;
    {
        testing::FailAllocation fail(1);
        try {
            model.Array()[key];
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
    // The copy's First let go of any removed element the cursor kept
    // alive, so only the source's own elements are left.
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
        testing::KeyrowAgainstModel<K, Value> model;
        for (int step = 0; step < kMaxSteps && !in.Empty(); ++step) {
            switch (in.Byte() % 14) {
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
                    Check(model.Clear(), keyType);
                    break;
                case 11:
                    Check(model.Destroy(), keyType);
                    if (Value::Live() != 0) {
                        Abort(keyType, "a destroyed array left elements alive");
                    }
                    break;
                case 12:
                    // Removes what the cursor rests on, which leaves it on a
                    // removed element unless that is the head.
                    if (auto key = model.CursorKey()) {
                        Check(model.Remove(*key), keyType);
                    }
                    break;
                default:
                    FailedInsert(model, ReadKey<K>(in), keyType);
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
