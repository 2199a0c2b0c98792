// The program the debugger test stops in: one value of each type the
// printers know, alive together where Stop is called, and one type that
// shares a printed name but not the layout.
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/sparse/pointer.hpp"
#include "keyrow/text/string.hpp"

namespace {

struct Counted : keyrow::RefCounted {
    int value = 42;
};

struct Odd {};

}  // namespace

// An array of another layout, as an older or newer header would make it:
// its printer must step aside and leave the raw value.
template <>
class keyrow::Keyrow<Odd, int> {
public:
    int other = 5;
};

// Where the test stops; kept out of line so that the frame above it holds
// every value.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void Stop(const void* values)
{
    std::printf("stopped at %p\n", values);
}

int main()
{
    keyrow::Keyrow<double, std::int32_t> prices;
    prices[2026] = 1.5;
    prices[-40] = 0.25;
    prices[7] = 3;
    keyrow::Keyrow<int, int> empty;
    keyrow::Keyrow<int, int> many;
    for (int k = 0; k < 100; ++k) {
        many[k] = k * k;
    }
    const keyrow::Keyrow<double, std::int32_t>::iterator seven = prices.find(7);
    const keyrow::Keyrow<double, std::int32_t>::const_iterator end = prices.cend();
    const keyrow::Keyrow<double, std::int32_t>::reverse_iterator last = prices.rbegin();
    const keyrow::Keyrow<double, std::int32_t>::const_reverse_iterator past = prices.crend();
    keyrow::Keyrow<double, std::int32_t>::iterator stepped = seven;
    ++stepped;
    ++stepped;  // an end() reached by stepping past 2026
    const std::reverse_iterator<keyrow::Keyrow<double, std::int32_t>::iterator> back(stepped);
    // Not an array's: printed as gdb prints it without the printers.
    const std::vector<int> plain{4, 5};
    const std::vector<int>::const_reverse_iterator plainBack = plain.rbegin();

    keyrow::Pointer<Counted> held(new Counted);
    const keyrow::Pointer<Counted> shared(held);
    const keyrow::Pointer<Counted> none;

    keyrow::String name("Test.xxx");
    keyrow::String taken("taken");
    const keyrow::String taker(std::move(taken));

    keyrow::Docket docket("gdb-sample.records");
    docket.Append({1, 2});
    docket.Append({3, 4});
    const keyrow::Docket closed;

    const keyrow::Keyrow<Odd, int> odd;

    // taken stays moved-from: the debugger is to print it so.
    const void* values[] = {&prices, &empty,  &many,      &seven,  &end,  &last,
                            &past,   &back,   &plainBack, &shared, &none, &name,
                            &taken,  // NOLINT(bugprone-use-after-move)
                            &taker,  &docket, &closed,    &odd};
    Stop(values);
    docket.Close();
    return seven == end ? 1 : 0;
}
