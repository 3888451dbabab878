// A page's path resolved onto its drives, and opened. Whatever the text, an
// accepted path is a drive folder's path with no "." or ".." left in it, and
// what it names or opens, links followed, is never one of the platform's own
// files: the root holds a key, a registry file and a drive linked to the
// root itself to be reached.
// (The working directory stays the fuzzer's, outside any drive: relative
// paths start at C:\ then, and the fuzzer's own relative paths keep working.)
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/FuzzRoot.h"
#include "platform/pagepath.h"

namespace {
const std::string& realRoot() {
  static const std::string* root = [] {
    const std::string& made = fuzzsupport::root();
    namespace fs = std::filesystem;
    fs::create_directories(made + "/drives/c/hb");
    fs::create_directories(made + "/keys");
    fs::create_directories(made + "/registry");
    std::FILE* f = std::fopen((made + "/keys/k.key").c_str(), "w");
    if (f != nullptr) std::fclose(f);
    std::error_code ec;
    fs::create_directory_symlink(made, made + "/drives/x", ec);
    fs::create_symlink(made + "/keys/k.key", made + "/drives/c/hb/k.lnk", ec);
    char* r = realpath(made.c_str(), nullptr);
    auto* out = new std::string(r != nullptr ? r : "");
    std::free(r);
    return out;
  }();
  return *root;
}

bool inside(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const std::string& root = realRoot();
  const std::string page(reinterpret_cast<const char*>(data), size);
  if (page.find('\0') != std::string::npos) return 0;
  // What the entry opens is never the root's own, judged by where the
  // descriptor's object lies.
  const int fd = PlatformOpenPageFile(page.c_str(), O_PATH);
  if (fd >= 0) {
    char where[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), where, sizeof where - 1);
    close(fd);
    if (n > 0) {
      where[n] = '\0';
      if (inside(where, root + "/keys") || inside(where, root + "/registry") || std::string(where) == root)
        __builtin_trap();
    }
  }
  std::string out;
  if (!PlatformPagePath(page.c_str(), &out)) return 0;
  const std::string drives = root + "/drives/";
  if (out.compare(0, drives.size(), drives) != 0 || out.size() < drives.size() + 1) __builtin_trap();
  const char letter = out[drives.size()];
  if (letter < 'a' || letter > 'z') __builtin_trap();
  if (out.find("/./") != std::string::npos || out.find("/../") != std::string::npos ||
      out.find("//") != std::string::npos)
    __builtin_trap();
  char* reached = realpath(out.c_str(), nullptr);
  if (reached != nullptr) {
    const std::string where = reached;
    std::free(reached);
    if (inside(where, root) && !inside(where, drives.substr(0, drives.size() - 1))) __builtin_trap();
    if (inside(where, root + "/keys") || inside(where, root + "/registry")) __builtin_trap();
  }
  return 0;
}
