// Debugger output and queries.
#pragma once

#include "winapi/wintypes.h"

// The text goes to standard error when KTW_DEBUG_OUTPUT is set in the environment, else nowhere; each one as
// a line of its own (a line end is added when the text has none).
void WINAPI OutputDebugStringA(LPCSTR text);
void WINAPI OutputDebugStringW(LPCWSTR text);
// TRUE while a debugger (a tracer) is attached to the process.
BOOL WINAPI IsDebuggerPresent();
// Raises SIGTRAP when a debugger is attached, which stops there; without one nothing happens.
void WINAPI DebugBreak();
