#pragma once

#include "winapi/windows.h"

// True when the running Windows version compares to major.minor as condition asks
// (VER_EQUAL, VER_GREATER_EQUAL, ...).
bool CheckWindowsVersion(BYTE condition, DWORD major, DWORD minor);

// True from Windows 8 (6.2) on, by RtlGetVersion of "ntdll.dll" (which no compatibility manifest changes);
// false when it cannot be asked.
bool IsWindows8OrLater();
