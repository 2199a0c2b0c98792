// A Docket load with each of its allocations failing in turn: the load
// either completes or throws the index's Pointer error with the file closed
// and released, the entries read before the failure in the index, and the
// record file unchanged to the byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/alloc_sweep.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

using Fault = AllocationFault<Docket::Index::Link::Exceptions>;
constexpr auto kNoElement = Docket::Index::Link::Exceptions::NullTarget;

TEST(DocketAllocSweep, ALoadCompletesOrLeavesTheFileClosedAndUnchanged)
{
    TempDir dir;
    const std::string path = dir / "Test.xxx";
    const std::string other = dir / "other";
    const String name(path.c_str());
    const std::string image = Words({5, 12}) + "gap!" + Words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const View loaded{true, 5, 12, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}};
    Put(path, image);
    Put(other, Words({1, 8, 0, 0}));

    // How the load is started: on a new Docket, by the constructor from a
    // name (whose first allocation is the Docket's empty text), and on a
    // Docket that holds a file of one entry, whose index the load empties.
    struct Start {
        const char* name;
        bool construct;
        bool reopen;
        std::size_t entriesBefore;  // entries loaded when allocation nth fails: nth - this
        std::size_t runs;
        std::size_t failed;  // runs that threw the Pointer error
    } const starts[] = {{"Open", false, false, 1, 6, 5},
                        {"constructor", true, false, 2, 7, 5},
                        {"reopen", false, true, 1, 6, 5}};
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        SweepStats stats = SweepAllocationFailures(kNoElement, [&](Fault& fault) {
            std::unique_ptr<Docket> docket;
            if (!start.construct) {
                docket = std::make_unique<Docket>();
            }
            if (start.reopen) {
                docket->Open(String(other.c_str()));
                ASSERT_TRUE(docket->IsOpen());
            }
            bool noText = false;
            const bool done = fault.Inject([&] {
                if (!start.construct) {
                    docket->Open(name);
                    return;
                }
                try {
                    docket = std::make_unique<Docket>(name);
                } catch (String::Exceptions) {
                    noText = true;
                }
            });
            if (noText) {
                EXPECT_EQ(fault.Nth(), 1u);
                EXPECT_EQ(docket, nullptr);
            } else if (done) {
                ExpectView(*docket, loaded);
                docket->Close();
            } else if (docket != nullptr) {
                View want{false, 5, 12, loaded.entries};
                want.entries.resize(fault.Nth() - start.entriesBefore);
                ExpectView(*docket, want);
            }
            EXPECT_EQ(Bytes(path), image);
            EXPECT_TRUE(Docket(name).IsOpen()) << "the file was released";
            if (start.reopen) {
                EXPECT_TRUE(Docket(String(other.c_str())).IsOpen()) << "the first file was released";
            }
        });
        EXPECT_EQ(stats.runs, start.runs);
        EXPECT_EQ(stats.failed, start.failed);
    }
}

}  // namespace
}  // namespace keyrow::testing
