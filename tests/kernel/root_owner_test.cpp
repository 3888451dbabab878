// Which platform roots are refused for their owners and modes, with folders
// that belong to another user (the unprivileged 65534) and a caller that is
// root or that user; users with private groups as the cases' own /etc/passwd
// and /etc/group show them (bound in a child with a mount namespace of its
// own); callers in user namespaces; the platform's folders inside the root.
// Needs root to make such folders and to change users; without root, or where
// no mount namespace can be made, it exits 77 (skipped). The whole run has a
// private /tmp (a fresh tmpfs in its own mount namespace), with the folder
// that holds this binary bound back into it; each case empties it first, so
// the tests hold when repeated in one process.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/kernel.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 65534;
constexpr uid_t kCust = 4321;  // a user of the cases' own /etc/passwd, with a private group of the same number
std::string gKept;             // the folder below /tmp bound back ("" when none)

void folder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}
void folder(const std::string& path, mode_t mode, uid_t owner) { folder(path, mode, owner, owner); }

// Every case starts from an empty private /tmp (but for the folder bound back
// into it), so that the tests hold when run again in the same process.
void emptyTmp() {
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().string() != gKept) fs::remove_all(e.path());
}

// Whether this process's user namespace maps uids and gids one to one.
bool identityMaps() {
  for (const char* map : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
    FILE* f = std::fopen(map, "r");
    if (f == nullptr) return false;
    unsigned long inside = 1, outside = 1, count = 0;
    const int got = std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count);
    int more = std::fgetc(f);
    while (more == ' ' || more == '\n') more = std::fgetc(f);
    std::fclose(f);
    if (got != 3 || inside != 0 || outside != 0 || count != 4294967295ul || more != EOF) return false;
  }
  return true;
}

struct Seen {
  std::string root;
  DWORD error = 0;
  std::string problem;
  bool skipped = false;  // no user namespace could be made
};

// Who resolves the root, and where.
struct As {
  uid_t uid = 0;
  const char* platformRoot = nullptr;
  const char* home = nullptr;
  // When not empty: bound over /etc/passwd and /etc/group in the child's own
  // mount namespace.
  std::string passwd, group;
  // The child enters a user namespace of its own first: `unshare -U
  // --map-user=65534` (kOverflowSelf), or one that maps 0 and kCust to
  // themselves and nothing else (kPartial), where it becomes kCust.
  enum { kNone, kOverflowSelf, kPartial } userNamespace = kNone;
};

bool writeAll(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// The child's own /etc/passwd and /etc/group, in a mount namespace of its own.
bool bindUserFiles(const As& as) {
  if (as.passwd.empty()) return true;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string dir = "/tmp/.etc-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0755) != 0 || !writeAll(dir + "/passwd", as.passwd) || !writeAll(dir + "/group", as.group))
    return false;
  return mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
         mount((dir + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

// A user namespace for the child (exit 77 when none can be made).
void enterUserNamespace(const As& as) {
  if (as.userNamespace == As::kNone) return;
  if (as.userNamespace == As::kOverflowSelf) {
    // As unshare -U --map-user=65534: the one uid outside shows as 65534.
    if (unshare(CLONE_NEWUSER) != 0) _exit(77);
    if (!writeAll("/proc/self/setgroups", "deny") || !writeAll("/proc/self/uid_map", "65534 0 1\n") ||
        !writeAll("/proc/self/gid_map", "65534 0 1\n"))
      _exit(77);
    return;
  }
  // Maps written by a helper outside, which may map more than its own uid.
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) _exit(6);
  const pid_t self = getpid();
  const pid_t helper = fork();
  if (helper == 0) {
    char c;
    if (read(ready[0], &c, 1) != 1) _exit(1);
    const std::string base = "/proc/" + std::to_string(self);
    const std::string map = "0 0 1\n" + std::to_string(kCust) + " " + std::to_string(kCust) + " 1\n";
    const bool ok = writeAll(base + "/uid_map", map) && writeAll(base + "/gid_map", map);
    if (write(done[1], ok ? "y" : "n", 1) != 1) _exit(1);
    _exit(0);
  }
  const bool made = unshare(CLONE_NEWUSER) == 0;
  if (write(ready[1], "x", 1) != 1) _exit(6);
  char answer = 'n';
  if (read(done[0], &answer, 1) != 1) answer = 'n';
  waitpid(helper, nullptr, 0);
  if (!made || answer != 'y') _exit(77);
  if (setgroups(0, nullptr) != 0 || setgid(kCust) != 0 || setuid(kCust) != 0) _exit(77);
}

// PlatformRoot in a child as the caller given, with the environment given
// (nullptr unsets), under umask 000: what the platform makes stays 0700
// whatever the umask.
Seen resolveAs(const As& as) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    umask(0);
    for (auto [name, value] : {std::pair{"PLATFORM_ROOT", as.platformRoot}, std::pair{"HOME", as.home}}) {
      if (value == nullptr)
        unsetenv(name);
      else
        setenv(name, value, 1);
    }
    if (!bindUserFiles(as)) _exit(5);
    enterUserNamespace(as);
    if (as.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(as.uid) != 0 || setuid(as.uid) != 0)) _exit(3);
    PlatformResetRoot();
    std::string root = PlatformRoot();
    DWORD error = root.empty() ? GetLastError() : 0;
    std::string text = root + '\n' + std::to_string(error) + '\n' + PlatformRootProblem();
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Seen seen;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    seen.skipped = true;
    return seen;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  size_t a = text.find('\n');
  size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos) return seen;
  seen.root = text.substr(0, a);
  seen.error = static_cast<DWORD>(std::stoul(text.substr(a + 1, b - a - 1)));
  seen.problem = text.substr(b + 1);
  return seen;
}
Seen resolveAs(uid_t uid, const char* platformRoot, const char* home) {
  As as;
  as.uid = uid;
  as.platformRoot = platformRoot;
  as.home = home;
  return resolveAs(as);
}

std::set<std::string> tmpEntries() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("/tmp")) names.insert(e.path().string());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

struct Case {
  const char* name;
  std::function<void()> setUp;
  As as;
  const char* root;     // expected, "" when refused
  DWORD error;          // when refused
  std::string because;  // part of the reason, when refused
};

As caller(uid_t uid, const char* platformRoot, const char* home = nullptr) {
  As as;
  as.uid = uid;
  as.platformRoot = platformRoot;
  as.home = home;
  return as;
}

// Each case makes its folders as root below /tmp/<name> in an emptied /tmp,
// then resolves the root as its caller: either the root given (resolved), or
// none with the error and a part of the reason, which is one line.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  emptyTmp();
  c.setUp();
  if (::testing::Test::HasFatalFailure()) return;
  Seen seen = resolveAs(c.as);
  if (seen.skipped) {
    std::printf("[  SKIPPED ] %s: no user namespace can be made here\n", c.name);
    return;
  }
  EXPECT_EQ(seen.root, c.root);
  if (*c.root == '\0') {
    EXPECT_EQ(seen.error, c.error);
    EXPECT_NE(seen.problem.find(c.because), std::string::npos) << seen.problem;
    EXPECT_EQ(seen.problem.find('\n'), std::string::npos) << seen.problem;
  } else {
    EXPECT_EQ(seen.problem, "");
    EXPECT_EQ(modeOf(c.root) & 002, 0u);
  }
}

const std::string kMoveAway =
    "set PLATFORM_ROOT to a folder whose owner and those of the folders above it are you or root";

TEST(RootOwners, RefusedOrUsedByOwnerAndMode) {
  const Case cases[] = {
      {"another user's root", [] { folder("/tmp/theirs", 0700, kOther); }, caller(0, "/tmp/theirs"), "",
       ERROR_ACCESS_DENIED, "/tmp/theirs is owned by another user (uid 65534, nobody): " + kMoveAway},
      {"a root in another user's open folder",
       [] {
         folder("/tmp/open", 0777, kOther);
         folder("/tmp/open/root", 0700, 0);
       },
       caller(0, "/tmp/open/root"), "", ERROR_ACCESS_DENIED, "/tmp/open is owned by another user (uid 65534"},
      {"a root to be made in another user's open folder", [] { folder("/tmp/open2", 0777, kOther); },
       caller(0, "/tmp/open2/new/root"), "", ERROR_ACCESS_DENIED, "/tmp/open2 is owned by another user"},
      {"a root in root's own open folder without the sticky bit",
       [] {
         folder("/tmp/shared", 0777, 0);
         folder("/tmp/shared/root", 0700, 0);
       },
       caller(0, "/tmp/shared/root"), "", ERROR_ACCESS_DENIED,
       "/tmp/shared is writable by group or others and is not a sticky folder owned by root (mode 0777, owner root): "
       "chmod go-w /tmp/shared"},
      {"a group-writable root", [] { folder("/tmp/group", 0770, 0); }, caller(0, "/tmp/group"), "", ERROR_ACCESS_DENIED,
       "/tmp/group is writable by group or others (mode 0770, owner root): chmod g-w /tmp/group"},
      {"a sticky root-owned folder as the root", [] { folder("/tmp/sticky", 01777, 0); }, caller(0, "/tmp/sticky"), "",
       ERROR_ACCESS_DENIED,
       "/tmp/sticky is writable by group or others (mode 1777, owner root): chmod go-w /tmp/sticky"},
      {"a link to a root under another user's folder",
       [] {
         folder("/tmp/lent", 0755, kOther);
         folder("/tmp/lent/root", 0700, 0);
         fs::create_directory_symlink("/tmp/lent/root", "/tmp/link-to-lent");
       },
       caller(0, "/tmp/link-to-lent"), "", ERROR_ACCESS_DENIED, "/tmp/lent is owned by another user (uid 65534"},
      {"a root in root's folder under sticky /tmp",
       [] {
         folder("/tmp/mine", 0700, 0);
         folder("/tmp/mine/root", 0700, 0);
       },
       caller(0, "/tmp/mine/root"), "/tmp/mine/root", 0, ""},
      {"a link to it: the resolved path",
       [] {
         folder("/tmp/mine/root", 0700, 0);
         fs::create_directory_symlink("/tmp/mine/root", "/tmp/link-to-mine");
       },
       caller(0, "/tmp/link-to-mine"), "/tmp/mine/root", 0, ""},
  };
  for (const Case& c : cases) check(c);
  // Nothing was made in a refused folder.
  emptyTmp();
  folder("/tmp/open2", 0777, kOther);
  resolveAs(caller(0, "/tmp/open2/new/root"));
  EXPECT_FALSE(fs::exists("/tmp/open2/new"));
}

// The caller is the unprivileged 65534, which is the overflow uid: where this
// process's user namespace does not map uids one to one, that uid is nobody's
// own, and these cases would test that instead.
TEST(RootOwners, RefusedOrUsedForAnotherUser) {
  if (!identityMaps())
    GTEST_SKIP() << "the caller would be uid 65534, the overflow uid, and this user namespace does not map uids and "
                    "gids one to one, so no folder is that caller's own";
  const Case cases[] = {
      {"/tmp itself as the root", [] {}, caller(kOther, "/tmp"), "", ERROR_ACCESS_DENIED,
       "/tmp is writable by group or others (mode 1777, owner root): chmod go-w /tmp (as its owner, root)"},
      {"a root-owned root for another user", [] { folder("/tmp/given", 0755, 0); }, caller(kOther, "/tmp/given"),
       "/tmp/given", 0, ""},
      {"the user's own folder under sticky /tmp, made below", [] { folder("/tmp/nobodys", 0700, kOther); },
       caller(kOther, nullptr, "/tmp/nobodys"), "/tmp/nobodys/.local/share/platform-root", 0, ""},
      {"root's folder seen by another user", [] { folder("/tmp/roots", 0700, 0); }, caller(kOther, "/tmp/roots/root"),
       "", ERROR_PATH_NOT_FOUND, "/tmp/roots/root cannot be made"},
  };
  for (const Case& c : cases) check(c);
  // The folders the platform made are its user's alone, though the umask was 000.
  emptyTmp();
  folder("/tmp/nobodys", 0700, kOther);
  EXPECT_EQ(resolveAs(caller(kOther, nullptr, "/tmp/nobodys")).problem, "");
  for (const char* made :
       {"/tmp/nobodys/.local", "/tmp/nobodys/.local/share", "/tmp/nobodys/.local/share/platform-root"})
    EXPECT_EQ(modeOf(made), 0700u) << made;
}

// The cases' own user database: cust (kCust) with a private group of the same
// name and number, unless a case changes it.
const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "cust:x:4321:4321:Customer:/tmp/cust:/bin/sh\n";
const char* const kGroup = "root:x:0:\nnogroup:x:65534:\ncust:x:4321:\nteam:x:4322:cust,bob\n";

As cust(const char* platformRoot, const std::string& passwd = kPasswd, const std::string& group = kGroup) {
  As as = caller(kCust, platformRoot);
  as.passwd = passwd;
  as.group = group;
  return as;
}

// Group-writable folders of the user's whose group is the user's private
// group, as /etc/passwd and /etc/group show them (bound in the child), above,
// as and inside the root; and each condition of that exception unmet.
TEST(RootOwners, PrivateGroupsFromTheLocalFiles) {
  if (!identityMaps()) GTEST_SKIP() << "this user namespace does not map uids and gids one to one: no private groups";
  const auto layout = [](mode_t mode, gid_t group) {
    return [=] {
      folder("/tmp/cust", mode, kCust, group);
      folder("/tmp/cust/.local/share/platform-root", mode, kCust, group);
      folder("/tmp/cust/.local/share/platform-root/registry", mode, kCust, group);
      folder("/tmp/cust/.local/share/platform-root/drives/c", mode, kCust, group);
    };
  };
  const char* const home = "/tmp/cust/.local/share/platform-root";
  const std::string refused =
      "/tmp/cust/.local/share/platform-root is writable by group or others (mode 0775, owner cust, group cust";
  const std::string chmod = "): chmod g-w /tmp/cust/.local/share/platform-root";
  const Case cases[] = {
      {"umask 002 with a private group", layout(0775, kCust), cust(home), home, 0, ""},
      {"a group the user shares", layout(0775, 4322), cust(home), "", ERROR_ACCESS_DENIED,
       "/tmp/cust/.local/share/platform-root is writable by group or others (mode 0775, owner cust, group team): "
       "chmod g-w /tmp/cust/.local/share/platform-root"},
      {"world-writable with a private group", layout(0777, kCust), cust(home), "", ERROR_ACCESS_DENIED,
       "/tmp/cust/.local/share/platform-root is writable by group or others (mode 0777, owner cust, group cust): "
       "chmod o-w /tmp/cust/.local/share/platform-root"},
      {"the group lists another member", layout(0775, kCust), cust(home, kPasswd, "root:x:0:\ncust:x:4321:cust,bob\n"),
       "", ERROR_ACCESS_DENIED,
       refused + ", not taken for the user's private group: group cust lists bob as a member in /etc/group" + chmod},
      {"another user has it as primary group", layout(0775, kCust),
       cust(home, std::string(kPasswd) + "bob:x:4400:4321::/tmp:/bin/sh\n"), "", ERROR_ACCESS_DENIED,
       refused +
           ", not taken for the user's private group: group cust is also the primary group of bob in /etc/passwd" +
           chmod},
      {"the group has another name", layout(0775, kCust), cust(home, kPasswd, "root:x:0:\nstaff:x:4321:\n"), "",
       ERROR_ACCESS_DENIED,
       "(mode 0775, owner cust, group staff, not taken for the user's private group: /etc/group has no group cust "
       "with gid 4321 (users and groups from other sources of the user database get no exception)" +
           chmod},
      {"the user is not in /etc/passwd", layout(0775, kCust), cust(home, "root:x:0:0::/root:/bin/sh\n"), "",
       ERROR_ACCESS_DENIED,
       "(mode 0775, owner uid 4321, group cust, not taken for the user's private group: uid 4321 has no line in "
       "/etc/passwd (users and groups from other sources of the user database get no exception)" +
           chmod},
      {"a folder above, with a group of others",
       [&] {
         layout(0755, kCust)();
         folder("/tmp/cust/.local", 0775, kCust, 4322);
       },
       cust(home), "", ERROR_ACCESS_DENIED,
       "/tmp/cust/.local is writable by group or others and is not a sticky folder owned by root (mode 0775, owner "
       "cust, group team): chmod g-w /tmp/cust/.local"},
      {"a platform folder inside, with a group of others",
       [&] {
         layout(0755, kCust)();
         folder("/tmp/cust/.local/share/platform-root/registry", 0775, kCust, 4322);
       },
       cust(home), "", ERROR_ACCESS_DENIED,
       "/tmp/cust/.local/share/platform-root/registry is writable by group or others (mode 0775, owner cust, group "
       "team): chmod g-w /tmp/cust/.local/share/platform-root/registry"},
      {"root's folder, group-writable", [] { folder("/tmp/rootgroup", 0770, 0); },
       [] {
         As as = cust("/tmp/rootgroup");
         as.uid = 0;
         return as;
       }(),
       "", ERROR_ACCESS_DENIED, "/tmp/rootgroup is writable by group or others (mode 0770, owner root): chmod g-w"},
  };
  for (const Case& c : cases) check(c);
}

// An access ACL with a named user: the group bits are its mask, so the
// private group gives no exception.
TEST(RootOwners, PrivateGroupsNotWithNamedAcls) {
  if (!identityMaps()) GTEST_SKIP() << "this user namespace does not map uids and gids one to one: no private groups";
  emptyTmp();
  folder("/tmp/acl", 0775, kCust, kCust);
  // version 2; user::rwx, user:65534:rwx, group::r-x, mask::rwx, other::r-x
  const unsigned char acl[] = {2, 0,    0,    0,    1,    0,    7,    0, 0xff, 0xff, 0xff, 0xff, 2,    0,    7,
                               0, 0xfe, 0xff, 0,    0,    4,    0,    5, 0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,
                               7, 0,    0xff, 0xff, 0xff, 0xff, 0x20, 0, 5,    0,    0xff, 0xff, 0xff, 0xff};
  if (setxattr("/tmp/acl", "system.posix_acl_access", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs on this /tmp: " << std::strerror(errno);
  ASSERT_EQ(modeOf("/tmp/acl"), 0775u);
  Seen seen = resolveAs(cust("/tmp/acl"));
  EXPECT_EQ(seen.root, "");
  EXPECT_NE(seen.problem.find("/tmp/acl is writable by group or others (mode 0775, owner cust, group cust, not taken "
                              "for the user's private group: it has an access ACL with named users or groups (its "
                              "group bits are the ACL's mask)): chmod g-w /tmp/acl"),
            std::string::npos)
      << seen.problem;
}

// User namespaces: the overflow uid is nobody's own, even when the caller
// shows as it, and no group is anybody's private group.
TEST(RootOwners, UserNamespaces) {
  // As `unshare -U --map-user=65534` run by root, in a /tmp where only the
  // unmapped owners could let it pass: another user's root, shown as the
  // caller's own uid.
  emptyTmp();
  folder("/tmp/ns", 0755, 0);
  folder("/tmp/ns/theirs", 0700, kOther);
  Seen seen = resolveAs([] {
    As as = caller(0, "/tmp/ns/theirs");
    as.userNamespace = As::kOverflowSelf;
    return as;
  }());
  if (seen.skipped) GTEST_SKIP() << "no user namespace can be made here";
  EXPECT_EQ(seen.root, "");
  EXPECT_EQ(seen.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_NE(seen.problem.find("/tmp/ns/theirs is owned by uid 65534, the overflow uid that a user namespace shows for "
                              "owners it does not map, so it is nobody's own here"),
            std::string::npos)
      << seen.problem;

  // A namespace that maps root and cust only: cust's private group is no
  // longer proven.
  emptyTmp();
  folder("/tmp/pg", 0775, kCust, kCust);
  As as = cust("/tmp/pg");
  as.uid = 0;
  as.userNamespace = As::kPartial;
  seen = resolveAs(as);
  if (seen.skipped) GTEST_SKIP() << "no user namespace with a map written from outside can be made here";
  EXPECT_EQ(seen.root, "");
  EXPECT_NE(seen.problem.find("/tmp/pg is writable by group or others (mode 0775, owner cust, group cust, not taken "
                              "for the user's private group: in a user namespace that does not map uids and gids one "
                              "to one, no group is the user's own): chmod g-w /tmp/pg"),
            std::string::npos)
      << seen.problem;
  // The same folder outside it is used.
  as.userNamespace = As::kNone;
  as.uid = kCust;
  EXPECT_EQ(resolveAs(as).root, "/tmp/pg");
}

// The platform's folders inside the root: owned by the user or root and
// writable by nobody else, links checked where they lead; the drive folders
// below drives/ are the customer's choice.
TEST(RootOwners, FoldersInsideTheRoot) {
  const auto root = [](const std::function<void()>& more) {
    return [more] {
      folder("/tmp/in", 0700, 0);
      more();
    };
  };
  const Case cases[] = {
      {"another user's open registry", root([] { folder("/tmp/in/registry", 0777, kOther); }), caller(0, "/tmp/in"), "",
       ERROR_ACCESS_DENIED, "refused: /tmp/in/registry is owned by another user (uid 65534, nobody)"},
      {"a group-writable modules folder of root's", root([] { folder("/tmp/in/modules", 0770, 0); }),
       caller(0, "/tmp/in"), "", ERROR_ACCESS_DENIED,
       "refused: /tmp/in/modules is writable by group or others (mode 0770, owner root): chmod g-w /tmp/in/modules"},
      {"a sticky drives folder", root([] { folder("/tmp/in/drives", 01777, 0); }), caller(0, "/tmp/in"), "",
       ERROR_ACCESS_DENIED, "refused: /tmp/in/drives is writable by group or others (mode 1777, owner root)"},
      {"an open store folder", root([] {
         folder("/tmp/in/stores", 0700, 0);
         folder("/tmp/in/stores/MY", 0700, 0);
         folder("/tmp/in/stores/ROOT", 0777, 0);
       }),
       caller(0, "/tmp/in"), "", ERROR_ACCESS_DENIED,
       "refused: /tmp/in/stores/ROOT is writable by group or others (mode 0777, owner root)"},
      {"an open stores folder", root([] { folder("/tmp/in/stores", 0707, 0); }), caller(0, "/tmp/in"), "",
       ERROR_ACCESS_DENIED,
       "refused: /tmp/in/stores is writable by group or others (mode 0707, owner root): chmod o-w"},
      {"keys linked below another user's folder", root([] {
         folder("/tmp/lent", 0755, kOther);
         folder("/tmp/lent/keys", 0700, 0);
         fs::create_directory_symlink("/tmp/lent/keys", "/tmp/in/keys");
       }),
       caller(0, "/tmp/in"), "", ERROR_ACCESS_DENIED,
       "refused: /tmp/in/keys is a link to /tmp/lent/keys, and /tmp/lent is owned by another user (uid 65534"},
      {"a store linked to an open folder", root([] {
         folder("/tmp/in/stores", 0700, 0);
         folder("/tmp/wide", 0777, 0);
         fs::create_directory_symlink("/tmp/wide", "/tmp/in/stores/MY");
       }),
       caller(0, "/tmp/in"), "", ERROR_ACCESS_DENIED,
       "refused: /tmp/in/stores/MY is a link to /tmp/wide, and /tmp/wide is writable by group or others (mode 0777"},
      {"a registry link that leads nowhere",
       root([] { fs::create_directory_symlink("/tmp/gone", "/tmp/in/registry"); }), caller(0, "/tmp/in"), "",
       ERROR_ACCESS_DENIED, "refused: /tmp/in/registry is a link that leads nowhere"},
      {"a link to a file as the registry", root([] {
         std::fclose(std::fopen("/tmp/file", "w"));
         fs::create_symlink("/tmp/file", "/tmp/in/registry");
       }),
       caller(0, "/tmp/in"), "", ERROR_ACCESS_DENIED,
       "refused: /tmp/in/registry is a link to /tmp/file, and /tmp/file is not a folder"},
      {"a file in the keys folder's place (what would go there fails)",
       root([] { std::fclose(std::fopen("/tmp/in/keys", "w")); }), caller(0, "/tmp/in"), "/tmp/in", 0, ""},
      {"owner-only folders, links to such, and open drive folders", root([] {
         for (const char* f : {"registry", "stores", "stores/MY", "keys", "drives"})
           folder(std::string("/tmp/in/") + f, 0700, 0);
         folder("/tmp/mods", 0700, 0);
         fs::create_directory_symlink("/tmp/mods", "/tmp/in/modules");
         folder("/tmp/in/drives/c", 0777, kOther);
         folder("/tmp/elsewhere", 0777, kOther);
         fs::create_directory_symlink("/tmp/elsewhere", "/tmp/in/drives/d");
         std::fclose(std::fopen("/tmp/in/stores/notes.txt", "w"));
       }),
       caller(0, "/tmp/in"), "/tmp/in", 0, ""},
  };
  for (const Case& c : cases) check(c);
}

// HOME unset or empty: the home in the user database, never a folder in /tmp.
TEST(RootOwners, WithoutHomeTheUserDatabaseDecides) {
  emptyTmp();
  const std::set<std::string> before = tmpEntries();
  if (identityMaps()) {
    const struct passwd* nobody = getpwuid(kOther);
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
      Seen seen = resolveAs(kOther, nullptr, home);
      EXPECT_EQ(seen.root, "");
      EXPECT_EQ(seen.error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
      // Debian's nobody has the home /nonexistent, which only root could make.
      if (nobody != nullptr && nobody->pw_dir != nullptr && *nobody->pw_dir != '\0')
        EXPECT_NE(seen.problem.find(nobody->pw_dir), std::string::npos) << seen.problem;
      else
        EXPECT_NE(seen.problem.find("HOME is unset"), std::string::npos) << seen.problem;
    }
    EXPECT_EQ(tmpEntries(), before);
  } else {
    std::printf("[  SKIPPED ] uid 65534 without HOME: this user namespace does not map uids one to one\n");
  }

  // Root's own home, a fresh tmpfs here: the root is made below it, 0700.
  const struct passwd* admin = getpwuid(0);
  ASSERT_NE(admin, nullptr);
  const std::string home = admin->pw_dir;
  ASSERT_EQ(mount("none", home.c_str(), "tmpfs", 0, "mode=0700"), 0) << home;
  Seen seen = resolveAs(0, nullptr, "");
  EXPECT_EQ(seen.root, home + "/.local/share/platform-root");
  EXPECT_EQ(modeOf(seen.root), 0700u);
  EXPECT_EQ(tmpEntries(), before);
  umount(home.c_str());
}

// Reports the skip as the network tests do: exit 77.
int skip(const char* why) {
  std::printf("SKIPPED: %s\n", why);
  return 77;
}

// A private /tmp: a new tmpfs in a mount namespace of this process, with the
// folder below /tmp that holds this binary (a clone may lie there) bound back.
bool privateTmp() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char self[PATH_MAX];
  int keep = -1;
  if (realpath("/proc/self/exe", self) != nullptr && std::strncmp(self, "/tmp/", 5) == 0) {
    std::string path = self;
    gKept = path.substr(0, path.find('/', 5));
    keep = open(gKept.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (keep < 0) return false;
  }
  if (mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
  if (keep >= 0) {
    std::string from = "/proc/self/fd/" + std::to_string(keep);
    if (mkdir(gKept.c_str(), 0755) != 0 || mount(from.c_str(), gKept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return false;
    close(keep);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) return skip("needs root to make other users' folders and to become another user");
  if (!privateTmp()) return skip("cannot make a mount namespace with a private /tmp here");
  umask(022);  // the folders the cases make on the way: root's, writable by nobody else
  return RUN_ALL_TESTS();
}
