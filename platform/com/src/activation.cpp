// In-process activation through the registry.
//
// CoCreateInstance reads HKCR\CLSID\{clsid}\InprocServer32 (default value:
// the library's path), loads that library once per process and asks its
// DllGetClassObject for the class factory. Libraries stay loaded until
// CoFreeUnusedLibraries (or the last CoUninitialize of the process) finds
// that their DllCanUnloadNow answers S_OK. There is one kind of apartment:
// ThreadingModel is written by registration but not acted on.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/kernel.h"

using namespace com_internal;

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFn = HRESULT (*)();

// One loaded library and the two exports looked up in it. A stored entry always has
// getClassObject; canUnloadNow may be null, and such a library is never freed by freeUnused.
struct Server {
  HMODULE module = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
};

std::recursive_mutex gMutex;
// Loaded libraries keyed by UTF-8 path, so a second activation from the same path reuses the
// module. The map is allocated once and never freed, so it is not destroyed at process exit.
std::map<std::string, Server>& servers() {
  static auto* m = new std::map<std::string, Server>();
  return *m;
}
// Number of threads whose initialization count is above zero, guarded by gMutex; when it falls to
// zero, freeUnused runs.
int gInitializedThreads = 0;

// Per-thread nesting count of CoInitialize(Ex) calls, and the model bit chosen by the first of
// them.
struct ThreadState {
  ULONG count = 0;
  DWORD model = COINIT_APARTMENTTHREADED;
};
thread_local ThreadState tState;

// Asks each cached library whether it can be unloaded and frees those that answer S_OK. The entry
// is copied before erase invalidates the iterator, and FreeLibrary runs only after the entry is
// gone, so the cache never holds a freed module.
void freeUnused() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  auto& all = servers();
  for (auto it = all.begin(); it != all.end();) {
    Server s = it->second;
    if (s.canUnloadNow != nullptr && s.canUnloadNow() == S_OK) {
      it = all.erase(it);
      FreeLibrary(s.module);
    } else {
      ++it;
    }
  }
}

// Returns the cached library for path, or loads and caches it. The lock is held from lookup to
// insert, so two threads asking for the same path load it once. A library without
// DllGetClassObject is freed again and not cached.
HRESULT serverFor(const std::u16string& path, Server* out) {
  std::string file = toUtf8(path);
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  auto& all = servers();
  auto it = all.find(file);
  if (it != all.end()) {
    *out = it->second;
    return S_OK;
  }
  HMODULE module = PlatformLoadLibraryPath(file.c_str());
  if (module == nullptr) return CO_E_DLLNOTFOUND;
  Server s;
  s.module = module;
  s.getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  s.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(module, "DllCanUnloadNow"));
  if (s.getClassObject == nullptr) {
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  all[file] = s;
  *out = s;
  return S_OK;
}

// S_OK when there is a platform root. Without one there is no registry to
// find a class in: the failure, after saying why where a developer looks.
HRESULT rootAvailable() {
  if (*PlatformRoot() != '\0') return S_OK;
  // Read before the messages are written, since writing them may change the thread's last error.
  const DWORD error = GetLastError();
  const std::string problem = PlatformRootProblem();
  OutputDebugStringA(problem.c_str());
  std::fprintf(stderr, "%s\n", problem.c_str());
  return HRESULT_FROM_WIN32(error);
}
}  // namespace

// Only the COINIT_APARTMENTTHREADED bit is kept; COINIT_MULTITHREADED is zero, and other flag bits
// are ignored. A nested call asking for the other model returns RPC_E_CHANGED_MODE without
// counting, so it must not be paired with CoUninitialize. A matching nested call counts and
// returns S_FALSE.
PLATFORM_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr) return E_INVALIDARG;
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (tState.count > 0) {
    if (model != tState.model) return RPC_E_CHANGED_MODE;
    ++tState.count;
    return S_FALSE;
  }
  tState.count = 1;
  tState.model = model;
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  ++gInitializedThreads;
  return S_OK;
}

PLATFORM_API HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

// Calls beyond the matching initializations are ignored. Only the thread whose final call brings
// the process count to zero runs freeUnused, which takes the lock again after the block below has
// released it.
PLATFORM_API void CoUninitialize() {
  if (tState.count == 0) return;
  if (--tState.count > 0) return;
  bool last;
  {
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    last = --gInitializedThreads == 0;
  }
  // Libraries whose objects are still alive stay loaded.
  if (last) freeUnused();
}

// Reads the default value of HKCR\CLSID\{clsid}\InprocServer32 as a library path, loads it through
// serverFor and returns whatever its DllGetClassObject returns. Only CLSCTX_INPROC_SERVER can be
// served; a context without it reports the class as not registered. The calling thread must be
// initialized first.
PLATFORM_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  if (tState.count == 0) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (HRESULT refused = rootAvailable(); FAILED(refused)) return refused;
  std::u16string path;
  if (!readRegString(HKEY_CLASSES_ROOT, u"CLSID\\" + guidText(rclsid) + u"\\InprocServer32", nullptr, &path) ||
      path.empty())
    return REGDB_E_CLASSNOTREG;
  Server s;
  HRESULT hr = serverFor(path, &s);
  if (FAILED(hr)) return hr;
  return s.getClassObject(rclsid, riid, ppv);
}

// Gets the class's IClassFactory, creates the object through it, and releases the factory after
// CreateInstance whatever the outcome. E_UNEXPECTED covers a server that reports success but hands
// back no factory. On failure *ppv is cleared.
PLATFORM_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                      LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_UNEXPECTED;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

PLATFORM_API void CoFreeUnusedLibraries() { freeUnused(); }
// The arguments are ignored, so both forms run the same unload pass.
PLATFORM_API void CoFreeUnusedLibrariesEx(DWORD, DWORD) { freeUnused(); }

// Number of libraries currently held in the cache.
PLATFORM_API ULONG PlatformComLoadedServerCount() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  return static_cast<ULONG>(servers().size());
}

// Reads the default value of HKCR\{progId}\CLSID and parses it as a GUID. A ProgID holding a
// backslash is refused, so it can only name a key directly under HKCR. On any failure *lpclsid is
// set to CLSID_NULL.
PLATFORM_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  std::u16string text;
  std::u16string progId = lpszProgID;
  if (HRESULT refused = rootAvailable(); FAILED(refused)) {
    *lpclsid = CLSID_NULL;
    return refused;
  }
  if (progId.empty() || progId.find(u'\\') != std::u16string::npos ||
      !readRegString(HKEY_CLASSES_ROOT, progId + u"\\CLSID", nullptr, &text) || !parseGuid(text, lpclsid)) {
    *lpclsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

// Reads the default value of HKCR\CLSID\{clsid}\ProgID and returns a copy made by taskString. A
// missing or empty value gives REGDB_E_CLASSNOTREG.
PLATFORM_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (lplpszProgID == nullptr) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::u16string progId;
  if (!readRegString(HKEY_CLASSES_ROOT, u"CLSID\\" + guidText(clsid) + u"\\ProgID", nullptr, &progId) || progId.empty())
    return REGDB_E_CLASSNOTREG;
  *lplpszProgID = taskString(progId);
  return *lplpszProgID != nullptr ? S_OK : E_OUTOFMEMORY;
}
