// The build's shared libraries copied beside a copy of a program, for a
// test that runs the copy as another user: that user may be unable to
// reach the build tree at all (a clone below a directory of mode 0700),
// and the programs of the build look for their libraries beside them
// ($ORIGIN) before the build tree. Nothing to copy in a static build or
// on Windows, whose DLLs the test run's PATH reaches.
//
//   fs::copy_file(KEYROW_RECORDFILE_PATH, dir / "recordfile");
//   CopySharedLibrariesBeside(dir / "recordfile");
#ifndef KEYROW_TESTS_SUPPORT_SHARED_LIBRARIES_HPP
#define KEYROW_TESTS_SUPPORT_SHARED_LIBRARIES_HPP

#include <filesystem>
#include <sstream>
#include <string>

#ifndef KEYROW_TEST_SHARED_LIBRARIES
#define KEYROW_TEST_SHARED_LIBRARIES ""
#endif

namespace keyrow::testing {

// Each library goes in as the file its soname names, readable by all.
inline void CopySharedLibrariesBeside(const std::filesystem::path& program)
{
    namespace fs = std::filesystem;
    std::istringstream libraries(KEYROW_TEST_SHARED_LIBRARIES);
    std::string library;
    while (std::getline(libraries, library, ':')) {
        if (library.empty()) {
            continue;
        }
        const fs::path copy = program.parent_path() / fs::path(library).filename();
        fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    }
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_SHARED_LIBRARIES_HPP
