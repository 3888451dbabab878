// Last error, platform root, version, clock and debugger output.
#include <dirent.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
// What the root check knows of the effective user, read once per check: the
// user namespace's maps, the overflow uid, and the user's private group as
// the local files /etc/passwd and /etc/group show it.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
struct Group {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

bool readText(const char* path, std::string* text) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

std::vector<std::string> fields(const std::string& line, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(separator, start);
    out.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool number(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0xFFFFFFFFul) return false;
  *value = v;
  return true;
}

// The lines of a colon-separated file, each split ("" for a comment or a line
// with too few fields or a bad number).
std::vector<std::vector<std::string>> table(const std::string& text, size_t minFields) {
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    std::vector<std::string> f = fields(line, ':');
    if (f.size() >= minFields) rows.push_back(std::move(f));
  }
  return rows;
}

// A map of /proc/self that is "0 0 4294967295" and nothing else.
bool identityMap(const char* path) {
  std::string text;
  if (!readText(path, &text)) return false;
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words == std::vector<std::string>{"0", "0", "4294967295"};
}

class Checker {
 public:
  Checker() : me_(geteuid()) {
    identity_ = identityMap("/proc/self/uid_map") && identityMap("/proc/self/gid_map");
    std::string text;
    unsigned long value = 0;
    if (readText("/proc/sys/kernel/overflowuid", &text) && !text.empty() && text.back() == '\n') text.pop_back();
    overflow_ = number(text, &value) ? static_cast<uid_t>(value) : 65534;

    std::string passwd, group;
    const bool passwdRead = readText("/etc/passwd", &passwd);
    const bool groupRead = readText("/etc/group", &group);
    for (const auto& f : table(passwd, 7)) {
      unsigned long uid = 0, gid = 0;
      if (number(f[2], &uid) && number(f[3], &gid))
        accounts_.push_back({f[0], static_cast<uid_t>(uid), static_cast<gid_t>(gid)});
    }
    for (const auto& f : table(group, 4)) {
      unsigned long gid = 0;
      if (!number(f[2], &gid)) continue;
      Group g{f[0], static_cast<gid_t>(gid), {}};
      if (!f[3].empty()) g.members = fields(f[3], ',');
      groups_.push_back(std::move(g));
    }
    findPrivateGroup(passwdRead, groupRead);
  }

  uid_t me() const { return me_; }
  bool identity() const { return identity_; }
  uid_t overflow() const { return overflow_; }

  std::string userName(uid_t uid) const {
    for (const Account& a : accounts_)
      if (a.uid == uid) return a.name;
    return "uid " + std::to_string(uid);
  }
  std::string groupName(gid_t gid) const {
    for (const Group& g : groups_)
      if (g.gid == gid) return g.name;
    return "gid " + std::to_string(gid);
  }
  // The user's primary group when it is proven the user's private group;
  // otherwise false with *why (empty when the folder's group is not even the
  // user's primary group, so there is nothing to say).
  bool privateGroup(gid_t gid, std::string* why) const {
    why->clear();
    if (hasPrivate_) return gid == private_;
    if (hasPrimary_ && gid != primary_) return false;  // not even the primary group: nothing to say
    *why = noPrivate_;
    return false;
  }

 private:
  void findPrivateGroup(bool passwdRead, bool groupRead) {
    const std::string other = " (users and groups from other sources of the user database get no exception)";
    if (!identity_) {
      noPrivate_ = "in a user namespace that does not map uids and gids one to one, no group is the user's own";
      return;
    }
    if (me_ == 0) {
      noPrivate_ = "root's folders get no private-group exception";
      return;
    }
    if (!passwdRead) {
      noPrivate_ = "/etc/passwd cannot be read";
      return;
    }
    const Account* user = nullptr;
    for (const Account& a : accounts_)
      if (a.uid == me_) {
        user = &a;
        break;
      }
    if (user == nullptr) {
      noPrivate_ = "uid " + std::to_string(me_) + " has no line in /etc/passwd" + other;
      return;
    }
    hasPrimary_ = true;
    primary_ = user->gid;
    const std::string gname = groupName(primary_);
    for (const Account& a : accounts_)
      if (&a != user && a.gid == primary_) {
        noPrivate_ = "group " + gname + " is also the primary group of " + a.name + " in /etc/passwd";
        return;
      }
    if (!groupRead) {
      noPrivate_ = "/etc/group cannot be read";
      return;
    }
    bool named = false;
    for (const Group& g : groups_) {
      if (g.gid != primary_) continue;
      if (g.name == user->name) named = true;
      for (const std::string& m : g.members)
        if (m != user->name) {
          noPrivate_ = "group " + g.name + " lists " + (m.empty() ? std::string("an empty member") : m) +
                       " as a member in /etc/group";
          return;
        }
    }
    if (!named) {
      noPrivate_ = "/etc/group has no group " + user->name + " with gid " + std::to_string(primary_) + other;
      return;
    }
    hasPrivate_ = true;
    private_ = primary_;
  }

  uid_t me_;
  bool identity_ = false;
  uid_t overflow_ = 65534;
  std::vector<Account> accounts_;
  std::vector<Group> groups_;
  bool hasPrimary_ = false;
  gid_t primary_ = 0;
  bool hasPrivate_ = false;
  gid_t private_ = 0;
  std::string noPrivate_;
};

// Why the folder's group bits may not stand for its owning group alone: an
// access ACL with named users or groups (the bits are then its mask), one that
// cannot be read, or one of another kind; empty when there is none of these.
std::string aclProblem(const std::string& path) {
  std::vector<unsigned char> buf(256);
  ssize_t n;
  for (;;) {
    n = lgetxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
    if (n >= 0 || errno != ERANGE || buf.size() >= (1u << 20)) break;
    buf.resize(buf.size() * 4);
  }
  if (n < 0) {
    if (errno != ENODATA && errno != ENOTSUP)
      return std::string("its access ACL cannot be read (") + std::strerror(errno) + ")";
  } else {
    auto le16 = [&](size_t at) { return static_cast<unsigned>(buf[at] | (buf[at + 1] << 8)); };
    auto le32 = [&](size_t at) {
      return static_cast<unsigned long>(le16(at)) | (static_cast<unsigned long>(le16(at + 2)) << 16);
    };
    const size_t size = static_cast<size_t>(n);
    if (size < 4 || (size - 4) % 8 != 0 || le32(0) != 2) return "its access ACL is of an unknown form";
    for (size_t at = 4; at < size; at += 8) {
      const unsigned tag = le16(at);
      if (tag == 0x02 || tag == 0x08)
        return "it has an access ACL with named users or groups (its group bits are the ACL's mask)";
      if (tag != 0x01 && tag != 0x04 && tag != 0x10 && tag != 0x20) return "its access ACL is of an unknown form";
    }
  }
  for (const char* other : {"system.nfs4_acl", "system.richacl"}) {
    if (lgetxattr(path.c_str(), other, nullptr, 0) >= 0)
      return "it has an ACL of another kind (" + std::string(other) + ")";
    if (errno != ENODATA && errno != ENOTSUP)
      return std::string("its ") + other + " cannot be read (" + std::strerror(errno) + ")";
  }
  return std::string();
}

// What is wrong with one folder `p` (resolved, absolute; `st` its lstat) for
// holding the platform's files, or above them; empty when nothing is. Only the
// effective user and root may own it (an owner that is the overflow uid of a
// user namespace is nobody's own); `others` (the root, or a platform folder
// inside it) lets nobody else write; a folder above may let others write only
// when root owns it and it is sticky (as /tmp), since there nobody can rename
// or remove another's entry. Group-write is nobody else's when the group is
// the owner's private group (Checker) and no ACL says otherwise.
std::string folderProblem(const Checker& c, const std::string& p, const struct stat& st, bool own) {
  if (!S_ISDIR(st.st_mode)) return p + " is not a folder";
  if (!c.identity() && st.st_uid == c.overflow())
    return p + " is owned by uid " + std::to_string(st.st_uid) +
           ", the overflow uid that a user namespace shows for owners it does not map, so it is nobody's own here"
           ": use the platform outside that user namespace";
  if (st.st_uid != c.me() && st.st_uid != 0)
    return p + " is owned by another user (uid " + std::to_string(st.st_uid) + ", " + c.userName(st.st_uid) +
           "): set PLATFORM_ROOT to a folder whose owner and those of the folders above it are you or root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::string();
  if (!own && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return std::string();
  std::string why;
  bool groupOk = false;
  if ((st.st_mode & S_IWGRP) != 0 && st.st_uid == c.me() && c.me() != 0) {
    groupOk = c.privateGroup(st.st_gid, &why);
    if (groupOk) {
      why = aclProblem(p);
      groupOk = why.empty();
    }
  }
  if (groupOk && (st.st_mode & S_IWOTH) == 0) return std::string();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string text = p + (own ? " is writable by group or others"
                              : " is writable by group or others and is not a sticky folder owned by root");
  text += std::string(" (mode ") + mode + ", owner " + c.userName(st.st_uid);
  if ((st.st_mode & S_IWGRP) != 0 && st.st_uid == c.me() && c.me() != 0) {
    text += ", group " + c.groupName(st.st_gid);
    if (!why.empty()) text += ", not taken for the user's private group: " + why;
  }
  const bool group = (st.st_mode & S_IWGRP) != 0 && !groupOk;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  text += std::string("): chmod ") + (group && others ? "go-w " : group ? "g-w " : "o-w ") + p;
  if (st.st_uid != c.me()) text += " (as its owner, " + c.userName(st.st_uid) + ")";
  return text;
}

// folderProblem for the folder `path` (resolved, absolute) and each folder
// above it; `isRoot`: `path` itself lets nobody else write.
std::string folderChainProblem(const Checker& c, const std::string& path, bool isRoot) {
  std::string p = path;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return p + " cannot be read (" + std::strerror(errno) + ")";
    std::string problem = folderProblem(c, p, st, first && isRoot);
    if (!problem.empty()) return problem;
    if (p == "/") return std::string();
    size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// One of the platform's folders inside the root, when it is there: the
// folder itself (the root and the folders above it are checked already), or,
// for a link, where it leads with the folders above that.
std::string platformFolderProblem(const Checker& c, const std::string& p, bool* isFolder) {
  *isFolder = false;
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : p + " cannot be read (" + std::strerror(errno) + ")";
  if (!S_ISLNK(st.st_mode)) {
    // A file in a folder's place holds nothing: what would go there fails.
    *isFolder = S_ISDIR(st.st_mode);
    return *isFolder ? folderProblem(c, p, st, true) : std::string();
  }
  std::string target = resolved(p);
  if (target.empty()) return p + " is a link that leads nowhere (" + std::strerror(errno) + ")";
  std::string problem = folderChainProblem(c, target, true);
  if (!problem.empty()) return p + " is a link to " + target + ", and " + problem;
  *isFolder = true;
  return std::string();
}

// The platform's folders inside the root that are there: registry, stores
// and each store folder, keys, modules, drives (not the drive folders below
// it: a drive is the customer's choice).
std::string insideProblem(const Checker& c, const std::string& root) {
  const std::string base = root == "/" ? std::string() : root;
  for (const char* name : {"registry", "stores", "keys", "modules", "drives"}) {
    const std::string p = base + "/" + name;
    bool isFolder = false;
    std::string problem = platformFolderProblem(c, p, &isFolder);
    if (!problem.empty()) return problem;
    if (std::strcmp(name, "stores") != 0 || !isFolder) continue;
    DIR* dir = opendir(p.c_str());
    if (dir == nullptr) return p + " cannot be read (" + std::strerror(errno) + ")";
    std::vector<std::string> stores;
    while (struct dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      stores.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& store : stores) {
      struct stat st {};
      const std::string s = p + "/" + store;
      if (stat(s.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (lstat(s.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) continue;  // a file: no store folder
      }
      problem = platformFolderProblem(c, s, &isFolder);
      if (!problem.empty()) return problem;
    }
  }
  return std::string();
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
// passed the check, then resolves the root and checks it, everything above it
// and the platform's folders inside it. Gives the resolved root, or empty with
// *error and *why.
std::string establishRoot(const Checker& checker, const std::string& configured, DWORD* error, std::string* why) {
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
    std::string problem = folderChainProblem(checker, current, false);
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
  std::string problem = folderChainProblem(checker, current, true);
  if (problem.empty()) problem = insideProblem(checker, current);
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
  const Checker checker;  // the user database and the maps, read once per check
  gRoot = establishRoot(checker, configured, &gRootError, &why);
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
