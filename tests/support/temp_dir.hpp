// A fresh, empty directory under the system's temporary directory (TMPDIR,
// or /tmp; on Windows TMP or TEMP), removed with everything in it when the object goes. Header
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

#ifdef _WIN32
#include <random>
#endif

namespace keyrow::testing {

class TempDir {
public:
#ifdef _WIN32
    // No mkdtemp here: random names until one is new, since creating a
    // directory fails when the name is taken.
    TempDir()
    {
        std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path candidate = base / ("keyrow-test-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                path = candidate.string();
                return;
            }
        }
        throw std::runtime_error("no new directory could be made below " + base.string());
    }
#else
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "keyrow-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        }
        path = pattern;
    }
#endif
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    const std::string& Path() const
    {
        return path;
    }
    std::string operator/(const std::string& name) const
    {
        return path + "/" + name;
    }

private:
    std::string path;
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_TEMP_DIR_HPP
