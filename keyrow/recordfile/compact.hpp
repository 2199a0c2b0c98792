// CompactRecordFile: a record file rewritten as its header and table alone.
//
//   keyrow::Docket docket;
//   docket.Open(name);                          // ReadWrite, loaded
//   if (docket.IsOpen()) {
//       keyrow::CompactResult r = keyrow::CompactRecordFile(docket, name.Text());
//   }                                           // docket is closed now
//
// The new file holds the header (the entry count and offset 8) and the
// table right after it, nothing else: every byte the old file held outside
// its header and table (a gap before the table, bytes after it, old tables
// and journals) is dropped. It is written as name + ".compact" in the same
// directory, synced, and renamed over name; then the directory is synced.
// A crash at any moment leaves name holding the old file or the new one,
// both loading as the same state; a crash before the rename may leave the
// ".compact" file behind, which a later compaction of name refuses to
// touch (remove it by hand): the new file is always created anew, never
// opened, so that no file or link of that name is ever written through.
#ifndef KEYROW_RECORDFILE_COMPACT_HPP
#define KEYROW_RECORDFILE_COMPACT_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/recordfile/export.hpp"

namespace keyrow {

enum class CompactResult {
    Done,
    NotOpen,     // docket is not open ReadWrite, or has changes not committed
    TempExists,  // name + ".compact" exists: nothing was written
    Failed,      // writing, syncing or renaming failed: name is as it was
    NotDurable,  // renamed, but the directory could not be synced: a crash may
                 // still leave the old file, which loads as the same state
};

// Rewrites the file that docket holds open ReadWrite, named name (UTF-8), as
// its header and table alone, and closes docket (also on failure, but for
// NotOpen). Allocates the temporary name (name's length plus 9 bytes); time
// and bytes written linear in the table. The file is held all along where a
// held file can be renamed over (POSIX); elsewhere (Windows) it is let go
// just before the rename, so that another writer could change it in the
// moment between: its change would be lost.
//
// When why is not null, *why says what failed: Reason::None when Done or
// NotOpen; for TempExists Reason::Exists; otherwise the reason of the
// system error of the call that failed (creating, writing, syncing or
// renaming the new file, or syncing the directory), SystemError EIO when
// the system reported none.
KEYROW_RECORDFILE_EXPORT CompactResult CompactRecordFile(Docket& docket, const char* name,
                                                         Docket::Failure* why = nullptr);

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_COMPACT_HPP
