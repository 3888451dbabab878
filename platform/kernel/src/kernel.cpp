// Last error, platform root, version, clock and debugger output.
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/utf.h"

namespace {
thread_local DWORD tLastError = 0;

std::mutex gRootMutex;
std::string gRoot;

// The headless clock starts at a fixed, non-zero value so that runs repeat
// exactly and no caller mistakes the start for an unset time.
constexpr ULONGLONG kClockStart = 1000000;
std::atomic<ULONGLONG> gClock{kClockStart};
std::atomic<bool> gHeadless{std::getenv("PLATFORM_REAL_CLOCK") == nullptr};

std::mutex gDebugMutex;
std::string gDebugSink;
}  // namespace

PLATFORM_API DWORD GetLastError() { return tLastError; }
PLATFORM_API void SetLastError(DWORD code) { tLastError = code; }

namespace {
// What is wrong with the folder `path` (resolved, absolute) and the folders
// above it for holding the platform's files; empty when nothing is. Only the
// effective user and root may own any of them; only root's sticky folders
// (as /tmp) may let others write, since there nobody can rename or remove
// another's entry. The root itself lets nobody else write.
std::string folderChainProblem(const std::string& path, bool isRoot) {
  const uid_t me = geteuid();
  std::string p = path;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return p + " cannot be read (" + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode)) return p + " is not a folder";
    if (st.st_uid != me && st.st_uid != 0) return p + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if (first && isRoot) return p + " is writable by group or others (mode " + mode + ")";
      if (st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0)
        return p + " is writable by group or others and is not a sticky folder owned by root (mode " + mode + ")";
    }
    if (p == "/") return std::string();
    size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// The root as configured, before it is made or checked; empty (with *why)
// when the user has no home to put it in.
std::string configuredRoot(std::string* why) {
  const char* env = std::getenv("PLATFORM_ROOT");
  if (env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share/platform-root";
  const uid_t me = geteuid();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(me, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    *why = "HOME is unset and user " + std::to_string(me) + " has no entry in the user database";
    return std::string();
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') {
    *why = "HOME is unset and user " + std::to_string(me) + " has no home folder";
    return std::string();
  }
  return std::string(found->pw_dir) + "/.local/share/platform-root";
}

// Makes the missing folders of the root (0700), each only below a folder that
// passed the check, then resolves the root and checks it and everything above
// it. Gives the resolved root, or empty with *error and *why.
std::string establishRoot(const std::string& configured, DWORD* error, std::string* why) {
  std::string absolute = configured;
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      *error = ERROR_PATH_NOT_FOUND;
      *why = "the current folder cannot be read (" + std::string(std::strerror(errno)) + ")";
      return std::string();
    }
    absolute = std::string(cwd) + "/" + absolute;
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i < absolute.size();) {
    size_t next = absolute.find('/', i);
    if (next == std::string::npos) next = absolute.size();
    if (next > i) parts.push_back(absolute.substr(i, next - i));
    i = next + 1;
  }
  // The deepest folder that is there already.
  size_t have = parts.size();
  std::string prefix;
  for (;; --have) {
    prefix.clear();
    for (size_t i = 0; i < have; ++i) prefix += "/" + parts[i];
    if (prefix.empty()) prefix = "/";
    struct stat st {};
    if (have == 0 || stat(prefix.c_str(), &st) == 0) break;
  }
  std::string current = resolved(prefix);
  if (current.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    *why = prefix + " cannot be resolved (" + std::strerror(errno) + ")";
    return std::string();
  }
  for (size_t i = have; i < parts.size(); ++i) {
    std::string problem = folderChainProblem(current, false);
    if (!problem.empty()) {
      *error = ERROR_ACCESS_DENIED;
      *why = problem;
      return std::string();
    }
    std::string made = (current == "/" ? "" : current) + "/" + parts[i];
    if (mkdir(made.c_str(), 0700) == 0) {
      chmod(made.c_str(), 0700);  // whatever the umask took away or left
    } else if (errno != EEXIST) {
      *error = ERROR_PATH_NOT_FOUND;
      *why = made + " cannot be made (" + std::strerror(errno) + ")";
      return std::string();
    }
    current = resolved(made);
    if (current.empty()) {
      *error = ERROR_PATH_NOT_FOUND;
      *why = made + " cannot be resolved (" + std::strerror(errno) + ")";
      return std::string();
    }
  }
  std::string problem = folderChainProblem(current, true);
  if (!problem.empty()) {
    *error = ERROR_ACCESS_DENIED;
    *why = problem;
    return std::string();
  }
  return current;
}

bool gRootResolved = false;
DWORD gRootError = ERROR_SUCCESS;
std::string gRootProblem;

void resolveRoot() {
  if (gRootResolved) return;
  gRootResolved = true;
  gRoot.clear();
  gRootProblem.clear();
  gRootError = ERROR_SUCCESS;
  std::string why;
  std::string configured = configuredRoot(&why);
  if (configured.empty()) {
    gRootError = ERROR_PATH_NOT_FOUND;
    gRootProblem = "no platform root: " + why;
    return;
  }
  gRoot = establishRoot(configured, &gRootError, &why);
  if (gRoot.empty()) gRootProblem = "platform root " + configured + " refused: " + why;
}
}  // namespace

PLATFORM_API const char* PlatformRoot() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  resolveRoot();
  if (gRoot.empty()) SetLastError(gRootError);
  return gRoot.c_str();
}

PLATFORM_API const char* PlatformRootProblem() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  resolveRoot();
  return gRootProblem.c_str();
}

PLATFORM_API void PlatformResetRoot() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  gRootResolved = false;
}

PLATFORM_API BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  const char16_t sp[] = u"Service Pack 1";
  std::memcpy(info->szCSDVersion, sp, sizeof sp);
  return TRUE;
}

PLATFORM_API ULONGLONG GetTickCount64() {
  if (gHeadless.load()) return gClock.load();
  using namespace std::chrono;
  static const auto start = steady_clock::now();
  return kClockStart + static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}

PLATFORM_API DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

PLATFORM_API void Sleep(DWORD milliseconds) {
  if (gHeadless.load()) {
    gClock.fetch_add(milliseconds);
    return;
  }
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

PLATFORM_API void PlatformSetHeadlessClock(BOOL headless) { gHeadless.store(headless != FALSE); }
PLATFORM_API BOOL PlatformClockIsHeadless() { return gHeadless.load() ? TRUE : FALSE; }
PLATFORM_API void PlatformAdvanceClock(DWORD milliseconds) { gClock.fetch_add(milliseconds); }

PLATFORM_API void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(gDebugMutex);
  gDebugSink.append(text);
  if (gDebugSink.empty() || gDebugSink.back() != '\n') gDebugSink.push_back('\n');
  if (std::getenv("PLATFORM_DEBUG_STDERR") != nullptr) std::fprintf(stderr, "[debug] %s\n", text);
}

PLATFORM_API void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  std::string utf8 = platform::utf::toUtf8(text);
  OutputDebugStringA(utf8.c_str());
}

PLATFORM_API SIZE_T PlatformDebugOutput(char* buffer, SIZE_T size, BOOL clear) {
  std::lock_guard<std::mutex> lock(gDebugMutex);
  SIZE_T n = gDebugSink.size();
  if (buffer != nullptr && size > 0) {
    SIZE_T copy = n < size - 1 ? n : size - 1;
    std::memcpy(buffer, gDebugSink.data(), copy);
    buffer[copy] = '\0';
  }
  if (clear) gDebugSink.clear();
  return n;
}

PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~LPTR) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

PLATFORM_API HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}
