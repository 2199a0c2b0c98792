#include "tests/support/run_program.hpp"

#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace keyrow::testing {
namespace {

[[noreturn]] void ThrowLastError(const char* what)
{
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

std::wstring Widen(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
    if (size <= 0) {
        ThrowLastError("MultiByteToWideChar");
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it is empty or holds a blank or a quote; backslashes are
// literal except before a quote, so those (and the ones before the closing
// quote) are doubled.
void AppendArgument(std::wstring& line, const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// Closes a handle once, when it goes.
class Handle {
public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    HANDLE* Out() { return &handle; }
    HANDLE Get() const { return handle; }
    void Close()
    {
        if (handle != nullptr) {
            CloseHandle(handle);
            handle = nullptr;
        }
    }

private:
    HANDLE handle = nullptr;
};

// A pipe whose one end is for the child (inherited) and whose other end is
// this process's alone.
void MakePipe(Handle& read, Handle& write, bool childReads)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(read.Out(), write.Out(), &inherit, 0)) {
        ThrowLastError("CreatePipe");
    }
    if (!SetHandleInformation(childReads ? write.Get() : read.Get(), HANDLE_FLAG_INHERIT, 0)) {
        ThrowLastError("SetHandleInformation");
    }
}

void ReadAll(HANDLE from, std::string& into)
{
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        into.append(buffer, got);
    }
}

// Stops at the first write that fails: the child has closed its input or
// ended.
void WriteAll(HANDLE to, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(to, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr) ||
            wrote == 0) {
            return;
        }
        done += wrote;
    }
}

}  // namespace

bool RunResult::ExitedWith(int code) const
{
    return !timedOut && status == code;
}

std::ostream& operator<<(std::ostream& os, const RunResult& r)
{
    if (r.timedOut) {
        os << "timed out";
    } else {
        os << "exit status " << r.status;
    }
    return os << "; stdout " << Quote(r.out) << "; stderr " << Quote(r.err);
}

RunResult RunProgram(const std::string& path, const RunOptions& options)
{
    Handle inRead, inWrite, outRead, outWrite, errRead, errWrite;
    MakePipe(inRead, inWrite, true);
    MakePipe(outRead, outWrite, false);
    MakePipe(errRead, errWrite, false);

    std::wstring program = Widen(path);
    std::wstring line;
    AppendArgument(line, program);
    for (const std::string& arg : options.args) {
        line += L' ';
        AppendArgument(line, Widen(arg));
    }
    std::wstring workdir = Widen(options.workdir);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead.Get();
    startup.hStdOutput = outWrite.Get();
    startup.hStdError = errWrite.Get();
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        workdir.empty() ? nullptr : workdir.c_str(), &startup, &process)) {
        ThrowLastError("CreateProcessW");
    }
    Handle child, thread;
    *child.Out() = process.hProcess;
    *thread.Out() = process.hThread;
    // Only the child holds its ends now, so that each pipe ends with it.
    inRead.Close();
    outWrite.Close();
    errWrite.Close();

    RunResult result;
    // Pipes give no way to wait on several at once: a thread each, so that
    // a child that fills one pipe while the test waits on another cannot
    // block either side.
    std::thread writer([&] {
        WriteAll(inWrite.Get(), options.input);
        inWrite.Close();
    });
    std::thread errReader([&] { ReadAll(errRead.Get(), result.err); });
    std::thread outReader([&] { ReadAll(outRead.Get(), result.out); });

    auto limit = std::chrono::milliseconds(static_cast<long>(options.timeoutSeconds * 1000));
    if (WaitForSingleObject(child.Get(), static_cast<DWORD>(limit.count())) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(child.Get(), 1);
        WaitForSingleObject(child.Get(), INFINITE);
    }
    writer.join();
    errReader.join();
    outReader.join();
    DWORD code = 0;
    GetExitCodeProcess(child.Get(), &code);
    result.status = static_cast<int>(code);
    return result;
}

}  // namespace keyrow::testing
