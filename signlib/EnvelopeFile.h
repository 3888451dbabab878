// Writing an envelope file so that the name the page gave never holds part
// of an envelope: the writer's own file is written whole beside its name and
// renamed over it, so that it holds either the old file whole or the new one
// whole; what a writer leaves beside it (a temporary holding the signed
// content) is readable by the user alone and removed by the next write.
// What is not the writer's own to replace (another user's file, a file with
// other names, what a link names, a device, a FIFO, the writer's own file in
// a folder the writer cannot write) is written in place, as fopen "wb"
// writes it, and keeps its owner, group, mode and names; a file the user
// could not have written in place is not touched at all. Every name is
// reached through the platform's page-file entries, judged by what they
// opened: nothing is made, replaced or written outside the page's reach.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace envfile {

// The controls' bound on a write in place that makes no progress: a FIFO
// whose reader never reads, a device that never drains.
constexpr std::chrono::milliseconds kStall{10000};

// An existing file marked read-only: no write permission for its owner. It
// stands for the read-only attribute, which refuses a write to every user,
// an administrator too: root is refused here as well, where the system
// itself would let it write.
bool markedReadOnly(const struct stat& st);

// Writes `length` bytes as the file a page's path names. 0, or the errno of
// the step that failed; *opened tells whether the target could be opened for
// writing at all (if not, nothing was touched).
//
// No file there, or a regular file of this user with no other name: written
// to a temporary beside it in its judged folder, synced and renamed over it
// there. The new file has the old one's permissions without set-user-id,
// set-group-id and sticky (a new file: 0666 less the umask) and the old
// one's group where this user may give it; where it may not, no group
// permissions at all. An existing file is replaced only when this process
// could open it for writing (its name not a link) and it is not marked
// read-only; when the folder takes no file of the writer's, the file is
// written in place instead. The temporary, `<name>.tmp.` and six letters or
// digits from the system's random source, is made exclusively, owner-only,
// and held under an exclusive flock while it exists, and removed when the
// write fails. Temporaries of earlier writes of the same name that no live
// writer holds are removed first: only names of that form (a file of that
// form is taken for one), regular files of this user whose flock is free at
// once and that are still the file their name refers to.
//
// Anything else is written in place: a link followed (a link to no file
// making the file it names, where its text points), refused when what it
// reaches is marked read-only or cannot be opened for writing, and a FIFO
// that nobody reads refused at once rather than waited for. A regular file
// reached is emptied first and emptied again when the write fails; a device
// or a FIFO is left as the failed write left it. A write making no progress
// for `stall` fails with ETIMEDOUT: a FIFO, a terminal, a device whose driver
// honours non-blocking writes; a device that ignores them, or a file system
// that stops answering, is not bounded so.
int writeEnvelope(const char* pagePath, const unsigned char* data, std::size_t length, std::chrono::milliseconds stall,
                  bool* opened);

}  // namespace envfile
