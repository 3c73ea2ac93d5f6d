// ExpandEnvironmentStrings over the process environment.
#include "winapi/fileapi.h"

#include "kernel/text_internal.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

extern char** environ;

namespace winapi_internal {

namespace {

// strcasecmp compares bytes without regard to letter case, as Windows does for variable names.
bool equals_ignoring_ascii_case(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Windows names are case-insensitive: an exact match first, then any spelling.
bool lookup_variable(const std::u16string& name, std::u16string& value) {
    // Names are converted to UTF-8 to compare with the bytes in environ. A name with '=' or NUL is
    // refused, because otherwise the prefix scan below could match part of another entry's value.
    std::string key = utf16_to_utf8(name.data(), name.size());
    if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
        return false;
    }
    // TEMP and TMP, in any spelling, always come from TMPDIR, or /tmp when TMPDIR is unset or
    // empty. This holds even when TEMP itself is set.
    if (equals_ignoring_ascii_case(key, "TEMP") || equals_ignoring_ascii_case(key, "TMP")) {
        const char* tmpdir = getenv("TMPDIR");
        value = utf8_to_utf16(tmpdir && tmpdir[0] ? tmpdir : "/tmp");
        return true;
    }
    const char* found = getenv(key.c_str());
    if (!found && equals_ignoring_ascii_case(key, "ProgramFiles")) {
        // Where add-on programs are installed on this platform, unless the environment names a folder.
        bool set_in_any_case = false;
        // The /opt default applies only when no entry spells ProgramFiles in any case. Otherwise
        // the scan below finds that entry's value.
        for (char** entry = environ; entry && *entry && !set_in_any_case; entry++) {
            set_in_any_case = strncasecmp(*entry, "ProgramFiles=", 13) == 0;
        }
        if (!set_in_any_case) {
            value = u"/opt";
            return true;
        }
    }
    if (!found && equals_ignoring_ascii_case(key, "SystemDrive")) {
        // The drive of the system's root folder: the root of this platform, unless the environment names one.
        bool set_in_any_case = false;
        for (char** entry = environ; entry && *entry && !set_in_any_case; entry++) {
            set_in_any_case = strncasecmp(*entry, "SystemDrive=", 12) == 0;
        }
        if (!set_in_any_case) {
            value = u"/";
            return true;
        }
    }
    if (!found) {
        for (char** entry = environ; entry && *entry; entry++) {
            // A prefix match is accepted only when '=' follows it directly, so PATH does not match
            // PATHEXT=... The first such entry in environ order wins.
            if (strncasecmp(*entry, key.c_str(), key.size()) == 0 && (*entry)[key.size()] == '=') {
                found = *entry + key.size() + 1;
                break;
            }
        }
    }
    if (!found) {
        return false;
    }
    value = utf8_to_utf16(found);
    return true;
}

// Expands each %name% with the variable's value. An empty or unknown name is kept verbatim with
// both percent signs, and a lone last % is kept too. For example, "100%" stays as it is, and "%%"
// stays "%%".
std::u16string expand(const std::u16string& source) {
    std::u16string out;
    size_t i = 0;
    while (i < source.size()) {
        size_t open = source.find(u'%', i);
        if (open == std::u16string::npos) {
            out.append(source, i, std::u16string::npos);
            break;
        }
        out.append(source, i, open - i);
        size_t close = source.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            out.append(source, open, std::u16string::npos);
            break;
        }
        std::u16string name = source.substr(open + 1, close - open - 1);
        std::u16string value;
        if (!name.empty() && lookup_variable(name, value)) {
            out += value;
        } else {
            out.append(source, open, close - open + 1);
        }
        // Scanning resumes after the closing %, so it is never reused as an opener. "%X%Y%" with X
        // unknown gives "%X%Y%", not X's neighbour expanded.
        i = close + 1;
    }
    return out;
}

}  // namespace

}  // namespace winapi_internal

using namespace winapi_internal;

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string expanded = expand(source);
    // needed includes the terminator. It is computed in 64 bits, so the +1 cannot wrap before the
    // range check.
    uint64_t needed = (uint64_t)expanded.size() + 1;
    if (needed > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // When destination is null or too small, nothing is written, but the size needed is still
    // returned so the caller can allocate and retry.
    if (destination && needed <= size) {
        memcpy(destination, expanded.c_str(), needed * sizeof(WCHAR));
    }
    return (DWORD)needed;
}

DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The ANSI form goes through UTF-16 so the same lookup rules apply. needed counts bytes of the
    // converted result.
    std::string expanded = utf16_to_ansi(expand(ansi_to_utf16(source)));
    uint64_t needed = (uint64_t)expanded.size() + 1;
    if (needed > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (destination && needed <= size) {
        memcpy(destination, expanded.c_str(), needed);
    }
    return (DWORD)needed;
}
