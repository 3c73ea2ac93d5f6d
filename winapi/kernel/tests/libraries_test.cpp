/*
 * Checks the Windows library loader against real shared objects. LoadLibraryA/W turn a .dll name
 * into the .so in the test binary folder, GetProcAddress finds exports by exact name or by
 * ordinal, and FreeLibrary drops one reference at a time. is_loaded asks the dynamic linker
 * directly whether a .so is still mapped, so each test can compare the handle-level view with the
 * real one. Built-in modules (ntdll, iphlpapi) and the program itself are reached without a file.
 * The counting test asserts that the module is unmapped when it starts, which holds only if
 * earlier tests free every handle they took.
 */
#include "winapi/windows.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <functional>
#include <string>

namespace {

// Absolute path of the built test module. is_loaded needs the exact file path to ask the dynamic
// linker about it.
const std::string MODULE_SO = std::string(KTW_TEST_BINARY_DIR) + "/ktwtestmod.so";

// Matches the module's ktwtest_* and ordinal_2 exports, which take no arguments and return int.
typedef int (*IntProc)();

// An export as the function type it has (through void (*)(), which converts to any function type without a
// warning).
template <typename Function>
Function proc(HMODULE module, LPCSTR name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool is_loaded(const std::string& path) {
    // With RTLD_NOLOAD, dlopen never maps the file. It returns a handle, and raises the reference
    // count, only when the object is already loaded, which is why that handle is closed again at
    // once.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(Libraries, DllNameLoadsTheSharedObjectBesideTheProgram) {
    // A bare name ending in .dll is expected to reach ktwtestmod.so in the binary folder.
    // GetModuleHandleW with the wide form of the same name must then find the same handle without
    // loading again.
    HMODULE module = LoadLibraryA("ktwtestmod.dll");
    ASSERT_NE(module, nullptr);
    IntProc answer = proc<IntProc>(module, "ktwtest_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetModuleHandleW(u"ktwtestmod.dll"), module);

    // The last error is cleared first, so the ERROR_PROC_NOT_FOUND checked below can only come
    // from the failed lookup.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "KTWTEST_ANSWER"), nullptr) << "export names are case-sensitive";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(Libraries, OrdinalsResolveToOrdinalNamedExports) {
    // A name with no extension at all still reaches the module.
    HMODULE module = LoadLibraryW(u"ktwtestmod");
    ASSERT_NE(module, nullptr);
    // MAKEINTRESOURCEA(2) passes the number 2 in place of a name pointer. The loader is expected
    // to resolve it to the export ordinal_2, and ordinal 3 fails because the module exports no
    // ordinal_3.
    IntProc second = proc<IntProc>(module, MAKEINTRESOURCEA(2));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second(), 2);
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(3)), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    FreeLibrary(module);
}

TEST(Libraries, ModulesStayLoadedUntilTheLastFreeLibrary) {
    // Precondition for the counts below: no earlier test may still hold a reference to the .so.
    ASSERT_FALSE(is_loaded(MODULE_SO));
    HMODULE first = LoadLibraryA("ktwtestmod.dll");
    // A full .so path and the .dll name must give the same handle, which then holds two references
    // to one mapping.
    HMODULE second = LoadLibraryA(MODULE_SO.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    IntProc count = proc<IntProc>(first, "ktwtest_count");
    ASSERT_NE(count, nullptr);
    // The module's static counter counts calls made through one mapping: 1 and 2 here, then 3
    // after the first free, which proves the module was not reloaded in between.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(count(), 2);

    // The first free drops one of the two references, so the .so stays mapped and the handle keeps
    // working.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(is_loaded(MODULE_SO));
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(GetModuleHandleW(u"ktwtestmod.dll"), first);

    // The second free drops the last reference: the dynamic linker unmaps the .so and
    // GetModuleHandleW no longer finds it. A third FreeLibrary and any lookup through the old
    // handle must then fail.
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_FALSE(is_loaded(MODULE_SO));
    EXPECT_EQ(GetModuleHandleW(u"ktwtestmod.dll"), nullptr);
    EXPECT_FALSE(FreeLibrary(second));
    EXPECT_EQ(GetProcAddress(second, "ktwtest_count"), nullptr);

    // Loading after the real unload maps the .so afresh, so its static counter starts again.
    HMODULE again = LoadLibraryA("ktwtestmod.dll");
    ASSERT_NE(again, nullptr);
    count = proc<IntProc>(again, "ktwtest_count");
    EXPECT_EQ(count(), 1) << "a fresh load starts from fresh state";
    FreeLibrary(again);
}

TEST(Libraries, PathsAreOpenedAsGivenWithDllMeaningSo) {
    // Backslash separators and the .dll suffix are expected to become '/' and .so, reaching the
    // same file.
    std::string windows_path = std::string(KTW_TEST_BINARY_DIR) + "\\ktwtestmod.dll";
    HMODULE module = LoadLibraryA(windows_path.c_str());
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);

    SetLastError(0);
    // A missing file, a system library name the test expects not to be available, and an empty
    // name all fail. The first two fail with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryA((std::string(KTW_TEST_BINARY_DIR) + "/missing.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"dbghelp.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
}

// A bare name finds a module loaded from any folder under that file name, and otherwise the folders that
// AddDllDirectory named, after the program's own folder and before the system's library path; never the
// current folder or the folders of PATH, where anyone may have left a library of that name.
TEST(Libraries, BareNamesFindLoadedModulesAndAddedFoldersButNeverTheCurrentFolderOrPath) {
    const std::string far = std::string(KTW_TEST_BINARY_DIR) + "/far";
    const std::string far_so = far + "/ktwfarmod.so";
    // Precondition: the far folder is not searched, so a bare name fails until AddDllDirectory
    // adds the folder.
    ASSERT_EQ(LoadLibraryA("ktwfarmod.dll"), nullptr) << "off the search path";

    HMODULE by_path = LoadLibraryA((far + "/ktwfarmod.dll").c_str());
    ASSERT_NE(by_path, nullptr);
    // The upper-case bare name still matches the module loaded by path, so matching against loaded
    // modules ignores case and folder.
    HMODULE by_name = LoadLibraryA("KTWFARMOD.DLL");
    EXPECT_EQ(by_name, by_path) << "the loaded module, whatever its folder";
    EXPECT_TRUE(FreeLibrary(by_path));
    EXPECT_TRUE(is_loaded(far_so)) << "the bare name's load holds a reference of its own";
    EXPECT_TRUE(FreeLibrary(by_name));
    EXPECT_FALSE(is_loaded(far_so));

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const char* old_path = getenv("PATH");
    // Saved so that each reset can put PATH back; an unset PATH is restored as an empty one.
    const std::string saved_path = old_path ? old_path : "";
    // Each way uses set to put the far folder within reach of a search the loader must not make,
    // and reset to undo it.
    struct Way {
        const char* name;
        std::function<void()> set, reset;
    } ways[] = {
        {"current folder", [&] { ASSERT_EQ(chdir(far.c_str()), 0); }, [&] { ASSERT_EQ(chdir(cwd), 0); }},
        {"PATH", [&] { setenv("PATH", ("/nonexistent:" + far + ":" + saved_path).c_str(), 1); },
         [&] { setenv("PATH", saved_path.c_str(), 1); }},
        {"PATH's relative entry",
         [&] {
             // The relative PATH entry "far" resolves only from the binary folder, so the working
             // folder changes there first.
             ASSERT_EQ(chdir(KTW_TEST_BINARY_DIR), 0);
             setenv("PATH", ("far:" + saved_path).c_str(), 1);
         },
         [&] {
             setenv("PATH", saved_path.c_str(), 1);
             ASSERT_EQ(chdir(cwd), 0);
         }},
    };
    for (const Way& way : ways) {
        way.set();
        SetLastError(0);
        HMODULE module = LoadLibraryA("ktwfarmod.dll");
        // The error is read before reset runs, and reset comes before any check, so the next way
        // starts from the saved folder and PATH.
        const DWORD error = GetLastError();
        way.reset();
        EXPECT_EQ(module, nullptr) << way.name;
        EXPECT_EQ(error, DWORD(ERROR_MOD_NOT_FOUND)) << way.name;
        EXPECT_FALSE(is_loaded(far_so)) << way.name;
    }

    SetLastError(0);
    // AddDllDirectory accepts only absolute folders; a relative folder and null both return null.
    EXPECT_EQ(AddDllDirectory(u"far"), nullptr) << "a relative folder";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(AddDllDirectory(nullptr), nullptr);
    const std::u16string far_wide(far.begin(), far.end());
    DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(far_wide.c_str());
    ASSERT_NE(cookie, nullptr);
    // The same folder with a trailing backslash counts as a duplicate and returns the first
    // cookie.
    EXPECT_EQ(AddDllDirectory((far_wide + u"\\").c_str()), cookie) << "the same folder again";
    // Now the bare name is found in the added folder. The far module exports ktwtest_answer too.
    HMODULE module = LoadLibraryA("ktwfarmod.dll");
    ASSERT_NE(module, nullptr);
    IntProc answer = proc<IntProc>(module, "ktwtest_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(is_loaded(far_so));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(is_loaded(far_so));
}

TEST(Libraries, NtdllIsBuiltInAndReportsWindows10) {
    // ntdll needs no file. GetModuleHandleW finds it without a load, and LoadLibraryW with any
    // letter case returns the same handle.
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(LoadLibraryW(u"NTDLL.DLL"), ntdll);
    typedef NTSTATUS (*RtlGetVersionProc)(RTL_OSVERSIONINFOW*);
    RtlGetVersionProc get_version = proc<RtlGetVersionProc>(ntdll, "RtlGetVersion");
    ASSERT_NE(get_version, nullptr);
    RTL_OSVERSIONINFOW info = {};
    // The size field must be set before the call, as RtlGetVersion expects.
    info.dwOSVersionInfoSize = sizeof(info);
    EXPECT_EQ(get_version(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_TRUE(FreeLibrary(ntdll));
    EXPECT_EQ(GetProcAddress(ntdll, "NtQuerySystemInformation"), nullptr);
}

TEST(Libraries, IphlpapiIsBuiltInWithTheIcmpFunctions) {
    HMODULE iphlpapi = LoadLibraryA("Iphlpapi.dll");
    ASSERT_NE(iphlpapi, nullptr);
    // For built-ins, letter case and a missing .dll suffix make no difference. This second load
    // adds a reference, hence the two FreeLibrary calls at the end.
    EXPECT_EQ(LoadLibraryA("IPHLPAPI"), iphlpapi);
    for (const char* name : {"IcmpCreateFile", "IcmpCloseHandle", "IcmpSendEcho"}) {
        EXPECT_NE(GetProcAddress(iphlpapi, name), nullptr) << name;
    }
    // Only the Icmp functions are expected; GetAdaptersInfo must be absent.
    EXPECT_EQ(GetProcAddress(iphlpapi, "GetAdaptersInfo"), nullptr);
    EXPECT_TRUE(FreeLibrary(iphlpapi));
    EXPECT_TRUE(FreeLibrary(iphlpapi));
}

TEST(Libraries, NullModuleNameIsTheProgram) {
    // A null name stands for the program itself: repeated calls must agree, and the handle must
    // differ from a built-in module.
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), program);
    EXPECT_NE(program, GetModuleHandleW(u"ntdll.dll"));
}

TEST(Libraries, ModuleFileNameOfTheProgramIsItsOwnFile) {
    char self[4096];
    // /proc/self/exe links to the executable's real path. readlink does not terminate it, so n
    // bounds the string.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    const std::string path(self, size_t(n));

    char name[4096];
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof(name)), DWORD(path.size()));
    EXPECT_EQ(std::string(name), path);
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleW(nullptr), name, sizeof(name)), DWORD(path.size()));

    // Too small: cut, terminated, the size returned.
    char small[5];
    SetLastError(0);
    // With a 5-byte buffer the call returns 5 and ERROR_INSUFFICIENT_BUFFER, and the buffer holds
    // the first 4 path characters plus the terminator.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), DWORD(sizeof(small)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), path.substr(0, 4));

    // A built-in module has no file, so it yields 0 and ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleW(u"ntdll.dll"), name, sizeof(name)), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

}  // namespace
