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
// and journals) is dropped. It is written as the file's name + ".compact"
// in the same directory, synced, and renamed over the file; then the
// directory is synced. A crash at any moment leaves the file holding the
// old contents or the new, both loading as the same state.
//
// Every name that reached the file reaches the compacted contents: through
// a symbolic link the file it names is compacted (the new file goes beside
// it, not beside the link; on POSIX systems, where the name is resolved),
// and a file with a second hard link is refused
// (Linked), since the rename would leave the other name with the old
// contents. The new file has the old one's owner, group and permission
// bits (where there are any: not on Windows): it is made readable by its
// maker alone, given them, and only then synced and renamed; when the owner or group cannot be given (someone
// else's file, compacted by its group or by anyone but root), nothing is
// replaced (OwnerNotKept).
//
// The ".compact" file is always created anew, never written through. One
// that a compaction cut off by a crash left (a regular file of one name,
// empty or holding a header with offset 8 and no more than its table) is
// removed and made again; anything else there (a symbolic link, a
// directory, a pipe, a file of other contents or with other names) is left
// alone, and the compaction refused (TempExists).
#ifndef KEYROW_RECORDFILE_COMPACT_HPP
#define KEYROW_RECORDFILE_COMPACT_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/recordfile/export.hpp"

namespace keyrow {

enum class CompactResult {
    Done,
    NotOpen,       // docket is not open for writing (closed, or ReadOnly), or has
                   // changes not committed: nothing was done, docket is as it was
    TempExists,    // the ".compact" name is in the way and is no leftover of a
                   // compaction: nothing was written
    Failed,        // writing, syncing or renaming failed: the file is as it was
    NotDurable,    // renamed, but the directory could not be synced: a crash may
                   // still leave the old file, which loads as the same state
    Linked,        // the file has more than one name (hard links): nothing was written
    OwnerNotKept,  // the new file could not be given the old one's owner or group:
                   // it is removed, and the file is as it was
    NameTooLong,   // the file's name is too long to add ".compact" to: nothing was
                   // written
};

// Rewrites the file that docket holds open for writing, named name (UTF-8),
// as its header and table alone, and closes docket (also on failure, but
// for NotOpen). Allocates two names of name's length plus 4 KiB; time and
// bytes written linear in the table. The file is held all along where a
// held file can be renamed over (POSIX); elsewhere (Windows) it is let go
// just before the rename, so that another writer could change it in the
// moment between: its change would be lost.
//
// When why is not null, *why says what failed: Reason::None when Done,
// NotOpen or Linked; for TempExists Reason::NotRegular when the name in
// the way is a link, a directory, a pipe or a device, otherwise
// Reason::Exists (or the reason of the error met while looking at it);
// otherwise the reason of the system error of the call that failed
// (resolving the name, creating, writing, owning, syncing or renaming the
// new file, or syncing the directory; for NameTooLong ENAMETOOLONG),
// SystemError EIO when the system reported none.
KEYROW_RECORDFILE_EXPORT CompactResult CompactRecordFile(Docket& docket, const char* name,
                                                         Docket::Failure* why = nullptr);

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_COMPACT_HPP
