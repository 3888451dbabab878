// Which platform roots are refused for their owners and modes, with folders
// that belong to another user (the unprivileged 65534) and a caller that is
// root or that user. Needs root to make such folders and to change users;
// without root, or where no mount namespace can be made, it exits 77
// (skipped). The whole run has a private /tmp (a fresh tmpfs in its own mount
// namespace), with the folder that holds this binary bound back into it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
std::string gKept;  // the folder below /tmp bound back ("" when none)

void folder(const std::string& path, mode_t mode, uid_t owner) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct Seen {
  std::string root;
  DWORD error = 0;
  std::string problem;
};

// PlatformRoot in a child as `uid`, with the environment given ("" unsets),
// under umask 000: what the platform makes stays 0700 whatever the umask.
Seen resolveAs(uid_t uid, const char* platformRoot, const char* home) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    umask(0);
    for (auto [name, value] : {std::pair{"PLATFORM_ROOT", platformRoot}, std::pair{"HOME", home}}) {
      if (value == nullptr)
        unsetenv(name);
      else
        setenv(name, value, 1);
    }
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Seen seen;
  size_t a = text.find('\n');
  size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos) return seen;
  seen.root = text.substr(0, a);
  seen.error = static_cast<DWORD>(std::stoul(text.substr(a + 1, b - a - 1)));
  seen.problem = text.substr(b + 1);
  return seen;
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

// Each case makes its folders as root below /tmp/<name>, then resolves the
// root as `uid`: either the root given (resolved), or none with the error and
// a part of the reason.
TEST(RootOwners, RefusedOrUsedByOwnerAndMode) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    uid_t uid;
    const char* platformRoot;
    const char* home;
    const char* root;     // expected, "" when refused
    DWORD error;          // when refused
    const char* because;  // part of the reason, when refused
  } cases[] = {
      {"another user's root",
       [] { folder("/tmp/theirs", 0700, kOther); }, 0, "/tmp/theirs", nullptr, "", ERROR_ACCESS_DENIED,
       "/tmp/theirs is owned by another user (uid 65534)"},
      {"a root in another user's open folder",
       [] {
         folder("/tmp/open", 0777, kOther);
         folder("/tmp/open/root", 0700, 0);
       },
       0, "/tmp/open/root", nullptr, "", ERROR_ACCESS_DENIED, "/tmp/open is owned by another user (uid 65534)"},
      {"a root to be made in another user's open folder", [] { folder("/tmp/open2", 0777, kOther); }, 0,
       "/tmp/open2/new/root", nullptr, "", ERROR_ACCESS_DENIED, "/tmp/open2 is owned by another user"},
      {"a root in root's own open folder without the sticky bit",
       [] {
         folder("/tmp/shared", 0777, 0);
         folder("/tmp/shared/root", 0700, 0);
       },
       0, "/tmp/shared/root", nullptr, "", ERROR_ACCESS_DENIED,
       "/tmp/shared is writable by group or others and is not a sticky folder owned by root (mode 0777)"},
      {"a group-writable root", [] { folder("/tmp/group", 0770, 0); }, 0, "/tmp/group", nullptr, "",
       ERROR_ACCESS_DENIED, "/tmp/group is writable by group or others (mode 0770)"},
      {"a sticky root-owned folder as the root", [] { folder("/tmp/sticky", 01777, 0); }, 0, "/tmp/sticky",
       nullptr, "", ERROR_ACCESS_DENIED, "/tmp/sticky is writable by group or others (mode 1777)"},
      {"/tmp itself as the root", [] {}, kOther, "/tmp", nullptr, "", ERROR_ACCESS_DENIED,
       "/tmp is writable by group or others (mode 1777)"},
      {"a link to a root under another user's folder",
       [] {
         folder("/tmp/lent", 0755, kOther);
         folder("/tmp/lent/root", 0700, 0);
         fs::create_directory_symlink("/tmp/lent/root", "/tmp/link-to-lent");
       },
       0, "/tmp/link-to-lent", nullptr, "", ERROR_ACCESS_DENIED, "/tmp/lent is owned by another user (uid 65534)"},
      {"a root in root's folder under sticky /tmp",
       [] {
         folder("/tmp/mine", 0700, 0);
         folder("/tmp/mine/root", 0700, 0);
       },
       0, "/tmp/mine/root", nullptr, "/tmp/mine/root", 0, ""},
      {"a link to it: the resolved path", [] { fs::create_directory_symlink("/tmp/mine/root", "/tmp/link-to-mine"); },
       0, "/tmp/link-to-mine", nullptr, "/tmp/mine/root", 0, ""},
      {"a root-owned root for another user", [] { folder("/tmp/given", 0755, 0); }, kOther, "/tmp/given", nullptr,
       "/tmp/given", 0, ""},
      {"the user's own folder under sticky /tmp, made below",
       [] { folder("/tmp/nobodys", 0700, kOther); }, kOther, nullptr, "/tmp/nobodys", "/tmp/nobodys/.local/share/platform-root",
       0, ""},
      {"root's folder seen by another user", [] { folder("/tmp/roots", 0700, 0); }, kOther, "/tmp/roots/root",
       nullptr, "", ERROR_PATH_NOT_FOUND, "/tmp/roots/root cannot be made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    Seen seen = resolveAs(c.uid, c.platformRoot, c.home);
    EXPECT_EQ(seen.root, c.root);
    if (*c.root == '\0') {
      EXPECT_EQ(seen.error, c.error);
      EXPECT_NE(seen.problem.find(c.because), std::string::npos) << seen.problem;
    } else {
      EXPECT_EQ(seen.problem, "");
      EXPECT_EQ(modeOf(c.root) & 022, 0u);
    }
  }
  // Nothing was made in a refused folder.
  EXPECT_FALSE(fs::exists("/tmp/open2/new"));
  // The folders the platform made are its user's alone, though the umask was 000.
  for (const char* made : {"/tmp/nobodys/.local", "/tmp/nobodys/.local/share", "/tmp/nobodys/.local/share/platform-root"})
    EXPECT_EQ(modeOf(made), 0700u) << made;
}

// HOME unset or empty: the home in the user database, never a folder in /tmp.
TEST(RootOwners, WithoutHomeTheUserDatabaseDecides) {
  const std::set<std::string> before = tmpEntries();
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
  return RUN_ALL_TESTS();
}
