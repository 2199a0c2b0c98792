// A program for the child-process harness's own tests, the same on every
// platform, so that those tests need no system tools:
//
//   keyrow_test_child cat           standard input to standard output, byte
//                                   for byte
//   keyrow_test_child fail N TEXT   TEXT on standard error, exit status N
//   keyrow_test_child sleep SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "cat") == 0) {
#ifdef _WIN32
        // Text mode would turn "\n" into "\r\n" and stop at a 0x1a byte.
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            std::fwrite(buffer, 1, got, stdout);
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "fail") == 0) {
        std::fputs(argv[3], stderr);
        return std::atoi(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "sleep") == 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
        return 0;
    }
    std::fputs("usage: keyrow_test_child cat | fail STATUS TEXT | sleep SECONDS\n", stderr);
    return 2;
}
