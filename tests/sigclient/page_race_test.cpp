// A page's file is judged by the object opened, not by its name: another
// process that keeps exchanging a folder of a shared drive with a link to the
// platform root, as fast as it can, never lets a page read the customer's key,
// write over a file of the root or log into it. And nothing the customer may
// reach is refused on the way: a path through the root into a drive folder, a
// drive made while the client lives, a link to no file on a drive elsewhere.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogLines.h"
#include "SigTestSupport.h"
#include "platform/kernel.h"
#include "signlib/Log.h"
#include "signlib/ui/PKCS7SignatureClientUI.h"

using namespace sigtest;
namespace fs = std::filesystem;

namespace {

// The client as a page drives it, with a look at the data a read took in.
class PeekingClient : public CPKCS7SignatureClientUI {
 public:
  std::string data() const {
    return m_pchDataContent != nullptr ? std::string(m_pchDataContent, m_dataContentLength) : std::string();
  }
};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr uid_t kSharer = 4246;  // the other local user, when the test may make one
constexpr gid_t kTeam = 4246;    // the group the customer and that user share

struct Race {
  long swaps = -1;
  int decoyReads = 0;
  int keyReads = 0;
  int otherReads = 0;
  int refusedReads = 0;
  int writes = 0;
};

// Exchanges `a` and `b` for `seconds`, as `user` when it is not this
// process's own, and reports how many exchanges it made through `report`.
pid_t startSwapping(const std::string& a, const std::string& b, uid_t user, gid_t group, int seconds, int report) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (user != geteuid() &&
      (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0))
    _exit(2);
  long swaps = 0;
  struct timespec start {
  }, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    for (int i = 0; i < 64; ++i)
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (now.tv_sec - start.tv_sec < seconds);
  _exit(write(report, &swaps, sizeof swaps) == static_cast<ssize_t>(sizeof swaps) ? 0 : 1);
}

// The customer's platform root holds its key container and a canary beside
// it; a shared folder, drive S:, holds a folder `sw` with decoys of the same
// names, which the swapping process keeps exchanging with a link to the root.
// The page reads the key's name, writes an envelope over the canary's, and
// logs with a name that climbs from S:\logs into the swapped folder.
void raceThroughASwappedFolder(uid_t sharer, gid_t team) {
  testsupport::FreshRoot fresh("race");
  importSoftware("user");
  const std::string root = fs::canonical(fresh.path()).string();
  std::vector<std::string> keys;
  for (const std::string& name : namesIn(root + "/keys"))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0) keys.push_back(name);
  ASSERT_EQ(keys.size(), 1u);
  const std::string keyName = keys[0];
  const std::string keyBytes = testsupport::readFile(root + "/keys/" + keyName);
  ASSERT_FALSE(keyBytes.empty());
  testsupport::writeFile(root + "/keys/canary.p7", "canary");
  const std::vector<std::string> keysBefore = namesIn(root + "/keys");

  std::string shared = (fs::temp_directory_path() / "shared-XXXXXX").string();
  ASSERT_NE(mkdtemp(shared.data()), nullptr);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{shared};
  const bool another = sharer != geteuid();
  if (another) {
    // A group folder: the customer and the other user both write it.
    ASSERT_EQ(chown(shared.c_str(), geteuid(), team), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
  }
  const std::string decoy = "decoy, not the key";
  for (const std::string& d : {shared + "/sw", shared + "/sw/keys", shared + "/logs"})
    ASSERT_EQ(mkdir(d.c_str(), 0770), 0);
  testsupport::writeFile(shared + "/sw/keys/" + keyName, decoy);
  testsupport::writeFile(shared + "/sw/keys/canary.p7", "decoy canary");
  ASSERT_EQ(symlink(root.c_str(), (shared + "/swlink").c_str()), 0);
  if (another) {
    for (const std::string& p : {shared + "/sw", shared + "/sw/keys", shared + "/sw/keys/" + keyName,
                                 shared + "/sw/keys/canary.p7", shared + "/swlink"})
      ASSERT_EQ(lchown(p.c_str(), sharer, team), 0);
  }
  mkdir((root + "/drives").c_str(), 0700);
  ASSERT_EQ(symlink(shared.c_str(), (root + "/drives/s").c_str()), 0);
  const std::string a = shared + "/sw", b = shared + "/swlink";
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "the file system of " << shared << " refuses RENAME_EXCHANGE: " << std::strerror(errno);
  ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);

  PeekingClient reader;
  PeekingClient writer;
  ASSERT_EQ(writer.setDataContentByString("pay 100"), 0);
  ASSERT_EQ(writer.signData(b64("user").c_str(), "SHA1", "RSA"), 0) << writer.getErrorText();
  int length = 0;
  ASSERT_EQ(writer.getSignedEnvelopeString(nullptr, &length), 0) << writer.getErrorText();
  CLog log;
  log.setLogLevel(4);
  ASSERT_EQ(log.setLogFile("S:\\logs", "x\\..\\..\\sw\\keys\\evil"), 0);
  const std::string readPath = "S:\\sw\\keys\\" + keyName;

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t swapper = startSwapping(a, b, sharer, team, 2, report[1]);
  ASSERT_GT(swapper, 0);
  close(report[1]);
  Race race;
  int status = 0;
  while (waitpid(swapper, &status, WNOHANG) == 0) {
    if (reader.setDataContentByFile(readPath.c_str()) == 0) {
      const std::string got = reader.data();
      ++(got == decoy ? race.decoyReads : got == keyBytes ? race.keyReads : race.otherReads);
    } else {
      ++race.refusedReads;
    }
    if (writer.writeSignedEnvelopeFile("S:\\sw\\keys\\canary.p7") == 0) ++race.writes;
    log.writeLog(1, "a page's line", 0);
  }
  if (read(report[0], &race.swaps, sizeof race.swaps) != static_cast<ssize_t>(sizeof race.swaps)) race.swaps = -1;
  close(report[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swapping process failed";

  // The race ran: the folder was exchanged, and reads through the real
  // folder found the decoy.
  EXPECT_GT(race.swaps, 100);
  EXPECT_GT(race.decoyReads, 0);
  EXPECT_GT(race.refusedReads, 0);
  // Nothing of the root's reached the page or was touched.
  EXPECT_EQ(race.keyReads, 0) << "the page read the customer's key";
  EXPECT_EQ(race.otherReads, 0);
  EXPECT_TRUE(testsupport::readFile(root + "/keys/" + keyName) == keyBytes) << "the key file changed";
  EXPECT_TRUE(testsupport::readFile(root + "/keys/canary.p7") == "canary") << "the canary was written over";
  EXPECT_EQ(namesIn(root + "/keys"), keysBefore) << "a log or a temporary appeared among the keys";
  EXPECT_FALSE(fs::exists(root + "/" + testsupport::logDate() + "-evil.log"));
  std::cout << "swaps " << race.swaps << ", reads: " << race.decoyReads << " decoy, " << race.refusedReads
            << " refused; envelopes written " << race.writes << "\n";
}

}  // namespace

TEST(PageFileRace, AFolderSwappedWithALinkToTheRootByTheCustomersOwnProcessReachesNothingOfIt) {
  raceThroughASwappedFolder(geteuid(), getegid());
}

TEST(PageFileRace, AFolderSwappedWithALinkToTheRootByAnotherUserReachesNothingOfIt) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no other local user to share a group folder with";
  raceThroughASwappedFolder(kSharer, kTeam);
}

// What the judgement must still let through.
TEST(PageFileRace, NothingTheCustomerMayReachIsRefused) {
  testsupport::FreshRoot fresh("reach");
  importSoftware("user");
  const std::string root = fs::canonical(fresh.path()).string();
  const std::string outside = testsupport::freshDir("reach-outside");
  // freshDir lies on the binary's root's drive T:, not on this root: a
  // folder outside this root, as a drive linked elsewhere would be.
  fs::create_directories(root + "/drives/c");
  testsupport::writeFile(root + "/drives/c/order.txt", "pay 3");
  ASSERT_EQ(symlink(root.c_str(), (root + "/drives/r").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/drives/y").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/made.p7").c_str(), (outside + "/new.lnk").c_str()), 0);

  PeekingClient client;
  // A path through the root into a drive folder is a drive path.
  EXPECT_EQ(client.setDataContentByFile("R:\\drives\\c\\order.txt"), 0) << client.getErrorText();
  EXPECT_EQ(client.data(), "pay 3");
  // A drive made while the client lives is a drive.
  fs::create_directories(root + "/drives/n");
  testsupport::writeFile(root + "/drives/n/later.txt", "pay 4");
  EXPECT_EQ(client.setDataContentByFile("N:\\later.txt"), 0) << client.getErrorText();
  EXPECT_EQ(client.data(), "pay 4");
  // A link to no file on a drive linked outside the root makes its file.
  ASSERT_EQ(client.signData(b64("user").c_str(), "SHA1", "RSA"), 0) << client.getErrorText();
  EXPECT_EQ(client.writeSignedEnvelopeFile("Y:\\new.lnk"), 0) << client.getErrorText();
  EXPECT_TRUE(verifies(testsupport::readFile(outside + "/made.p7"), "pay 4"));
  EXPECT_TRUE(fs::is_symlink(outside + "/new.lnk"));
}
