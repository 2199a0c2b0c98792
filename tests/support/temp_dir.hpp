// A fresh, empty directory under the system's temporary directory (TMPDIR,
// or /tmp), removed with everything in it when the object goes. Header
// only, so that the tests, the fuzzers and the benchmarks share it without
// linking the test support library.
//
//   keyrow::testing::TempDir dir;        // throws std::runtime_error when
//   std::string path = dir / "Test.xxx";  // no directory can be made
#ifndef KEYROW_TESTS_SUPPORT_TEMP_DIR_HPP
#define KEYROW_TESTS_SUPPORT_TEMP_DIR_HPP

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace keyrow::testing {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "keyrow-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        }
        path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_TEMP_DIR_HPP
