// FileStream: one position for reads and writes across its buffer, the
// marks a short read or a failed write leaves, cutting a file back, and
// system calls that come back short, failed or interrupted.
#include "keyrow/recordfile/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/recordfile/record_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

std::string ReadAll(FileStream& file, std::size_t size)
{
    std::string bytes(size, '\0');
    bytes.resize(file.Read(bytes.data(), size));
    return bytes;
}

void WriteAll(FileStream& file, const std::string& bytes)
{
    file.Write(bytes.data(), bytes.size());
}

// A pattern long enough to cross the stream's buffer more than once.
std::string Pattern(std::size_t size)
{
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
        bytes += static_cast<char>(i * 7 % 251);
    }
    return bytes;
}

class FileStreamTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "data";
};

TEST_F(FileStreamTest, OpensAtTheEndWithoutTruncating)
{
    Put(path, "12345");
    FileStream file;
    file.Open(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Tell(), 5);
    EXPECT_FALSE(file.Failed());
    file.Close();
    EXPECT_EQ(Bytes(path), "12345");

    FileStream fresh;
    fresh.Open((dir / "new").c_str());
    ASSERT_TRUE(fresh.IsOpen());
    EXPECT_EQ(fresh.Tell(), 0);
    fresh.Close();
    EXPECT_EQ(Bytes(dir / "new"), "");
}

// Truncate puts held bytes out first, cuts at the length given, and leaves
// the position where it was; it fails, changing nothing, on a stream that
// cannot write, and keeps the error of a call that failed.
TEST_F(FileStreamTest, TruncateCutsTheFileBackAfterWritingOutHeldBytes)
{
    Put(path, Pattern(100));
    FileStream file;
    file.Open(path.c_str());
    file.Seek(20);
    WriteAll(file, "held");
    EXPECT_TRUE(file.Truncate(22));
    EXPECT_EQ(file.Tell(), 24);
    file.Seek(0);
    EXPECT_EQ(ReadAll(file, 100), Pattern(20) + "he");
    EXPECT_FALSE(file.Truncate(0)) << "the read that found the end left the failure mark";
    file.ClearMarks();
    {
        FaultyCalls faults;
        faults->failCall = 1;
        faults->failError = EFBIG;
        EXPECT_FALSE(file.Truncate(10));
        EXPECT_EQ(file.LastError(), EFBIG);
        EXPECT_TRUE(file.Failed());
    }
    file.Close();
    EXPECT_EQ(Bytes(path), Pattern(20) + "he");

    FileStream reader;
    reader.Open(path.c_str(), FileAccess::ReadOnly);
    EXPECT_FALSE(reader.Truncate(0));
    reader.Close();
    EXPECT_EQ(Bytes(path), Pattern(20) + "he");
}

TEST_F(FileStreamTest, ReadsAndWritesShareOnePosition)
{
    Put(path, "hello world");
    FileStream file;
    file.Open(path.c_str());
    file.Seek(1);
    // The read fills the buffer far past the position; the write must
    // still land right after the byte that was read.
    EXPECT_EQ(ReadAll(file, 1), "e");
    WriteAll(file, "XY");
    EXPECT_EQ(file.Tell(), 4);
    EXPECT_EQ(ReadAll(file, 3), "o w") << "a read after a write goes on from the position";
    WriteAll(file, "!");
    file.Close();
    EXPECT_FALSE(file.Failed());
    EXPECT_EQ(Bytes(path), "heXYo w!rld");
}

TEST_F(FileStreamTest, HeldBytesReachTheFileOnSeekCloseOrDestruction)
{
    {
        FileStream file;
        file.Open(path.c_str());
        WriteAll(file, "abc");
        if (kHeldFilesCanBeRead) {
            EXPECT_EQ(Bytes(path), "") << "a small write is held";
        }
        file.Seek(3);
        if (kHeldFilesCanBeRead) {
            EXPECT_EQ(Bytes(path), "abc");
        }
        WriteAll(file, "def");
        file.Close();
        EXPECT_EQ(Bytes(path), "abcdef");
    }
    {
        FileStream file;
        file.Open(path.c_str());
        WriteAll(file, "ghi");
    }
    EXPECT_EQ(Bytes(path), "abcdefghi");
}

TEST_F(FileStreamTest, LargeTransfersCrossTheBuffer)
{
    const std::string data = Pattern(10000);
    FileStream file;
    file.Open(path.c_str());
    WriteAll(file, data.substr(0, 3000));
    WriteAll(file, data.substr(3000));
    file.Seek(0);
    EXPECT_EQ(ReadAll(file, 100), data.substr(0, 100));
    EXPECT_EQ(ReadAll(file, 5000), data.substr(100, 5000));
    EXPECT_EQ(ReadAll(file, 4900), data.substr(5100));
    EXPECT_FALSE(file.Failed());
    file.Close();
    EXPECT_EQ(Bytes(path), data);
}

TEST_F(FileStreamTest, AShortReadEndsAndFailsTheStreamUntilItCloses)
{
    Put(path, "abcde");
    FileStream file;
    file.Open(path.c_str());
    file.Seek(2);
    EXPECT_EQ(ReadAll(file, 10), "cde") << "the bytes that were there arrive";
    EXPECT_TRUE(file.EndOfInput());
    EXPECT_TRUE(file.Failed());
    EXPECT_EQ(file.Tell(), -1);

    EXPECT_EQ(ReadAll(file, 1), "") << "a failed stream reads nothing";
    file.Seek(0);
    WriteAll(file, "zz");
    EXPECT_TRUE(file.Failed());

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.EndOfInput());
    EXPECT_FALSE(file.Failed()) << "a close that succeeds clears the marks";
    EXPECT_EQ(Bytes(path), "abcde");

    file.Close();
    EXPECT_TRUE(file.Failed()) << "closing a closed stream marks it failed";
    file.Open(path.c_str());
    EXPECT_TRUE(file.IsOpen());
    EXPECT_FALSE(file.Failed()) << "a successful open starts with clear marks";
}

TEST_F(FileStreamTest, OpenFailsCleanly)
{
    FileStream file;
    file.Open(dir.Path().c_str(), FileAccess::ReadOnly);
    EXPECT_FALSE(file.IsOpen()) << "a directory";
    EXPECT_TRUE(file.Failed());
    // Opened and found no regular file (POSIX), or refused as a directory
    // by the open itself (Windows).
    EXPECT_TRUE(file.IsNoRegularFile() ? file.LastError() == 0 : file.LastError() == EISDIR)
        << file.LastError();
    file.Open((dir / "missing/data").c_str());
    EXPECT_FALSE(file.IsOpen()) << "through a missing directory";
    EXPECT_FALSE(file.IsNoRegularFile());
    EXPECT_EQ(file.LastError(), ENOENT);

    Put(path, "12345");
    file.Open(path.c_str(), FileAccess::Create);
    EXPECT_FALSE(file.IsOpen()) << "Create refuses a file that exists";
    EXPECT_EQ(file.LastError(), EEXIST);
    EXPECT_EQ(Bytes(path), "12345");
    std::remove(path.c_str());
    file.Open(path.c_str(), FileAccess::Create);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.LastError(), 0);
    EXPECT_TRUE(file.IsWritable()) << "a file created is open for writing";
    FileStream second;
    second.Open(path.c_str());
    EXPECT_FALSE(second.IsOpen()) << "and held like any file open for writing";
    second.Open(path.c_str(), FileAccess::ReadOnly);
    EXPECT_FALSE(second.IsOpen());
    file.Open((dir / "other").c_str());
    EXPECT_TRUE(file.IsOpen()) << "an open stream keeps its file";
    EXPECT_TRUE(file.Failed());
    EXPECT_FALSE(Bytes(dir / "other").has_value());
}

TEST_F(FileStreamTest, ShortAndInterruptedCallsAreCarriedThrough)
{
    const std::string data = Pattern(5000);
    FaultyCalls faults;
    faults->interrupt = true;
    faults->readLimit = 3;
    faults->writeLimit = 5;
    FileStream file;
    file.Open(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    WriteAll(file, data);
    file.Seek(0);
    EXPECT_EQ(ReadAll(file, data.size()), data);
    EXPECT_FALSE(file.Failed());
    file.Close();
    EXPECT_EQ(Bytes(path), data);
}

TEST_F(FileStreamTest, FailedWritesMarkTheStream)
{
    for (int error : {ENOSPC, EIO}) {
        SCOPED_TRACE(error);
        Put(path, "");
        FileStream file;
        file.Open(path.c_str());
        FaultyCalls faults;
        faults->writeError = error;
        WriteAll(file, "abc");
        EXPECT_FALSE(file.Failed()) << "the bytes are only held so far";
        file.Seek(0);
        EXPECT_TRUE(file.Failed());
        EXPECT_EQ(file.LastError(), error);
        file.ClearMarks();
        file.Seek(0);
        EXPECT_FALSE(file.Failed());
        EXPECT_EQ(file.LastError(), error) << "kept past calls that succeed";
        file.ForgetLastError();
        EXPECT_EQ(file.LastError(), 0);

        file.Close();
        file.Open(path.c_str());
        WriteAll(file, "abc");
        file.Close();
        EXPECT_TRUE(file.Failed()) << "a close whose write-out fails";
        EXPECT_FALSE(file.IsOpen()) << "releases the file all the same";
        EXPECT_EQ(Bytes(path), "");
    }
}

TEST_F(FileStreamTest, FailedReadsAndSeeksMarkTheStream)
{
    Put(path, "abcdef");
    FileStream file;
    file.Open(path.c_str());
    {
        FaultyCalls faults;
        faults->readError = EIO;
        EXPECT_EQ(ReadAll(file, 2), "");
        EXPECT_TRUE(file.Failed());
        EXPECT_FALSE(file.EndOfInput()) << "an error is no end of input";
        EXPECT_EQ(file.LastError(), EIO);
    }
    file.Close();
    file.Open(path.c_str());
    {
        FaultyCalls faults;
        faults->seekError = EINVAL;
        file.Seek(3);
        EXPECT_TRUE(file.Failed());
        EXPECT_EQ(file.LastError(), EINVAL);
    }
    file.Close();

    FaultyCalls faults;
    faults->seekError = ESPIPE;
    faults->seekOrigin = SeekOrigin::End;
    file.Open(path.c_str());
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Tell(), -1) << "no length, no position";
    EXPECT_EQ(ReadAll(file, 1), "");
    EXPECT_TRUE(file.Failed());
}

}  // namespace
}  // namespace keyrow::testing
