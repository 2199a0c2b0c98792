/*
 * Runs a program in a forked child and collects its two output streams and wait status. RunProgram
 * makes three pipes and the argument array, then forks. The child goes through Exec, which puts
 * the options in force and replaces itself with the program, while the parent feeds input and
 * drains output in one poll loop until both outputs end or the deadline passes. It then reaps the
 * child, and the status it stores is what the RunResult predicates decode.
 */
#include "tests/support/run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KEYROW_UNDER_VALGRIND() RUNNING_ON_VALGRIND
#else
#define KEYROW_UNDER_VALGRIND() 0
#endif

namespace keyrow::testing {
namespace {

void ThrowErrno(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Child side of RunProgram; only async-signal-safe calls after fork.
[[noreturn]] void Exec(const std::string& path, const RunOptions& options, int in, int out, int err,
                       char* const argv[])
{
    // dup2 clears close-on-exec on the copies, so these three survive execv while the pipe
    // originals close.
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        _exit(126);
    }
    // Opened before chdir and the change of user, so a relative path starts from the parent's
    // directory and the parent's rights apply. Without O_CREAT the file must already exist. The
    // output pipe then ends at exec and result.out stays empty.
    if (options.outputFile) {
        int file = open(options.outputFile->c_str(), O_WRONLY | O_CLOEXEC);
        if (file < 0 || dup2(file, STDOUT_FILENO) < 0) {
            _exit(126);
        }
    }
    // Comes after the redirections, so that a listed 0, 1 or 2 really is closed in the program.
    for (int fd : options.closedDescriptors) {
        close(fd);
    }
    if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
        _exit(126);
    }
    if (options.dropToUser) {
        gid_t id = static_cast<gid_t>(*options.dropToUser);
        // Groups go first: once setuid has given up root, the other two calls would be refused.
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(*options.dropToUser) != 0) {
            _exit(126);
        }
    }
    if (options.addressSpace) {
        rlimit limit{static_cast<rlim_t>(*options.addressSpace), static_cast<rlim_t>(*options.addressSpace)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(126);
        }
    }
    if (options.fileSizeLimit) {
        rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit),
                     static_cast<rlim_t>(*options.fileSizeLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
    }
    // The harness ignores SIGPIPE for itself; the program gets the default,
    // and so it does of SIGXFSZ, which a runner may have ignored.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    // Returns only on failure, so 127 means the program could not be started and 126 that a step
    // before it failed.
    execv(path.c_str(), argv);
    _exit(127);
}

}  // namespace

ArgumentVector::ArgumentVector(const std::string& path, const std::vector<std::string>& args) : words{path}
{
    words.insert(words.end(), args.begin(), args.end());
    pointers.reserve(words.size() + 1);
    // Taken only once words is complete, since growing it could move the strings. Arguments
    // {"cat"} give two words and three pointers, the last one null as execv requires.
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
}

bool UnderValgrind()
{
    return KEYROW_UNDER_VALGRIND() != 0;
}

bool RunResult::ExitedWith(int code) const
{
    // A timed-out run matches neither predicate, so KilledBy(SIGKILL) is false for the harness's
    // own kill.
    return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool RunResult::KilledBy(int signal) const
{
    return !timedOut && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::ostream& operator<<(std::ostream& os, const RunResult& r)
{
    if (r.timedOut) {
        os << "timed out";
    } else if (WIFEXITED(r.status)) {
        os << "exit status " << WEXITSTATUS(r.status);
    } else if (WIFSIGNALED(r.status)) {
        os << "killed by signal " << WTERMSIG(r.status);
    }
    return os << "; stdout " << Quote(r.out) << "; stderr " << Quote(r.err);
}

RunResult RunProgram(const std::string& path, const RunOptions& options)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ThrowErrno("pipe2");
    }
    // Built before the fork because it allocates, which the child may not safely do.
    ArgumentVector argv(path, options.args);

    pid_t child = fork();
    if (child < 0) {
        ThrowErrno("fork");
    }
    if (child == 0) {
        Exec(path, options, in[0], out[1], err[1], argv.Get());
    }
    // While the parent held these write ends, its reads would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that stops reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // A blocking write of a large input could deadlock with a child that is itself blocked on a
    // full output pipe.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t written = 0;
    int inFd = in[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    // A timeout of 0.2 gives 200 ms for the whole loop, not for each poll.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(options.timeoutSeconds * 1000));
    int outFd = out[0], errFd = err[0];
    while (outFd >= 0 || errFd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {outFd, errFd}) {
            if (fd >= 0) {
                fds[n++] = {fd, POLLIN, 0};
            }
        }
        if (inFd >= 0) {
            fds[n++] = {inFd, POLLOUT, 0};
        }
        int ready = poll(fds, n, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            ThrowErrno("poll");
        }
        // On a timeout or an interrupted poll, ready is 0 or -1 and revents is not examined; the
        // loop goes round to check the deadline again.
        for (nfds_t i = 0; i < n && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                }
                // A short write keeps the pipe open for the rest. A child that closed its input
                // gives EPIPE, which ends the feeding but not the run.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buffer[4096];
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    for (int fd : {inFd, outFd, errFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace keyrow::testing
