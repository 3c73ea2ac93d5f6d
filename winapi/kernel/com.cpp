// CLSIDFromProgID and StringFromGUID2: the registry walk the program does to find a COM server's file.
#include "winapi/combaseapi.h"
#include "winapi/winreg.h"

#include <cstring>
#include <string>

namespace {

// A GUID in registry form is 38 units: 2 braces, 32 hexadecimal digits and 4 hyphens. parse_guid
// requires exactly this length, and StringFromGUID2 needs room for it plus a terminator, 39 units.
const int GUID_TEXT_CHARS = 38;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" without the terminator

// Returns the digit's value from 0 to 15, or -1 for any other unit. For example, u'c' and u'C'
// both give 12.
int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Reads `digits` hexadecimal digits at text[*at], advancing *at.
bool read_hex(const std::u16string& text, size_t* at, int digits, uint64_t* value) {
    *value = 0;
    // *at moves past each accepted digit and stops on the first bad one. The value is built with
    // the most significant digit first, so "1a" gives 0x1A, which is 26.
    for (int i = 0; i < digits; i++, (*at)++) {
        // Past the end of the text the digit counts as invalid, so a short text fails instead of
        // being read beyond its size.
        int d = *at < text.size() ? hex_digit(text[*at]) : -1;
        if (d < 0) {
            return false;
        }
        *value = (*value << 4) | (uint64_t)d;
    }
    return true;
}

// Consumes the unit only when it matches. On a mismatch *at is left where it was and false is
// returned.
bool expect(const std::u16string& text, size_t* at, char16_t c) {
    if (*at >= text.size() || text[*at] != c) {
        return false;
    }
    (*at)++;
    return true;
}

// Parses the registry form of a GUID, digits in either case.
bool parse_guid(const std::u16string& text, GUID* guid) {
    // The length check comes first. With it, the fixed layout below accounts for every unit, so
    // nothing can follow the closing brace.
    if (text.size() != (size_t)GUID_TEXT_CHARS) {
        return false;
    }
    size_t at = 0;
    uint64_t v;
    if (!expect(text, &at, u'{') || !read_hex(text, &at, 8, &v)) {
        return false;
    }
    // Eight digits fit in 32 bits, so the cast loses nothing. The same holds for the 4-digit
    // fields cast to 16 bits.
    guid->Data1 = (uint32_t)v;
    if (!expect(text, &at, u'-') || !read_hex(text, &at, 4, &v)) {
        return false;
    }
    guid->Data2 = (uint16_t)v;
    if (!expect(text, &at, u'-') || !read_hex(text, &at, 4, &v)) {
        return false;
    }
    guid->Data3 = (uint16_t)v;
    if (!expect(text, &at, u'-')) {
        return false;
    }
    // Data4 is read as eight 2-digit pairs. The hyphen comes before the third pair, so the text
    // keeps the 4-12 grouping of the last two groups.
    for (int i = 0; i < 8; i++) {
        if (i == 2 && !expect(text, &at, u'-')) {
            return false;
        }
        if (!read_hex(text, &at, 2, &v)) {
            return false;
        }
        guid->Data4[i] = (uint8_t)v;
    }
    // The closing brace must be the 38th unit.
    return expect(text, &at, u'}');
}

// The default value of a key as text, without the terminator it may or may not have been stored with.
bool read_default_string(HKEY key, std::u16string& text) {
    // The query size is in bytes: 64 WCHARs are 128 bytes. A longer value makes the query fail,
    // and the key then reads as having no usable value.
    WCHAR buffer[64];
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    if (RegQueryValueExW(key, nullptr, nullptr, &type, (BYTE*)buffer, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // size comes back in bytes, so it is halved to get units. For example, 78 bytes give 39 units
    // with the terminator, and the loop trims that to 38.
    text.assign(buffer, size / sizeof(WCHAR));
    while (!text.empty() && text.back() == 0) {
        text.pop_back();
    }
    return true;
}

}  // namespace

// Looks up the default value of HKEY_CLASSES_ROOT\<progId>\CLSID and parses it as a GUID. *clsid
// is written only when both steps succeed.
HRESULT WINAPI CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
    if (!progId || !clsid) {
        return E_INVALIDARG;
    }
    std::u16string path = std::u16string(progId) + u"\\CLSID";
    HKEY key;
    // An empty ProgID is refused before the registry is touched, since its path would be just
    // "\CLSID".
    if (progId[0] == 0 ||
        RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return CO_E_CLASSSTRING;
    }
    std::u16string text;
    bool read = read_default_string(key, text);
    // The key is closed before any parse result is acted on, so every path that opened it closes
    // it exactly once.
    RegCloseKey(key);
    GUID parsed;
    if (!read || !parse_guid(text, &parsed)) {
        return CO_E_CLASSSTRING;
    }
    *clsid = parsed;
    return S_OK;
}

int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
    // Buffers under 39 units return 0 and nothing is written.
    if (!text || size < GUID_TEXT_CHARS + 1) {
        return 0;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::u16string out = u"{";
    // Writes count uppercase digits, the most significant first, with zero padding. For example,
    // Data2 = 0x1F with count 4 gives "001F".
    auto put = [&](uint64_t value, int count) {
        for (int i = count - 1; i >= 0; i--) {
            out.push_back((char16_t)digits[(value >> (4 * i)) & 0xF]);
        }
    };
    put(guid.Data1, 8);
    out.push_back(u'-');
    put(guid.Data2, 4);
    out.push_back(u'-');
    put(guid.Data3, 4);
    out.push_back(u'-');
    for (int i = 0; i < 8; i++) {
        if (i == 2) {
            out.push_back(u'-');
        }
        put(guid.Data4[i], 2);
    }
    out.push_back(u'}');
    // Copies the terminator as well. The return value counts it too: 39 for every GUID.
    memcpy(text, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    return (int)out.size() + 1;
}
