// Debugger output: standard error when KTW_DEBUG_OUTPUT is set, else nothing, as on Windows without a
// debugger. A debugger shows each output as a line of its own, so one that does not end with a line end gets
// one here (the display channel's traces, say, do not carry their own).
#include "winapi/debugapi.h"

#include "kernel/text_internal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void debug_output(std::string text) {
    if (!getenv("KTW_DEBUG_OUTPUT") || text.empty()) {
        return;
    }
    if (text.back() != '\n') {
        text += '\n';
    }
    // One write per text, so texts from several threads do not interleave.
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

}  // namespace

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text) {
        // The text is in the ANSI code page; standard error takes UTF-8.
        debug_output(winapi_internal::utf16_to_utf8(winapi_internal::ansi_to_utf16(text).c_str()));
    }
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (text) {
        debug_output(winapi_internal::utf16_to_utf8(text));
    }
}

BOOL WINAPI IsDebuggerPresent() {
    // A process under a debugger has a tracer: its id stands after "TracerPid:" in the process's status.
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) {
        return FALSE;
    }
    char line[256];
    long tracer = 0;
    while (fgets(line, sizeof(line), status)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            tracer = strtol(line + 10, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return tracer > 0 ? TRUE : FALSE;
}

void WINAPI DebugBreak() {
    // Without a debugger SIGTRAP would end the process; Windows raises a breakpoint exception there, which
    // the callers here only ever ask for under a debugger.
    if (IsDebuggerPresent()) {
        raise(SIGTRAP);
    }
}
