// LoadLibrary and friends over dlopen.
//
// Naming rule: a bare name "name.dll" (or "name" without an extension) is the shared object "name.so". As on
// Windows, a module already loaded under that file name (case-insensitive) is the one returned, whatever
// folder it came from; otherwise it is looked for beside the program (the folder of /proc/self/exe), then in
// the folders AddDllDirectory named, in the order they were added, then along the system's library path (the
// system folder's counterpart), and nowhere else: shared objects are never looked for in the current folder
// or the folders of PATH on this platform, so a library left in either is never run by a bare name. A name
// with a folder in it is opened as given, except that "x.dll" becomes "x.so" when no file "x.dll" exists.
// "\" separators become "/".
//
// Ordinal rule: GetProcAddress(module, MAKEINTRESOURCEA(n)) resolves the exported symbol named "ordinal_<n>"
// (a stand-in for a Windows library that exports by ordinal exports its functions under these names).
//
// Built-in modules: "ntdll.dll" and "iphlpapi.dll" are always loaded and resolve RtlGetVersion and the ICMP
// functions to this layer's implementations.
#include "winapi/libloaderapi.h"
#include "winapi/icmpapi.h"
#include "winapi/version.h"

#include "files/files_internal.h"
#include "kernel/text_internal.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace winapi_internal {

namespace {

struct BuiltinExport {
    const char* name;
    FARPROC address;
};

struct Module {
    std::string name;    // the lower-case file name, without folder ("kernel32.dll" style for built-ins)
    void* dl = nullptr;  // dlopen handle; null for built-in modules
    std::string path;    // what the module was opened as (the file the system found, where it says)
    int references = 0;  // LoadLibrary calls not yet matched by FreeLibrary; built-ins are never unloaded
    std::vector<BuiltinExport> exports;
};

std::mutex modules_mutex;
// The folders AddDllDirectory named, in order; never shrinks (a cookie is an index into it, plus one).
// Guarded by modules_mutex.
std::vector<std::string> added_folders;
// Loaded modules by dlopen handle; the HMODULE is the Module's address.  Guarded by modules_mutex.
std::unordered_map<void*, Module*> loaded;

Module& ntdll_module() {
    static Module module{"ntdll.dll", nullptr, "", 1, {{"RtlGetVersion", (FARPROC)(void*)&RtlGetVersion}}};
    return module;
}

Module& iphlpapi_module() {
    static Module module{"iphlpapi.dll",
                         nullptr,
                         "",
                         1,
                         {{"IcmpCreateFile", (FARPROC)(void*)&IcmpCreateFile},
                          {"IcmpCloseHandle", (FARPROC)(void*)&IcmpCloseHandle},
                          {"IcmpSendEcho", (FARPROC)(void*)&IcmpSendEcho}}};
    return module;
}

Module& program_module() {
    static Module module{"", dlopen(nullptr, RTLD_NOW), "", 1, {}};
    return module;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return text;
}

bool ends_with(const std::string& text, const char* suffix) {
    std::string s(suffix);
    return text.size() >= s.size() && lower_ascii(text.substr(text.size() - s.size())) == s;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string program_path() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n <= 0 ? std::string() : std::string(path, (size_t)n);
}

std::string program_folder() {
    std::string exe = program_path();
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

Module* builtin_named(const std::string& file_name) {
    std::string lower = lower_ascii(file_name);
    if (lower == "ntdll.dll" || lower == "ntdll") {
        return &ntdll_module();
    }
    if (lower == "iphlpapi.dll" || lower == "iphlpapi") {
        return &iphlpapi_module();
    }
    return nullptr;
}

bool is_builtin(const Module* module) {
    return module == &ntdll_module() || module == &iphlpapi_module() || module == &program_module();
}

// The file a bare name stands for ("name.dll" and "name" are "name.so", "name." is "name").
std::string bare_file(const std::string& name) {
    if (ends_with(name, ".dll")) {
        return name.substr(0, name.size() - 4) + ".so";
    }
    if (!name.empty() && name.back() == '.') {
        return name.substr(0, name.size() - 1);  // a trailing dot means "no extension"
    }
    return name.find('.') == std::string::npos ? name + ".so" : name;
}

// The paths to try for a name, in order. Holds the lock.
std::vector<std::string> candidates(const std::string& name) {
    std::vector<std::string> paths;
    if (name.find('/') != std::string::npos) {
        if (ends_with(name, ".dll") && !file_exists(name)) {
            paths.push_back(name.substr(0, name.size() - 4) + ".so");
        } else {
            paths.push_back(name);
        }
        return paths;
    }
    std::string file = bare_file(name);
    std::string folder = program_folder();
    if (!folder.empty()) {
        paths.push_back(folder + "/" + file);
    }
    for (const std::string& added : added_folders) {
        paths.push_back(added + "/" + file);
    }
    paths.push_back(file);  // dlopen searches the library path for a name without "/"
    return paths;
}

// A module already loaded under the file name a bare name stands for, with one more reference; null when
// there is none. Holds the lock.
Module* loaded_named(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return nullptr;
    }
    std::string file = lower_ascii(bare_file(name));
    for (auto& entry : loaded) {
        Module* module = entry.second;
        if (module->name != file) {
            continue;
        }
        // The system's own count follows LoadLibrary's: this load holds one reference of its own.
        void* dl = dlopen(module->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (dl != module->dl) {
            if (dl) {
                dlclose(dl);
            }
            continue;
        }
        module->references++;
        return module;
    }
    return nullptr;
}

HMODULE load_library(const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (Module* builtin = builtin_named(name)) {
        return (HMODULE)builtin;
    }
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(modules_mutex);
        if (Module* module = loaded_named(name)) {
            return (HMODULE)module;
        }
        paths = candidates(name);
    }
    for (const std::string& path : paths) {
        if (path.find('/') != std::string::npos && !file_exists(path)) {
            continue;
        }
        void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            continue;
        }
        // Every LoadLibrary holds one dlopen reference, and FreeLibrary gives one back, so the system unloads
        // the object exactly when the last LoadLibrary has been matched.
        std::lock_guard<std::mutex> lock(modules_mutex);
        Module*& module = loaded[dl];
        if (!module) {
            std::string opened = path;
            struct link_map* map = nullptr;
            if (dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0] == '/') {
                opened = map->l_name;
            }
            size_t slash = path.rfind('/');
            module = new Module{
                lower_ascii(slash == std::string::npos ? path : path.substr(slash + 1)), dl, opened, 0, {}};
        }
        module->references++;
        return (HMODULE)module;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// The module behind a handle while the lock is held, or null.
Module* module_of(HMODULE handle) {
    Module* module = (Module*)handle;
    if (is_builtin(module)) {
        return module;
    }
    for (auto& entry : loaded) {
        if (entry.second == module) {
            return module;
        }
    }
    return nullptr;
}

}  // namespace

}  // namespace winapi_internal

using namespace winapi_internal;

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return load_library(native_path(fileName));
}

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return load_library(native_path_ansi(fileName));
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR procName) {
    if (!procName) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::string symbol =
        IS_INTRESOURCE(procName) ? "ordinal_" + std::to_string((ULONG_PTR)procName) : procName;
    std::lock_guard<std::mutex> lock(modules_mutex);
    Module* module = module_of(handle);
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    for (const BuiltinExport& e : module->exports) {
        if (symbol == e.name) {
            return e.address;
        }
    }
    void* address = module->dl ? dlsym(module->dl, symbol.c_str()) : nullptr;
    if (!address) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return (FARPROC)address;
}

BOOL WINAPI FreeLibrary(HMODULE handle) {
    void* dl = nullptr;
    {
        std::lock_guard<std::mutex> lock(modules_mutex);
        Module* module = module_of(handle);
        if (!module) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (is_builtin(module)) {
            return TRUE;
        }
        dl = module->dl;
        if (--module->references == 0) {
            loaded.erase(dl);
            delete module;
        }
    }
    // Outside the lock: unloading runs the library's destructors, which may call back into this layer.
    dlclose(dl);
    return TRUE;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName) {
        return (HMODULE)&program_module();
    }
    std::string name = native_path(moduleName);
    size_t slash = name.rfind('/');
    std::string file = lower_ascii(slash == std::string::npos ? name : name.substr(slash + 1));
    if (Module* builtin = builtin_named(file)) {
        return (HMODULE)builtin;
    }
    // Loaded modules answer to the name they were loaded by (".so" stands for ".dll").
    std::string so = ends_with(file, ".dll") ? file.substr(0, file.size() - 4) + ".so"
                                             : (file.find('.') == std::string::npos ? file + ".so" : file);
    std::lock_guard<std::mutex> lock(modules_mutex);
    for (auto& entry : loaded) {
        if (entry.second->name == so || entry.second->name == file) {
            return (HMODULE)entry.second;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::string path;
    if (!module || module == (HMODULE)&program_module()) {
        path = program_path();
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (size == 0 || !fileName) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(fileName, path.c_str(), path.size() + 1);
    return (DWORD)path.size();
}

DLL_DIRECTORY_COOKIE WINAPI AddDllDirectory(PCWSTR newDirectory) {
    std::string folder = newDirectory ? native_path(newDirectory) : std::string();
    if (folder.empty() || folder[0] != '/') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    std::lock_guard<std::mutex> lock(modules_mutex);
    for (size_t i = 0; i < added_folders.size(); ++i) {
        if (added_folders[i] == folder) {
            return (DLL_DIRECTORY_COOKIE)(i + 1);
        }
    }
    added_folders.push_back(folder);
    return (DLL_DIRECTORY_COOKIE)added_folders.size();
}
