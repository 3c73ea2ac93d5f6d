// The clipboard bridge end to end: a scripted guest agent on one side, xclip on a private Xvfb on the other.
// The guest's text and image are pasted by xclip through a request to the guest; the guest's own requests are
// answered empty, as the local clipboard is never offered to it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/red_client.h"
#include "platform/clipboard.h"
#include "platform/session_block.h"
#include "app/testing/fake_agent_server.h"
#include "winapi/image_codec.h"
#include "winapi/testing/clipboard_window.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/png_samples.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

using namespace fake_agent;
using fake_spice::put32;

namespace {

// Ignores every connection and mouse event and answers the monitor and display-mode queries with
// fixed values. The client's agent start-up then has one monitor entry and one mode to report
// without a real display, while get_user_display_size reports that it has no size.
class Listener : public RedClient::Listener {
public:
    void on_connected() override {}
    void on_disconnected(int) override {}
    void on_mouse_mode_changed(uint32_t) override {}
    void on_connect_failed() override {}
    bool query_monitors(std::vector<RedClient::AgentMonitor>* out) override {
        *out = {{32, 1024, 768, 0, 0, 0, 0}};
        return true;
    }
    bool get_user_display_size(uint32_t*, uint32_t*) override { return false; }
    std::vector<RedClient::DisplayMode> display_modes() override { return {{1024, 768}}; }
    void on_guest_address_changed(const std::string&, const std::string&) override {}
    void lock_workstation() override {}
};

// Appends each value through put32 in the given order, so words({a, b}) is eight bytes; every
// agent message body this test sends or expects is built from it.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        put32(out, v);
    }
    return out;
}

// Puts the clipboard type as one put32 word before the data, the body the guest sends in
// AGENT_CLIPBOARD; five bytes of data give a nine-byte body.
std::vector<uint8_t> typed(uint32_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = words({type});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Runs xclip's paste on another thread while this one, the clipboard window's, serves the renders.
std::string xclip_paste(const char* target) {
    // output is written only by the runner thread and read here only after join, so it needs no
    // lock; done is the only value read while both threads run.
    std::string output;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        std::string command = "xclip -selection clipboard -t '" + std::string(target) + "' -o 2>/dev/null";
        // If popen fails, output stays empty and done is still set, so the pump below ends at once
        // instead of running out its 15 seconds.
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[65536];
            size_t n;
            // Reads in 64 KiB chunks until fread returns 0, so a paste larger than one buffer is
            // appended whole.
            while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
                output.append(buffer, n);
            }
            pclose(pipe);
        }
        done = true;
    });
    // xclip blocks until the render is served, and renders are served only by pumping this
    // thread's messages; joining without pumping would never return. The pump gives up after 15000
    // ms, but the join after it still waits for xclip to exit.
    test_support::pump_until(15000, [&] { return done.load(); });
    runner.join();
    return output;
}

// Decodes a PNG into a DIB and copies the whole global block before freeing it. Input the codec
// cannot decode gives an empty vector, which the test rules out before it compares two results.
std::vector<uint8_t> dib_of(const std::vector<uint8_t>& png) {
    std::vector<uint8_t> out;
    HGLOBAL block = image_codec_decode_to_dib(png.data(), png.size(), IMAGE_CODEC_PNG);
    if (block) {
        const uint8_t* bytes = (const uint8_t*)GlobalLock(block);
        out.assign(bytes, bytes + GlobalSize(block));
        GlobalUnlock(block);
        GlobalFree(block);
    }
    return out;
}

// Each test starts with the client connected to a fake agent server over unsecured links, with a
// PlatformClipboard on the test's clipboard window and the application loop on its own thread.
class ClipboardBridgeX11Test : public test_support::ClipboardWindowTest {
protected:
    void SetUp() override {
        // Both checks come first, before the session block, the event or the clipboard exist.
        KTW_REQUIRE_XVFB();
        KTW_REQUIRE_PROGRAM("xclip");
        ClipboardWindowTest::SetUp();
        // Starts from an empty session block, so values set by another test in the same process do
        // not carry over.
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::DECT_TIME, 5000);
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        board_.reset(new PlatformClipboard(window_, event_, 5000));
        board_->set_listener(&client_);
        // render_format requests reaching the clipboard window are handed to this clipboard.
        // RedClient is pointed at it before connecting, so the guest's grab lands on it.
        test_support::on_render_format([this](UINT format) { board_->render_format(format); });
        RedClient::set_clipboard_for_testing(board_.get());
        loop_thread_ = std::thread([this] { loop_.run(); });
        std::map<uint8_t, uint32_t> plain;
        // Every channel type from 1 to 10 gets the unsecured connection option, which is what the
        // fake server accepts.
        for (uint8_t type = 1; type <= 10; type++) {
            plain[type] = RedPeer::ConnectionOptions::CON_OP_UNSECURE;
        }
        client_.set_security(plain);
        client_.set_target("127.0.0.1", server_.port(), -1, 0);
        client_.set_vm_id(1);
        client_.connect();
        // The handshake runs in a fixed order: accept the link, send init, wait for the client's
        // capabilities, announce the guest's, then wait for the client's monitors config. SetUp
        // returns only after that last step, so every test starts after the agent start-up
        // exchange.
        ASSERT_TRUE(server_.accept_main());
        server_.send_init();
        ASSERT_TRUE(server_.wait_agent_message(RedClient::AGENT_ANNOUNCE_CAPABILITIES));
        // The guest's agent takes the clipboard by demand.
        server_.send_agent_message(RedClient::AGENT_ANNOUNCE_CAPABILITIES, words({0, 0x20}));
        ASSERT_TRUE(server_.wait_agent_message(RedClient::AGENT_MONITORS_CONFIG));
    }

    // The server is closed and the loop thread joined before RedClient's clipboard pointer is
    // cleared and the clipboard destroyed. No loop work can then reach a freed clipboard.
    void TearDown() override {
        server_.close();
        // abort returns false until it has finished; the loop thread is still running here and
        // handles whatever abort queues.
        while (!client_.abort()) {
        }
        loop_.quit(0);
        if (loop_thread_.joinable()) {
            loop_thread_.join();
        }
        RedClient::set_clipboard_for_testing(nullptr);
        board_.reset();
        if (event_) {
            CloseHandle(event_);
        }
        SessionBlock::clear();
        ClipboardWindowTest::TearDown();
    }

    // The guest grabs the clipboard with the type, which shows locally as the format, and answers the
    // client's request for it with data; what xclip pastes under the target.
    std::string paste_from_guest(uint32_t type, UINT format, const std::vector<uint8_t>& data,
                                 const char* target) {
        // After the grab, waits up to 5000 ms until the local clipboard is owned by the guest and
        // offers the format. On a timeout, it reports the failure and returns an empty string
        // without pasting.
        server_.send_agent_message(RedClient::AGENT_CLIPBOARD_GRAB, words({type}));
        if (!test_support::pump_until(5000, [&] {
                return board_->get_clipboard_owner() == CLIPBOARD_OWNER_GUEST &&
                       IsClipboardFormatAvailable(format);
            })) {
            ADD_FAILURE() << "the guest's grab did not take the clipboard";
            return "";
        }
        // Counts the requests already seen, so the guest thread waits for the next one. In the
        // test, the image paste waits for request number two, because the text paste has already
        // produced one.
        size_t requests = server_.count_agent_messages(RedClient::AGENT_CLIPBOARD_REQUEST);
        std::atomic<bool> answered{false};
        // The client sends its request only when xclip asks for the data, and xclip asks only
        // while xclip_paste pumps this thread. The answer therefore has to come from a second
        // thread.
        std::thread guest([&] {
            AgentMessage request;
            if (server_.wait_agent_message(RedClient::AGENT_CLIPBOARD_REQUEST, &request, requests + 1)) {
                // The client must ask for exactly the type the guest grabbed.
                EXPECT_EQ(words({type}), request.body);
                server_.send_agent_message(RedClient::AGENT_CLIPBOARD, typed(type, data), 1000);
                answered = true;
            }
        });
        std::string pasted = xclip_paste(target);
        guest.join();
        // answered stays false if no request came, which marks the test failed even when some text
        // was pasted.
        EXPECT_TRUE(answered) << "the client did not ask the guest";
        return pasted;
    }

    HANDLE event_ = nullptr;
    std::unique_ptr<PlatformClipboard> board_;
    MainServer server_;
    ProcessLoop loop_{nullptr};
    std::thread loop_thread_;
    Listener listener_;
    // Declared after loop_ and listener_, which it holds references to, so it is built after them
    // and destroyed before them.
    RedClient client_{loop_, listener_};
};

TEST_F(ClipboardBridgeX11Test, GuestTextAndImageArePastedAndGuestRequestsAreAnsweredEmpty) {
    // Text, across several agent-data messages and with characters beyond ASCII.
    std::string text = "guest text: héllo € ✓\nline two";
    EXPECT_EQ(text, paste_from_guest(GUEST_CLIPBOARD_UTF8_TEXT, CF_UNICODETEXT,
                                     std::vector<uint8_t>(text.begin(), text.end()), "UTF8_STRING"));

    // A PNG image: xclip gets a PNG holding the same pixels.
    std::vector<uint8_t> png(std::begin(test_support::kPngRgba2x2), std::end(test_support::kPngRgba2x2));
    // The DIB format is what a PNG grab shows as locally, and xclip asks for it back as image/png.
    std::string pasted = paste_from_guest(GUEST_CLIPBOARD_IMAGE_PNG, CF_DIB, png, "image/png");
    ASSERT_GE(pasted.size(), 8u);
    // The first eight bytes are the PNG signature. Checking them proves xclip received a PNG
    // rather than another encoding.
    EXPECT_EQ(std::string((const char*)png.data(), 8), pasted.substr(0, 8));
    std::vector<uint8_t> expected = dib_of(png);
    ASSERT_FALSE(expected.empty());
    // Pixels are compared through decoded DIBs, so the check does not depend on the PNG being
    // encoded byte for byte the same.
    EXPECT_EQ(expected, dib_of(std::vector<uint8_t>(pasted.begin(), pasted.end())));

    // The guest asks for the client's clipboard: the answer is always empty.
    for (uint32_t type : {GUEST_CLIPBOARD_UTF8_TEXT, GUEST_CLIPBOARD_IMAGE_PNG}) {
        // Counts earlier AGENT_CLIPBOARD messages, which include none from the client so far, so
        // the wait is for the answer to this request.
        size_t answers = server_.count_agent_messages(RedClient::AGENT_CLIPBOARD);
        server_.send_agent_message(RedClient::AGENT_CLIPBOARD_REQUEST, words({type}));
        AgentMessage answer;
        ASSERT_TRUE(server_.wait_agent_message(RedClient::AGENT_CLIPBOARD, &answer, answers + 1));
        // A request for either type is answered with the type GUEST_CLIPBOARD_NONE and no data.
        EXPECT_EQ(words({GUEST_CLIPBOARD_NONE}), answer.body);
    }
}

}  // namespace
