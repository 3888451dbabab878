// How the WinHTTP family reads PLATFORM_WINHTTP_TIMEOUTS: private to the
// family, exported only so that its tests can reach it.
#pragma once

#include "platform/wintypes.h"

// Reads "resolve,connect,send,receive[,response]": four or five decimal
// numbers of milliseconds, each 0 to INT_MAX, joined by commas and nothing
// else. Returns how many were read (4 or 5) with them in values, or 0 when
// the text is anything else (a number out of range included): the defaults
// then stay, for every one of them.
PLATFORM_API int PlatformParseWinHttpTimeouts(const char* text, int values[5]);
