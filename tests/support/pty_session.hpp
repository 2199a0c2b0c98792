// Running a built program on a pseudo-terminal, as in a person's terminal
// window: its standard streams are the terminal, with the usual line
// discipline (typed keys are echoed, Return arrives as a line end, output
// line ends become "\r\n"). Every wait has a time limit, after which the
// program is killed, so that a hang fails a test instead of blocking it.
//
//   PtySession session(KEYROW_PROGRAM_PATH);  // owns the child and the terminal
//   ASSERT_TRUE(session.WaitFor("? ")) << session;  // shown before any key
//   session.Type("n\r");
//   RunResult r = session.Finish();           // reaps the child
//   EXPECT_TRUE(r.ExitedWith(0)) << r;
//   // ~PtySession kills a child that is still running and closes the terminal.
#ifndef KEYROW_TESTS_SUPPORT_PTY_SESSION_HPP
#define KEYROW_TESTS_SUPPORT_PTY_SESSION_HPP

#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/run_program.hpp"

namespace keyrow::testing {

class PtySession {
public:
    // Starts the program on a new 80x24 terminal; throws std::runtime_error
    // when the terminal cannot be made.
    explicit PtySession(const std::string& path, const std::vector<std::string>& args = {});
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;
    ~PtySession();

    // Reads the terminal until text appears after everything that earlier
    // calls matched, or until the time is up; true when it appeared.
    bool WaitFor(const std::string& text, double timeoutSeconds = 10);

    // Sends keys to the terminal as typed: "\r" is Return, "\x04" ends input.
    void Type(const std::string& keys);

    // Reads until the program has closed the terminal, then waits for it to
    // end; after timeoutSeconds it is killed and the result says timed out.
    // The terminal's whole output is in out; err stays empty.
    RunResult Finish(double timeoutSeconds = 10);

    // Everything the terminal has shown so far.
    const std::string& Output() const { return output; }

private:
    // Reads what is there within the time left; false once the terminal is
    // closed on the program's side or the time is up.
    bool ReadSome(int millisecondsLeft);

    pid_t child = -1;
    int master = -1;
    bool closed = false;
    std::string output;
    std::string::size_type matched = 0;
};

std::ostream& operator<<(std::ostream& os, const PtySession& session);

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_PTY_SESSION_HPP
