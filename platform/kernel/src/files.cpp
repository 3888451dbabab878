// The C run-time file functions in the forms the components call them, and
// atomic file replacement for everything the platform keeps on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/ownpath.h"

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

// `path` is `folder` or lies below it.
bool inside(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

// The folder that holds the drive folders, ending with its separator. The
// root is already resolved (links and all), as a working directory and a
// file's location are, so the three compare as they stand.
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

// Where a name lands on disk, links followed; a name not there yet (a new
// file, a link to no file) by the folder it would be made in, links followed.
// False when that cannot be told (a loop of links, a folder not searchable).
bool location(std::string path, std::string* out) {
  std::string rest;  // the components below `path` that are not there yet
  for (int hops = 0; hops < 64; ++hops) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      *out = resolved;
      std::free(resolved);
      if (!rest.empty()) *out += (*out == "/" ? "" : "/") + rest;
      return true;
    }
    if (errno != ENOENT) return false;
    struct stat st {};
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link to no file: the file would be made where its text points.
      std::string target(4096, '\0');
      const ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
      target.resize(static_cast<size_t>(n));
      path = target[0] == '/' ? target : folder + "/" + target;
      continue;
    }
    const std::string name = path.substr(slash + 1);
    // Below a name that is not there, "." and ".." name nothing to be made.
    if (name == "." || name == "..") return false;
    if (!name.empty()) rest = rest.empty() ? name : name + "/" + rest;
    path = folder;
  }
  return false;
}
}  // namespace

PLATFORM_API DWORD PlatformPagePath(LPCSTR pagePath, DWORD size, LPSTR buffer) {
  if (pagePath == nullptr || *pagePath == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // UNC paths and the device forms name no drive of the page's.
  if (separator(pagePath[0]) && separator(pagePath[1])) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const std::string root = PlatformRoot();  // empty, last error set, when there is none
  if (root.empty()) return 0;
  char drive = 0;
  std::vector<std::string> parts;
  std::vector<std::string> here;
  char hereDrive = 0;
  currentDirectory(root, &hereDrive, &here);
  const char* rest = pagePath;
  if (std::isalpha(static_cast<unsigned char>(pagePath[0])) && pagePath[1] == ':') {
    drive = static_cast<char>(std::tolower(static_cast<unsigned char>(pagePath[0])));
    rest = pagePath + 2;
    if (!separator(*rest) && drive == hereDrive) parts = here;  // "X:a" below X:'s current folder
  } else {
    drive = hereDrive;
    if (!separator(*rest)) parts = here;  // "a" below the current folder; "\a" at its drive's root
  }
  addComponents(rest, &parts);
  std::string path = drivesOf(root) + drive;
  for (const std::string& part : parts) path += "/" + part;
  std::string located;
  if (!location(path, &located) || (inside(located, root) && driveOf(located, root) == 0)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // "a\" names a folder, as it does on Windows: opening it as a file fails.
  const size_t length = std::strlen(rest);
  if (length > 0 && separator(rest[length - 1]) && !parts.empty()) path += "/";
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

namespace {
// The POSIX path of a page's path, or false with errno set as the C
// run-time sets it: EACCES for the platform's own files, EINVAL for a
// malformed name, ENOENT for an empty one.
bool pageFile(const char* path, std::string* out) {
  if (PlatformPagePath(path, out)) return true;
  const DWORD error = GetLastError();
  errno = error == ERROR_ACCESS_DENIED ? EACCES : error == ERROR_INVALID_NAME ? EINVAL : ENOENT;
  return false;
}
}  // namespace

PLATFORM_API int _access(const char* path, int mode) {
  std::string p;
  if (!pageFile(path, &p)) return -1;
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  return access(p.c_str(), how);
}

PLATFORM_API int _stat64(const char* path, struct _stat64* buffer) {
  std::string p;
  if (buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!pageFile(path, &p)) return -1;
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -1;
  buffer->st_mode = st.st_mode;
  buffer->st_size = st.st_size;
  buffer->st_modified = st.st_mtime;
  return 0;
}

PLATFORM_API FILE* crt_fopen(const char* path, const char* mode) {
  std::string p;
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!pageFile(path, &p)) return nullptr;
  std::string m;
  for (const char* c = mode; *c != 0; ++c) {
    if (*c != 't') m.push_back(*c);  // text mode is the only mode here
  }
  return std::fopen(p.c_str(), m.c_str());
}

PLATFORM_API int crt_remove(const char* path) {
  std::string p;
  if (!pageFile(path, &p)) return -1;
  return std::remove(p.c_str());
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
