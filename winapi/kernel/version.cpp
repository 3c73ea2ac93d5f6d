// Version queries. The system is reported as Windows 10 everywhere, the answer Windows gives a program whose
// manifest declares it compatible (without one, GetVersionEx and VerifyVersionInfo would say 6.2).
#include "winapi/version.h"

#include <cstring>

namespace {

const DWORD MAJOR = 10;
const DWORD MINOR = 0;
const DWORD BUILD = 19045;

// Accepts only the two structure sizes and returns false for any other, leaving the buffer
// untouched. VerifyVersionInfoW also builds its own view of the system through this function, so
// both calls report the same numbers.
bool fill_version(OSVERSIONINFOW* info) {
    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        return false;
    }
    // Keeps dwOSVersionInfoSize and clears every later byte, so the service-pack numbers and the
    // CSD text stay zero unless set below.
    memset((char*)info + sizeof(DWORD), 0, size - sizeof(DWORD));
    info->dwMajorVersion = MAJOR;
    info->dwMinorVersion = MINOR;
    info->dwBuildNumber = BUILD;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // The extended fields are written only when the caller's buffer has the extended size; a plain
    // OSVERSIONINFOW has no room for them.
    if (size == sizeof(OSVERSIONINFOEXW)) {
        OSVERSIONINFOEXW* ex = (OSVERSIONINFOEXW*)info;
        ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
        ex->wProductType = VER_NT_WORKSTATION;
    }
    return true;
}

// Each type bit owns three bits of the condition mask, in the order of the bits.
int slot_of(DWORD typeBit) {
    // Maps a single-bit type to its bit index. For example, 0x2 gives slot 1, whose condition sits
    // in mask bits 3 to 5. Several bits, or a bit above 0x80, give -1.
    for (int slot = 0; slot < 8; slot++) {
        if (typeBit == (1u << slot)) {
            return slot;
        }
    }
    return -1;
}

// For example, a type of 0x2 with a mask of 0x18 shifts by 3 and keeps 3, which is
// VER_GREATER_EQUAL.
BYTE condition_of(DWORDLONG mask, DWORD typeBit) {
    return (BYTE)((mask >> (3 * slot_of(typeBit))) & 7);
}

// Whether a comparison result (negative, zero, positive: the system against the request) meets the condition.
bool holds(int order, BYTE condition) {
    // Any other condition fails, including 0, VER_AND and VER_OR.
    switch (condition) {
        case VER_EQUAL:
            return order == 0;
        case VER_GREATER:
            return order > 0;
        case VER_GREATER_EQUAL:
            return order >= 0;
        case VER_LESS:
            return order < 0;
        case VER_LESS_EQUAL:
            return order <= 0;
        default:
            return false;
    }
}

// Compares instead of subtracting, so large unsigned values cannot wrap.
int order_of(DWORD system, DWORD wanted) {
    return system < wanted ? -1 : (system > wanted ? 1 : 0);
}

}  // namespace

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
    // A null pointer and a wrong size both fail with the same error.
    if (!info || !fill_version(info)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    // Reports through the returned status and leaves the last error alone.
    if (!info || !fill_version(info)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    if (condition == 0) {
        return conditionMask;
    }
    // Every type bit below 0x100 gets the condition and replaces any earlier one. For example, a
    // typeMask of 0x3 with condition 3 yields 0x1B.
    for (int slot = 0; slot < 8; slot++) {
        if (typeMask & (1u << slot)) {
            conditionMask &= ~(7ull << (3 * slot));
            conditionMask |= (ULONGLONG)(condition & 7) << (3 * slot);
        }
    }
    return conditionMask;
}

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, DWORDLONG conditionMask) {
    if (!info || typeMask == 0 || conditionMask == 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    OSVERSIONINFOEXW system;
    memset(&system, 0, sizeof(system));
    system.dwOSVersionInfoSize = sizeof(system);
    // Built with the extended size, so the service-pack fields are zero and the product type is
    // VER_NT_WORKSTATION.
    fill_version((OSVERSIONINFOW*)&system);

    // Major, minor and service-pack numbers form one version, compared part by part from the most
    // significant: 10.0 is at least 6.2 although 0 < 2. The most significant part asked for supplies the
    // condition.
    const DWORD parts[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR};
    const DWORD system_parts[] = {system.dwMajorVersion, system.dwMinorVersion, system.wServicePackMajor,
                                  system.wServicePackMinor};
    const DWORD wanted_parts[] = {info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor,
                                  info->wServicePackMinor};
    int version_order = 0;
    BYTE version_condition = 0;
    for (int i = 0; i < 4; i++) {
        if (typeMask & parts[i]) {
            // A part whose values are equal leaves the order at 0, so the next part asked for
            // decides.
            if (version_order == 0) {
                version_order = order_of(system_parts[i], wanted_parts[i]);
            }
            if (version_condition == 0) {
                version_condition = condition_of(conditionMask, parts[i]);
            }
        }
    }
    // If no asked-for version part has a condition in the mask, the version does not constrain the
    // result.
    bool satisfied = version_condition == 0 || holds(version_order, version_condition);
    if (typeMask & VER_BUILDNUMBER) {
        satisfied = satisfied && holds(order_of(system.dwBuildNumber, info->dwBuildNumber),
                                       condition_of(conditionMask, VER_BUILDNUMBER));
    }
    if (typeMask & VER_PLATFORMID) {
        // The platform is compared for equality whatever condition the mask holds for it.
        satisfied = satisfied && system.dwPlatformId == info->dwPlatformId;
    }
    if (typeMask & VER_PRODUCT_TYPE) {
        satisfied = satisfied && holds(order_of(system.wProductType, info->wProductType),
                                       condition_of(conditionMask, VER_PRODUCT_TYPE));
    }
    if (typeMask & VER_SUITENAME) {
        // With VER_OR, any requested suite bit is enough; otherwise all requested bits must be
        // present. The system reports VER_SUITE_SINGLEUSERTS alone.
        bool any = condition_of(conditionMask, VER_SUITENAME) == VER_OR;
        satisfied = satisfied && (any ? (system.wSuiteMask & info->wSuiteMask) != 0
                                      : (system.wSuiteMask & info->wSuiteMask) == info->wSuiteMask);
    }
    if (!satisfied) {
        // Set on every failed comparison, including a VER_LESS request that the system exceeds.
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}
