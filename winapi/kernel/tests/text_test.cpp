/*
 * Tests MultiByteToWideChar and WideCharToMultiByte in UTF-8 and in the ANSI code page, which the
 * tests expect to be 936, along with lstrlenW and lstrcmpiW. The helpers to_wide and to_bytes make
 * the usual pair of calls: a size query with no buffer, then a conversion into a buffer of exactly
 * that size. They return a marker string when the query fails. The tests cover round trips, -1
 * lengths and terminators, buffers that are too small, invalid input in lenient and strict mode,
 * default characters and argument checks. Errors are read through GetLastError, often after
 * resetting it with SetLastError(0).
 */
#include "winapi/windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Converts a whole byte string (explicit length, so no terminator is added) to UTF-16.
std::u16string to_wide(UINT code_page, const std::string& bytes, DWORD flags = 0) {
    // A null buffer with size 0 only asks how many units are needed.
    int needed = MultiByteToWideChar(code_page, flags, bytes.data(), (int)bytes.size(), nullptr, 0);
    // A failed query yields a marker that matches none of the expected texts, so the caller's
    // EXPECT_EQ fails instead of the code converting into a zero-sized buffer.
    if (needed <= 0) {
        return u"<failed>";
    }
    std::u16string out((size_t)needed, 0);
    EXPECT_EQ(MultiByteToWideChar(code_page, flags, bytes.data(), (int)bytes.size(), &out[0], needed),
              needed);
    return out;
}

// The same two steps as to_wide in the other direction, with a null default character and used
// flag, which UTF-8 requires (see RejectsBadArguments).
std::string to_bytes(UINT code_page, const std::u16string& text, DWORD flags = 0) {
    int needed =
        WideCharToMultiByte(code_page, flags, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return "<failed>";
    }
    std::string out((size_t)needed, 0);
    EXPECT_EQ(WideCharToMultiByte(code_page, flags, text.data(), (int)text.size(), &out[0], needed, nullptr,
                                  nullptr),
              needed);
    return out;
}

struct Sample {
    std::u16string text;
    std::string utf8;
    std::string gbk;  // empty when GBK cannot hold the text
};

// Each sample gives text with its expected UTF-8 and GBK bytes, and the sample with an embedded
// NUL checks that explicit lengths carry a NUL through as an ordinary character.
const Sample SAMPLES[] = {
    {u"abc", "abc", "abc"},
    {u"中文", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},
    {u"é", "\xC3\xA9", "\xA8\xA6"},
    {u"€", "\xE2\x82\xAC", "\x80"},
    {std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
    {u"\U0001F600", "\xF0\x9F\x98\x80", ""},  // a surrogate pair
};

TEST(TextConversion, SamplesConvertBothWaysInUtf8AndGbk) {
    for (const Sample& s : SAMPLES) {
        EXPECT_EQ(to_wide(CP_UTF8, s.utf8), s.text) << s.utf8;
        EXPECT_EQ(to_bytes(CP_UTF8, s.text), s.utf8) << s.utf8;
        // The emoji sample has an empty gbk column, so only its UTF-8 part runs.
        if (!s.gbk.empty()) {
            EXPECT_EQ(to_wide(CP_ACP, s.gbk), s.text) << s.utf8;
            // CP_ACP and 936 must decode alike, and CP_OEMCP must encode like CP_ACP, which fits
            // the check below that the ANSI code page is 936.
            EXPECT_EQ(to_wide(936, s.gbk), s.text) << s.utf8;
            EXPECT_EQ(to_bytes(CP_ACP, s.text), s.gbk) << s.utf8;
            EXPECT_EQ(to_bytes(CP_OEMCP, s.text), s.gbk) << s.utf8;
        }
    }
    EXPECT_EQ(GetACP(), 936u);
}

TEST(TextConversion, MinusOneLengthIncludesTheTerminator) {
    WCHAR wide[8];
    // With -1 the terminator is counted: the one UTF-8 character gives one unit plus the NUL, 2.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE4\xB8\xAD", -1, nullptr, 0), 2);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE4\xB8\xAD", -1, wide, 8), 2);
    EXPECT_EQ(wide[0], 0x4E2D);
    EXPECT_EQ(wide[1], 0);
    char bytes[8];
    // In UTF-8 the character needs three bytes plus the NUL, 4, while in GBK it needs two plus the
    // NUL, 3. The written terminator is what lets EXPECT_STREQ work.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"中", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"中", -1, bytes, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(bytes, "\xD6\xD0");
    // With an explicit length nothing is terminated.
    bytes[2] = 'z';
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"中", 1, bytes, 8, nullptr, nullptr), 2);
    EXPECT_EQ(bytes[2], 'z');
}

TEST(TextConversion, TooSmallBuffersFailWithTheirError) {
    WCHAR wide[2];
    SetLastError(0);
    // "abc" with -1 needs four units including the terminator, more than the two given, so the
    // call returns 0.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 2), 2)
        << "a pair fits in two units";
    // With one unit the surrogate pair cannot be written in part, so the call fails.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);

    char bytes[4];
    // The two characters need six UTF-8 bytes, more than four, but in GBK they need exactly four,
    // so the second call fits.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"中文", 2, bytes, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"中文", 2, bytes, 4, nullptr, nullptr), 4);
}

TEST(TextConversion, InvalidUtf8BecomesReplacementOrFails) {
    struct Case {
        const char* what;
        std::string bytes;
        std::u16string lenient;
    };
    // The lenient column shows how many replacement characters each bad sequence becomes. A
    // truncated prefix counts as one, whether it is followed by ASCII or the end, while overlong
    // forms, encoded surrogates and values above U+10FFFF give one per byte.
    const Case cases[] = {
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"truncated sequence then ASCII", "\xE4\xB8z", u"\uFFFDz"},
        {"overlong NUL", "\xC0\x80", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"sequence cut at the end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
        {"invalid byte", "\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_wide(CP_UTF8, c.bytes), c.lenient) << c.what;
        SetLastError(0);
        // With MB_ERR_INVALID_CHARS even the size query fails on the same input.
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), (int)c.bytes.size(),
                                      nullptr, 0),
                  0)
            << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION) << c.what;
    }
}

TEST(TextConversion, LoneSurrogatesAndUnmappableCharacters) {
    const std::u16string lone = {u'a', 0xD800, u'b', 0xDC00};
    // In lenient mode each lone surrogate, high or low, becomes the three UTF-8 bytes of U+FFFD,
    // while WC_ERR_INVALID_CHARS makes the query fail instead.
    EXPECT_EQ(to_bytes(CP_UTF8, lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 4, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);

    // GBK has no emoji: the pair becomes one default character.
    char bytes[8] = {};
    BOOL used = FALSE;
    // The four units are a, the two halves of the pair, and b. Since the pair becomes one "?",
    // three bytes are written, and used reports that a default character was substituted.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\U0001F600b", 4, bytes, 8, nullptr, &used), 3);
    EXPECT_EQ(std::string(bytes, 3), "a?b");
    EXPECT_TRUE(used);
    // A default character supplied by the caller replaces "?".
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\U0001F600", 3, bytes, 8, "#", &used), 2);
    EXPECT_EQ(std::string(bytes, 2), "a#");
    // used is set back to FALSE when nothing is replaced, not left TRUE from the call before.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", 2, bytes, 8, nullptr, &used), 2);
    EXPECT_FALSE(used);

    // When GBK is decoded leniently, an invalid byte and a lead byte with no trail byte each
    // become "?", and with MB_ERR_INVALID_CHARS the call fails.
    EXPECT_EQ(to_wide(CP_ACP,
                      "a\xFF"
                      "b"),
              u"a?b");
    EXPECT_EQ(to_wide(CP_ACP, "a\xD6"), u"a?") << "a lead byte without its trail byte";
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
}

TEST(TextConversion, RejectsBadArguments) {
    WCHAR wide[4];
    char bytes[4];
    BOOL used;
    struct Case {
        const char* what;
        std::function<int()> call;
        DWORD error;
    };
    // Each case must return 0 and set its own error. UTF-8 refuses MB_PRECOMPOSED, a default
    // character and a used flag, the strict WC flag is refused for GBK, and code page 1252 is
    // rejected as unknown.
    const Case cases[] = {
        {"zero length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"null source", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"length below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"unknown code page", [&] { return MultiByteToWideChar(1252, 0, "a", 1, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"UTF-8 flags", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 4); },
         ERROR_INVALID_FLAGS},
        {"UTF-8 default char",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, bytes, 4, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"UTF-8 used flag",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, bytes, 4, nullptr, &used); },
         ERROR_INVALID_PARAMETER},
        {"strict flag for GBK",
         [&] {
             return WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, u"a", 1, bytes, 4, nullptr, nullptr);
         },
         ERROR_INVALID_FLAGS},
        {"null buffer with a size",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Resetting here stops an error left by the previous case from satisfying the check.
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(StringHelpers, LengthAndCaseInsensitiveComparison) {
    // Length counts UTF-16 units: two CJK characters plus three letters give 5, and null gives 0.
    EXPECT_EQ(lstrlenW(u"中文abc"), 5);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int sign;
    };
    // Case is ignored for accented letters too. "Z" against "a" comes out positive, so letters are
    // compared after folding case, not by raw code, where Z (0x5A) is below a (0x61).
    const Case cases[] = {
        {u"FULLSCREEN", u"fullscreen", 0},
        {u"Élan", u"éLAN", 0},
        {u"abc", u"abd", -1},
        {u"abc", u"ab", 1},
        {u"", u"", 0},
        {u"Z", u"a", 1},
    };
    for (const Case& c : cases) {
        int result = lstrcmpiW(c.a, c.b);
        // The result is mapped to -1, 0 or 1, so only its sign is tested.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
    // Null sorts before a non-null string and equals another null.
    EXPECT_LT(lstrcmpiW(nullptr, u"a"), 0);
    EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
}

}  // namespace
