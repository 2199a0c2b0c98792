// What a Docket shows of the file it last opened, compared as one value,
// and the fixture of the record file tests:
//
//   ExpectView(docket, {true, 2, 8, {{1, 2}, {3, 4}}});  // open, header, entries
//   class DocketTest : public RecordFileTest {};          // dir, path, name
#ifndef KEYROW_TESTS_RECORDFILE_DOCKET_VIEW_HPP
#define KEYROW_TESTS_RECORDFILE_DOCKET_VIEW_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {

using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Open or not, the header words, and the entries from 0 up to the first
// number the Docket does not report.
struct View {
    bool open = false;
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    Entries entries;
};

inline View Look(const Docket& docket)
{
    View view{docket.IsOpen(), docket.RecordCount(), docket.IndexOffset(), {}};
    for (std::uint32_t i = 0; const Docket::RecordInfo* e = docket.Entry(i); ++i) {
        view.entries.emplace_back(e->word0, e->word1);
    }
    return view;
}

inline bool Same(const View& a, const View& b)
{
    return a.open == b.open && a.count == b.count && a.offset == b.offset && a.entries == b.entries;
}

inline void ExpectView(const View& got, const View& want)
{
    EXPECT_EQ(got.open, want.open);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.entries, want.entries);
}

inline void ExpectView(const Docket& docket, const View& want)
{
    ExpectView(Look(docket), want);
}

// Whether the entries are the first ones of all, as a load that stopped
// part of the way leaves them.
inline bool IsPrefix(const Entries& part, const Entries& all)
{
    return part.size() <= all.size() && std::equal(part.begin(), part.end(), all.begin());
}

// A fresh directory, and in it the name of a record file not yet made.
class RecordFileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "Test.xxx";
    String name{path.c_str()};
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_RECORDFILE_DOCKET_VIEW_HPP
