// Every allocation of String failing in turn: construction, ReadLine at its
// first buffer, at each growth and at the final shrink, and Append. Each
// run either succeeds or throws String::Exceptions value 0 and leaves the
// String in the state its header promises; the sanitizers and valgrind see
// that no buffer leaks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "keyrow/text/string.hpp"
#include "tests/support/alloc_sweep.hpp"

namespace keyrow::testing {
namespace {

using Fault = AllocationFault<String::Exceptions>;
constexpr auto kNoStorage = String::Exceptions::NoStorage;

TEST(StringAllocSweep, ConstructionMakesAStringOrNone)
{
    for (const std::string& source : {std::string(), std::string("a"), std::string(200, 'c')}) {
        SweepStats stats = SweepAllocationFailures(kNoStorage, [&](Fault& fault) {
            std::unique_ptr<String> text;
            if (fault.Inject([&] { text = std::make_unique<String>(source.c_str()); })) {
                EXPECT_EQ(std::string(text->Text()), source);
            } else {
                EXPECT_EQ(text, nullptr);
            }
        });
        EXPECT_EQ(stats.runs, 2u);
    }
}

struct LineSweep {
    const char* name;
    std::string input;
    std::string text;        // the kept text of the first line
    std::size_t growths;     // of the working buffer
    std::size_t lineLength;  // bytes taken from the stream for the line
};

void PrintTo(const LineSweep& c, std::ostream* os)
{
    *os << c.name;
}

class ReadLineAllocSweep : public ::testing::TestWithParam<LineSweep> {};

// The allocations of a line are the working buffer (1), its growths
// (2 .. growths + 1) and the final buffer (growths + 2). A failure before
// the final one leaves the old text where it was, the stream just past the
// character that needed the growth; a failure of the final one leaves the
// line as the text. Either way the String reads the next line as usual.
TEST_P(ReadLineAllocSweep, FailsCleanlyAtEachStep)
{
    const LineSweep& c = GetParam();
    SweepStats stats = SweepAllocationFailures(kNoStorage, [&](Fault& fault) {
        std::istringstream in(c.input + "\nnext\n");
        String line("old");
        const char* old = line.Text();
        if (fault.Inject([&] { line.ReadLine(in); })) {
            EXPECT_EQ(std::string(line.Text()), c.text);
            EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(c.lineLength + 1));
        } else if (fault.Nth() <= c.growths + 1) {
            EXPECT_EQ(line.Text(), old) << "the old buffer stays";
            EXPECT_STREQ(line.Text(), "old");
            const std::size_t taken = fault.Nth() == 1 ? 0 : 50 * (fault.Nth() - 1) + 1;
            EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(taken));
            in.ignore(1 << 20, '\n');  // the rest of the broken line
        } else {
            ASSERT_EQ(fault.Nth(), c.growths + 2);
            EXPECT_EQ(std::string(line.Text()), c.text) << "the working buffer holds the line";
            EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(c.lineLength + 1));
        }
        line.ReadLine(in);
        EXPECT_STREQ(line.Text(), "next");
    });
    EXPECT_EQ(stats.runs, c.growths + 3);
    EXPECT_EQ(stats.recovered, 0u);
}

const std::string k50(50, 'a');
const std::string k51(51, 'b');
const std::string k150(150, 'c');
const std::string k151(151, 'd');

INSTANTIATE_TEST_SUITE_P(Lines, ReadLineAllocSweep,
                         ::testing::Values(LineSweep{"Empty", "", "", 0, 0},
                                           LineSweep{"FiftyNoGrowth", k50, k50, 0, 50},
                                           LineSweep{"FiftyOneGrowsOnce", k51, k51, 1, 51},
                                           LineSweep{"HundredFiftyGrowsTwice", k150, k150, 2, 150},
                                           LineSweep{"HundredFiftyOneGrowsThreeTimes", k151, k151, 3, 151},
                                           LineSweep{"NulShrinksToTheTextBeforeIt",
                                                     "ab" + std::string(1, '\0') + k51, "ab", 1, 54}),
                         [](const ::testing::TestParamInfo<LineSweep>& info) {
                             return std::string(info.param.name);
                         });

TEST(StringAllocSweep, AppendJoinsOrLeavesTheStringUnchanged)
{
    struct Case {
        const char* text;
        const char* tail;  // nullptr: the String's own text
    } const cases[] = {{"", "tail"}, {"head", ""}, {"self", nullptr}, {"ab", "cd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SweepStats stats = SweepAllocationFailures(kNoStorage, [&](Fault& fault) {
            String text(c.text);
            const char* before = text.Text();
            const std::string tail = c.tail != nullptr ? c.tail : c.text;
            if (fault.Inject([&] { text.Append(c.tail != nullptr ? c.tail : text.Text()); })) {
                EXPECT_EQ(std::string(text.Text()), c.text + tail);
            } else {
                EXPECT_EQ(text.Text(), before);
                EXPECT_STREQ(text.Text(), c.text);
            }
        });
        EXPECT_EQ(stats.runs, 2u);
    }
}

}  // namespace
}  // namespace keyrow::testing
