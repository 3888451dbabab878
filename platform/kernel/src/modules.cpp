// Module loading. Page-supplied module names are reduced to their file name
// and looked up only in the module search path, case-insensitively, so a page
// can name "C:\Windows\System32\vendor.dll" and still only reach vendor.dll
// from the folders the machine's owner installed modules into.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/utf.h"
#include "platform/ownpath.h"

namespace {
// Error code that loadPath alone sets, both when dlopen rejects a file and when the image base of
// an opened object cannot be found.
constexpr DWORD kErrorBadExeFormat = 193;

// One record for each image base in the table. loadPath creates it with a handle,
// PlatformModuleFromAddress may create it without one, and FreeLibrary deletes it once loads
// reaches zero.
struct ModuleRecord {
  void* handle = nullptr;  // from dlopen; null for images we only observed
  std::string path;
  // Only loadPath raises it and only FreeLibrary lowers it. A record at zero or less is refused by
  // FreeLibrary.
  int loads = 0;  // outstanding LoadLibrary calls
};

// Guards the table and every record reached through it. Each lookup or change of a record happens
// under it.
std::mutex gMutex;
// Keys are image bases, which also serve as HMODULE values. The map is allocated once and never
// freed.
std::map<const void*, ModuleRecord*>& table() {
  static auto* t = new std::map<const void*, ModuleRecord*>();
  return *t;
}

// An HMODULE here is nothing more than the image base.
HMODULE toHandle(const void* base) { return reinterpret_cast<HMODULE>(const_cast<void*>(base)); }

// The system's own libraries are always loaded: the platform plays them. Their
// names resolve to this library, and their exports are looked up across all
// of the platform's family libraries.
bool isSystemName(const std::string& fileName) {
  // Compared case-insensitively after fileNameOf has dropped any directories, so "USER32.DLL" and
  // "User32" both match.
  static const char* const kNames[] = {"kernel32.dll", "kernel32", "user32.dll",    "user32",
                                       "gdi32.dll",    "gdi32",    "kernelbase.dll"};
  for (const char* n : kNames) {
    if (strcasecmp(fileName.c_str(), n) == 0) return true;
  }
  return false;
}

const void* kernelBase();

// Decides by the loaded file's name. An object whose file name starts with the prefix qualifies,
// and one that dladdr cannot place does not.
bool isPlatformLibrary(const void* base) {
  Dl_info info{};
  if (dladdr(base, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  const char* file = slash != nullptr ? slash + 1 : info.dli_fname;
  // 12 is the length of "libplatform_".
  return std::strncmp(file, "libplatform_", 12) == 0;
}

// The image base of the object containing the address; null when none.
const void* baseOf(const void* address, std::string* path) {
  Dl_info info{};
  // dladdr fails for an address outside every loaded object, so such an address yields null.
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return nullptr;
  if (path != nullptr) *path = info.dli_fname != nullptr ? info.dli_fname : "";
  return info.dli_fbase;
}

// dl_iterate_phdr callback. It records the runtime address of the first PT_LOAD segment of the
// first object visited, then returns 1 so the walk stops after that object.
int mainCallback(struct dl_phdr_info* info, size_t, void* data) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      *static_cast<const void**>(data) = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
      return 1;
    }
  }
  // An object without PT_LOAD also stops the walk, which leaves data null.
  return 1;
}

const void* mainBase() {
  // Computed once, on first use.
  static const void* base = [] {
    const void* firstLoad = nullptr;
    dl_iterate_phdr(mainCallback, &firstLoad);
    // Maps the segment address back to an image base through dladdr, so the result compares equal
    // to bases found by baseOf elsewhere.
    return baseOf(firstLoad, nullptr);
  }();
  return base;
}

std::string selfExePath() {
  char buf[4096];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

// An existing record is returned unchanged, including its path. loadPath therefore overwrites the
// path itself.
ModuleRecord* recordFor(const void* base, const std::string& path) {
  auto& t = table();
  auto it = t.find(base);
  if (it != t.end()) return it->second;
  auto* rec = new ModuleRecord();
  rec->path = path;
  t[base] = rec;
  return rec;
}

// Both separators count, so "C:\dir\a.dll" and "dir/a.dll" both give "a.dll". A name that ends in
// a separator gives "".
std::string fileNameOf(const char* name) {
  const char* last = name;
  for (const char* p = name; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  return last;
}

// The vector order is the search order: the platform's modules folder first when PlatformRoot is
// non-empty, then two fixed system folders.
std::vector<std::string> searchDirs() {
  std::vector<std::string> dirs;
  const std::string root = PlatformRoot();
  if (!root.empty()) dirs.push_back(root + "/modules");
  dirs.push_back("/usr/lib/x86_64-linux-gnu/pkcs11");
  dirs.push_back("/usr/lib/softhsm");
  return dirs;
}

// Finds the file in the search path; exact name first, then any case.
std::string findModule(const std::string& name) {
  // Each directory tries the exact name before a case-insensitive scan. The first directory with
  // any match wins, so later folders are not consulted.
  for (const auto& dir : searchDirs()) {
    std::string exact = dir + "/" + name;
    struct stat st {};
    if (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    std::string found;
    // readdir order is unspecified, so among entries differing only in case either may be chosen.
    // Entries that are not regular files are skipped.
    while (struct dirent* e = readdir(d)) {
      if (strcasecmp(e->d_name, name.c_str()) == 0) {
        std::string candidate = dir + "/" + e->d_name;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          found = candidate;
          break;
        }
      }
    }
    closedir(d);
    if (!found.empty()) return found;
  }
  return "";
}

HMODULE loadPath(const std::string& path) {
  // With RTLD_LOCAL the module's symbols stay out of the global scope, so the RTLD_DEFAULT lookup
  // in GetProcAddress does not see them.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(kErrorBadExeFormat);
    return nullptr;
  }
  struct link_map* lm = nullptr;
  const void* base = nullptr;
  // The base is derived from the object's dynamic section through dladdr, so it equals what baseOf
  // returns for any address inside the image.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr) base = baseOf(lm->l_ld, nullptr);
  if (base == nullptr) {
    dlclose(handle);
    SetLastError(kErrorBadExeFormat);
    return nullptr;
  }
  // The lock is taken only after dlopen and dlinfo, so loader work runs unlocked.
  std::lock_guard<std::mutex> lock(gMutex);
  ModuleRecord* rec = recordFor(base, path);
  if (rec->handle == nullptr) {
    rec->handle = handle;
  } else {
    dlclose(handle);  // keep one dlopen reference per record; loads are counted here
  }
  // The path is overwritten on every load. A record first made by PlatformModuleFromAddress thus
  // takes the path used by LoadLibrary.
  rec->path = path;
  ++rec->loads;
  SetLastError(ERROR_SUCCESS);
  return toHandle(base);
}
}  // namespace

// Joins searchDirs with ':' into a buffer owned by the calling thread. The pointer stays valid
// until the same thread calls again.
PLATFORM_API const char* PlatformModuleSearchPath() {
  static thread_local std::string text;
  text.clear();
  for (const auto& d : searchDirs()) {
    if (!text.empty()) text.push_back(':');
    text += d;
  }
  return text.c_str();
}

namespace {
const void* kernelBase() {
  // The base of the object that defines GetLastError. It is the one handle shared by every system
  // name.
  static const void* base = baseOf(reinterpret_cast<const void*>(&GetLastError), nullptr);
  return base;
}
}  // namespace

PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Directories are dropped, so only the file name reaches findModule. "C:\x\" becomes "" and is
  // refused below.
  std::string name = fileNameOf(fileName);
  if (name.empty() || name == "." || name == "..") {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string path = findModule(name);
  if (path.empty()) {
    // A file found in the search path takes precedence over a system name. The kernel handle is
    // returned only when no file was found, and the last error is left untouched.
    if (isSystemName(name)) return toHandle(kernelBase());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return loadPath(path);
}

PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // After conversion, both entry points share the same name reduction and search.
  std::string utf8 = platform::utf::toUtf8(fileName);
  return LoadLibraryA(utf8.c_str());
}

// Here the full path is kept, passed through PlatformOwnPath, and loaded without consulting the
// search path.
PLATFORM_API HMODULE PlatformLoadLibraryPath(LPCSTR fullPath) {
  if (fullPath == nullptr || *fullPath == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  char mapped[4096];
  if (PlatformOwnPath(fullPath, mapped, sizeof mapped) == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  struct stat st {};
  if (stat(mapped, &st) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return loadPath(mapped);
}

PLATFORM_API BOOL FreeLibrary(HMODULE module) {
  // The kernel handle is never counted, so freeing it always succeeds and nothing is unloaded.
  if (module != nullptr && module == toHandle(kernelBase())) return TRUE;
  std::lock_guard<std::mutex> lock(gMutex);
  auto& t = table();
  auto it = t.find(module);
  // Records created only by PlatformModuleFromAddress have zero loads, so they fail here.
  if (module == nullptr || it == t.end() || it->second->loads <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ModuleRecord* rec = it->second;
  // The image unloads only when its last counted load is released. The erase and delete happen
  // while the lock is held.
  if (--rec->loads == 0 && rec->handle != nullptr) {
    void* handle = rec->handle;
    // Forget the record first: a reloaded image may land at the same base.
    t.erase(it);
    delete rec;
    dlclose(handle);
  }
  return TRUE;
}

PLATFORM_API void* GetProcAddress(HMODULE module, LPCSTR procName) {
  // A lookup by ordinal, a small integer passed as the pointer, fails like an unknown name.
  if (procName == nullptr || IS_INTRESOURCE(procName)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (module == toHandle(kernelBase())) {
    // Searches the global scope, then keeps the symbol only if it comes from a libplatform_
    // object.
    void* sym = dlsym(RTLD_DEFAULT, procName);
    const void* base = baseOf(sym, nullptr);
    if (sym == nullptr || base == nullptr || !isPlatformLibrary(base)) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return sym;
  }
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (module == nullptr || module == toHandle(mainBase())) {
      // dlopen(nullptr) yields the main program's handle, so a null module and the main base
      // resolve the same way.
      handle = dlopen(nullptr, RTLD_NOW);
    } else {
      auto it = table().find(module);
      if (it == table().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      handle = it->second->handle;
      if (handle == nullptr) {
        // An observed image has no handle of its own. RTLD_NOLOAD returns one only while the image
        // is still loaded, and it is closed at once so the reference count is unchanged.
        handle = dlopen(it->second->path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) dlclose(handle);  // the image stays loaded by its owner
      }
    }
  }
  // Unknown handles, and observed images that are no longer loaded, end here.
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* sym = dlsym(handle, procName);
  if (sym == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // dlsym also finds symbols of the object's dependencies; a module exports
  // only what it defines itself.
  if (module != nullptr && module != toHandle(mainBase()) && baseOf(sym, nullptr) != module) {
    // A symbol that a dependency defines has that dependency's base rather than module, so it is
    // refused.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return sym;
}

// Resolves an address to its image base. Any image other than the main program gets a record with
// zero loads, which makes the base usable with GetProcAddress, GetModuleHandle and
// GetModuleFileName but not freeable.
PLATFORM_API HMODULE PlatformModuleFromAddress(const void* address) {
  std::string path;
  const void* base = baseOf(address, &path);
  if (base == nullptr) return nullptr;
  // The main program gets no record. The other functions recognise it by comparing with mainBase.
  if (base == mainBase()) return toHandle(base);
  std::lock_guard<std::mutex> lock(gMutex);
  recordFor(base, path);
  return toHandle(base);
}

PLATFORM_API HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) return toHandle(mainBase());
  std::string name = fileNameOf(moduleName);
  // System names return before the table is searched.
  if (isSystemName(name)) return toHandle(kernelBase());
  std::lock_guard<std::mutex> lock(gMutex);
  // A linear scan that compares file names case-insensitively. When several records share a file
  // name, the lowest base wins, because std::map iterates in key order.
  for (auto& [base, rec] : table()) {
    if (strcasecmp(fileNameOf(rec->path.c_str()).c_str(), name.c_str()) == 0) return toHandle(base);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

namespace {
std::string modulePath(HMODULE module, bool* ok) {
  *ok = true;
  // The main program's path comes from /proc/self/exe, not from the table.
  if (module == nullptr || module == toHandle(mainBase())) return selfExePath();
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = table().find(module);
  if (it == table().end()) {
    *ok = false;
    return "";
  }
  char real[4096];
  // Symlinks and relative parts are resolved when realpath succeeds; otherwise the stored path is
  // returned as it is.
  if (realpath(it->second->path.c_str(), real) != nullptr) return real;
  return it->second->path;
}
}  // namespace

PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  bool ok = false;
  std::string path = modulePath(module, &ok);
  if (!ok) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Checked after the module lookup, so an unknown module reports ERROR_MOD_NOT_FOUND even when no
  // buffer is given.
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // As documented: a short buffer gets the truncated, terminated path, the
  // return value is the buffer size and the error is ERROR_INSUFFICIENT_BUFFER.
  if (path.size() >= size) {
    // For example, a 20-byte path with size 8 copies 7 bytes, puts the terminator at index 7 and
    // returns 8.
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  // On success the count excludes the terminator.
  return static_cast<DWORD>(path.size());
}

PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  bool ok = false;
  std::string path = modulePath(module, &ok);
  if (!ok) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // From here on, lengths and size are counted in UTF-16 code units, not bytes.
  std::u16string wide = platform::utf::toUtf16(path);
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Follows the same truncation rule as the narrow version: a truncated result returns size.
  if (wide.size() >= size) {
    std::memcpy(buffer, wide.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return toHandle(mainBase());
  // Shares the narrow lookup, so both forms match file names the same way.
  std::string utf8 = platform::utf::toUtf8(moduleName);
  return GetModuleHandleA(utf8.c_str());
}
