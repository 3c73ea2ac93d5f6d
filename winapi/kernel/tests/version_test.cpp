/*
 * Checks VerifyVersionInfoW, VerSetConditionMask and GetVersionExW against a reported Windows
 * 10.0, build 19045, workstation system. One table of conditions runs through a small helper that
 * compares major and minor under one condition. Other tests check the mask's bit layout, the
 * rejection of bad arguments and of unset structure sizes, and the fixed fields GetVersionExW
 * fills in.
 */
#include "winapi/windows.h"

#include <gtest/gtest.h>

namespace {

// What the program's version check does: major and minor under one condition.
BOOL check(BYTE condition, DWORD major, DWORD minor) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    ULONGLONG mask = 0;
    // The same condition is applied to both fields. For example, VER_GREATER_EQUAL with 6.2 holds
    // against 10.0.
    VER_SET_CONDITION(mask, VER_MAJORVERSION, condition);
    VER_SET_CONDITION(mask, VER_MINORVERSION, condition);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask);
}

TEST(Version, ConditionsAgainstWindows10) {
    struct Case {
        BYTE condition;
        DWORD major, minor;
        bool satisfied;
    };
    // Each row sets the same condition on major and minor. VER_LESS with 11.0 holds because 10 <
    // 11. VER_LESS_EQUAL with 6.3 fails because 10 > 6. VER_GREATER_EQUAL with 10.1 fails on the
    // minor, 0 < 1.
    const Case cases[] = {
        {VER_EQUAL, 5, 1, false},          {VER_EQUAL, 6, 1, false},         {VER_GREATER_EQUAL, 6, 2, true},
        {VER_EQUAL, 10, 0, true},          {VER_GREATER_EQUAL, 10, 0, true}, {VER_GREATER, 10, 0, false},
        {VER_GREATER_EQUAL, 10, 1, false}, {VER_LESS, 11, 0, true},          {VER_LESS_EQUAL, 6, 3, false},
    };
    for (const Case& c : cases) {
        // Cleared so a success is seen to leave last error at 0; a failure must set
        // ERROR_OLD_WIN_VERSION.
        SetLastError(0);
        EXPECT_EQ(check(c.condition, c.major, c.minor) != FALSE, c.satisfied)
            << "condition " << (int)c.condition << " " << c.major << "." << c.minor;
        EXPECT_EQ(GetLastError(), c.satisfied ? 0u : (DWORD)ERROR_OLD_WIN_VERSION);
    }
}

TEST(Version, ConditionMaskAndBadArguments) {
    // Each field takes three bits: minor at bit 0, major at bit 3, build number at bit 6.
    // VER_GREATER_EQUAL is 3, so major gives 3 << 3 = 24.
    EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL), 1u);
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 3u << 3);
    EXPECT_EQ(VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS), 4u << 6);
    EXPECT_EQ(VerSetConditionMask(7, VER_MINORVERSION, 0), 7u) << "condition 0 leaves the mask alone";

    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    // A type mask of 0 names no field and is rejected.
    EXPECT_FALSE(VerifyVersionInfoW(&info, 0, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_ARGUMENTS);
    // The build number equals the reported 19045, so VER_EQUAL holds.
    info.dwBuildNumber = 19045;
    EXPECT_TRUE(
        VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
}

TEST(Version, GetVersionExChecksTheStructureSize) {
    OSVERSIONINFOW info = {};
    // 276 is five DWORDs (20 bytes) plus a 128-WCHAR string (256 bytes); the extended form adds 8
    // bytes of service pack, suite and product fields.
    EXPECT_EQ(sizeof(OSVERSIONINFOW), 276u);
    EXPECT_EQ(sizeof(OSVERSIONINFOEXW), 284u);
    // A size field left at 0 is refused.
    EXPECT_FALSE(GetVersionExW(&info));
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);

    OSVERSIONINFOEXW ex = {};
    ex.dwOSVersionInfoSize = sizeof(ex);
    ex.wServicePackMajor = 9;
    // The extended size is accepted, and the service pack field preset to 9 is overwritten with 0,
    // which shows the extra fields are filled.
    ASSERT_TRUE(GetVersionExW((LPOSVERSIONINFOW)&ex));
    EXPECT_EQ(ex.wServicePackMajor, 0);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    RTL_OSVERSIONINFOW rtl = {};
    // A size of 0 is refused here as well, with an NTSTATUS instead of a last error.
    EXPECT_EQ(RtlGetVersion(&rtl), STATUS_INVALID_PARAMETER);
}

}  // namespace
