// Docket on POSIX: the file held against other openers, in this process,
// in forked children and around programs they start, and rights refused to
// an ordinary user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "keyrow/recordfile/compact.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

class DocketTest : public RecordFileTest {};

// A child that keeps a Docket open on path until it is killed.
class Holder {
public:
    explicit Holder(const std::string& path)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            Docket docket{String{path.c_str()}};
            char opened = docket.IsOpen() ? '1' : '0';
            if (write(ready[1], &opened, 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char opened = '0';
        if (read(ready[0], &opened, 1) != 1 || opened != '1') {
            ADD_FAILURE() << "the holder could not open " << path;
        }
        close(ready[0]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { Kill(); }

    void Kill()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

private:
    pid_t pid = -1;
};

// A program (sleep) started with fork and exec, running until the object
// goes. The constructor returns once the exec has happened, so that the
// child no longer shares anything of the parent's but what the exec kept.
class StartedProgram {
public:
    StartedProgram()
    {
        int execed[2];
        if (pipe2(execed, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            char failed = 'x';
            static_cast<void>(write(execed[1], &failed, 1));
            _exit(127);
        }
        close(execed[1]);
        char failed = 0;
        // End of input: the exec closed the child's end of the pipe.
        if (pid < 0 || read(execed[0], &failed, 1) != 0) {
            ADD_FAILURE() << "cannot start sleep";
        }
        close(execed[0]);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    pid_t pid = -1;
};

constexpr uid_t kNobody = 65534;

// 0 when a Docket in a child process opens path, 1 when it stays closed
// for want of rights, 2 when for another reason. A child asNobody first
// drops to uid and gid 65534, for whom rights are checked even when the
// suite runs as root (100 when it cannot).
int OpensInChild(const std::string& path, bool asNobody = false)
{
    return InChild([&] {
        if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return 100;
        }
        Docket docket(path);
        if (docket.IsOpen()) {
            return 0;
        }
        return docket.LastFailure().reason == Docket::Reason::NoPermission ? 1 : 2;
    });
}

TEST_F(DocketTest, HoldsTheFileForItselfAlone)
{
    const std::string image = Words({1, 8, 5, 6});
    struct Scenario {
        const char* name;
        std::function<bool(const std::string& path, const String& name)> secondOpens;
        bool expected;
    };
    const Scenario scenarios[] = {
        {"a second Docket in this process",
         [](const std::string&, const String& name) {
             Docket first(name);
             return Docket(name).IsOpen();
         },
         false},
        {"a Docket in a child process",
         [](const std::string& path, const String& name) {
             Docket first(name);
             return OpensInChild(path) == 0;
         },
         false},
        {"a Docket in this process while a child holds it",
         [](const std::string& path, const String& name) {
             Holder holder(path);
             return Docket(name).IsOpen();
         },
         false},
        {"after the holder closed",
         [](const std::string&, const String& name) {
             Docket first(name);
             first.Close();
             return Docket(name).IsOpen();
         },
         true},
        {"after the holder closed, while a program it started runs on",
         [](const std::string&, const String& name) {
             Docket first(name);
             StartedProgram program;
             first.Close();
             return Docket(name).IsOpen();
         },
         true},
        {"after the holding process was killed",
         [](const std::string& path, const String& name) {
             Holder holder(path);
             holder.Kill();
             return Docket(name).IsOpen();
         },
         true},
        {"after another stream opened and closed the file while it was held",
         [](const std::string& path, const String& name) {
             Docket first(name);
             {
                 std::ifstream(path, std::ios::binary).get();
             }
             bool inProcess = Docket(name).IsOpen();
             bool inChild = OpensInChild(path) == 0;
             return first.IsOpen() && (inProcess || inChild);
         },
         false},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        Put(path, image);
        EXPECT_EQ(s.secondOpens(path, name), s.expected);
        EXPECT_EQ(Bytes(path), image);
    }

    // A refused Docket leaves the holder undisturbed.
    Docket first(name);
    Docket second(name);
    EXPECT_FALSE(second.IsOpen());
    second.Close();
    ExpectView(first, {true, 1, 8, {{5, 6}}});
}

TEST_F(DocketTest, RefusedRightsLeaveItClosed)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to hand the file to another user and to become that user";
    }
    // The child must reach the directory, which belongs to root.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string image = Words({1, 8, 5, 6});
    Put(path, image);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);

    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(OpensInChild(path, true), 1) << "a read-only file";
    EXPECT_EQ(Bytes(path), image);

    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(OpensInChild(path, true), 0) << "the same file, writable";
    EXPECT_EQ(Bytes(path), image);

    const std::string absent = dir / "absent";
    EXPECT_EQ(OpensInChild(absent, true), 1) << "a directory nobody may write";
    EXPECT_FALSE(Bytes(absent).has_value());
}

// A program started with its standard descriptors closed must not find the
// record file on one of them: whatever it writes to standard error would
// land in the file.
TEST_F(DocketTest, NeverHoldsTheFileOnAStandardDescriptor)
{
    const std::string image = Words({1, 8, 5, 6});
    Put(path, image);
    Put(dir / "read", image);
    EXPECT_EQ(InChild([&] {
                  for (int fd = 0; fd <= 2; ++fd) {
                      close(fd);
                  }
                  Docket docket(path);
                  Docket::Reader reader;
                  Docket created(dir / "created", Docket::Access::Create);
                  FileStream made;
                  made.CreateNew((dir / "made").c_str());
                  if (!docket.IsOpen() || !reader.Open(dir / "read") || !created.IsOpen() || !made.IsOpen()) {
                      return 1;
                  }
                  // Each of 0, 1 and 2 must still be closed.
                  auto standardClosed = [] {
                      for (int fd = 0; fd <= 2; ++fd) {
                          if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
                              return false;
                          }
                      }
                      return true;
                  };
                  if (!standardClosed()) {
                      return 10;
                  }
                  static_cast<void>(write(2, "message", 7));
                  made.Close();
                  // A compaction's new file, and the directory it syncs.
                  if (CompactRecordFile(docket, path.c_str()) != CompactResult::Done) {
                      return 2;
                  }
                  return standardClosed() ? 0 : 11;
              }),
              0);
    EXPECT_EQ(Bytes(path), image);
    EXPECT_EQ(Bytes(dir / "created"), kNewHeader);
    EXPECT_EQ(Bytes(dir / "made"), "");
}

}  // namespace
}  // namespace keyrow::testing
