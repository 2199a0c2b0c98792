// The docket program run by a user who may not write its directory or its
// file, which needs POSIX to become that user, and under a file-size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/programs/docket_program.hpp"
#include "tests/recordfile/record_files.hpp"

namespace keyrow::testing {
namespace {

constexpr uid_t kNobody = 65534;

RunOptions AsNobody()
{
    RunOptions options;
    options.dropToUser = kNobody;
    return options;
}

TEST_F(DocketProgramTest, RightsItLacksChangeNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to hand the file to another user and to become that user";
    }
    Run(AsNobody());
    EXPECT_FALSE(Bytes(file).has_value()) << "nothing is created in a directory nobody may write";

    const std::string table = Words({1, 8, 7, 8});
    Put(file, table);
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    Run(AsNobody());
    EXPECT_EQ(Bytes(file), table) << "a read-only file";
}

// Under ulimit -f the header of a new file cannot be written: the program
// ends as it does on a full disk, not killed by SIGXFSZ, and the file it
// made is empty, which the next run gives its header.
TEST_F(DocketProgramTest, AFileSizeLimitEndsItNormally)
{
    if (UnderValgrind()) {
        GTEST_SKIP() << "valgrind writes files of its own past the limit";
    }
    RunOptions options;
    options.fileSizeLimit = 0;
    Run(options);
    EXPECT_EQ(Bytes(file), "");
    Run();
    EXPECT_EQ(Bytes(file), kNewHeader);
}

}  // namespace
}  // namespace keyrow::testing
