// Docket on Windows, where the share mode of the open holds the file: no
// other open of it succeeds while a Docket has it, in this process or
// another, plain readers' included; UTF-8 names; the read-only attribute;
// handles that are no regular file.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "keyrow/recordfile/compact.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

class DocketWindowsTest : public RecordFileTest {};

// The exit status of a Docket's Open of path in a child process: 0 when it
// opened the file, 1 when it stayed closed.
int OpensInChild(const std::string& path)
{
    RunOptions options;
    options.args = {path};
    options.timeoutSeconds = 30;
    RunResult r = RunProgram(KEYROW_DOCKET_CHILD_PATH, options);
    EXPECT_FALSE(r.timedOut) << r;
    return r.status;
}

TEST_F(DocketWindowsTest, NoOtherOpenSucceedsWhileTheFileIsHeld)
{
    const std::string image = Words({1, 8, 5, 6});
    Put(path, image);
    {
        Docket first(name);
        ASSERT_TRUE(first.IsOpen());
        EXPECT_FALSE(Docket(name).IsOpen()) << "a second Docket in this process";
        EXPECT_EQ(OpensInChild(path), 1) << "a Docket in a child process";
        Docket reader;
        reader.Open(name, Docket::Access::ReadOnly);
        EXPECT_FALSE(reader.IsOpen()) << "a reading Docket";
        std::ifstream plain(path, std::ios::binary);
        EXPECT_FALSE(plain.is_open()) << "a plain std::ifstream, which takes no lock";
        ExpectView(first, {true, 1, 8, {{5, 6}}});
    }
    EXPECT_EQ(OpensInChild(path), 0) << "once the first has closed";
    EXPECT_TRUE(Docket(name).IsOpen());
    EXPECT_EQ(Bytes(path), image);

    // A reader keeps a writer in a child process out as well.
    Docket reader;
    reader.Open(name, Docket::Access::ReadOnly);
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_EQ(OpensInChild(path), 1);
}

// A held file gives no way in to a byte of it, so the header of a new file
// has to reach it through the Docket alone, exactly and in binary.
TEST_F(DocketWindowsTest, ANewFileHoldsExactlyTheEmptyHeader)
{
    {
        Docket docket(name);
        ASSERT_TRUE(docket.IsOpen());
    }
    EXPECT_EQ(Bytes(path), std::string("\x00\x00\x00\x00\x08\x00\x00\x00", 8));
}

TEST_F(DocketWindowsTest, NamesAreUtf8)
{
    // "Tëst-名前.xxx"
    const std::string utf8 = dir / "T\xc3\xabst-\xe5\x90\x8d\xe5\x89\x8d.xxx";
    {
        Docket docket{String{utf8.c_str()}};
        EXPECT_TRUE(docket.IsOpen());
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(utf8)));

    // A lone continuation byte, an overlong form and a surrogate's UTF-8
    // encoding: no UTF-8, so no open, and nothing made under another name.
    for (const char* invalid : {"bad-\x80.xxx", "bad-\xc0\xaf.xxx", "bad-\xed\xa0\x80.xxx"}) {
        SCOPED_TRACE(invalid);
        const std::string bad = dir / invalid;
        for (Docket::Access access : {Docket::Access::ReadWrite, Docket::Access::ReadOnly}) {
            Docket docket;
            docket.Open(String{bad.c_str()}, access);
            EXPECT_FALSE(docket.IsOpen());
        }
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        static_cast<void>(entry);
        ++files;
    }
    EXPECT_EQ(files, 1u) << "only the file with the valid name";
}

// Run as root, wine lets a read-only file be written (it keeps the attribute
// as the file's Unix mode bits); windows.ReadOnlyFileAsAnotherUser runs
// this test again as another user.
TEST_F(DocketWindowsTest, AReadOnlyFileIsRefusedToAWriterAndLoadsForAReader)
{
    const std::string image = Words({1, 8, 5, 6});
    Put(path, image);
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
    struct Writable {
        const std::wstring& file;
        ~Writable() { SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL); }
    } restore{wide};

    HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        GTEST_SKIP() << "this user may write a read-only file";
    }
    Docket docket(name);
    EXPECT_FALSE(docket.IsOpen()) << "no writer";
    docket.Open(name, Docket::Access::ReadOnly);
    ExpectView(docket, {true, 1, 8, {{5, 6}}});
    docket.Close();
    EXPECT_EQ(Bytes(path), image);
}

TEST_F(DocketWindowsTest, HandlesThatAreNoRegularFileAreRefused)
{
    // The server end of a named pipe, so that anything written into the
    // pipe would be seen here.
    const std::string pipeName = "\\\\.\\pipe\\keyrow-test-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::string names[] = {dir.Path(), "NUL", pipeName};
    for (Docket::Access access : {Docket::Access::ReadWrite, Docket::Access::ReadOnly}) {
        for (const std::string& special : names) {
            SCOPED_TRACE(special);
            Docket docket;
            docket.Open(String{special.c_str()}, access);
            EXPECT_FALSE(docket.IsOpen());
            docket.Close();
        }
    }
    DWORD waiting = 0;
    EXPECT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0);
    EXPECT_EQ(waiting, 0u) << "something was written into the pipe";
    CloseHandle(server);
}

// As on POSIX, a file with a second hard link is not compacted: the
// rename would leave the other name with the old contents.
TEST_F(DocketWindowsTest, CompactRefusesAFileWithASecondName)
{
    const std::string untidy = Words({1, 12}) + "gap!" + Words({5, 6});
    const std::string second = dir / "second";
    Put(path, untidy);
    ASSERT_TRUE(CreateHardLinkW(std::filesystem::u8path(second).c_str(),
                                std::filesystem::u8path(path).c_str(), nullptr));
    Docket docket(name);
    EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::Linked);
    EXPECT_EQ(Bytes(path), untidy);
    EXPECT_EQ(Bytes(second), untidy);
    ASSERT_TRUE(DeleteFileW(std::filesystem::u8path(second).c_str()));
    docket.Open(name);
    EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::Done);
    EXPECT_EQ(Bytes(path), Words({1, 8, 5, 6}));
}

}  // namespace
}  // namespace keyrow::testing
