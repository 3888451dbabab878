#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CwdScope.h"
#include "TestRoot.h"
#include "platform/locale.h"
#include "platform/pagepath.h"

namespace fs = std::filesystem;

namespace {
void installModule(const std::string& name) {
  fs::path dir = fs::path(PlatformRoot()) / "modules";
  testsupport::ownerOnlyFolder(dir.string());
  fs::copy_file(TEST_MODULE_PATH, dir / name, fs::copy_options::overwrite_existing);
}
}  // namespace

TEST(Modules, PageNamesAreReducedToTheFileNameAndFoundInAnyCase) {
  installModule("Vendor.DLL");
  struct Case {
    const char* given;
    bool found;
  } cases[] = {
      {"Vendor.DLL", true},
      {"vendor.dll", true},
      {"C:\\Windows\\System32\\VENDOR.dll", true},
      {"\\\\host\\share\\vendor.dll", true},
      {"/tmp/elsewhere/vendor.dll", true},
      {"vendor", false},  // nothing is appended
      {"other.dll", false},
      {"", false},
      {"C:\\Windows\\", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HMODULE m = LoadLibraryA(c.given);
    EXPECT_EQ(m != nullptr, c.found) << c.given;
    if (m != nullptr) {
      auto fn = reinterpret_cast<int (*)()>(GetProcAddress(m, "TestModuleAnswer"));
      ASSERT_NE(fn, nullptr) << c.given;
      EXPECT_EQ(fn(), 42);
      EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
      EXPECT_TRUE(FreeLibrary(m));
    } else {
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << c.given;
    }
  }
}

TEST(Modules, AFileThatIsNotALibraryIsRefused) {
  fs::path dir = fs::path(PlatformRoot()) / "modules";
  testsupport::ownerOnlyFolder(dir.string());
  testsupport::writeFile((dir / "broken.dll").string(), "not an ELF image");
  EXPECT_EQ(LoadLibraryA("broken.dll"), nullptr);
  EXPECT_EQ(GetLastError(), 193u);
}

TEST(Modules, HandlesAreStableAndCounted) {
  installModule("counted.so");
  HMODULE a = LoadLibraryA("counted.so");
  HMODULE b = LoadLibraryA("COUNTED.SO");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  auto fn = reinterpret_cast<void*>(GetProcAddress(a, "TestModuleAnswer"));
  EXPECT_EQ(PlatformModuleFromAddress(fn), a);
  char path[4096];
  ASSERT_GT(GetModuleFileNameA(a, path, sizeof path), 0u);
  EXPECT_NE(std::string(path).find("counted.so"), std::string::npos);
  char tiny[4];
  EXPECT_EQ(GetModuleFileNameA(a, tiny, sizeof tiny), sizeof tiny);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(tiny[3], '\0');
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_NE(GetProcAddress(b, "TestModuleAnswer"), nullptr);  // still loaded once
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_FALSE(FreeLibrary(b));
  EXPECT_EQ(PlatformModuleFromAddress(reinterpret_cast<void*>(&GetLastError)) != nullptr, true);
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

TEST(Time, FileTimeAndSystemTimeRoundTrip) {
  struct Case {
    SYSTEMTIME st;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}},    {{1970, 1, 4, 1, 0, 0, 0, 0}},         {{2024, 2, 4, 29, 23, 59, 59, 999}},
      {{2050, 12, 6, 31, 16, 0, 0, 0}}, {{30827, 12, 5, 31, 23, 59, 59, 999}},
  };
  for (const auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek) << c.st.wYear;
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  FILETIME ft;
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
  FILETIME tooLarge{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
  // The Unix epoch, as documented.
  SYSTEMTIME epoch{1970, 1, 4, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  EXPECT_EQ((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ULL);
}

TEST(Time, LocalTimeFollowsTZ) {
  struct Case {
    const char* tz;
    SYSTEMTIME utc;
    WORD day, hour;
  } cases[] = {
      {"UTC0", {2024, 3, 5, 1, 16, 0, 0, 0}, 1, 16},
      {"CST-8", {2024, 3, 5, 1, 16, 0, 0, 0}, 2, 0},   // eight hours ahead: next day 00
      {"EST5", {2024, 3, 5, 1, 0, 30, 0, 0}, 29, 19},  // 00:30 UTC is the previous evening (Feb 29)
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    FILETIME ft, local;
    ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &ft));
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
    EXPECT_EQ(st.wDay, c.day) << c.tz;
    EXPECT_EQ(st.wHour, c.hour) << c.tz;
    FILETIME back;
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(CompareFileTime(&back, &ft), 0);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(Clock, HeadlessClockMovesOnlyWhenAdvancedOrSlept) {
  ASSERT_TRUE(PlatformClockIsHeadless());
  DWORD t0 = GetTickCount();
  EXPECT_EQ(GetTickCount(), t0);
  Sleep(1500);
  EXPECT_EQ(GetTickCount(), t0 + 1500);
  PlatformAdvanceClock(250);
  EXPECT_EQ(GetTickCount(), t0 + 1750);
}

namespace {
std::string pagePath(const char* page) {
  std::string out;
  return PlatformPagePath(page, &out) ? out : "refused " + std::to_string(GetLastError());
}
std::string realFolder(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  std::string out = r != nullptr ? r : "";
  std::free(r);
  return out;
}
}  // namespace

// Every form a page may write a path in, and where it lands: on the page's
// drives by Windows' rules, never in the platform's own folders.
TEST(Files, PagePathsResolveOnTheirDrivesAndNeverReachThePlatformsFiles) {
  testsupport::FreshRoot fresh("pagepaths");
  const std::string R = realFolder(fresh.path());
  ASSERT_FALSE(R.empty());
  const std::string outside = testsupport::freshDir("pagepaths-outside");
  for (const char* d : {"/keys", "/registry", "/stores/MY"}) testsupport::ownerOnlyFolder(R + d);
  for (const char* d : {"/drives/c/hb", "/drives/d/work"}) fs::create_directories(R + d);
  testsupport::writeFile(R + "/drives/c/hb/data.txt", "data");
  testsupport::writeFile(R + "/keys/k.key", "secret");
  testsupport::writeFile(outside + "/mine.txt", "mine");
  fs::create_directory_symlink(R, R + "/drives/x");           // a drive linked to the root
  fs::create_directory_symlink(outside, R + "/drives/y");     // a drive that is an ordinary folder elsewhere
  fs::create_symlink(R + "/keys/k.key", R + "/drives/c/hb/key.lnk");
  fs::create_symlink(R + "/keys/new.key", R + "/drives/c/hb/newkey.lnk");  // a link to no file
  fs::create_symlink(outside + "/mine.txt", R + "/drives/c/hb/mine.lnk");
  fs::create_symlink(outside + "/new.txt", R + "/drives/c/hb/new.lnk");
  fs::create_symlink("loop.lnk", R + "/drives/c/hb/loop.lnk");
  const std::string C = R + "/drives/c", D = R + "/drives/d";
  const std::string denied = "refused " + std::to_string(ERROR_ACCESS_DENIED);
  const std::string invalid = "refused " + std::to_string(ERROR_INVALID_NAME);
  struct Case {
    std::string cwd;  // the working directory
    const char* in;
    std::string out;  // the POSIX path, or why it is refused
  } cases[] = {
      {outside, "C:\\hb\\data.txt", C + "/hb/data.txt"},
      {outside, "C:\\..\\hb\\data.txt", C + "/hb/data.txt"},
      {outside, "C:\\..\\..\\order.p7", C + "/order.p7"},
      {outside, "C:\\..\\..\\keys\\k.key", C + "/keys/k.key"},
      {outside, "C:/../../keys/k.key", C + "/keys/k.key"},
      {outside, "c:\\..\\..\\keys\\k.key", C + "/keys/k.key"},
      {outside, "C:..\\..\\keys\\k.key", C + "/keys/k.key"},
      {outside, "C:\\hb\\..\\..\\..\\keys\\k.key", C + "/keys/k.key"},
      {outside, "C:\\\\hb//\\.\\data.txt", C + "/hb/data.txt"},
      {outside, "c:\\HB\\Data.TXT", C + "/HB/Data.TXT"},
      {outside, "D:\\work\\x", D + "/work/x"},
      {outside, "d:\\work\\x", D + "/work/x"},
      {outside, "C:\\hb\\", C + "/hb/"},
      {outside, "C:\\hb\\20261212-x\\..\\..\\..\\..\\registry\\evil.log", C + "/registry/evil.log"},
      // Rooted, relative and drive-relative paths, from outside any drive
      // (the current directory is then C:\) and from inside one.
      {outside, "/etc/hostname", C + "/etc/hostname"},
      {outside, "\\hb\\data.txt", C + "/hb/data.txt"},
      {outside, "hb\\data.txt", C + "/hb/data.txt"},
      {outside, "..\\..\\keys\\k.key", C + "/keys/k.key"},
      {outside, "C:hb\\data.txt", C + "/hb/data.txt"},
      {C + "/hb", "data.txt", C + "/hb/data.txt"},
      {C + "/hb", "C:data.txt", C + "/hb/data.txt"},
      {C + "/hb", "C:..\\..\\keys\\k.key", C + "/keys/k.key"},
      {C + "/hb", "D:x", D + "/x"},
      {D + "/work", "/etc/hostname", D + "/etc/hostname"},
      {D + "/work", "hb\\data.txt", D + "/work/hb/data.txt"},
      {D + "/work", "C:hb\\data.txt", C + "/hb/data.txt"},
      {R, "keys\\k.key", C + "/keys/k.key"},  // the root is no drive: C:\ there
      // UNC and device forms.
      {outside, "\\\\tmp\\x", invalid},
      {outside, "//tmp/x", invalid},
      {outside, "\\\\server\\share\\x", invalid},
      {outside, "\\\\?\\C:\\hb\\data.txt", invalid},
      {outside, "\\\\.\\C:", invalid},
      {outside, "", "refused " + std::to_string(ERROR_PATH_NOT_FOUND)},
      // Links: a drive linked to the root reaches none of its files; links
      // the user made to files elsewhere stay theirs.
      {outside, "X:\\keys\\k.key", denied},
      {outside, "X:\\registry\\new.reg", denied},
      {outside, "X:\\", denied},
      {outside, "X:\\drives\\c\\hb\\data.txt", R + "/drives/x/drives/c/hb/data.txt"},
      {outside, "C:\\hb\\key.lnk", denied},
      {outside, "C:\\hb\\newkey.lnk", denied},
      {outside, "C:\\hb\\loop.lnk", denied},
      {outside, "C:\\hb\\mine.lnk", C + "/hb/mine.lnk"},
      {outside, "C:\\hb\\new.lnk", C + "/hb/new.lnk"},
      {outside, "Y:\\mine.txt", R + "/drives/y/mine.txt"},
  };
  for (const auto& c : cases) {
    testsupport::CwdScope cwd(c.cwd);
    EXPECT_EQ(pagePath(c.in), c.out) << c.in << " from " << c.cwd;
  }

  // The C run-time functions take page paths the same way.
  testsupport::CwdScope cwd(outside);
  EXPECT_EQ(_access("C:\\..\\hb\\data.txt", 0), 0);
  EXPECT_EQ(_access("X:\\keys", 0), -1);
  struct _stat64 st {};
  ASSERT_EQ(_stat64("C:\\hb\\..\\..\\hb\\data.txt", &st), 0);
  EXPECT_EQ(st.st_size, 4);
  errno = 0;
  EXPECT_EQ(crt_fopen("X:\\keys\\k.key", "rb"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(crt_fopen("\\\\tmp\\x", "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(crt_remove("X:\\keys\\k.key"), -1);
  EXPECT_EQ(testsupport::readFile(R + "/keys/k.key"), "secret");
  FILE* f = crt_fopen("C:\\hb\\a.log", "a+t");
  ASSERT_NE(f, nullptr);
  fputs("line\n", f);
  fclose(f);
  EXPECT_EQ(testsupport::readFile(C + "/hb/a.log"), "line\n");
  EXPECT_EQ(crt_remove("hb\\a.log"), 0);
  EXPECT_FALSE(fs::exists(C + "/hb/a.log"));

  // A buffer too small gets the size needed, as GetFullPathNameA gives it.
  char small[8];
  const DWORD need = PlatformPagePath("C:\\hb\\data.txt", sizeof small, small);
  EXPECT_EQ(need, (C + "/hb/data.txt").size() + 1);
}

// A second name of the root is the root: the root's parent folder bound
// elsewhere, in a mount namespace of the test's own, and a drive linked there
// reach none of the root's files, while a path through it into a drive
// folder is a drive path.
TEST(Files, ASecondNameOfTheRootIsTheRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no mount namespace of the test's own to bind the root in";
  testsupport::FreshRoot fresh("bound");
  const std::string R = realFolder(fresh.path());
  fs::create_directories(R + "/keys");
  fs::create_directories(R + "/drives/c");
  testsupport::writeFile(R + "/keys/k.key", "secret");
  testsupport::writeFile(R + "/drives/c/order.txt", "pay 5");
  const std::string outside = testsupport::freshDir("bound-outside");
  fs::create_directories(outside + "/bind");
  fs::create_directory_symlink(outside + "/bind", R + "/drives/y");
  const fs::path parent = fs::path(R).parent_path();
  const std::string name = fs::path(R).filename().string();
  const std::string key = "Y:\\" + name + "\\keys\\k.key";
  const std::string order = "Y:\\" + name + "\\drives\\c\\order.txt";
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(parent.c_str(), (outside + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    int failures = 0;
    // Read, looked at, written over, removed: refused, and nothing opened.
    errno = 0;
    if (PlatformOpenPageFile(key.c_str(), O_RDONLY) != -1 || errno != EACCES) failures |= 1;
    struct _stat64 st {};
    if (_stat64(key.c_str(), &st) != -1) failures |= 2;
    if (crt_fopen(key.c_str(), "wb") != nullptr || crt_remove(key.c_str()) != -1) failures |= 4;
    char name2[256];
    if (PlatformOpenPageFolder(("Y:\\" + name + "\\keys\\new.key").c_str(), name2, sizeof name2) != -1) failures |= 8;
    std::string out;
    if (PlatformPagePath(key.c_str(), &out)) failures |= 16;
    // Through the second name into a drive folder: a drive path.
    const int fd = PlatformOpenPageFile(order.c_str(), O_RDONLY);
    char buf[16] = {};
    if (fd < 0 || read(fd, buf, sizeof buf) != 5 || std::string(buf) != "pay 5") failures |= 32;
    _exit(failures);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace could be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): read 1, stat 2, write or remove 4, folder 8, "
                                       "resolver 16, drive path through it 32";
  EXPECT_EQ(testsupport::readFile(R + "/keys/k.key"), "secret");
}

TEST(Files, TheCurrentDirectoryIsTheDriveFolderTheWorkingDirectoryLiesIn) {
  testsupport::FreshRoot fresh("cwd");
  const std::string R = realFolder(fresh.path());
  const std::string outside = testsupport::freshDir("cwd-outside");
  fs::create_directories(R + "/drives/c/bank/logs");
  fs::create_directories(R + "/drives/q");
  fs::create_directory_symlink(outside, R + "/drives/y");
  struct Case {
    std::string cwd;
    const char* current;
  } cases[] = {
      {R + "/drives/c/bank/logs", "C:\\bank\\logs"},
      {R + "/drives/c", "C:\\"},
      {R + "/drives/q", "Q:\\"},
      {R + "/drives/y", "C:\\"},  // a folder a drive links to is not that drive
      {outside, "C:\\"},
      {R, "C:\\"},
      {R + "/drives", "C:\\"},
  };
  for (const auto& c : cases) {
    testsupport::CwdScope cwd(c.cwd);
    char buf[4096];
    const DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
    ASSERT_GT(n, 0u) << c.cwd;
    EXPECT_STREQ(buf, c.current) << c.cwd;
    EXPECT_EQ(n, std::strlen(c.current));
    EXPECT_EQ(GetCurrentDirectoryA(n, buf), n + 1);  // too small: the size needed
  }
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  std::string dir = testsupport::freshDir("atomic");
  std::string path = dir + "/store.dat";
  ASSERT_TRUE(PlatformWriteFileAtomic(path.c_str(), "first", 5));
  ASSERT_TRUE(PlatformWriteFileAtomic(path.c_str(), "second!", 7));
  EXPECT_EQ(testsupport::readFile(path), "second!");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(PlatformWriteFileAtomic((dir + "/no/such/dir/x").c_str(), "x", 1));
}

TEST(Version, ReportsSixPointOne) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
}

TEST(Debug, OutputIsCollected) {
  PlatformDebugOutput(nullptr, 0, TRUE);
  OutputDebugStringW(u"trace \u7c3d\u7ae0");
  char buf[256];
  PlatformDebugOutput(buf, sizeof buf, TRUE);
  EXPECT_EQ(std::string(buf), "trace \xe7\xb0\xbd\xe7\xab\xa0\n");
}

TEST(Modules, SystemLibraryNamesReachThePlatformExports) {
  HMODULE k32 = GetModuleHandleW(u"kernel32.dll");
  ASSERT_NE(k32, nullptr);
  EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), k32);
  EXPECT_EQ(GetProcAddress(k32, "SetThreadUILanguage"), reinterpret_cast<void*>(&SetThreadUILanguage));
  EXPECT_NE(GetProcAddress(k32, "GetLastError"), nullptr);
  EXPECT_EQ(GetProcAddress(k32, "NoSuchEntryPoint"), nullptr);
  // Symbols of other libraries in the process are not the system's exports.
  installModule("third.so");
  HMODULE third = LoadLibraryA("third.so");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(GetProcAddress(k32, "TestModuleAnswer"), nullptr);
  EXPECT_EQ(GetProcAddress(k32, "malloc"), nullptr);
  FreeLibrary(third);
}
