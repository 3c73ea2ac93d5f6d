/*
 * Answers two version questions. CheckWindowsVersion lets VerifyVersionInfoW compare the running
 * major and minor against the given condition. IsWindows8OrLater reads the version straight from
 * RtlGetVersion, looked up at run time in ntdll.
 */
#include "runtime/windows_version.h"

#include <cstring>

namespace {

typedef NTSTATUS (*RtlGetVersionProc)(RTL_OSVERSIONINFOW* info);

}  // namespace

bool CheckWindowsVersion(BYTE condition, DWORD major, DWORD minor) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, condition);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, condition);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE;
}

bool IsWindows8OrLater() {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    if (!ntdll) {
        ntdll = LoadLibraryW(u"ntdll.dll");
    }
    if (!ntdll) {
        return false;
    }
    RtlGetVersionProc rtl_get_version = (RtlGetVersionProc)(void*)GetProcAddress(ntdll, "RtlGetVersion");
    if (!rtl_get_version) {
        return false;
    }
    RTL_OSVERSIONINFOW info;
    memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    // A nonzero NTSTATUS is a failure, reported as false like a missing module or export.
    if (rtl_get_version(&info) != 0) {
        return false;
    }
    if (info.dwMajorVersion > 6) {
        return true;
    }
    // 6.1 gives false and 6.2 or 6.3 give true; any major above 6 was already true above.
    return info.dwMajorVersion == 6 && info.dwMinorVersion > 1;
}
