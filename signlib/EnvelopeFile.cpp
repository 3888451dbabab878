#include "signlib/EnvelopeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/rand.h>

#include "platform/kernel.h"

namespace envfile {
namespace {

const char kTempMark[] = ".tmp.";
// A temporary's name ends in six of these: letters and digits.
constexpr std::size_t kTempSuffixLength = 6;

bool tempSuffixCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `name` is `prefix` and then a suffix a writer could have made: only such a
// name can be a temporary of ours; the user's own `<target>.tmp.keep` is not.
bool ofTempForm(const char* name, const std::string& prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* suffix = name + prefix.size();
  for (std::size_t i = 0; i < kTempSuffixLength; ++i)
    if (!tempSuffixCharacter(suffix[i])) return false;  // the NUL ends it too
  return suffix[kTempSuffixLength] == '\0';
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A temporary of our own beside `name` in `folder`, made owner-only and
// locked: the name is `<name>.tmp.` and six letters or digits from the
// system's random source, made exclusively and never through a link, and
// made anew when taken. Another writer's clean-up may remove the name
// between its creation and the lock (a file it could still lock is one
// nobody holds); the name is then made again.
int createLocked(int folder, const std::string& name, std::string* temp) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 64; ++attempt) {
    unsigned char random[kTempSuffixLength];
    if (RAND_bytes(random, sizeof random) != 1) {
      errno = EIO;
      return -1;
    }
    *temp = name + kTempMark;
    for (unsigned char r : random) temp->push_back(kLetters[r % (sizeof kLetters - 1)]);
    int fd = openat(folder, temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int error = errno;
        unlinkat(folder, temp->c_str(), 0);
        close(fd);
        errno = error;
        return -1;
      }
    }
    struct stat own {
    }, named{};
    if (fstat(fd, &own) == 0 && fstatat(folder, temp->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(own, named))
      return fd;
    close(fd);  // the name is gone or is another file now: not ours to remove
  }
  errno = EEXIST;
  return -1;
}

// A reader that goes away in the middle of a write must fail the write with
// EPIPE, not end the page's process: SIGPIPE is held back in this thread
// while writing, and one the write raised is taken back before the thread's
// mask is restored.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    m_held = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old) == 0;
  }
  ~PipeSignalHeld() {
    if (!m_held) return;
    sigset_t pending;
    if (m_raised && !m_wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec now {};
      while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  void raised() { m_raised = true; }

 private:
  sigset_t m_pipe{};
  sigset_t m_old{};
  bool m_wasPending = false;
  bool m_held = false;
  bool m_raised = false;
};

// Writes all of it, waiting for room at most `stall` at a time: ETIMEDOUT
// when none comes (only a descriptor that does not block, a FIFO's or a
// device's, ever waits; a file's takes what it is given).
int writeWithoutStalling(int fd, const unsigned char* p, std::size_t left, std::chrono::milliseconds stall) {
  PipeSignalHeld held;
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + stall;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      deadline = Clock::now() + stall;
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno == EPIPE) held.raised();
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (wait <= 0) return ETIMEDOUT;
    struct pollfd room {
      fd, POLLOUT, 0
    };
    if (poll(&room, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

// Reads the folder through its judged descriptor and removes through it.
void removeStaleTemporaries(int folder, const std::string& name) {
  const std::string prefix = name + kTempMark;
  const int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return;
  DIR* d = fdopendir(readable);
  if (d == nullptr) {
    close(readable);
    return;
  }
  const uid_t me = geteuid();
  while (struct dirent* e = readdir(d)) {
    if (!ofTempForm(e->d_name, prefix)) continue;
    struct stat named {};
    // Only what is plainly a leftover of ours is opened: never a device, a
    // FIFO or a link someone put there under such a name.
    if (fstatat(folder, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) || named.st_uid != me)
      continue;
    int fd = openat(folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // A live writer holds its lock from creation to rename: its file stays.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == me && sameFile(named, opened) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat again {};
      if (fstatat(folder, e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(again, opened))
        unlinkat(folder, e->d_name, 0);
    }
    close(fd);
  }
  closedir(d);
}

// The permissions fopen gives a new file: 0666 less the process's umask
// (read, not set: setting it would race with other threads), owner-only
// when it cannot be read.
mode_t newFileMode() {
  mode_t mask = 077;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned value = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value);
    std::fclose(f);
  }
  return 0666 & ~mask;
}

// The errno that refuses replacing an existing `name` in `folder`, 0 when
// nothing does: this process can open it for writing where it is (as a
// write in place would, a link not followed, never waiting on a FIFO,
// nothing truncated) and it is not marked read-only. A name that is not
// there is made.
int refusalToReplace(int folder, const std::string& name) {
  int fd = openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  const int error = fstat(fd, &st) != 0 ? errno : markedReadOnly(st) ? EACCES : 0;
  close(fd);
  return error;
}

// The folder refuses a file of ours beside the name: the writer cannot make
// one there, so what is there is written in place.
bool folderRefusesTemporaries(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Opens what is written in place, a link followed, as fopen "wb" opens it:
// a link to no file makes the file it names; a regular file reached is
// emptied. -1 with errno when what it reaches is marked read-only (EACCES) or
// cannot be opened for writing; a FIFO that nobody reads refuses at once
// (ENXIO) rather than waiting for a reader. The descriptor does not block:
// the write bounds its own waits.
int openInPlace(const char* pagePath) {
  BOOL made = FALSE;
  const int fd = PlatformCreatePageFile(pagePath, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0666, &made);
  if (fd < 0) return -1;
  struct stat st {};
  int error = fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && !made && markedReadOnly(st)) error = EACCES;
  // Emptied only now that it may be written, as fopen "wb" empties it.
  if (error == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) error = errno;
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int writeInPlace(const char* pagePath, const unsigned char* data, std::size_t length, std::chrono::milliseconds stall,
                 bool* opened) {
  const int fd = openInPlace(pagePath);
  *opened = fd >= 0;
  if (fd < 0) return errno;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int error = writeWithoutStalling(fd, data, length, stall);
  // A file's write errors may surface only when its data reach the disk:
  // asked for while it can still be emptied.
  if (error == 0 && regular && fsync(fd) != 0) error = errno;
  // No part of an envelope is left to be taken for a whole one; a device or
  // a FIFO keeps what it took, as it would from any writer. Should emptying
  // fail too, the write's own error is still the answer.
  if (error != 0 && regular) static_cast<void>(ftruncate(fd, 0) == 0);
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

// What the writer needs to replace `name` in `folder` through a temporary:
// the new file's permissions and the old file's group ((gid_t)-1 for none).
struct Replacing {
  const char* pagePath;
  int folder;
  std::string name;
  mode_t mode;
  gid_t group;
};

int writeReplacing(const Replacing& how, const unsigned char* data, std::size_t length, std::chrono::milliseconds stall,
                   bool* opened) {
  // Refused before anything beside it is touched: the target, its folder and
  // the leftovers in it stay as they were.
  if (int refused = refusalToReplace(how.folder, how.name)) {
    *opened = false;
    return refused;
  }
  removeStaleTemporaries(how.folder, how.name);
  std::string temp;
  int fd = createLocked(how.folder, how.name, &temp);
  if (fd < 0 && folderRefusesTemporaries(errno)) return writeInPlace(how.pagePath, data, length, stall, opened);
  *opened = fd >= 0;
  if (fd < 0) return errno != 0 ? errno : EIO;
  int error = writeWithoutStalling(fd, data, length, stall);
  if (error == 0 && fsync(fd) != 0) error = errno;
  // The old group where the writer may give it (a group it belongs to, or
  // any as root). Where it may not, the new file has another group than the
  // old one's, which must not get the old group's permissions: none.
  // Before the permissions: a change of group may clear some of them.
  mode_t mode = how.mode;
  struct stat own {};
  if (error == 0 && how.group != static_cast<gid_t>(-1) && fstat(fd, &own) == 0 && own.st_gid != how.group &&
      fchown(fd, static_cast<uid_t>(-1), how.group) != 0)
    mode &= ~static_cast<mode_t>(S_IRWXG);
  // Readable by others, where the target was, only once it is whole.
  if (error == 0 && fchmod(fd, mode) != 0) error = errno;
  if (error == 0 && renameat(how.folder, temp.c_str(), how.folder, how.name.c_str()) != 0) error = errno;
  if (error != 0) unlinkat(how.folder, temp.c_str(), 0);
  // The lock goes with the descriptor, after the name has.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

bool markedReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

int writeEnvelope(const char* pagePath, const unsigned char* data, std::size_t length, std::chrono::milliseconds stall,
                  bool* opened) {
  *opened = false;
  char name[NAME_MAX + 1];
  const int folder = PlatformOpenPageFolder(pagePath, name, sizeof name);
  if (folder < 0) return errno;
  Replacing how{pagePath, folder, name, 0, static_cast<gid_t>(-1)};
  struct stat st {};
  int error = 0;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      how.mode = newFileMode();
      error = writeReplacing(how, data, length, stall, opened);
    } else {
      error = errno;
    }
  } else if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
    // Only the writer's own file with no other name is replaced: a new file
    // in its place would take another user's file from its owner and group,
    // and split a file with other names from them. The old permissions, as
    // a write in place keeps them, without set-user-id, set-group-id and
    // sticky, as an ordinary write clears them.
    how.mode = st.st_mode & 0777;
    how.group = st.st_gid;
    error = writeReplacing(how, data, length, stall, opened);
  } else {
    error = writeInPlace(pagePath, data, length, stall, opened);
  }
  close(folder);
  return error;
}

}  // namespace envfile
