// The clipboard's Windows half: who has it open, who owns it, the formats the process put on it, delayed
// rendering, and the conversions between Windows formats and X targets. While the process owns the X
// selection the formats here are the clipboard; otherwise another X client's data is read on request.
#include "winapi/winuser_clipboard.h"

#include "winapi/processthreadsapi.h"
#include "winapi/stringapiset.h"
#include "winapi/winbase.h"
#include "winapi/winuser.h"

#include "user/clipboard_internal.h"
#include "gdi/image_codec.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

namespace winapi_internal {

namespace {

const char* const TARGET_UTF8 = "UTF8_STRING";
const char* const TARGET_TEXT_PLAIN = "text/plain;charset=utf-8";
const char* const TARGET_PNG = "image/png";
const char* const TARGET_BMP = "image/bmp";

// One process-wide state shared by the Windows calls below and the X owner thread's calls; each of
// them takes lock first, and several drop it around SendMessageW or an X read so that a window
// procedure calling back into the clipboard does not block on it.
struct Clipboard {
    std::mutex lock;  // guards every member
    // Only the thread that opened the clipboard may close, empty, fill, read or enumerate it;
    // open_window becomes the owner on EmptyClipboard.
    bool open = false;
    DWORD open_thread = 0;
    HWND open_window = nullptr;
    // True from EmptyClipboard until another X client takes the selection: formats is then the clipboard.
    bool owned_here = false;
    // Passed to clipboard_x11_claim and compared in clipboard_ownership_lost and owned_data, so
    // that a loss or a rendering belonging to an earlier emptying changes nothing.
    uint64_t generation = 0;  // counts EmptyClipboard calls
    HWND owner = nullptr;
    std::vector<std::pair<UINT, HGLOBAL>> formats;  // in the order set; NULL data = rendered on request
    // Counts, not flags, since several requests for one format may be rendering at once; entries
    // stay at zero once done. A positive count lets SetClipboardData take data from a caller that
    // did not open the clipboard.
    std::vector<std::pair<UINT, int>> rendering;  // formats whose WM_RENDERFORMAT is in progress, with counts
    // Blocks made from another client's data; freed when the clipboard is next opened or emptied.
    std::vector<HGLOBAL> foreign_blocks;
};

// Allocated once and never deleted, so the state is never destroyed during static destruction.
Clipboard& clipboard() {
    static auto* instance = new Clipboard();
    return *instance;
}

// Points into formats, so it is valid only until formats grows or is cleared; after the lock was
// released callers look again, as owned_data does.
HGLOBAL* find_format(Clipboard& c, UINT format) {
    for (auto& entry : c.formats) {
        if (entry.first == format) {
            return &entry.second;
        }
    }
    return nullptr;
}

bool is_rendering(const Clipboard& c, UINT format) {
    for (const auto& entry : c.rendering) {
        if (entry.first == format) {
            return entry.second > 0;
        }
    }
    return false;
}

// Adds an entry at zero the first time a format renders; the pointer is used at once, because a
// later emplace_back may move the entries.
int* rendering_count(Clipboard& c, UINT format) {
    for (auto& entry : c.rendering) {
        if (entry.first == format) {
            return &entry.second;
        }
    }
    c.rendering.emplace_back(format, 0);
    return &c.rendering.back().second;
}

// Null entries are delayed formats with nothing to free; every other handle given to
// SetClipboardData is freed here.
void free_formats(Clipboard& c) {
    for (auto& entry : c.formats) {
        if (entry.second) {
            GlobalFree(entry.second);
        }
    }
    c.formats.clear();
}

void free_foreign(Clipboard& c) {
    for (HGLOBAL block : c.foreign_blocks) {
        GlobalFree(block);
    }
    c.foreign_blocks.clear();
}

// Open for the thread that opened it, whatever window it named; other threads get
// ERROR_CLIPBOARD_NOT_OPEN from the calls that check this.
bool opened_by_caller(Clipboard& c) {
    return c.open && c.open_thread == GetCurrentThreadId();
}

// A size of 0 gives an empty block that is never locked; null when GlobalAlloc fails.
HGLOBAL block_from(const void* bytes, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block) {
        if (size) {
            memcpy(GlobalLock(block), bytes, size);
            GlobalUnlock(block);
        }
    }
    return block;
}

// Every byte of the block, a trailing NUL included; empty when the block cannot be locked.
std::vector<uint8_t> bytes_of(HGLOBAL block) {
    std::vector<uint8_t> bytes;
    SIZE_T size = GlobalSize(block);
    const uint8_t* data = (const uint8_t*)GlobalLock(block);
    if (data) {
        bytes.assign(data, data + size);
        GlobalUnlock(block);
    }
    return bytes;
}

// ---- text ----

// The UTF-16 units of a block up to the first NUL unit (or the end of the block), read in place: a large
// text is never copied on its way out. Null with no units when the block cannot be locked; the caller
// unlocks the block when units is not null.
const char16_t* lock_utf16(HGLOBAL block, size_t* units) {
    *units = 0;
    SIZE_T size = GlobalSize(block);
    const char16_t* text = (const char16_t*)GlobalLock(block);
    if (!text) {
        return nullptr;
    }
    // An odd last byte is dropped: a 7-byte block holds at most 3 units. Without a NUL all units
    // count.
    const char16_t* end = std::find(text, text + size / sizeof(char16_t), u'\0');
    *units = size_t(end - text);
    return text;
}

// UTF-16 up to the first NUL unit (or the end of the block).
std::u16string utf16_of(HGLOBAL block) {
    size_t units = 0;
    const char16_t* text = lock_utf16(block, &units);
    if (!text) {
        return std::u16string();
    }
    // Copied before the unlock, while the pointer is still valid.
    std::u16string copy(text, units);
    GlobalUnlock(block);
    return copy;
}

// The end of the piece of UTF-16 starting at from: a bounded number of units, never between the two units
// of a surrogate pair.
size_t utf16_piece_end(const char16_t* text, size_t units, size_t from) {
    // Pieces of 1048576 units keep each count passed to WideCharToMultiByte far inside int. With
    // 3000000 units from 0 the end is 1048576, or 1048575 when unit 1048575 is a high surrogate
    // (0xD800 to 0xDBFF), so that the pair is converted whole in the next piece.
    const size_t piece = 1u << 20;
    if (units - from <= piece) {
        return units;
    }
    size_t end = from + piece;
    return text[end - 1] >= 0xD800 && text[end - 1] < 0xDC00 ? end - 1 : end;
}

// A text block's UTF-16 as UTF-8 bytes, converted straight from the block a piece at a time: the text is
// held as the block and as the result, never a third time.
bool utf16_block_to_utf8(HGLOBAL block, std::vector<uint8_t>* out) {
    out->clear();
    size_t units = 0;
    const char16_t* text = lock_utf16(block, &units);
    if (!text) {
        return false;
    }
    bool ok = true;
    size_t length = 0;
    for (size_t from = 0; ok && from < units;) {
        size_t end = utf16_piece_end(text, units, from);
        // First pass: only measures each piece, to size out once.
        int bytes = WideCharToMultiByte(CP_UTF8, 0, (LPCWSTR)(text + from), (int)(end - from), nullptr, 0,
                                        nullptr, nullptr);
        ok = bytes > 0;
        length += ok ? size_t(bytes) : 0;
        from = end;
    }
    // length stays 0 only when there are no units: then ok is true and out empty.
    if (ok && length > 0) {
        out->resize(length);
        size_t written = 0;
        for (size_t from = 0; ok && from < units;) {
            size_t end = utf16_piece_end(text, units, from);
            // Second pass writes each piece right after the last; room clamps what is left to int.
            int room = (int)std::min<size_t>(length - written, INT_MAX);
            int bytes = room == 0 ? 0
                                  : WideCharToMultiByte(CP_UTF8, 0, (LPCWSTR)(text + from), (int)(end - from),
                                                        (LPSTR)out->data() + written, room, nullptr, nullptr);
            ok = bytes > 0;
            written += ok ? size_t(bytes) : 0;
            from = end;
        }
        // A piece written at a size other than the measured one leaves written unequal to length.
        ok = ok && written == length;
    }
    GlobalUnlock(block);
    if (!ok) {
        out->clear();
        out->shrink_to_fit();
    }
    return ok;
}

// The NUL lets readers that stop at the first NUL, lock_utf16 among them, find the end.
HGLOBAL utf16_block(const std::u16string& text) {
    std::u16string terminated = text + u'\0';
    return block_from(terminated.data(), terminated.size() * sizeof(char16_t));
}

bool to_multibyte(UINT code_page, const std::u16string& text, std::string* out) {
    out->clear();
    if (text.empty()) {
        return true;
    }
    // Keeps the unit count, and a result of up to four bytes per unit, within int.
    if (text.size() > INT_MAX / 4) {
        return false;
    }
    int length = WideCharToMultiByte(code_page, 0, (LPCWSTR)text.data(), (int)text.size(), nullptr, 0,
                                     nullptr, nullptr);
    if (length <= 0) {
        return false;
    }
    out->resize(length);
    return WideCharToMultiByte(code_page, 0, (LPCWSTR)text.data(), (int)text.size(), &(*out)[0], length,
                               nullptr, nullptr) == length;
}

bool from_multibyte(UINT code_page, const char* bytes, size_t size, std::u16string* out) {
    out->clear();
    // Text stops at a NUL, as it would in a Windows text block.
    size = std::find(bytes, bytes + size, '\0') - bytes;
    if (size == 0) {
        return true;
    }
    // Longer input cannot be passed as an int count.
    if (size > INT_MAX) {
        return false;
    }
    int length = MultiByteToWideChar(code_page, 0, bytes, (int)size, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    out->resize(length);
    return MultiByteToWideChar(code_page, 0, bytes, (int)size, (LPWSTR) & (*out)[0], length) == length;
}

// ---- the process's own formats ----

// The data of a format the process set, rendering it first when it was delayed. Lock held on entry and exit;
// released while the owner renders.
HGLOBAL owned_data(Clipboard& c, std::unique_lock<std::mutex>& held, UINT format) {
    // Null when the format was never set; set data, or a delayed format with no owner left, is
    // returned as it is.
    HGLOBAL* data = find_format(c, format);
    if (!data) {
        return nullptr;
    }
    if (*data || !c.owner) {
        return *data;
    }
    HWND owner = c.owner;
    uint64_t generation = c.generation;
    // While the count is raised the owner's window procedure may call SetClipboardData for this
    // format without having the clipboard open.
    ++*rendering_count(c, format);
    held.unlock();
    SendMessageW(owner, WM_RENDERFORMAT, format, 0);
    held.lock();
    --*rendering_count(c, format);
    // An EmptyClipboard or a lost selection during the rendering makes its result belong to an
    // older clipboard.
    if (c.generation != generation || !c.owned_here) {
        return nullptr;
    }
    // Looked up again: formats may have moved while the lock was free.
    data = find_format(c, format);
    return data ? *data : nullptr;
}

// CF_TEXT in the ANSI code page, made from CF_UNICODETEXT and kept with the formats.
HGLOBAL synthesized_text(Clipboard& c, std::unique_lock<std::mutex>& held) {
    HGLOBAL unicode = owned_data(c, held, CF_UNICODETEXT);
    std::string text;
    if (!unicode || !to_multibyte(CP_ACP, utf16_of(unicode), &text)) {
        return nullptr;
    }
    // Kept with the formats, so the next request finds it and it is freed with the others; "hi"
    // gives the 3-byte block "hi\0".
    HGLOBAL block = block_from(text.c_str(), text.size() + 1);
    if (block) {
        c.formats.emplace_back(CF_TEXT, block);
    }
    return block;
}

std::vector<UINT> owned_formats(Clipboard& c) {
    std::vector<UINT> list;
    for (auto& entry : c.formats) {
        list.push_back(entry.first);
    }
    // CF_TEXT is listed last, and only while missing, since GetClipboardData can make it from
    // CF_UNICODETEXT.
    if (find_format(c, CF_UNICODETEXT) && !find_format(c, CF_TEXT)) {
        list.push_back(CF_TEXT);
    }
    return list;
}

// ---- another X client's data ----

bool has_target(const std::vector<std::string>& targets, const char* name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
}

// Asks the selection owner which of the four targets it offers: either text name gives both text
// formats, either image gives CF_DIB; empty when clipboard_x11_offers fails.
std::vector<UINT> foreign_formats() {
    std::vector<std::string> targets;
    std::vector<UINT> list;
    if (!clipboard_x11_offers({TARGET_UTF8, TARGET_TEXT_PLAIN, TARGET_PNG, TARGET_BMP}, &targets)) {
        return list;
    }
    if (has_target(targets, TARGET_UTF8) || has_target(targets, TARGET_TEXT_PLAIN)) {
        list.push_back(CF_UNICODETEXT);
        list.push_back(CF_TEXT);
    }
    if (has_target(targets, TARGET_PNG) || has_target(targets, TARGET_BMP)) {
        list.push_back(CF_DIB);
    }
    return list;
}

bool read_foreign_text(std::u16string* text) {
    std::vector<uint8_t> bytes;
    // UTF8_STRING is tried first, text/plain only when it fails.
    return (clipboard_x11_read(TARGET_UTF8, &bytes) || clipboard_x11_read(TARGET_TEXT_PLAIN, &bytes)) &&
           from_multibyte(CP_UTF8, (const char*)bytes.data(), bytes.size(), text);
}

// Each call makes a new block; GetClipboardData keeps it in foreign_blocks until the clipboard is
// opened or emptied again.
HGLOBAL read_foreign(UINT format) {
    if (format == CF_UNICODETEXT || format == CF_TEXT) {
        std::u16string text;
        if (!read_foreign_text(&text)) {
            return nullptr;
        }
        if (format == CF_UNICODETEXT) {
            return utf16_block(text);
        }
        std::string ansi;
        return to_multibyte(CP_ACP, text, &ansi) ? block_from(ansi.c_str(), ansi.size() + 1) : nullptr;
    }
    if (format == CF_DIB) {
        std::vector<uint8_t> bytes, dib;
        if ((clipboard_x11_read(TARGET_PNG, &bytes) && image_png_to_dib(bytes.data(), bytes.size(), &dib)) ||
            (clipboard_x11_read(TARGET_BMP, &bytes) && image_bmp_to_dib(bytes.data(), bytes.size(), &dib))) {
            return block_from(dib.data(), dib.size());
        }
    }
    return nullptr;
}

}  // namespace

// ---- the X owner thread's side ----

std::vector<std::string> clipboard_export_targets() {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    std::vector<std::string> targets;
    if (!c.owned_here) {
        return targets;
    }
    // CF_TEXT alone still offers both UTF-8 targets, converted in clipboard_export.
    if (find_format(c, CF_UNICODETEXT) || find_format(c, CF_TEXT)) {
        targets.push_back(TARGET_UTF8);
        targets.push_back(TARGET_TEXT_PLAIN);
    }
    if (find_format(c, CF_DIB)) {
        targets.push_back(TARGET_PNG);
        targets.push_back(TARGET_BMP);
    }
    return targets;
}

// May render delayed data, as owned_data sends WM_RENDERFORMAT to the owner and waits.
// CF_UNICODETEXT goes straight to UTF-8; CF_TEXT is read in the ANSI code page and goes through
// UTF-16.
bool clipboard_export(const std::string& target, std::vector<uint8_t>* bytes) {
    Clipboard& c = clipboard();
    std::unique_lock<std::mutex> held(c.lock);
    if (!c.owned_here) {
        return false;
    }
    if (target == TARGET_UTF8 || target == TARGET_TEXT_PLAIN) {
        std::u16string text;
        HGLOBAL data = owned_data(c, held, CF_UNICODETEXT);
        if (data) {
            return utf16_block_to_utf8(data, bytes);
        } else if ((data = owned_data(c, held, CF_TEXT)) != nullptr) {
            std::vector<uint8_t> ansi = bytes_of(data);
            if (!from_multibyte(CP_ACP, (const char*)ansi.data(), ansi.size(), &text)) {
                return false;
            }
        } else {
            return false;
        }
        std::string utf8;
        if (!to_multibyte(CP_UTF8, text, &utf8)) {
            return false;
        }
        bytes->assign(utf8.begin(), utf8.end());
        return true;
    }
    if (target == TARGET_PNG || target == TARGET_BMP) {
        HGLOBAL data = owned_data(c, held, CF_DIB);
        if (!data) {
            return false;
        }
        std::vector<uint8_t> dib = bytes_of(data);
        // The copy in dib is all the encoding needs, so the lock is not held while it runs.
        held.unlock();
        return target == TARGET_PNG ? image_dib_to_png(dib.data(), dib.size(), bytes)
                                    : image_dib_to_bmp(dib.data(), dib.size(), bytes);
    }
    return false;
}

// A loss reported for an earlier claim is ignored: the process has emptied the clipboard since and
// claimed the selection again.
void clipboard_ownership_lost(uint64_t generation) {
    Clipboard& c = clipboard();
    HWND previous;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        if (generation != c.generation || !c.owned_here) {
            return;
        }
        free_formats(c);
        c.owned_here = false;
        previous = c.owner;
        c.owner = nullptr;
    }
    // Sent after the lock is released, so the old owner may call back into the clipboard.
    if (previous) {
        SendMessageW(previous, WM_DESTROYCLIPBOARD, 0, 0);
    }
}

// Only the owning window counts. Delayed formats are rendered first, without the lock, so its
// procedure can call back into the clipboard; what is still null afterwards is dropped, while
// owned_here stays and the rendered data remain the clipboard.
void clipboard_window_destroyed(HWND window) {
    Clipboard& c = clipboard();
    bool delayed = false;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        if (!window || c.owner != window || !c.owned_here) {
            return;
        }
        for (auto& entry : c.formats) {
            delayed = delayed || !entry.second;
        }
    }
    if (delayed) {
        SendMessageW(window, WM_RENDERALLFORMATS, 0, 0);
    }
    std::lock_guard<std::mutex> guard(c.lock);
    // Another window emptied the clipboard while the lock was free: nothing of its formats is
    // touched.
    if (c.owner != window) {
        return;
    }
    c.formats.erase(std::remove_if(c.formats.begin(), c.formats.end(),
                                   [](const std::pair<UINT, HGLOBAL>& entry) { return !entry.second; }),
                    c.formats.end());
    c.owner = nullptr;
}

}  // namespace winapi_internal

using namespace winapi_internal;

BOOL WINAPI OpenClipboard(HWND window) {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    // Fails with ERROR_ACCESS_DENIED while open by any thread, the caller included.
    if (c.open) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    c.open = true;
    c.open_thread = GetCurrentThreadId();
    c.open_window = window;
    // Another client's data may have changed since the last time: read it afresh.
    free_foreign(c);
    return TRUE;
}

BOOL WINAPI CloseClipboard() {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!opened_by_caller(c)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    c.open = false;
    c.open_window = nullptr;
    return TRUE;
}

BOOL WINAPI EmptyClipboard() {
    Clipboard& c = clipboard();
    HWND previous = nullptr;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        if (!opened_by_caller(c)) {
            SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
            return FALSE;
        }
        // Emptying again by the owning window sends nothing; window A owning and B emptying sends
        // A WM_DESTROYCLIPBOARD.
        if (c.owned_here && c.owner != c.open_window) {
            previous = c.owner;
        }
        free_formats(c);
        free_foreign(c);
        c.owned_here = true;
        // The owner is the window given to OpenClipboard, which may be null.
        c.owner = c.open_window;
        generation = ++c.generation;
    }
    // Claimed after the lock is released, with the new generation, which clipboard_ownership_lost
    // later compares.
    clipboard_x11_claim(generation);
    if (previous) {
        SendMessageW(previous, WM_DESTROYCLIPBOARD, 0, 0);
    }
    return TRUE;
}

HANDLE WINAPI SetClipboardData(UINT format, HANDLE data) {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    // Two callers are accepted: the owner that opened the clipboard with the window that emptied
    // it, or any thread giving data for a format being rendered.
    bool by_owner = opened_by_caller(c) && c.owned_here && c.owner && c.open_window == c.owner;
    bool renders = data && c.owned_here && is_rendering(c, format);
    if (format == 0 || (!by_owner && !renders)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    HGLOBAL* existing = find_format(c, format);
    if (existing) {
        // The same handle set twice is not freed.
        if (*existing && *existing != data) {
            GlobalFree(*existing);
        }
        *existing = data;
    } else {
        c.formats.emplace_back(format, data);
    }
    // Null data registers a delayed format; ERROR_SUCCESS tells it apart from a failure, which
    // also returns null.
    if (!data) {
        SetLastError(ERROR_SUCCESS);
    }
    return data;
}

HANDLE WINAPI GetClipboardData(UINT format) {
    Clipboard& c = clipboard();
    std::unique_lock<std::mutex> held(c.lock);
    if (!opened_by_caller(c)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (c.owned_here) {
        HGLOBAL data = owned_data(c, held, format);
        // CF_TEXT is made only once; later calls find the kept block.
        if (!data && format == CF_TEXT && !find_format(c, CF_TEXT)) {
            data = synthesized_text(c, held);
        }
        return data;
    }
    // The X read runs without the lock; its block is kept until the next OpenClipboard or
    // EmptyClipboard.
    held.unlock();
    HGLOBAL block = read_foreign(format);
    if (block) {
        held.lock();
        c.foreign_blocks.push_back(block);
    }
    return block;
}

// Needs no open clipboard; another client's formats are asked for without the lock.
BOOL WINAPI IsClipboardFormatAvailable(UINT format) {
    Clipboard& c = clipboard();
    std::vector<UINT> list;
    bool owned;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        owned = c.owned_here;
        if (owned) {
            list = owned_formats(c);
        }
    }
    if (!owned) {
        list = foreign_formats();
    }
    return std::find(list.begin(), list.end(), format) != list.end();
}

UINT WINAPI EnumClipboardFormats(UINT previous) {
    Clipboard& c = clipboard();
    std::vector<UINT> list;
    bool owned;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        if (!opened_by_caller(c)) {
            SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
            return 0;
        }
        owned = c.owned_here;
        if (owned) {
            list = owned_formats(c);
        }
    }
    if (!owned) {
        list = foreign_formats();
    }
    // 0 starts the list; a format not in the list gives 0. With {CF_UNICODETEXT, CF_TEXT}: 0 gives
    // CF_UNICODETEXT, that gives CF_TEXT, and CF_TEXT gives 0.
    auto next = previous == 0 ? list.begin() : std::find(list.begin(), list.end(), previous);
    if (previous != 0 && next != list.end()) {
        ++next;
    }
    // Set so that 0 at the end of the list is not taken for a failure.
    SetLastError(ERROR_SUCCESS);
    return next == list.end() ? 0 : *next;
}

HWND WINAPI GetClipboardOwner() {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> guard(c.lock);
    // Null while another X client owns the selection.
    return c.owned_here ? c.owner : nullptr;
}
