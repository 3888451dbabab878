// A platform root that others may write to is refused, and then everything
// that keeps files under it fails without reading or writing there: the
// registry, the certificate stores, the key containers, the modules folder,
// the drive folders, control creation, regsvr and certstore. The root is this
// test's own folder made writable by others (group-write alone may be the
// user's private group's), so any user can run it.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "platform/com.h"
#include "platform/crypt.h"
#include "platform/kernel.h"
#include "platform/winreg.h"

namespace fs = std::filesystem;

namespace {

// The state of every file below the folder: path, size and change time.
std::string snapshot(const std::string& folder) {
  std::string text;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    text += e.path().string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec) + "\n";
  }
  return text;
}

std::string debugOutput() {
  std::string text(PlatformDebugOutput(nullptr, 0, FALSE) + 1, '\0');
  text.resize(PlatformDebugOutput(text.data(), text.size(), TRUE));
  return text;
}

struct Ran {
  int status;
  std::string output;
};
Ran run(const std::string& command) {
  Ran r;
  r.status = testsupport::run(command + " 2>&1", &r.output);
  return r;
}

// The effective user as the refusal names it: the name in /etc/passwd, else
// the uid.
std::string ownerName() {
  const struct passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(geteuid());
}

const char* const kPage =
    "try { new ActiveXObject('ComTest.TestCtrl'); print('made'); } catch (e) { print(e.message); }\n";

}  // namespace

TEST(RefusedRoot, NothingUnderItIsReadOrWrittenAndEveryUserSaysWhy) {
  testsupport::FreshRoot fresh("refused");
  const std::string root = fs::canonical(fresh.path()).string();
  const std::string server = testsupport::quote(fs::canonical(TEST_SERVER_PATH).string());
  const std::string page = testsupport::freshDir("refusedpage") + "/page.js";
  testsupport::writeFile(page, kPage);
  const std::string showPage = std::string(PAGEHOST_PATH) + " " + testsupport::quote(page);

  // Usable while it is the user's alone: a control registered, a module
  // installed, a store and a key container there.
  ASSERT_EQ(run(std::string(REGSVR_PATH) + " " + server).status, 0);
  testsupport::ownerOnlyFolder(root + "/modules");
  fs::copy_file(TEST_MODULE_PATH, root + "/modules/probe.dll");
  ASSERT_EQ(run(showPage).output, "made\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"ComTest.TestCtrl", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
  ASSERT_NE(store, nullptr);
  CertCloseStore(store, 0);
  testsupport::ownerOnlyFolder(root + "/keys");
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + root + "/keys/probe.key")
                .status,
            0);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, u"probe", nullptr, PROV_RSA_FULL, 0));
  CryptReleaseContext(prov, 0);

  // Someone else may now write there: refused at the next resolution.
  ASSERT_EQ(chmod(root.c_str(), 0707), 0);
  PlatformResetRoot();
  const std::string before = snapshot(root);
  const std::string why =
      "platform root " + fresh.path() + " refused: " + root + " is writable by group or others (mode 0707, owner " +
      ownerName() + "): chmod o-w " + root;
  SetLastError(0);
  EXPECT_STREQ(PlatformRoot(), "");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(PlatformRootProblem(), why);

  // The registry: not read, not written.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"ComTest.TestCtrl", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_ACCESS_DENIED);
  // The stores and the key containers.
  EXPECT_EQ(CertOpenSystemStoreA(0, "MY"), nullptr);
  EXPECT_FALSE(CryptAcquireContextW(&prov, u"probe", nullptr, PROV_RSA_FULL, 0));
  // The modules folder is out of the search; drive paths map nowhere.
  EXPECT_STREQ(PlatformModuleSearchPath(), "/usr/lib/x86_64-linux-gnu/pkcs11:/usr/lib/softhsm");
  EXPECT_EQ(LoadLibraryA("probe.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  char mapped[4096];
  EXPECT_EQ(PlatformOpenPageFile("C:\\logs\\a.log", O_PATH), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetCurrentDirectoryA(sizeof mapped, mapped), 0u);
  // Creating a control fails, and the reason goes to the debugger output.
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  debugOutput();
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"ComTest.TestCtrl", &clsid), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_NE(debugOutput().find(why), std::string::npos);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unknown)),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_NE(debugOutput().find(why), std::string::npos);
  CoUninitialize();

  // The tools and the page host, which resolve the root for themselves.
  struct Tool {
    std::string command;
    int status;
    std::vector<std::string> says;
  } tools[] = {
      {std::string(REGSVR_PATH) + " " + server, 1, {"regsvr: " + why + "\n"}},
      {std::string(REGSVR_PATH) + " -u " + server, 1, {"regsvr: " + why + "\n"}},
      {std::string(CERTSTORE_PATH) + " list --store MY", 1, {"certstore: " + why + "\n"}},
      {std::string(CERTSTORE_PATH) + " import --store Root --cert /nonexistent.pem", 1, {"certstore: " + why + "\n"}},
      {showPage, 0, {why + "\n", "Automation server can't create object 'ComTest.TestCtrl': no such class registered"}},
  };
  for (const Tool& t : tools) {
    Ran r = run(t.command);
    EXPECT_EQ(r.status, t.status) << t.command;
    for (const std::string& said : t.says) EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("made"), std::string::npos) << r.output;
  }
  // The page sees what a class that is not registered gives; the reason is
  // on stderr only.
  std::string seen;
  EXPECT_EQ(testsupport::run(showPage + " 2>/dev/null", &seen), 0);
  EXPECT_EQ(seen, "Automation server can't create object 'ComTest.TestCtrl': no such class registered (0x800401F3)\n");
  EXPECT_EQ(snapshot(root), before);

  // Checked again after a reset: the user's alone again, usable again.
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  PlatformResetRoot();
  EXPECT_EQ(PlatformRoot(), root);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"ComTest.TestCtrl", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(run(showPage).output, "made\n");
}

// The root is the folder a link names: the resolved path from then on.
TEST(RefusedRoot, ALinkedRootIsUsedByItsResolvedPath) {
  testsupport::FreshRoot fresh("linked");
  const std::string link = testsupport::freshDir("links") + "/root";
  fs::create_directory_symlink(fresh.path(), link);
  setenv("PLATFORM_ROOT", link.c_str(), 1);
  PlatformResetRoot();
  EXPECT_EQ(PlatformRoot(), fs::canonical(fresh.path()).string());
}
