// The name a page's path resolves to, for the kernel's own tests and the
// page-path fuzz target. Components never see a page path's POSIX name: they
// get descriptors from the page-file entries of platform/kernel.h, and only
// targets linking platform_pagepath see this header.
#pragma once

#include <string>

#include "platform/kernel.h"

// Writes the POSIX path a page's path resolves to (by the rules of
// platform/kernel.h, not followed through its links) once what it names, as
// it stands now, is judged; returns its length. A buffer too small gets
// nothing and the size needed, NUL included (as GetFullPathNameA); refused:
// 0 with the last error set. A name not there yet is judged by the deepest
// folder of its way that is there.
PLATFORM_API DWORD PlatformPagePath(LPCSTR pagePath, DWORD size, LPSTR buffer);
// The same into a string: false, with the last error set, when refused.
inline bool PlatformPagePath(LPCSTR pagePath, std::string* out) {
  std::string path(1024, '\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = PlatformPagePath(pagePath, static_cast<DWORD>(path.size()), path.data());
    if (n == 0) return false;
    if (n < path.size()) {
      path.resize(n);
      *out = path;
      return true;
    }
    path.assign(n, '\0');  // the size needed; the working directory may change meanwhile
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}
