// The clipboard without an X display: the rules of opening and owning it, data kept and freed, CF_TEXT made
// from CF_UNICODETEXT, and delayed rendering by the owner window, within the process.
#include "winapi/windows.h"

#include "user/clipboard_internal.h"
#include "winapi/testing/clipboard_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace test_support;

namespace {

// Before anything can open a display: this program's clipboard must stay inside the process.
const bool no_display = [] { return unsetenv("DISPLAY") == 0; }();

// Every test in this fixture needs DISPLAY removed before the base fixture sets up its window, so
// each one runs against the clipboard kept inside the process.
class ClipboardLocalTest : public ClipboardWindowTest {
protected:
    void SetUp() override {
        // If unsetenv failed, the test stops here, before the base SetUp creates anything.
        ASSERT_TRUE(no_display);
        ClipboardWindowTest::SetUp();
    }
};

TEST_F(ClipboardLocalTest, OnlyOneThreadHasTheClipboardOpen) {
    ASSERT_TRUE(OpenClipboard(window_));
    std::thread([] {
        // The main thread holds the clipboard through window_, so an open from any other thread
        // fails with ERROR_ACCESS_DENIED, even an open with no window.
        EXPECT_FALSE(OpenClipboard(nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        // Nor may it use the clipboard the main thread opened.
        EXPECT_FALSE(EmptyClipboard());
        // The thread never opened the clipboard, so the set is refused and nullptr comes back.
        EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, text_block(u"x")), nullptr);
        EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
        // A thread that did not open the clipboard gets ERROR_CLIPBOARD_NOT_OPEN from
        // CloseClipboard, not ERROR_ACCESS_DENIED.
        EXPECT_FALSE(CloseClipboard());
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLIPBOARD_NOT_OPEN);
    }).join();
    ASSERT_TRUE(CloseClipboard());
    // After the main thread closes the clipboard, another thread can open it, here with no window
    // at all.
    std::thread([] {
        EXPECT_TRUE(OpenClipboard(nullptr));
        EXPECT_TRUE(CloseClipboard());
    }).join();
}

TEST_F(ClipboardLocalTest, CallsNeedTheClipboardOpen) {
    HGLOBAL block = text_block(u"kept by the caller");
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLIPBOARD_NOT_OPEN);
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, block), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLIPBOARD_NOT_OPEN);
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
    // EnumClipboardFormats returns 0 both at the end of the list and on failure; only GetLastError
    // tells the two apart.
    EXPECT_EQ(EnumClipboardFormats(0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLIPBOARD_NOT_OPEN);
    // GlobalFree returns nullptr on success, so this shows the refused block was still a live
    // handle that the clipboard never took.
    EXPECT_EQ(GlobalFree(block), nullptr);  // a refused block stays the caller's
}

TEST_F(ClipboardLocalTest, OpenedWithoutWindowTheClipboardHasNoOwnerAndTakesNoData) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    // EmptyClipboard succeeds without a window, but it leaves the clipboard with no owner.
    ASSERT_TRUE(EmptyClipboard());
    HGLOBAL block = text_block(u"nobody owns this");
    // With no owner, the data is refused, so the block stays the test's to free below.
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, block), nullptr);
    EXPECT_EQ(GetClipboardOwner(), nullptr);
    EXPECT_EQ(EnumClipboardFormats(0), 0u);
    EXPECT_TRUE(CloseClipboard());
    GlobalFree(block);
}

TEST_F(ClipboardLocalTest, DataIsKeptReplacedAndFreedByTheClipboard) {
    ASSERT_TRUE(OpenClipboard(window_));
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_EQ(GetClipboardOwner(), window_);
    HGLOBAL first = text_block(u"first");
    HGLOBAL second = text_block(u"héllo wörld");
    // Only the vector's size is used: 40 + 4 = 44 bytes are allocated, and the contents are never
    // copied into the block.
    std::vector<uint8_t> dib(40 + 4, 0);
    HGLOBAL image = GlobalAlloc(GMEM_MOVEABLE, dib.size());
    ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, first), first);
    ASSERT_EQ(SetClipboardData(CF_DIB, image), image);
    ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, second), second);
    // Setting a format that is already present frees the block it replaces, and GlobalSize then
    // reads 0 for the freed handle.
    EXPECT_EQ(GlobalSize(first), 0u) << "the replaced block was not freed";
    ASSERT_TRUE(CloseClipboard());

    // Reading needs no window; the data set under window_ is still there after the close.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), second);
    EXPECT_EQ(block_text(second), u"héllo wörld");
    // Formats in the order set, then the synthesized CF_TEXT.
    std::vector<UINT> formats;
    // A call with 0 starts the list, each call with the previous format gives the next one, and 0
    // ends it.
    for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
        formats.push_back(f);
    }
    // The replaced CF_UNICODETEXT keeps its first place, ahead of CF_DIB, and the CF_TEXT
    // synthesized from it comes last.
    EXPECT_EQ(formats, (std::vector<UINT>{CF_UNICODETEXT, CF_DIB, CF_TEXT}));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    // CF_DIB is not converted to CF_DIBV5; only CF_TEXT is synthesized.
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIBV5));
    HANDLE ansi = GetClipboardData(CF_TEXT);
    ASSERT_NE(ansi, nullptr);
    char expected[64] = {};
    // The expected bytes come from the same CP_ACP conversion, so the check holds whatever the
    // code page does with é and ö.
    WideCharToMultiByte(CP_ACP, 0, (LPCWSTR)u"héllo wörld", -1, expected, sizeof(expected), nullptr, nullptr);
    EXPECT_STREQ((const char*)GlobalLock(ansi), expected);
    GlobalUnlock(ansi);

    // EmptyClipboard frees every block it holds, and that includes the synthesized CF_TEXT block
    // handed out above.
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_EQ(GlobalSize(second), 0u);
    EXPECT_EQ(GlobalSize(image), 0u);
    EXPECT_EQ(GlobalSize(ansi), 0u);
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_TRUE(CloseClipboard());
}

TEST_F(ClipboardLocalTest, DelayedFormatIsRenderedOnceByTheOwnerWindow) {
    int renders = 0;
    on_render_format([&](UINT format) {
        renders++;
        // Only text is rendered; the owner must not open the clipboard (the consumer has it open).
        if (format == CF_UNICODETEXT) {
            // The data is set while the consumer has the clipboard open, and the owner never opens
            // it.
            EXPECT_NE(SetClipboardData(CF_UNICODETEXT, text_block(u"rendered late")), nullptr);
        }
    });
    // Offering only announces the formats, so no render happens yet.
    ASSERT_TRUE(offer_delayed(window_, {CF_UNICODETEXT, CF_DIB}));
    EXPECT_EQ(renders, 0);

    // The consumer is another thread; the owner's thread serves the sent WM_RENDERFORMAT meanwhile.
    std::u16string text;
    bool image_missing = false;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        if (OpenClipboard(nullptr)) {
            HANDLE first = GetClipboardData(CF_UNICODETEXT);
            // The second read returns the same handle, because the rendered block is kept and the
            // format is not rendered again.
            HANDLE again = GetClipboardData(CF_UNICODETEXT);
            text = first && first == again ? block_text(first) : u"<not the same block>";
            // The render for CF_DIB sets nothing, so the read yields nullptr.
            image_missing = GetClipboardData(CF_DIB) == nullptr;
            CloseClipboard();
        }
        done = true;
    });
    // The consumer blocks while WM_RENDERFORMAT is sent to window_. It can only be served if this
    // thread pumps messages, so without the pump the wait would run out after 5000 ms.
    EXPECT_TRUE(pump_until(5000, [&] { return done.load(); }));
    consumer.join();
    EXPECT_EQ(text, u"rendered late");
    EXPECT_TRUE(image_missing);
    EXPECT_EQ(renders, 2);  // text once, the image once (which gave nothing)
}

TEST_F(ClipboardLocalTest, RenderedDataMayComeFromAnotherThreadOnlyDuringTheRender) {
    on_render_format([](UINT format) {
        // As the platform does: the data arrives on another thread while the owner waits.
        std::thread([format] {
            EXPECT_NE(SetClipboardData(format, text_block(u"from the channel thread")), nullptr);
        }).join();
    });
    ASSERT_TRUE(offer_delayed(window_, {CF_UNICODETEXT}));

    HGLOBAL stray = text_block(u"not asked for");
    // Outside a render, data from a thread that has not opened the clipboard is refused, so the
    // block is freed by the test.
    std::thread([&] { EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, stray), nullptr); }).join();
    GlobalFree(stray);

    ASSERT_TRUE(OpenClipboard(nullptr));
    // This read triggers the render, whose data comes from the helper thread while the owner
    // waits.
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(block_text(data), u"from the channel thread");
    EXPECT_TRUE(CloseClipboard());
}

TEST_F(ClipboardLocalTest, NewOwnerMakesThePreviousOneLoseItsFormats) {
    int destroyed = 0;
    // Returning true marks WM_DESTROYCLIPBOARD and WM_RENDERFORMAT as handled with result 0.
    // Renders set nothing, and each destroy adds one to the count.
    clipboard_window_handler() = [&](UINT message, WPARAM, LRESULT* result) {
        destroyed += message == WM_DESTROYCLIPBOARD;
        *result = 0;
        return message == WM_DESTROYCLIPBOARD || message == WM_RENDERFORMAT;
    };
    ASSERT_TRUE(offer_delayed(window_, {CF_UNICODETEXT}));

    std::atomic<bool> done{false};
    std::thread other([&] {
        HWND taker = create_clipboard_window();
        // Putting text through a window of another thread takes ownership, and window_ gets
        // WM_DESTROYCLIPBOARD, served by the pump below.
        EXPECT_TRUE(put_text(taker, u"taken"));
        EXPECT_EQ(GetClipboardOwner(), taker);
        DestroyWindow(taker);
        done = true;
    });
    EXPECT_TRUE(pump_until(5000, [&] { return done.load(); }));
    other.join();
    // Exactly one WM_DESTROYCLIPBOARD reached the previous owner.
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ClipboardLocalTest, DestroyedOwnerRendersWhatItCanAndTheRestVanishes) {
    int render_all = 0;
    clipboard_window_handler() = [&](UINT message, WPARAM, LRESULT* result) {
        if (message != WM_RENDERALLFORMATS) {
            return false;
        }
        render_all++;
        // Unlike a single-format render, WM_RENDERALLFORMATS has the owner open the clipboard
        // itself, and it is still the owner while it does.
        EXPECT_TRUE(OpenClipboard(window_));
        EXPECT_EQ(GetClipboardOwner(), window_);
        // Only text is rendered; CF_DIB is left unrendered on purpose.
        EXPECT_NE(SetClipboardData(CF_UNICODETEXT, text_block(u"saved")), nullptr);
        EXPECT_TRUE(CloseClipboard());
        *result = 0;
        return true;
    };
    ASSERT_TRUE(offer_delayed(window_, {CF_UNICODETEXT, CF_DIB}));

    // What DestroyWindow does for the clipboard before the window goes.
    winapi_internal::clipboard_window_destroyed(window_);
    EXPECT_EQ(render_all, 1);
    // Once the owner is gone, the clipboard has no owner.
    EXPECT_EQ(GetClipboardOwner(), nullptr);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE text = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(block_text(text), u"saved");
    // The unrendered delayed CF_DIB is dropped rather than left as a promise nobody can keep.
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
    EXPECT_EQ(GetClipboardData(CF_DIB), nullptr);
    EXPECT_TRUE(CloseClipboard());
}

}  // namespace
