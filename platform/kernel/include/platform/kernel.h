// Kernel family: last error, module loading, time, version, debugger output,
// the platform root and the C run-time file functions the components call.
#pragma once

#include <sys/stat.h>
#include <cstdio>
#include <string>

#include "platform/wintypes.h"

// ---- last error (per thread) ----
PLATFORM_API DWORD GetLastError();
PLATFORM_API void SetLastError(DWORD code);

// ---- modules ----
// LoadLibraryA keeps only the file name of what it is given (after the last
// '/' or '\'), appends nothing, and looks that name up case-insensitively in
// the module search path: $PLATFORM_ROOT/modules (left out while there is no
// platform root), /usr/lib/x86_64-linux-gnu/pkcs11, /usr/lib/softhsm. Not found: NULL with ERROR_MOD_NOT_FOUND (126).
PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName);
PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName);
// Loads a library by its full path, as activation and registration do with the
// path the registry holds. Not reachable from page-supplied names.
PLATFORM_API HMODULE PlatformLoadLibraryPath(LPCSTR fullPath);
PLATFORM_API BOOL FreeLibrary(HMODULE module);
PLATFORM_API void* GetProcAddress(HMODULE module, LPCSTR procName);
// NULL gives the main program. A name is matched against loaded modules' file
// names. The system's own library names ("kernel32.dll", "user32.dll",
// "gdi32.dll") are always loaded: the platform plays them, and GetProcAddress
// on them finds the exports of the platform's family libraries.
PLATFORM_API HMODULE GetModuleHandleA(LPCSTR moduleName);
PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName);
// The module that contains the given address (the caller's own image when it
// passes the address of one of its functions or data).
PLATFORM_API HMODULE PlatformModuleFromAddress(const void* address);
// Full path of the module's file; NULL gives the main program.
PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
// The folders searched by LoadLibraryA, in order, separated by ':'.
PLATFORM_API const char* PlatformModuleSearchPath();

// ---- platform root ----
// Everything the platform keeps on disk lives below this folder: $PLATFORM_ROOT;
// when that is unset or empty, $HOME/.local/share/platform-root; when HOME is
// unset or empty too, the same below the effective user's home folder in the
// user database. Missing folders are made, mode 0700. Before use the path is
// resolved with its links, and the resolved path is what this gives from then
// on. It is refused unless the root and every folder above it are owned by the
// effective user or by root, the root is writable by nobody else, and a folder
// above it is writable by group or others only when it is owned by root and
// sticky (as /tmp is). The platform's folders inside it that are there
// (registry, stores and each store folder, keys, modules, drives; not the
// drive folders) are held as the root is; a link, where it leads. Group-write
// on a folder of the user's is nobody else's when its group is the user's
// private group as /etc/passwd and /etc/group show it, and no ACL names users
// or groups. In a user namespace that does not map uids and gids one to one,
// an owner that is the overflow uid is nobody's own and no group is private.
// No root (no home folder, a folder that cannot be made, or a refused one):
// an empty text, with the last error ERROR_PATH_NOT_FOUND (3) when there is no
// home or a folder cannot be made or resolved, ERROR_ACCESS_DENIED (5) when a
// folder fails the check. Nothing falls back to another place: whatever keeps
// files under the root fails, and LoadLibraryA leaves out its modules folder.
// The check runs at the first call and again after PlatformResetRoot.
PLATFORM_API const char* PlatformRoot();
// Why there is no root: the folder and what is wrong with it, then what
// mends it, one line (empty while there is a root).
PLATFORM_API const char* PlatformRootProblem();
// Reads the environment and checks the root again at the next use (tests that
// switch roots inside one process).
PLATFORM_API void PlatformResetRoot();

// ---- time ----
// FILETIME counts 100-ns intervals since 1601-01-01 UTC.
PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME ft);
PLATFORM_API void GetSystemTime(LPSYSTEMTIME st);
PLATFORM_API void GetLocalTime(LPSYSTEMTIME st);
PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
// Honours TZ, with the offset in force at the given instant.
PLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
PLATFORM_API BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft);
PLATFORM_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// The platform clock in milliseconds. In headless mode (the default for tests
// and the demo) it advances only when the scripted user waits or when Sleep is
// called; otherwise it follows the monotonic clock.
PLATFORM_API DWORD GetTickCount();
PLATFORM_API ULONGLONG GetTickCount64();
PLATFORM_API void Sleep(DWORD milliseconds);
PLATFORM_API void PlatformSetHeadlessClock(BOOL headless);
PLATFORM_API BOOL PlatformClockIsHeadless();
PLATFORM_API void PlatformAdvanceClock(DWORD milliseconds);

// ---- version ----
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
// Reports Windows 6.1 (build 7601).
PLATFORM_API BOOL GetVersionExW(LPOSVERSIONINFOW info);

// ---- debugger output ----
// Lines go to an in-process sink that tests read, and to stderr when
// PLATFORM_DEBUG_STDERR is set.
PLATFORM_API void OutputDebugStringA(LPCSTR text);
PLATFORM_API void OutputDebugStringW(LPCWSTR text);
// Copies the collected debugger output (UTF-8, one line per call) and clears it when asked.
PLATFORM_API SIZE_T PlatformDebugOutput(char* buffer, SIZE_T size, BOOL clear);

// ---- files that pages name ----
// A page names files by Windows paths, and only by them: they are resolved
// here by Windows' rules (those of GetFullPathName) onto the page's drives,
// drive X: being the folder <root>/drives/x. '\' and '/' both separate and
// repeated separators count as one; "." goes; ".." removes the component
// before it and never climbs above the drive's root. "X:\a" is on drive x;
// a rooted "\a" (and so "/etc/hostname") is on the current directory's drive;
// a relative "a" is below the current directory; a drive-relative "X:a" is
// below the current directory when that is on X:, else below "X:\". UNC and
// device forms ("\\server\share", "//server/share", "\\?\", "\\.\") are
// refused (ERROR_INVALID_NAME). Nothing else of Windows naming is imitated
// (letter case, trailing dots, device names, streams).
//
// A page's file is reached only through the entries below, which walk the
// path one component at a time from the drives folder (links followed by
// their text, at most 40) and judge what they opened, not its name: the
// platform's own files are out of reach whatever another process renames or
// swaps meanwhile. Judged is where the object lies (a folder: itself; any
// other file: the folder it was found in; a name to be made: the folder it
// is made in), walking up from there through "..": refused
// (ERROR_ACCESS_DENIED, errno EACCES) when the walk meets the platform root,
// found by its identity (device and inode, so a bind mount or any second
// name of the root is the root), before a drive folder, that is a folder
// <root>/drives/<a-z> as named there (not a link, looked up at each
// judgement); also when the walk cannot go on (a folder above that cannot be
// searched). Folders passed on the way down do not count, so a path through
// the root into a drive folder is a drive path. Not there: -1 with errno
// ENOENT (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND for a missing folder on
// the way). Descriptors are close-on-exec.
//
// Opens an existing file or folder a page's path names, links followed, with
// open(2)'s `flags` once it is judged: O_PATH gives the judged object itself
// (nothing is opened that could wait or act, a FIFO or a device neither);
// otherwise the object is opened again by its name in the judged folder, and
// refused (EACCES) if that is no longer the judged object. O_CREAT, O_EXCL and
// O_TRUNC are not taken (EINVAL): a file is made by PlatformCreatePageFile.
PLATFORM_API int PlatformOpenPageFile(LPCSTR pagePath, int flags);
// Opens a page's file for writing as fopen "w" or "a" opens it, nothing
// emptied: an existing one as PlatformOpenPageFile does, else made with
// O_CREAT | O_EXCL | O_NOFOLLOW and `mode` (less the umask) in the judged
// folder the path names; a link to no file makes its file where its text
// points, judged likewise, and a link to a further link to no file is refused
// (ELOOP). *made tells which. A file that appears meanwhile starts it again.
PLATFORM_API int PlatformCreatePageFile(LPCSTR pagePath, int flags, unsigned mode, BOOL* made);
// The folder a page's path names its last component in, judged, as an O_PATH
// descriptor, and that component (not followed when it is a link) in `name`
// (NUL-terminated; ERROR_INSUFFICIENT_BUFFER when it does not fit): for
// making, replacing, appending to or removing a name there with the *at
// functions. A path ending in a separator, or whose last component is "..",
// names a folder (EISDIR); a folder on the way that is not there: ENOENT.
PLATFORM_API int PlatformOpenPageFolder(LPCSTR pagePath, LPSTR name, DWORD nameSize);
// The C run-time file functions the components call, on page paths through
// the entries above (refused: -1 or NULL with errno EACCES, EINVAL for a
// malformed name). _access and _stat64 look at the object without opening
// it; crt_fopen's "w" empties a regular file only once it is opened.
PLATFORM_API int _access(const char* path, int mode);
struct _stat64 {
  unsigned int st_mode;
  long long st_size;
  long long st_modified;  // st_mtime is a macro in the C library here
};
PLATFORM_API int _stat64(const char* path, struct _stat64* buffer);
PLATFORM_API FILE* crt_fopen(const char* path, const char* mode);
PLATFORM_API int crt_remove(const char* path);
// The current directory as a page sees it: the working directory as "X:\..."
// when it lies under <root>/drives/x itself (that folder as named, not a
// folder a drive links to), else "C:\". Ends without a separator but at a
// drive's root.
PLATFORM_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);

// Replaces a file atomically: write to a temporary file beside it, fsync, rename.
// Returns TRUE on success; sets the last error otherwise.
PLATFORM_API BOOL PlatformWriteFileAtomic(LPCSTR posixPath, const void* data, SIZE_T size);
// Creates the folder and its parents (POSIX path). TRUE when it exists afterwards.
PLATFORM_API BOOL PlatformMakeDirs(LPCSTR posixPath);

// ---- local memory ----
// Blocks that a system function hands to its caller to free with LocalFree.
using HLOCAL = HANDLE;
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// Only fixed blocks: other flags give NULL with ERROR_INVALID_PARAMETER.
PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// NULL on success (and for NULL).
PLATFORM_API HLOCAL LocalFree(HLOCAL block);
