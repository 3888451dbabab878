/*
 * Test harness for the PKCS#11 client tests, with two kinds of token. Each built module is copied
 * into an owner-only modules folder under PlatformRoot before use. A FakeToken keeps each setting
 * as a file named by its key in its own folder under fakeRoot(), and reads its calls back from the
 * shared calls.log. A SoftHsm writes a SoftHSM2 configuration, points SOFTHSM2_CONF at it, and
 * drives softhsm2-util and pkcs11-tool through the shell. Constructing a FakeToken wipes its
 * settings and the whole call log, so it must come before the calls a test inspects.
 */
#include "TokenHarness.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "Fixtures.h"
#include "TestRoot.h"
#include "platform/kernel.h"

namespace fs = std::filesystem;

namespace p11test {
namespace {
using testsupport::quote;

// Merges stderr into stdout and hands back the combined text even when the command fails. A
// non-zero status throws, carrying the status, the command and its output, so a failing tool stops
// the test with its messages.
void mustRun(const std::string& command, std::string* out = nullptr) {
  std::string text;
  int status = testsupport::run(command + " 2>&1", &text);
  if (out != nullptr) *out = text;
  if (status != 0)
    throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command + "\n" + text);
}

// Holds one settings folder per module name plus the calls.log shared by every fake module.
std::string fakeRoot() { return std::string(PlatformRoot()) + "/fakep11"; }

// Splits on '\n' with getline. A trailing newline adds no empty last line, and empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}
}  // namespace

std::string fakeModulePath() { return TEST_FAKE_MODULE; }
std::string forwarderModulePath() { return TEST_FORWARDER_MODULE; }
std::string noEntryModulePath() { return TEST_NOENTRY_MODULE; }

// Returns the installed path, which the tests pass on as the module to load.
std::string installModule(const std::string& builtPath, const std::string& name) {
  fs::path dir = fs::path(PlatformRoot()) / "modules";
  testsupport::ownerOnlyFolder(dir.string());
  fs::path target = dir / name;
  // A loaded image must never be rewritten in place: install an unchanged
  // module once, and replace a changed one by renaming a new file over it.
  if (fs::exists(target) && testsupport::readFile(target.string()) == testsupport::readFile(builtPath)) {
    return target.string();
  }
  // The temporary name sits in the same folder as the target, so the rename replaces the target
  // inside one folder.
  fs::path temp = dir / ("." + name + ".new");
  fs::copy_file(builtPath, temp, fs::copy_options::overwrite_existing);
  fs::rename(temp, target);
  return target.string();
}

void installForwarder() { installModule(forwarderModulePath(), kForwarder); }
void installNoEntry() { installModule(noEntryModulePath(), kNoEntry); }

// Removes and recreates the settings folder so no setting from an earlier token of the same name
// survives. remove_all takes an error_code, so a missing folder does not throw. clearCallLog
// empties the log for every module, not just this one.
FakeToken::FakeToken(const std::string& moduleName) : m_name(moduleName) {
  installModule(fakeModulePath(), moduleName);
  m_dir = fakeRoot() + "/" + moduleName;
  std::error_code ec;
  fs::remove_all(m_dir, ec);
  fs::create_directories(m_dir);
  clearCallLog();
}

void FakeToken::set(const std::string& key, const std::string& value) const {
  testsupport::writeFile(m_dir + "/" + key, value);
}

// Removing a key that was never set is ignored.
void FakeToken::unset(const std::string& key) const {
  std::error_code ec;
  fs::remove(m_dir + "/" + key, ec);
}

std::string FakeToken::get(const std::string& key) const { return testsupport::readFile(m_dir + "/" + key); }

// Index n writes cert<n>.der and, unless certOnly, key<n>.pem.
void FakeToken::addIdentity(const std::string& fixture, int index, bool certOnly) const {
  const fixtures::Fixture& f = fixtures::get(fixture);
  std::vector<unsigned char> der = f.der();
  set("cert" + std::to_string(index) + ".der", std::string(der.begin(), der.end()));
  if (!certOnly) set("key" + std::to_string(index) + ".pem", testsupport::readFile(f.keyPem));
}

// Keeps only lines that start with this module's name and a space, and strips that prefix, so
// "vendor.dll C_Finalize" becomes "C_Finalize".
std::vector<std::string> FakeToken::calls() const {
  std::vector<std::string> out;
  std::string prefix = m_name + " ";
  for (const std::string& line : allCalls()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// Takes the text up to the first space; a call with no arguments is kept whole.
std::vector<std::string> FakeToken::callNames() const {
  std::vector<std::string> out;
  for (const std::string& c : calls()) out.push_back(c.substr(0, c.find(' ')));
  return out;
}

void clearCallLog() {
  std::error_code ec;
  fs::remove(fakeRoot() + "/calls.log", ec);
}

std::vector<std::string> allCalls() { return lines(testsupport::readFile(fakeRoot() + "/calls.log")); }

// setenv overwrites any earlier value, so commands started later see the store of the SoftHsm
// constructed last.
SoftHsm::SoftHsm(const std::string& name) {
  m_dir = testsupport::freshDir("softhsm-" + name);
  fs::create_directories(m_dir + "/tokens");
  std::string conf = m_dir + "/softhsm2.conf";
  testsupport::writeFile(conf, "directories.tokendir = " + m_dir +
                                   "/tokens\n"
                                   "objectstore.backend = file\n"
                                   "log.level = ERROR\n"
                                   "slots.removable = false\n");
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

// --free lets the tool pick a free slot. The serial is then looked up by label.
std::string SoftHsm::initToken(const std::string& label, const std::string& soPin, const std::string& pin) const {
  mustRun("softhsm2-util --init-token --free --label " + quote(label) + " --so-pin " + quote(soPin) + " --pin " +
          quote(pin));
  return serialOf(label);
}

// Unless certOnly, the private key is written before the certificate. Both objects share the given
// id, and the fixture name is their label.
void SoftHsm::addIdentity(const std::string& label, const std::string& pin, const std::string& fixture,
                          const std::string& id, bool certOnly) const {
  const fixtures::Fixture& f = fixtures::get(fixture);
  std::string base = "pkcs11-tool --module " + std::string(kSoftHsmLibrary) + " --token-label " + quote(label) +
                     " --login --pin " + quote(pin);
  if (!certOnly) {
    mustRun(base + " --write-object " + quote(f.keyPem) + " --type privkey --id " + id + " --label " + quote(fixture));
  }
  mustRun(base + " --write-object " + quote(f.certDer) + " --type cert --id " + id + " --label " + quote(fixture));
}

void SoftHsm::addKey(const std::string& label, const std::string& pin, const std::string& keyPem,
                     const std::string& id) const {
  mustRun("pkcs11-tool --module " + std::string(kSoftHsmLibrary) + " --token-label " + quote(label) +
          " --login --pin " + quote(pin) + " --write-object " + quote(keyPem) + " --type privkey --id " + id);
}

// Reads "key : value" lines from pkcs11-tool -L. Each "token label" line decides whether the
// serial lines that follow belong to the wanted token. For example, "  token label        : bank"
// gives key "token label" and value "bank". Throws with the whole listing when no label matches.
std::string SoftHsm::serialOf(const std::string& label) const {
  std::string out;
  mustRun("pkcs11-tool --module " + std::string(kSoftHsmLibrary) + " -L", &out);
  bool inToken = false;
  for (const std::string& line : lines(out)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    // A label line for another token resets the flag, so that token's serial is not taken.
    if (key == "token label") inToken = value == label;
    if (inToken && key == "serial num") return value;
  }
  throw std::runtime_error("no token labelled " + label + " in:\n" + out);
}

// Unlike mustRun, this returns the status instead of throwing, so tests can expect a failure.
int SoftHsm::tool(const std::string& args, std::string* out) const {
  return testsupport::run("pkcs11-tool --module " + std::string(kSoftHsmLibrary) + " " + args + " 2>&1", out);
}

std::string certificateBase64(const std::string& fixture) { return fixtures::get(fixture).base64(); }

std::string bundleBase64(const std::string& bundle) { return testsupport::readFile(fixtures::bundle(bundle)); }

}  // namespace p11test
