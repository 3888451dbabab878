// Every test binary runs with its own throwaway $PLATFORM_ROOT, made before
// main() and removed at exit, so tests never touch a real user's files. It
// and the platform's folders inside it are owner-only, whatever the umask.
#pragma once

#include <string>

namespace testsupport {
// The platform root of this test binary (created on first use).
const std::string& platformRoot();
// Makes the folder and the missing ones above it owner-only (0700), whatever
// the umask: the platform's folders inside a root (registry, stores and each
// store folder, keys, modules, drives) must be writable by nobody else.
void ownerOnlyFolder(const std::string& path);
// A fresh, empty directory below the test root, on the pages' drive T:.
std::string freshDir(const std::string& name);
// The page path ("T:\\name\\file") of a file on a drive of the platform root
// in use; a path on no drive gives a text no control can open.
std::string pagePath(const std::string& posixPath);
// Runs a shell command; returns its exit status and puts stdout in *out.
int run(const std::string& command, std::string* out = nullptr);
// Whole file contents ("" when missing).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// `s` in single quotes for the shell.
std::string quote(const std::string& s);

// A fresh, empty platform root (registry, stores, keys, modules, drives, made
// owner-only) for the
// scope, for a test that must see only what it sets up itself, whatever ran
// before it in the process. The tools it runs inherit it; the binary's own
// root comes back at the end. freshDir() still makes folders in the binary's
// root.
class FreshRoot {
 public:
  explicit FreshRoot(const std::string& name);
  ~FreshRoot();
  FreshRoot(const FreshRoot&) = delete;
  FreshRoot& operator=(const FreshRoot&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_previous;
};
}  // namespace testsupport
