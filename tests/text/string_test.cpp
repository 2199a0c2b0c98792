// String: copies that own their text, line reading at the buffer's growth
// points and on awkward bytes, and the state left behind when storage runs
// out.
#include "keyrow/text/string.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/fail_alloc.hpp"

namespace keyrow {
namespace {

using testing::FailAllocation;

static_assert(!std::is_copy_constructible_v<String>, "a copy would free one buffer twice");
static_assert(!std::is_copy_assignable_v<String>, "an assignment would free one buffer twice");
static_assert(!std::is_convertible_v<const char*, String>, "construction from a text is explicit");
static_assert(std::has_virtual_destructor_v<String>);
static_assert(std::is_nothrow_move_constructible_v<String>, "a std::vector moves it rather than copy");
static_assert(std::is_nothrow_move_assignable_v<String>);

// Runs f, which must throw String::Exceptions value 0.
template <class F>
void ExpectNoStorage(F f)
{
    try {
        f();
        ADD_FAILURE() << "nothing was thrown";
    } catch (String::Exceptions e) {
        EXPECT_EQ(static_cast<int>(e), 0);
    }
}

TEST(StringTest, OwnsACopyOfItsSource)
{
    char source[] = "abc";
    String text(source);
    source[0] = 'x';
    EXPECT_STREQ(text.Text(), "abc");
    EXPECT_NE(text.Text(), source);

    String empty("");
    ASSERT_NE(empty.Text(), nullptr);
    EXPECT_EQ(empty.Text()[0], '\0');
}

TEST(StringTest, ConstructionFailsOnANullSourceOrNoStorage)
{
    ExpectNoStorage([] { String text(nullptr); });
    FailAllocation fail(1);
    ExpectNoStorage([] { String text("abc"); });
    EXPECT_TRUE(fail.Failed());
}

struct LineCase {
    const char* name;
    std::string input;
    std::string text;         // as Text gives it, up to its NUL
    std::string rest;         // what the stream still holds afterwards
    bool ended;               // whether the stream shows end of input
    std::size_t allocations;  // working buffer, growths, final buffer
};

std::ostream& operator<<(std::ostream& os, const LineCase& c)
{
    return os << c.name;
}

class ReadLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTest, TakesOneLine)
{
    const LineCase& c = GetParam();
    std::istringstream in(c.input);
    String line("old text");
    {
        FailAllocation count(1000);  // counts, never fails here
        EXPECT_EQ(&line.ReadLine(in), &in);
        EXPECT_EQ(count.Attempts(), c.allocations);
    }
    EXPECT_EQ(std::string(line.Text()), c.text);
    EXPECT_EQ(std::strlen(line.Text()), c.text.size());
    EXPECT_EQ(in.eof(), c.ended);
    in.clear();
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.rest);
}

const std::string k50(50, 'x');
const std::string k51(51, 'y');
const std::string k101(101, 'z');

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    ::testing::Values(LineCase{"StopsAfterTheNewline", "abc\nmore", "abc", "more", false, 2},
                      LineCase{"NewlineAtOnce", "\nabc", "", "abc", false, 2},
                      LineCase{"FiftyCharactersNeedNoGrowth", k50 + "\n!", k50, "!", false, 2},
                      LineCase{"FiftyOneCharactersGrowOnce", k51 + "\n!", k51, "!", false, 3},
                      LineCase{"HundredAndOneGrowTwice", k101 + "\n", k101, "", false, 4},
                      LineCase{"NoFinalNewline", "tail", "tail", "", true, 2},
                      LineCase{"FiftyOneWithoutNewline", k51, k51, "", true, 3},
                      LineCase{"EmptyInput", "", "", "", true, 2},
                      LineCase{"CarriageReturnKept", "ab\r\ncd", "ab\r", "cd", false, 2},
                      LineCase{"BlanksAndTabsKept", " \t a\n", " \t a", "", false, 2},
                      LineCase{"NulEndsTheTextNotTheLine", std::string("ab\0cd\nrest", 10), "ab", "rest",
                               false, 2},
                      LineCase{"Byte255IsACharacter",
                               "a\xff"
                               "b\nc",
                               "a\xff"
                               "b",
                               "c", false, 2}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(StringTest, ReadLineWalksAStreamLineByLine)
{
    std::istringstream in("one\ntwo\n\nthree");
    String line("");
    for (const char* want : {"one", "two", "", "three", "", ""}) {
        line.ReadLine(in);
        EXPECT_STREQ(line.Text(), want);
    }
    EXPECT_TRUE(in.eof());
}

TEST(StringTest, ReadLineOnAnEndedOrFailedStreamGivesTheEmptyText)
{
    std::istringstream ended("");
    ended.get();
    ASSERT_TRUE(ended.eof());
    std::istringstream failed("abc\n");
    failed.setstate(std::ios::failbit);
    for (std::istringstream* in : {&ended, &failed}) {
        String line("old");
        line.ReadLine(*in);
        EXPECT_STREQ(line.Text(), "");
    }
    failed.clear();
    EXPECT_EQ(failed.get(), 'a') << "a failed stream gives nothing away";
}

// Which allocation of ReadLine fails, and the text the String holds then.
struct ReadLineFailure {
    const char* name;
    std::string input;
    std::size_t nth;
    const char* text;
};

TEST(StringTest, ReadLineThatRunsOutOfStorageLeavesATerminatedText)
{
    const ReadLineFailure cases[] = {
        {"working buffer", "abc\n", 1, "old"},
        {"growth at the 51st character", k51 + "\n", 2, "old"},
        {"second growth", k101 + "\n", 3, "old"},
        {"final buffer: the whole line stays", "abc\n", 2, "abc"},
        {"final buffer after growth", k51 + "\n", 3, k51.c_str()},
    };
    for (const ReadLineFailure& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        String line("old");
        {
            FailAllocation fail(c.nth);
            ExpectNoStorage([&] { line.ReadLine(in); });
        }
        ASSERT_NE(line.Text(), nullptr);
        EXPECT_STREQ(line.Text(), c.text);
        // The String is whole again: it appends, and reads the next line.
        line.Append("+");
        EXPECT_EQ(std::string(line.Text()), std::string(c.text) + "+");
    }
}

// A stream that throws (its exception mask asks for it) passes its
// exception through ReadLine, which keeps its old text and frees the line
// it was gathering; the asan and valgrind runs see a leak otherwise.
TEST(StringTest, ReadLineFromAThrowingStreamKeepsTheOldTextAndLeaksNothing)
{
    for (const std::string& input : {std::string(), std::string("abc"), std::string(120, 'x')}) {
        std::istringstream in(input);
        in.exceptions(std::ios::eofbit | std::ios::failbit);
        String line("old");
        EXPECT_THROW(line.ReadLine(in), std::ios::failure) << input.size() << " bytes";
        EXPECT_STREQ(line.Text(), "old");
    }
}

TEST(StringTest, AppendJoinsAndMayTakeItsOwnText)
{
    String text("ab");
    EXPECT_EQ(&text.Append("cd"), &text);
    EXPECT_STREQ(text.Text(), "abcd");
    text.Append("");
    EXPECT_STREQ(text.Text(), "abcd");
    text.Append(text.Text());
    EXPECT_STREQ(text.Text(), "abcdabcd");

    String empty("");
    empty.Append(empty.Text());
    EXPECT_STREQ(empty.Text(), "");
}

TEST(StringTest, AppendWithoutStorageLeavesTheTextUnchanged)
{
    String text("keep");
    const char* before = text.Text();
    {
        FailAllocation fail(1);
        ExpectNoStorage([&] { text.Append(" more"); });
    }
    EXPECT_EQ(text.Text(), before);
    EXPECT_STREQ(text.Text(), "keep");
}

TEST(StringTest, CaseChangesOnlyTheAsciiLetters)
{
    struct {
        const char* text;
        const char* upper;
        const char* lower;
    } const cases[] = {
        {"azAZ", "AZAZ", "azaz"},
        {"09.-_@[`{~ \t", "09.-_@[`{~ \t", "09.-_@[`{~ \t"},
        {"\x80\xe9\xc9\xff", "\x80\xe9\xc9\xff", "\x80\xe9\xc9\xff"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        String text(c.text);
        const char* buffer = text.Text();
        EXPECT_EQ(&text.ToUpper(), &text);
        EXPECT_STREQ(text.Text(), c.upper) << c.text;
        EXPECT_EQ(&text.ToLower(), &text);
        EXPECT_STREQ(text.Text(), c.lower) << c.text;
        EXPECT_EQ(text.Text(), buffer) << "the buffer stays";
    }
}

// A moved-from String holds the empty text and is a whole String: every
// operation works on it, and moving allocates nothing.
TEST(StringTest, MovingTakesTheBufferAndLeavesTheEmptyText)
{
    String from("abc");
    const char* buffer = from.Text();
    FailAllocation watch(1000);
    String to(std::move(from));
    EXPECT_EQ(to.Text(), buffer) << "the buffer itself moved";
    String assigned("old");
    const std::size_t before = watch.Attempts();
    assigned = std::move(to);  // frees "old"; asan and valgrind see a leak otherwise
    EXPECT_EQ(watch.Attempts(), before) << "moving allocates nothing";
    EXPECT_EQ(assigned.Text(), buffer);

    String& self = assigned;
    assigned = std::move(self);
    EXPECT_STREQ(assigned.Text(), "abc") << "a String moved into itself keeps its text";

    const struct {
        const char* name;
        void (*use)(String&);
        const char* text;
    } cases[] = {
        {"left alone", [](String&) {}, ""},
        {"case changed",
         [](String& s) {
             s.ToUpper();
             s.ToLower();
         },
         ""},
        {"appended to", [](String& s) { s.Append("x"); }, "x"},
        {"appended its own text", [](String& s) { s.Append(s.Text()); }, ""},
        {"read into",
         [](String& s) {
             std::istringstream in("line\nrest");
             s.ReadLine(in);
         },
         "line"},
        {"assigned", [](String& s) { s = String("new"); }, "new"},
        {"moved again",
         [](String& s) {
             String other(std::move(s));
             EXPECT_STREQ(other.Text(), "");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        String source("text");
        String taker(std::move(source));
        ASSERT_NE(source.Text(), nullptr);  // NOLINT(bugprone-use-after-move): the state under test
        EXPECT_STREQ(source.Text(), "");
        c.use(source);
        EXPECT_STREQ(source.Text(), c.text);
        EXPECT_STREQ(taker.Text(), "text");
    }
}

String Joined(const char* head, const char* tail)
{
    String joined(head);
    joined.Append(tail);
    return joined;
}

String Either(bool first)
{
    String a("first");
    String b("second");
    if (first) {
        return a;  // no copy elision from one of two names: a move
    }
    return b;
}

TEST(StringTest, LivesInAVectorAndIsReturnedByName)
{
    EXPECT_STREQ(Joined("key", "row").Text(), "keyrow");
    EXPECT_STREQ(Either(true).Text(), "first");
    EXPECT_STREQ(Either(false).Text(), "second");

    std::vector<String> texts;
    std::vector<const char*> buffers;
    for (int i = 0; i < 100; ++i) {
        texts.emplace_back(std::to_string(i).c_str());
        buffers.push_back(texts.back().Text());
    }
    texts.emplace_back("last");
    texts.erase(texts.begin());
    ASSERT_EQ(texts.size(), 100u);
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        EXPECT_EQ(std::string(texts[i].Text()), std::to_string(i + 1));
        EXPECT_EQ(texts[i].Text(), buffers[i + 1]) << "moved through every growth, never copied";
    }
    EXPECT_STREQ(texts.back().Text(), "last");
}

}  // namespace
}  // namespace keyrow
