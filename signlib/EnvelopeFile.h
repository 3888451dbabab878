// Writing an envelope file so that the name the page gave never holds part
// of an envelope: the writer's own file is written whole beside its name and
// renamed over it, so that it holds either the old file whole or the new one
// whole; what a writer leaves beside it (a temporary holding the signed
// content) is readable by the user alone and removed by the next write.
// What is not the writer's own to replace (another user's file, a file with
// other names, what a link names, a device, a FIFO) is written in place, as
// fopen "wb" writes it, and keeps its owner, group, mode and names; a file
// the user could not have written in place is not touched at all.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace envfile {

// A write in place that makes no progress for this long stops with
// ETIMEDOUT: a FIFO whose reader never reads, a device that never drains.
constexpr int kStallSeconds = 10;

// An existing file marked read-only: no write permission for its owner. It
// stands for the read-only attribute, which refuses a write to every user,
// an administrator too: root is refused here as well, where the system
// itself would let it write.
bool markedReadOnly(const struct stat& st);

// Writes `length` bytes as the file `target` (a host path). 0, or the errno
// of the step that failed; *opened tells whether the target could be opened
// for writing at all (if not, nothing was touched).
//
// No file there, or a regular file of this user with no other name: written
// to a temporary beside `target`, synced and renamed over it. The new file
// has the old one's permissions without set-user-id, set-group-id and sticky
// (a new file: 0666 less the umask) and, where this user may give it, the
// old one's group. An existing `target` is replaced only when this process
// could open it for writing (its name not a link) and it is not marked
// read-only. The temporary is owner-only until then and held under an
// exclusive flock while it exists, and removed when the write fails.
// Temporaries of earlier writes of the same target that no live writer holds
// are removed first: only names of the form `<target>.tmp.` and six letters
// or digits (the form mkostemp makes, and a file of that form is taken for
// one), regular files of this user whose flock is free at once and that are
// still the file their name refers to.
//
// Anything else is written in place: a link followed (a link to no file
// making the file it names), refused when what it reaches is marked
// read-only or cannot be opened for writing, and a FIFO that nobody reads
// refused at once rather than waited for. A regular file reached is emptied
// first and emptied again when the write fails; a device or a FIFO is left
// as the failed write left it. A write making no progress for kStallSeconds
// fails with ETIMEDOUT.
int writeEnvelope(const std::string& target, const unsigned char* data, std::size_t length, bool* opened);

}  // namespace envfile
