#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "CwdScope.h"
#include "LogLines.h"
#include "TestRoot.h"
#include "platform/kernel.h"
#include "signlib/Log.h"

namespace {
std::vector<std::string> lines(const std::string& path) {
  std::istringstream in(testsupport::readFile(path));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
}  // namespace

TEST(Log, SilentUntilALevelIsSetThenOneFileADay) {
  std::string dir = testsupport::freshDir("log1");
  CLog log;
  EXPECT_EQ(log.writeLog(1, "before anything", 0), 0);  // level 0: skipped
  ASSERT_EQ(log.setLogFile(testsupport::pagePath(dir).c_str(), "teskel"), 0);
  std::string expected = testsupport::pagePath(dir) + "\\" + testsupport::logDate() + "-teskel.log";
  EXPECT_EQ(std::string(log.path()), expected);
  EXPECT_EQ(log.writeLog(1, "still silent", 3), 0);
  std::string file = dir + "/" + testsupport::logDate() + "-teskel.log";
  EXPECT_FALSE(std::filesystem::exists(file));

  log.setLogLevel(4);
  struct Case {
    int level;
    const char* tag;
    bool written;
  } cases[] = {{1, "[Error ]", true}, {2, "[Warning]", true}, {3, "[Debug ]", true},
               {4, "[Info  ]", true}, {5, "", false},         {0, "[Invalid]", true}};
  for (const auto& c : cases) EXPECT_EQ(log.log(c.level, c.level * 10, "entry %d", c.level), 0);
  auto got = lines(file);
  ASSERT_EQ(got.size(), 5u);
  size_t i = 0;
  for (const auto& c : cases) {
    if (!c.written) continue;
    std::string tag, message;
    ASSERT_TRUE(testsupport::splitLogLine(got[i], &tag, &message)) << got[i];
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(message, "entry " + std::to_string(c.level) + " >> rtn = " + std::to_string(c.level * 10));
    ++i;
  }

  log.setLogLevel(1);
  log.log(4, 0, "info skipped");
  log.log(1, 99, "error kept");
  got = lines(file);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(got.back().find("error kept >> rtn = 99"), std::string::npos);
}

TEST(Log, PageTextIsWrittenAsItStands) {
  std::string dir = testsupport::freshDir("log2");
  CLog log;
  log.setLogFile(testsupport::pagePath(dir).c_str(), "page");
  log.setLogLevel(4);
  EXPECT_EQ(log.writeLog(1, "%s%n%x from the page", 1), 0);
  auto got = lines(dir + "/" + testsupport::logDate() + "-page.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(">> %s%n%x from the page >> rtn = 1"), std::string::npos);
}

TEST(Log, MissingFolderFallsBackToTheCurrentFolder) {
  std::string cwd = testsupport::freshDir("cwd");
  testsupport::CwdScope inFresh(cwd);
  CLog log;
  EXPECT_EQ(log.setLogFile("C:\\no\\such\\folder", "x"), -1);
  EXPECT_EQ(std::string(log.path()), testsupport::pagePath(cwd) + "\\" + testsupport::logDate() + "-x.log");
  log.setLogLevel(4);
  EXPECT_EQ(log.writeLog(4, "here", 0), 0);
  EXPECT_TRUE(std::filesystem::exists(cwd + "/" + testsupport::logDate() + "-x.log"));
  // A folder name too long to hold is not cut to some other folder.
  std::string longDir(200, 'a');
  EXPECT_EQ(log.setLogFile(longDir.c_str(), "x"), -1);
  EXPECT_EQ(std::string(log.path()), testsupport::pagePath(cwd) + "\\" + testsupport::logDate() + "-x.log");
}

TEST(Log, WindowsFolderFormsAndLongMessages) {
  testsupport::FreshRoot fresh("longlog");  // today's file starts empty
  std::string folder = std::string(PlatformRoot()) + "/drives/c/banklogs";
  ASSERT_TRUE(PlatformMakeDirs(folder.c_str()));
  CLog log;
  ASSERT_EQ(log.setLogFile("C:\\banklogs", "sign"), 0);
  log.setLogLevel(4);
  std::string big(100000, 'x');
  EXPECT_EQ(log.log(1, 0, "%s", big.c_str()), 0);
  auto got = lines(folder + "/" + testsupport::logDate() + "-sign.log");
  ASSERT_EQ(got.size(), 1u);
  // Messages hold at most 80,959 characters.
  EXPECT_NE(got[0].find(std::string(80959, 'x') + " >> rtn = 0"), std::string::npos);
  EXPECT_EQ(got[0].find(std::string(80960, 'x')), std::string::npos);
  // A file that cannot be opened is reported, never thrown.
  std::string blocker = std::string(PlatformRoot()) + "/drives/c/blocked";
  ASSERT_TRUE(PlatformMakeDirs(blocker.c_str()));
  ASSERT_EQ(log.setLogFile("C:\\blocked", "b"), 0);
  std::filesystem::remove_all(blocker);
  EXPECT_EQ(log.writeLog(1, "x", 0), -1);
}

// The log's whole name is a page path: a name that climbs out of its folder,
// or a folder among the platform's own, never puts a line outside the page's
// drives; the fallback folder outside any drive is C:\.
TEST(Log, TheWholeFileNameStaysOnThePagesDrives) {
  testsupport::FreshRoot fresh("logclimb");
  const std::string root = fresh.path();
  for (const char* d : {"/drives/c/hb", "/drives/c/registry", "/registry"})
    std::filesystem::create_directories(root + d);
  std::filesystem::create_directories(root + "/drives/c/hb/" + testsupport::logDate() + "-x");
  std::filesystem::create_directory_symlink(root, root + "/drives/x");
  const std::string outside = testsupport::freshDir("logclimb-cwd");
  testsupport::CwdScope away(outside);
  CLog log;
  log.setLogLevel(4);
  ASSERT_EQ(log.setLogFile("C:\\hb", "x\\..\\..\\..\\..\\registry\\evil"), 0);
  EXPECT_EQ(log.writeLog(1, "climbing", 0), 0);
  EXPECT_EQ(lines(root + "/drives/c/registry/evil.log").size(), 1u);
  for (const char* folder : {"X:\\registry", "X:\\"}) {
    EXPECT_EQ(log.setLogFile(folder, "evil"), -1) << folder;
    EXPECT_EQ(std::string(log.path()), "C:\\" + testsupport::logDate() + "-evil.log");
    EXPECT_EQ(log.writeLog(1, "refused folder", 0), 0);
  }
  EXPECT_EQ(lines(root + "/drives/c/" + testsupport::logDate() + "-evil.log").size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(root + "/registry"));
  EXPECT_FALSE(std::filesystem::exists(root + "/" + testsupport::logDate() + "-evil.log"));
}

// A link planted at the daily file's name must not carry page text into the
// file it points to; a FIFO there must not block; a new file is the owner's.
TEST(Log, PlantedLinkOrFifoIsNotWrittenAndNewFileIsPrivate) {
  std::string dir = testsupport::freshDir("log-link");
  std::string victim = dir + "/victim.txt";
  testsupport::writeFile(victim, "original");
  std::string name = dir + "/" + testsupport::logDate() + "-linked.log";
  ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  CLog linked;
  ASSERT_EQ(linked.setLogFile(testsupport::pagePath(dir).c_str(), "linked"), 0);
  linked.setLogLevel(4);
  EXPECT_EQ(linked.writeLog(1, "page text", 7), -1);
  EXPECT_EQ(testsupport::readFile(victim), "original");

  std::string fifo = dir + "/" + testsupport::logDate() + "-fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CLog piped;
  ASSERT_EQ(piped.setLogFile(testsupport::pagePath(dir).c_str(), "fifo"), 0);
  piped.setLogLevel(4);
  EXPECT_EQ(piped.writeLog(1, "page text", 7), -1);  // returns at once

  mode_t old = umask(0);  // the file's own mode decides, not a lax umask
  CLog fresh;
  ASSERT_EQ(fresh.setLogFile(testsupport::pagePath(dir).c_str(), "fresh"), 0);
  fresh.setLogLevel(4);
  EXPECT_EQ(fresh.writeLog(4, "hello", 0), 0);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/" + testsupport::logDate() + "-fresh.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
