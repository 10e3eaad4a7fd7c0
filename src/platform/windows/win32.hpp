#pragma once
// The Windows API headers, included the same way by every file of this folder: Winsock before
// windows.h (which would otherwise bring in the old winsock.h), without min/max macros and
// without the rarely used parts of windows.h.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <windows.h>

// windows.h names the ANSI or wide form of its functions by macros; this one would rename
// FsOp::CreateDirectory. The wide functions are called by their own names throughout.
#undef CreateDirectory
