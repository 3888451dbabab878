// Files that pages name, reached through descriptors and judged by what was
// opened; the C run-time file functions in the forms the components call
// them; atomic file replacement for everything the platform keeps on disk.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/ownpath.h"
#include "platform/pagepath.h"

namespace {
bool separator(char c) { return c == '\\' || c == '/'; }

// Adds a path's components to `parts` as Windows resolves them: empty
// components (repeated separators) and "." go, ".." takes the one before it
// and stops at the drive's root.
void addComponents(const char* text, std::vector<std::string>* parts) {
  std::string part;
  for (const char* p = text;; ++p) {
    if (*p != '\0' && !separator(*p)) {
      part.push_back(*p);
      continue;
    }
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    part.clear();
    if (*p == '\0') break;
  }
}

// The folder that holds the drive folders, ending with its separator. The
// root is already resolved (links and all), as a working directory is, so
// the two compare as they stand.
std::string drivesOf(const std::string& root) { return (root == "/" ? "" : root) + "/drives/"; }

// The drive letter of the drive folder that `path` lies in, or 0.
char driveOf(const std::string& path, const std::string& root) {
  const std::string drives = drivesOf(root);
  if (path.size() <= drives.size() || path.compare(0, drives.size(), drives) != 0) return 0;
  const char letter = path[drives.size()];
  if (letter < 'a' || letter > 'z') return 0;
  if (path.size() > drives.size() + 1 && path[drives.size() + 1] != '/') return 0;
  return letter;
}

// The current directory as a drive and its components: the working directory
// when it lies in a drive folder (as named: getcwd gives no links), else C:\.
void currentDirectory(const std::string& root, char* drive, std::vector<std::string>* parts) {
  *drive = 'c';
  parts->clear();
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return;
  const std::string here = cwd;
  std::free(cwd);
  if (const char letter = driveOf(here, root)) {
    *drive = letter;
    addComponents(here.c_str() + drivesOf(root).size() + 1, parts);
  }
}

// A page's path resolved by Windows' rules: the drive, the components below
// its root, and whether the text ended in a separator (naming a folder).
struct PageName {
  std::string root;
  char drive = 0;
  std::vector<std::string> parts;
  bool folder = false;
};

// 0, or the last error that refuses the text.
DWORD parsePageName(LPCSTR pagePath, PageName* out) {
  if (pagePath == nullptr || *pagePath == '\0') return ERROR_PATH_NOT_FOUND;
  // UNC paths and the device forms name no drive of the page's.
  if (separator(pagePath[0]) && separator(pagePath[1])) return ERROR_INVALID_NAME;
  out->root = PlatformRoot();  // empty, last error set, when there is none
  if (out->root.empty()) return GetLastError() != 0 ? GetLastError() : ERROR_PATH_NOT_FOUND;
  std::vector<std::string> here;
  char hereDrive = 0;
  currentDirectory(out->root, &hereDrive, &here);
  const char* rest = pagePath;
  if (std::isalpha(static_cast<unsigned char>(pagePath[0])) && pagePath[1] == ':') {
    out->drive = static_cast<char>(std::tolower(static_cast<unsigned char>(pagePath[0])));
    rest = pagePath + 2;
    if (!separator(*rest) && out->drive == hereDrive) out->parts = here;  // "X:a" below X:'s current folder
  } else {
    out->drive = hereDrive;
    if (!separator(*rest)) out->parts = here;  // "a" below the current folder; "\a" at its drive's root
  }
  addComponents(rest, &out->parts);
  // "a\" names a folder, as it does on Windows.
  const size_t length = std::strlen(rest);
  out->folder = length > 0 && separator(rest[length - 1]) && !out->parts.empty();
  return 0;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

constexpr int kPathFlags = O_PATH | O_CLOEXEC;
constexpr int kMaxLinks = 40;  // as the kernel's own limit

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What walking a page's name reached.
struct Reached {
  Fd folder;                     // the folder the last name is in, or is to be made in
  std::string name;              // that name; empty when the walk ended on a folder reached by "." or ".."
  Fd object;                     // the object, O_PATH; none when the name is not there
  struct stat st {};             // the object's
  bool missingOnTheWay = false;  // a folder on the way is not there: `folder` is the last one that is
  int lastLinks = 0;             // links followed at the last name
};

// Walks a page's name from the drives folder one component at a time, each
// opened O_PATH without following it, a link followed by reading its text
// (the last component's only when `followLast`): 0, or the errno that stops
// it. Nothing is opened that could act or wait.
int walk(const PageName& page, bool followLast, Reached* r) {
  Fd here(open(drivesOf(page.root).c_str(), kPathFlags | O_DIRECTORY));
  if (here.get() < 0) return errno;
  std::deque<std::string> left(page.parts.begin(), page.parts.end());
  left.push_front(std::string(1, page.drive));
  int links = 0;
  while (!left.empty()) {
    const std::string part = left.front();
    left.pop_front();
    const bool last = left.empty();
    if (part.empty() || part == "." || part == "..") {  // only from a link's text
      if (part == "..") {
        Fd up(openat(here.get(), "..", kPathFlags | O_DIRECTORY));
        if (up.get() < 0) return errno;
        here = std::move(up);
      }
      if (last) {
        r->object.reset(openat(here.get(), ".", kPathFlags | O_DIRECTORY));
        if (r->object.get() < 0 || fstat(r->object.get(), &r->st) != 0) return errno;
        r->name.clear();
        return 0;
      }
      continue;
    }
    Fd next(openat(here.get(), part.c_str(), kPathFlags | O_NOFOLLOW));
    if (next.get() < 0) {
      if (errno != ENOENT) return errno;
      r->folder = std::move(here);
      r->name = part;
      r->missingOnTheWay = !last;
      return 0;
    }
    struct stat st {};
    if (fstat(next.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (++links > kMaxLinks) return ELOOP;
      if (last) ++r->lastLinks;
      std::string text(PATH_MAX, '\0');
      const ssize_t n = readlinkat(next.get(), "", text.data(), text.size());
      if (n < 0) return errno;
      if (n == 0 || static_cast<size_t>(n) >= text.size()) return ENAMETOOLONG;
      text.resize(static_cast<size_t>(n));
      if (text[0] == '/') {
        here.reset(open("/", kPathFlags | O_DIRECTORY));
        if (here.get() < 0) return errno;
      }
      std::vector<std::string> parts;
      std::string part2;
      for (char c : text + "/") {
        if (c != '/') {
          part2.push_back(c);
        } else if (!part2.empty()) {
          parts.push_back(part2);
          part2.clear();
        }
      }
      if (parts.empty()) parts.emplace_back(".");  // a link to "/"
      left.insert(left.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) {
      r->folder = std::move(here);
      r->name = part;
      r->object = std::move(next);
      r->st = st;
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    here = std::move(next);
  }
  return ENOENT;  // not reached: the drive letter is always a component
}

// Judges the folder `fd` by where it lies: 0 when, walking up through "..",
// a drive folder of the root comes before the root itself, or the top is
// reached without meeting the root; EACCES when the root comes first, or
// when the walk cannot go on.
int judge(const std::string& root, int fd) {
  Fd rootFd(open(root.c_str(), kPathFlags | O_DIRECTORY));
  struct stat rootSt {};
  if (rootFd.get() < 0 || fstat(rootFd.get(), &rootSt) != 0) return EACCES;
  // The drive folders as named, read now: a drive made meanwhile is a drive,
  // and what a drive links to is none.
  std::vector<struct stat> drives;
  Fd drivesFd(openat(rootFd.get(), "drives", kPathFlags | O_DIRECTORY | O_NOFOLLOW));
  if (drivesFd.get() >= 0) {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      const char name[2] = {letter, '\0'};
      struct stat st {};
      if (fstatat(drivesFd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) drives.push_back(st);
    }
  }
  Fd here(openat(fd, ".", kPathFlags | O_DIRECTORY));
  struct stat st {};
  if (here.get() < 0 || fstat(here.get(), &st) != 0) return EACCES;
  for (int depth = 0; depth < PATH_MAX / 2; ++depth) {
    for (const struct stat& drive : drives)
      if (sameObject(st, drive)) return 0;
    if (sameObject(st, rootSt)) return EACCES;
    Fd up(openat(here.get(), "..", kPathFlags | O_DIRECTORY));
    struct stat upSt {};
    if (up.get() < 0 || fstat(up.get(), &upSt) != 0) return EACCES;
    if (sameObject(upSt, st)) return 0;  // the top
    here = std::move(up);
    st = upSt;
  }
  return EACCES;
}

// Judges what a walk reached: a folder by itself, anything else by the
// folder it lies in or is to be made in.
int judgeReached(const PageName& page, const Reached& r) {
  const bool ownFolder = r.object.get() >= 0 && S_ISDIR(r.st.st_mode);
  return judge(page.root, ownFolder ? r.object.get() : r.folder.get());
}

DWORD lastErrorFor(int error, bool missingOnTheWay) {
  switch (error) {
    case ENOENT: return missingOnTheWay ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EINVAL: return ERROR_INVALID_NAME;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_ACCESS_DENIED;
  }
}

int failed(int error, bool missingOnTheWay = false) {
  SetLastError(lastErrorFor(error, missingOnTheWay));
  errno = error;
  return -1;
}

int errnoFor(DWORD lastError) {
  return lastError == ERROR_ACCESS_DENIED ? EACCES : lastError == ERROR_INVALID_NAME ? EINVAL : ENOENT;
}

// Parses and walks a page's path: 0, or the errno that refuses it (the
// last error set).
int reach(LPCSTR pagePath, bool followLast, PageName* page, Reached* r) {
  if (const DWORD refused = parsePageName(pagePath, page)) {
    SetLastError(refused);
    errno = errnoFor(refused);
    return errno;
  }
  if (const int error = walk(*page, followLast, r)) {
    failed(error);
    return error;
  }
  return 0;
}

// Opens the judged object `r` reached again with `flags`, by its name in its
// judged folder; EACCES when that name is no longer the object.
int reopen(const Reached& r, int flags) {
  Fd fd(r.name.empty() ? openat(r.object.get(), ".", flags | O_CLOEXEC)
                       : openat(r.folder.get(), r.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failed(errno);
  if (!sameObject(st, r.st)) return failed(EACCES);
  return fd.release();
}

// Opens an existing object a walk reached, judged first.
int openReached(const PageName& page, const Reached& r, int flags) {
  if (page.folder && !S_ISDIR(r.st.st_mode)) return failed(ENOTDIR);
  if (const int refused = judgeReached(page, r)) return failed(refused);
  if ((flags & O_PATH) != 0) return fcntl(r.object.get(), F_DUPFD_CLOEXEC, 0);
  return reopen(r, flags);
}
}  // namespace

PLATFORM_API int PlatformOpenPageFile(LPCSTR pagePath, int flags) {
  if ((flags & (O_CREAT | O_EXCL | O_TRUNC)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return -1;
  }
  PageName page;
  Reached r;
  if (reach(pagePath, true, &page, &r) != 0) return -1;
  if (r.object.get() < 0) return failed(ENOENT, r.missingOnTheWay);
  return openReached(page, r, flags);
}

PLATFORM_API int PlatformCreatePageFile(LPCSTR pagePath, int flags, unsigned mode, BOOL* made) {
  if (made != nullptr) *made = FALSE;
  if ((flags & (O_CREAT | O_EXCL | O_TRUNC | O_PATH)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return -1;
  }
  // A file that appears between the look and the exclusive create is not
  // taken as made (it may be read-only, or a link): the walk starts again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    PageName page;
    Reached r;
    if (reach(pagePath, true, &page, &r) != 0) return -1;
    if (r.object.get() >= 0) return openReached(page, r, flags);
    if (r.missingOnTheWay) return failed(ENOENT, true);
    // A link to a further link to no file makes nothing.
    if (r.lastLinks > 1) return failed(ELOOP);
    if (page.folder) return failed(EISDIR);
    if (const int refused = judge(page.root, r.folder.get())) return failed(refused);
    const int fd = openat(r.folder.get(), r.name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd >= 0) {
      if (made != nullptr) *made = TRUE;
      return fd;
    }
    if (errno != EEXIST) return failed(errno);
  }
  return failed(EEXIST);
}

PLATFORM_API int PlatformOpenPageFolder(LPCSTR pagePath, LPSTR name, DWORD nameSize) {
  PageName page;
  Reached r;
  if (reach(pagePath, false, &page, &r) != 0) return -1;
  if (r.missingOnTheWay) return failed(ENOENT, true);
  if (page.folder || r.name.empty()) return failed(EISDIR);
  if (const int refused = judge(page.root, r.folder.get())) return failed(refused);
  if (name == nullptr || nameSize <= r.name.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(name, r.name.c_str(), r.name.size() + 1);
  return r.folder.release();
}

PLATFORM_API DWORD PlatformPagePath(LPCSTR pagePath, DWORD size, LPSTR buffer) {
  PageName page;
  Reached r;
  if (const DWORD refused = parsePageName(pagePath, &page)) {
    SetLastError(refused);
    return 0;
  }
  // Whatever stops the walk (a loop of links, a folder that cannot be
  // searched) leaves where the name lands untold: refused.
  if (walk(page, true, &r) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (judgeReached(page, r) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  std::string path = drivesOf(page.root) + page.drive;
  for (const std::string& part : page.parts) path += "/" + part;
  if (page.folder) path += "/";
  if (buffer == nullptr || size <= path.size()) return static_cast<DWORD>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

PLATFORM_API SIZE_T PlatformOwnPath(LPCSTR path, LPSTR out, SIZE_T outSize) {
  if (path == nullptr || *path == '\0' || out == nullptr) return 0;
  const size_t n = std::strlen(path);
  if (n + 1 > outSize) return 0;
  for (size_t i = 0; i <= n; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  return n;
}

PLATFORM_API int _access(const char* path, int mode) {
  Fd fd(PlatformOpenPageFile(path, O_PATH));
  if (fd.get() < 0) return -1;
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  return how == F_OK ? 0 : faccessat(fd.get(), "", how, AT_EMPTY_PATH);
}

PLATFORM_API int _stat64(const char* path, struct _stat64* buffer) {
  if (buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Fd fd(PlatformOpenPageFile(path, O_PATH));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return -1;
  buffer->st_mode = st.st_mode;
  buffer->st_size = st.st_size;
  buffer->st_modified = st.st_mtime;
  return 0;
}

PLATFORM_API FILE* crt_fopen(const char* path, const char* mode) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m;
  for (const char* c = mode; *c != 0; ++c) {
    if (*c != 't') m.push_back(*c);  // text mode is the only mode here
  }
  const bool update = m.find('+') != std::string::npos;
  const int access = update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  Fd fd(mode[0] == 'r' ? PlatformOpenPageFile(path, access)
                       : PlatformCreatePageFile(path, access | (mode[0] == 'a' ? O_APPEND : 0), 0666, nullptr));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (mode[0] == 'w' && (fstat(fd.get(), &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) != 0)))
    return nullptr;
  FILE* f = fdopen(fd.get(), m.c_str());
  if (f != nullptr) fd.release();
  return f;
}

PLATFORM_API int crt_remove(const char* path) {
  char name[NAME_MAX + 1];
  Fd folder(PlatformOpenPageFolder(path, name, sizeof name));
  if (folder.get() < 0) return -1;
  struct stat st {};
  if (fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return unlinkat(folder.get(), name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

PLATFORM_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  const std::string root = PlatformRoot();
  if (root.empty()) return 0;
  char drive = 0;
  std::vector<std::string> parts;
  currentDirectory(root, &drive, &parts);
  std::string here(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive))));
  here += ":\\";
  for (size_t i = 0; i < parts.size(); ++i) here += (i == 0 ? "" : "\\") + parts[i];
  if (buffer == nullptr || size <= here.size()) return static_cast<DWORD>(here.size() + 1);
  std::memcpy(buffer, here.c_str(), here.size() + 1);
  return static_cast<DWORD>(here.size());
}

PLATFORM_API BOOL PlatformMakeDirs(LPCSTR posixPath) {
  if (posixPath == nullptr || *posixPath == '\0') return FALSE;
  std::string path = posixPath;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
      }
    }
  }
  struct stat st {};
  return stat(posixPath, &st) == 0 && S_ISDIR(st.st_mode) ? TRUE : FALSE;
}

PLATFORM_API BOOL PlatformWriteFileAtomic(LPCSTR posixPath, const void* data, SIZE_T size) {
  if (posixPath == nullptr || (data == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string target = posixPath;
  std::string dir = ".";
  size_t slash = target.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string temp = target + ".tmp.XXXXXX";
  // Owner-only from the first byte: the temporary may hold a private key,
  // and a writer killed before the rename leaves it behind.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd >= 0 && fchmod(fd, 0600) != 0) {
    close(fd);
    unlink(temp.c_str());
    fd = -1;
  }
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const char* p = static_cast<const char*>(data);
  SIZE_T left = size;
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<SIZE_T>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return TRUE;
}
