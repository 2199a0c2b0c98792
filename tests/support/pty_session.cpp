/*
 * Runs a child program on a pseudo-terminal and gathers what it prints for tests to check. Both
 * WaitFor and Finish pull bytes through ReadSome into one growing buffer, and each turns its
 * timeout into a fixed deadline, so many short reads cannot stretch the wait. Finish reaps the
 * child, and the destructor kills and reaps one that was never finished.
 */
#include "tests/support/pty_session.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace keyrow::testing {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(double seconds)
{
    return Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as a wait without end; at 0 it still
    // picks up bytes that are already there.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PtySession::PtySession(const std::string& path, const std::vector<std::string>& args)
{
    ArgumentVector argv(path, args);

    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) {
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The test binary may ignore SIGPIPE; the program starts as from a shell.
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), argv.Get());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
        // would run and flush a second time.
        _exit(127);
    }
}

PtySession::~PtySession()
{
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (master >= 0) {
        close(master);
    }
}

bool PtySession::ReadSome(int millisecondsLeft)
{
    if (closed) {
        return false;
    }
    pollfd fd{master, POLLIN, 0};
    int ready = poll(&fd, 1, millisecondsLeft);
    if (ready < 0 && errno == EINTR) {
        // Nothing was read, but true makes the caller try again with the time left worked out
        // afresh.
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    char buffer[4096];
    ssize_t r = read(master, buffer, sizeof buffer);
    if (r > 0) {
        output.append(buffer, static_cast<std::size_t>(r));
        return true;
    }
    if (r < 0 && errno == EINTR) {
        return true;
    }
    // Linux reports EIO once the program's side of the terminal is closed.
    closed = true;
    return false;
}

bool PtySession::WaitFor(const std::string& text, double timeoutSeconds)
{
    const auto deadline = Deadline(timeoutSeconds);
    for (;;) {
        // Searching before reading finds text that an earlier read brought in. Each round starts
        // again from matched, so text split across two reads is still found; a match of 8 bytes at
        // offset 0 moves matched to 8.
        auto found = output.find(text, matched);
        if (found != std::string::npos) {
            matched = found + text.size();
            return true;
        }
        if (!ReadSome(MillisecondsLeft(deadline))) {
            return false;
        }
    }
}

void PtySession::Type(const std::string& keys)
{
    std::size_t written = 0;
    while (written < keys.size()) {
        ssize_t w = write(master, keys.data() + written, keys.size() - written);
        if (w < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("write to terminal: ") + std::strerror(errno));
        }
        if (w > 0) {
            written += static_cast<std::size_t>(w);
        }
    }
}

RunResult PtySession::Finish(double timeoutSeconds)
{
    const auto deadline = Deadline(timeoutSeconds);
    while (ReadSome(MillisecondsLeft(deadline))) {
    }
    RunResult result;
    for (;;) {
        // Tried at least once even if reading used up the whole deadline, so a child that has
        // already ended is reaped with its own status, not reported as timed out.
        pid_t done = waitpid(child, &result.status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
        if (MillisecondsLeft(deadline) == 0) {
            result.timedOut = true;
            kill(child, SIGKILL);
            while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        usleep(2000);
    }
    // The pid is reaped and may be reused by the system, so the destructor must not signal it.
    child = -1;
    result.out = output;
    return result;
}

std::ostream& operator<<(std::ostream& os, const PtySession& session)
{
    return os << "terminal showed " << Quote(session.Output());
}

}  // namespace keyrow::testing
