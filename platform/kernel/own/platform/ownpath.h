// The platform's own file names: the registered paths of libraries and type
// libraries, module files, registration scripts, the tools' arguments. These
// are POSIX paths the platform and the user's tools chose, never a page's;
// only the platform's families and tools see this header (a component's
// paths come from pages and go through the page-file entries of platform/kernel.h).
#pragma once

#include "platform/wintypes.h"

// Writes the POSIX path with '\' read as '/' (callers written for Windows name
// a type library resource as "module\N"); returns its length, or 0 when the
// path is empty or does not fit.
PLATFORM_API SIZE_T PlatformOwnPath(LPCSTR path, LPSTR out, SIZE_T outSize);
