// The display channel against a scripted server: plain and compact headers, both list forms, the compressed
// body that cannot be expanded, surfaces made and destroyed, draw messages into a small surface against the
// pixels they must leave, and the caches. The application loop runs on a thread of its own, as the main
// loop would.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <cstdlib>
#include <filesystem>

#include "app/red_client.h"
#include "codecs/glz_decoded_image.h"
#include "display/display_channel.h"
#include "display/video_streams.h"
#include "display/screen/red_screen.h"
#include "display/vrix_wrapper.h"
#include "platform/layer_cursor.h"
#include "platform/monitor.h"
#include "transport/tunnel/core_component_loader.h"
#include "platform/session_block.h"
#include "display/testing/fake_application.h"
#include "display/testing/sized_monitor.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/fake_spice_server.h"
#include "winapi/testing/sanitizers.h"

using namespace channel_test;
using namespace fake_spice;

namespace {

const uint32_t kSide = 8;
// Hundreds of megabytes of fresh pages can take many seconds on a loaded machine.
const uint32_t kLargeWaitMs = 60000;
const uint32_t kOptWanWord1 = 1u << (SPICE_DISPLAY_CAP_COMPACT_DRAWS - 32);

struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) {
        put16(b, v);
        return *this;
    }
    Bytes& u32(uint32_t v) {
        put32(b, v);
        return *this;
    }
    Bytes& u64(uint64_t v) {
        put64(b, v);
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // A draw message's base: surface, box (sent top, left, bottom, right) and no clip.
    Bytes& base(uint32_t surface, int32_t left, int32_t top, int32_t right, int32_t bottom) {
        return u32(surface)
            .u32(uint32_t(top))
            .u32(uint32_t(left))
            .u32(uint32_t(bottom))
            .u32(uint32_t(right))
            .u8(0);
    }
    Bytes& no_mask() { return u8(0).u32(0).u32(0).u32(0); }
};

std::vector<uint8_t> surface_create(uint32_t id, uint32_t width, uint32_t height, uint32_t flags,
                                    uint32_t format = 32) {
    return Bytes().u32(id).u32(width).u32(height).u32(format).u32(flags).b;
}

std::vector<uint8_t> fill(uint32_t surface, int32_t l, int32_t t, int32_t r, int32_t b, uint32_t color) {
    return Bytes()
        .base(surface, l, t, r, b)
        .u8(SPICE_BRUSH_TYPE_SOLID)
        .u32(color)
        .u16(SPICE_ROPD_OP_PUT)
        .no_mask()
        .b;
}

// A compact sub-header: flags (size bytes - 1, bit 2 when a code follows), the code, the size.
std::vector<uint8_t> compact(int code, const std::vector<uint8_t>& body) {
    Bytes h;
    uint32_t size = uint32_t(body.size());
    uint8_t size_len = size < 0x100 ? 1 : size < 0x10000 ? 2 : 4;
    h.u8(uint8_t((size_len - 1) | (code >= 0 ? 4 : 0)));
    if (code >= 0) {
        h.u8(uint8_t(code));
    }
    for (uint8_t i = 0; i < size_len; i++) {
        h.u8(uint8_t(size >> (8 * i)));
    }
    return h.raw(body).b;
}

std::vector<uint8_t> plain_sub(uint16_t type, const std::vector<uint8_t>& body) {
    return Bytes().u16(type).u32(uint32_t(body.size())).raw(body).b;
}

// Type 8: count, offsets from the body start, the sub-messages.
std::vector<uint8_t> offset_list(const std::vector<std::vector<uint8_t>>& subs) {
    Bytes list;
    list.u16(uint16_t(subs.size()));
    uint32_t at = 2 + 4 * uint32_t(subs.size());
    for (const auto& sub : subs) {
        list.u32(at);
        at += uint32_t(sub.size());
    }
    for (const auto& sub : subs) {
        list.raw(sub);
    }
    return list.b;
}

std::vector<uint8_t> sequential_list(const std::vector<std::vector<uint8_t>>& subs) {
    Bytes list;
    list.raw(std::vector<uint8_t>(16, 0));
    for (const auto& sub : subs) {
        list.raw(sub);
    }
    return list.b;
}

class DisplayChannelTest : public testing::Test {
protected:
    void SetUp() override {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);
    }

    // Links with the mini header and channel word 1 (opt-WAN and what else the server grants); link receives
    // the client's link message.
    void start(bool opt_wan, uint32_t word1 = 0, LinkRequest* link = nullptr) {
        app.canvas_types = {CANVAS_TYPE_SW};
        loop_thread = std::thread([this] {
            while (!stop_loop) {
                app.run_events();
                Sleep(1);
            }
        });
        client.port = server.port();
        channel.reset(new DisplayChannel(client, 0, app, images));
        channel->start();
        channel->connect();
        conn = server.accept();
        ASSERT_TRUE(conn && conn->accept_link(link, {kCommonCapMiniHeader},
                                              {0, word1 | (opt_wan ? kOptWanWord1 : 0)}));
        ASSERT_TRUE(wait_until(kWaitMs, [this] { return channel->get_state() == RedChannel::CONNECTED; }));
        ASSERT_EQ(opt_wan, channel->opt_wan());
        fake_spice::Message init;
        ASSERT_TRUE(conn->read_message_of_type(SPICE_MSGC_DISPLAY_INIT, &init));
    }

    // The second head: the display channel of id 1, linked beside the first.
    void start_second() {
        second.reset(new DisplayChannel(client, 1, app, images));
        second->start();
        second->connect();
        second_conn = server.accept();
        ASSERT_TRUE(second_conn && second_conn->accept_link(nullptr, {kCommonCapMiniHeader}, {0, 0}));
        ASSERT_TRUE(wait_until(kWaitMs, [this] { return second->get_state() == RedChannel::CONNECTED; }));
        fake_spice::Message init;
        ASSERT_TRUE(second_conn->read_message_of_type(SPICE_MSGC_DISPLAY_INIT, &init));
    }

    void TearDown() override {
        conn.reset();
        second_conn.reset();
        // A channel ends once its worker is through the message it handles, which may be a fill of hundreds
        // of megabytes. One that never ends is left alive: destroyed under its running worker it would crash
        // the program and hide the failure.
        for (std::unique_ptr<DisplayChannel>* each : {&channel, &second}) {
            std::unique_ptr<DisplayChannel>& ending = *each;
            if (ending && !wait_until(kLargeWaitMs, [&ending] { return ending->abort(); })) {
                ADD_FAILURE() << "the channel's worker did not end";
                ending.release();
            }
            ending.reset();
        }
        stop_loop = true;
        if (loop_thread.joinable()) {
            loop_thread.join();
        }
        SessionBlock::clear();
    }

    // A message in the channel's framing: the mini header, or a compact header in the opt-WAN mode.
    void send(uint16_t type, const std::vector<uint8_t>& body) { conn->send_message(type, body); }

    // True once the channel handled everything sent before (it answers a ping in order); false when it
    // closed the connection instead. Even a surface of a few megabytes takes many seconds of fresh pages on
    // a loaded machine: the wait is that of the largest messages.
    bool synced(uint32_t timeout_ms = kLargeWaitMs) { return synced(*channel, *conn, timeout_ms); }
    bool synced(DisplayChannel& on, Connection& link, uint32_t timeout_ms = kLargeWaitMs) {
        std::vector<uint8_t> ping = Bytes().u32(77).u64(0).b;
        if (on.opt_wan()) {
            link.send_all(compact(4, ping));
        } else {
            link.send_message(SPICE_MSG_PING, ping);
        }
        fake_spice::Message message;
        while (link.read_message(&message, timeout_ms)) {
            if (message.type == SPICE_MSGC_PONG) {
                return true;
            }
        }
        return false;
    }

    // The pixel of a surface (0xRRGGBB); 0xFFFFFFFF when the surface does not exist.
    uint32_t pixel(uint32_t surface, int x, int y) {
        Canvas* canvas = channel->canvas_of(surface);
        if (!canvas) {
            return 0xFFFFFFFF;
        }
        SpiceCanvas* c = canvas->get_internal_canvas();
        uint32_t value = 0;
        SpiceRect area = {x, y, x + 1, y + 1};
        c->ops->read_bits(c, reinterpret_cast<uint8_t*>(&value), 4, &area);
        return value & 0xFFFFFF;
    }

    FakeApplication app;
    std::atomic<bool> stop_loop{false};
    std::thread loop_thread;
    Server server;
    TestClient client;
    DisplaySharedImages images;
    std::unique_ptr<DisplayChannel> channel;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<DisplayChannel> second;
    std::unique_ptr<Connection> second_conn;
};

// Runs the work on the application loop's thread (where the screens and their windows live) and waits for
// it: after every event posted before it.
void on_main_loop(FakeApplication& app, std::function<void()> work) {
    class Work : public SyncEvent {
    public:
        explicit Work(std::function<void()> work) : _work(std::move(work)) {}

    protected:
        void do_response(AbstractProcessLoop&) override { _work(); }

    private:
        std::function<void()> _work;
    };
    auto* event = new Work(std::move(work));
    app.main_loop().push_event(event);
    event->wait();
    event->unref();
}

TEST_F(DisplayChannelTest, SurfacesAreMadeReplacedAndDestroyed) {
    start(false);
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(3, 4, 4, 0));
    ASSERT_TRUE(synced());
    EXPECT_TRUE(channel->has_surface(0));
    EXPECT_TRUE(channel->has_surface(3));
    EXPECT_NE(nullptr, channel->screen()) << "the primary surface attaches the layer";

    // A surface made again replaces the old one (the old canvas is deleted first).
    send(SPICE_MSG_DISPLAY_DRAW_FILL, fill(3, 0, 0, 4, 4, 0x112233));
    ASSERT_TRUE(synced());
    EXPECT_EQ(0x112233u, pixel(3, 1, 1));
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(3, 4, 4, 0));
    ASSERT_TRUE(synced());
    EXPECT_EQ(0u, pixel(3, 1, 1));

    // Flags bit 0 makes the primary surface whatever the id; a 24-bit mode makes a 16-bit one.
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(5, kSide, kSide, 1));
    ASSERT_TRUE(synced());
    EXPECT_FALSE(channel->has_surface(5));
    EXPECT_TRUE(channel->has_surface(0));

    send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(3).b);
    send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(9).b);  // unknown: logged only
    ASSERT_TRUE(synced());
    EXPECT_FALSE(channel->has_surface(3));
    send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(0).b);
    ASSERT_TRUE(synced());
    EXPECT_FALSE(channel->has_surface(0));
    EXPECT_EQ(nullptr, channel->screen()) << "destroying the primary surface detaches the layer";
    EXPECT_EQ(0, client.disconnects());
}

// Two heads, both screens minimized: the size of a primary surface made meanwhile is owed to its own screen,
// which takes it as its window leaves the minimized state; the other display making or destroying its own
// primary surface changes nothing of it.
TEST_F(DisplayChannelTest, SizeOwedToAMinimizedScreenIsThatScreensOwn) {
    start(false);
    start_second();
    using Resizes = std::vector<FakeApplication::Resize>;
    auto set_minimized = [&](int id, bool minimized) {
        on_main_loop(app, [&] {
            SessionScreen* screen = app.get_screen(id);
            SendMessageW(screen->window, WM_SIZE, minimized ? SIZE_MINIMIZED : SIZE_RESTORED, 0);
            screen->unref();
        });
    };
    struct Case {
        const char* name;
        bool second_destroys;
        Resizes first_takes;
        Resizes second_takes;
    };
    const Case cases[] = {
        {"the second display makes its own", false, {{0, 640, 480}}, {{1, 1024, 768}}},
        {"the second display makes and destroys its own", true, {{0, 640, 480}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_minimized(0, true);
        set_minimized(1, true);
        send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, 640, 480, 1));
        ASSERT_TRUE(synced());
        second_conn->send_message(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, 1024, 768, 1));
        if (c.second_destroys) {
            second_conn->send_message(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(0).b);
        }
        ASSERT_TRUE(synced(*second, *second_conn));
        // What the screen asked of the application as it was restored (and what the loop ran before that).
        auto restore = [&](int id) {
            Resizes taken;
            on_main_loop(app, [&] { app.resizes.clear(); });
            set_minimized(id, false);
            on_main_loop(app, [&] { taken.swap(app.resizes); });
            return taken;
        };
        EXPECT_EQ(c.first_takes, restore(0)) << "the first screen restored";
        EXPECT_EQ(c.second_takes, restore(1)) << "the second screen restored";
        send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(0).b);
        ASSERT_TRUE(synced());
    }
    EXPECT_EQ(0, client.disconnects());
}

TEST_F(DisplayChannelTest, DrawsLeaveTheirPixels) {
    start(false);
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    struct Case {
        const char* name;
        uint16_t type;
        std::vector<uint8_t> body;
        uint32_t inside;   // at (2, 2)
        uint32_t outside;  // at (6, 6)
    };
    const uint32_t red = 0xFF0000;
    const Case cases[] = {
        {"fill", SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, 0, 0, 4, 4, red), red, 0},
        {"whiteness", SPICE_MSG_DISPLAY_DRAW_WHITENESS, Bytes().base(0, 0, 0, 4, 4).no_mask().b, 0xFFFFFF, 0},
        {"invers", SPICE_MSG_DISPLAY_DRAW_INVERS, Bytes().base(0, 0, 0, 8, 8).no_mask().b, 0, 0xFFFFFF},
        {"blackness", SPICE_MSG_DISPLAY_DRAW_BLACKNESS, Bytes().base(0, 4, 4, 8, 8).no_mask().b, 0, 0},
        // The top-left quarter (now black) copied over the whole of the bottom-right one after a white fill.
        {"fill white", SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, 0, 0, 8, 8, 0xFFFFFF), 0xFFFFFF, 0xFFFFFF},
        {"fill corner", SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, 0, 0, 4, 4, 0x0000FF), 0x0000FF, 0xFFFFFF},
        {"copy bits", SPICE_MSG_DISPLAY_COPY_BITS, Bytes().base(0, 4, 4, 8, 8).u32(0).u32(0).b, 0x0000FF,
         0x0000FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.type, c.body);
        ASSERT_TRUE(synced());
        EXPECT_EQ(c.inside, pixel(0, 2, 2));
        EXPECT_EQ(c.outside, pixel(0, 6, 6));
    }
    // A draw to a surface that does not exist is skipped; the channel goes on.
    send(SPICE_MSG_DISPLAY_DRAW_FILL, fill(7, 0, 0, 4, 4, red));
    ASSERT_TRUE(synced());
    EXPECT_EQ(0, client.disconnects());
}

// CHECKDIFF: a checked draw runs on the surface's check canvas too and the box is compared. The check draw
// takes the images the draw fetched: an image the server asks to cache is stored once, so one removal (105)
// takes it out, and nothing differs.
TEST_F(DisplayChannelTest, CheckDrawingComparesAndStoresEveryImageOnce) {
    ::setenv("CHECKDIFF", "1", 1);
    start(false);
    ::unsetenv("CHECKDIFF");
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    // A copy of a 2 x 2 bitmap to be cached as 0x1234; its source at 57 = 21 + 36.
    std::vector<uint8_t> copy = Bytes()
                                    .base(0, 0, 0, 2, 2)
                                    .u32(57)
                                    .u32(0)
                                    .u32(0)
                                    .u32(2)
                                    .u32(2)
                                    .u16(SPICE_ROPD_OP_PUT)
                                    .u8(SPICE_IMAGE_SCALE_MODE_NEAREST)
                                    .no_mask()
                                    .u64(0x1234)
                                    .u8(SPICE_IMAGE_TYPE_BITMAP)
                                    .u8(SPICE_IMAGE_FLAGS_CACHE_ME)
                                    .u32(2)
                                    .u32(2)
                                    .u8(SPICE_BITMAP_FMT_32BIT)
                                    .u8(SPICE_BITMAP_FLAGS_TOP_DOWN)
                                    .u32(2)
                                    .u32(2)
                                    .u32(8)
                                    .u32(0)
                                    .u32(0x00112233)
                                    .u32(0x00445566)
                                    .u32(0x00778899)
                                    .u32(0x00AABBCC)
                                    .b;
    testing::internal::CaptureStderr();
    send(SPICE_MSG_DISPLAY_DRAW_COPY, copy);
    bool ok = synced();
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(0xAABBCCu, pixel(0, 1, 1));
    EXPECT_EQ(std::string::npos, said.find("equal fails")) << said;
    send(SPICE_MSG_DISPLAY_INVAL_LIST, Bytes().u16(1).u8(1).u64(0x1234).b);
    ASSERT_TRUE(synced());
    EXPECT_THROW(channel->pixmap_cache().remove(0x1234), Exception) << "the image was stored twice";
    EXPECT_EQ(0, client.disconnects());
}

// A host-rendered desktop stored as full screen, whose guest display follows the window: before the 3D
// plug-in sizes it, the primary surface takes the size of the monitor the screen is bound to; otherwise the
// size the server asked for.
TEST_F(DisplayChannelTest, HostRenderedFullScreenSurfaceTakesTheMonitorsSize) {
    SizedMonitor monitor(24, 16);
    app.monitor_for_screen = &monitor;
    app.window_state.full_screen = true;
    app.display_follows_window = true;
    ASSERT_FALSE(VrixWrapper::get_instance().surface_reset());
    start(false);
    struct Case {
        uint32_t graphic_type;
        bool full_screen;
        int width;
    } cases[] = {{2, true, 24}, {0, true, kSide}, {2, false, kSide}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.graphic_type << (c.full_screen ? " full screen" : " windowed"));
        SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, c.graphic_type);
        app.window_state.full_screen = c.full_screen;
        send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
        ASSERT_TRUE(synced());
        ASSERT_NE(nullptr, channel->canvas_of(0));
        EXPECT_EQ(c.width, channel->canvas_of(0)->get_internal_canvas()->base.width);
    }
    if (SessionScreen* screen = app.screen()) {
        screen->monitor = nullptr;
    }
    SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, 0);
}

// Boxes from anywhere in the 32-bit plane: what lies inside the surface is drawn and invalidated, the rest is
// dropped before any arithmetic (a left of INT_MIN would overflow the screen's invalidation).
TEST_F(DisplayChannelTest, BoxesPastTheSurfaceAreClippedToIt) {
    start(false);
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    ASSERT_TRUE(synced());
    ASSERT_NE(nullptr, channel->screen());
    const int32_t lo = INT32_MIN;
    const int32_t hi = INT32_MAX;
    struct Case {
        const char* name;
        uint16_t type;
        std::vector<uint8_t> body;
        uint32_t at_2_2, at_2_6, at_6_6;
    };
    const uint32_t red = 0xFF0000, white = 0xFFFFFF;
    const Case cases[] = {
        {"fill, the whole plane", SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, lo, lo, hi, hi, white), white, white,
         white},
        {"fill from INT_MIN", SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, lo, 0, 4, 4, red), red, white, white},
        // The source is the box's corner moved by (INT_MIN, 4) back: rows 0-3 copied onto rows 4-7.
        {"copy bits from INT_MIN", SPICE_MSG_DISPLAY_COPY_BITS,
         Bytes().base(0, lo, 4, kSide, kSide).u32(uint32_t(lo)).u32(0).b, red, red, white},
        {"blackness to INT_MAX", SPICE_MSG_DISPLAY_DRAW_BLACKNESS, Bytes().base(0, 4, lo, hi, hi).no_mask().b,
         red, red, 0},
        {"whiteness wholly left of the surface", SPICE_MSG_DISPLAY_DRAW_WHITENESS,
         Bytes().base(0, lo, 0, -1, hi).no_mask().b, red, red, 0},
        {"invers of an inverted box", SPICE_MSG_DISPLAY_DRAW_INVERS,
         Bytes().base(0, hi, hi, lo, lo).no_mask().b, red, red, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.type, c.body);
        ASSERT_TRUE(synced());
        EXPECT_EQ(c.at_2_2, pixel(0, 2, 2));
        EXPECT_EQ(c.at_2_6, pixel(0, 2, 6));
        EXPECT_EQ(c.at_6_6, pixel(0, 6, 6));
    }
    EXPECT_EQ(0, client.disconnects());
}

struct Malformed {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> body;
};

std::ostream& operator<<(std::ostream& out, const Malformed& m) {
    return out << m.name;
}

std::vector<uint8_t> sub_message_past_the_body() {
    std::vector<uint8_t> list = sequential_list({plain_sub(SPICE_MSG_DISPLAY_MARK, {})});
    list[16 + 2] = 1;  // declared size 1, no byte left
    return list;
}

const Malformed kMalformed[] = {
    {"surface_too_wide", SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(1, 0x10000, 1, 0)},
    {"surface_area_too_large", SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(1, 0x4000, 0x4001, 0)},
    {"surface_size_wraps", SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, 0x80000000u, 2, 1)},
    {"empty_surface", SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, 0, 4, 1)},
    {"mode_too_large", SPICE_MSG_DISPLAY_MODE, Bytes().u32(0x40000000).u32(0x40000000).u32(32).b},
    {"list_in_a_list", SPICE_MSG_LIST,
     offset_list({plain_sub(SPICE_MSG_LIST, offset_list({plain_sub(SPICE_MSG_DISPLAY_MARK, {})}))})},
    {"sequential_list_in_a_list", SPICE_MSG_SEQUENTIAL_LIST,
     sequential_list({plain_sub(SPICE_MSG_SEQUENTIAL_LIST, sequential_list({}))})},
    {"sequential_list_in_an_offset_list", SPICE_MSG_LIST,
     offset_list({plain_sub(SPICE_MSG_SEQUENTIAL_LIST, sequential_list({}))})},
    {"sequential_list_shorter_than_its_prefix", SPICE_MSG_SEQUENTIAL_LIST, std::vector<uint8_t>(15, 0)},
    {"sub_message_past_the_body", SPICE_MSG_SEQUENTIAL_LIST, sub_message_past_the_body()},
    {"offset_outside_the_body", SPICE_MSG_LIST, Bytes().u16(1).u32(100).b},
    {"offsets_past_the_body", SPICE_MSG_LIST, Bytes().u16(3).u32(14).b},
    {"inval_list_of_another_resource_type", SPICE_MSG_DISPLAY_INVAL_LIST, Bytes().u16(1).u8(2).u64(1).b},
    {"unknown_palette", SPICE_MSG_DISPLAY_INVAL_PALETTE, Bytes().u64(5).b},
};

class MalformedMessageTest : public DisplayChannelTest, public testing::WithParamInterface<Malformed> {};

TEST_P(MalformedMessageTest, EndsTheChannel) {
    start(false);
    send(GetParam().type, GetParam().body);
    EXPECT_FALSE(synced());
    EXPECT_TRUE(client.wait_disconnects(1));
}

INSTANTIATE_TEST_SUITE_P(Display, MalformedMessageTest, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<Malformed>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DisplayChannelTest, PlainListsDispatchEverySubMessage) {
    start(false);
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    send(SPICE_MSG_LIST,
         offset_list({plain_sub(SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, 0, 0, 8, 8, 0x0000FF)),
                      plain_sub(SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, 0, 0, 4, 4, 0x00FF00))}));
    send(SPICE_MSG_SEQUENTIAL_LIST,
         sequential_list({plain_sub(SPICE_MSG_DISPLAY_DRAW_FILL, fill(0, 4, 4, 8, 8, 0xFF0000)),
                          plain_sub(SPICE_MSG_DISPLAY_MARK, {})}));
    send(SPICE_MSG_SEQUENTIAL_LIST, sequential_list({}));  // the prefix alone: nothing
    send(SPICE_MSG_LIST, Bytes().u16(0).b);                // count 0: nothing
    // Parsed, but without a handler: dropped.
    send(SPICE_MSG_DISPLAY_MONITORS_CONFIG, Bytes().u16(0).u16(1).b);
    ASSERT_TRUE(synced());
    EXPECT_EQ(0x00FF00u, pixel(0, 2, 2));
    EXPECT_EQ(0xFF0000u, pixel(0, 6, 6));
    EXPECT_EQ(0x0000FFu, pixel(0, 6, 2));
    EXPECT_EQ(0, client.disconnects());
}

TEST_F(DisplayChannelTest, CompactHeadersCarryAndRememberTheType) {
    start(true);
    const int code_surface_create = 45 + 12;  // 314
    const int code_cache_copy = 0x40;         // 361
    // Flags 0x07: a code byte and four size bytes; then a header without a code byte: the same type again.
    // A compressed cache copy (dropped: no compression level was announced) is not remembered: the
    // code-less header after it is still a surface create.
    conn->send_all(
        Bytes().u8(0x07).u8(code_surface_create).u32(20).raw(surface_create(0, kSide, kSide, 1)).b);
    conn->send_all(compact(-1, surface_create(2, 4, 4, 0)));
    conn->send_all(compact(0x80 | code_cache_copy, {1, 2, 3}));
    conn->send_all(compact(-1, surface_create(6, 4, 4, 0)));
    ASSERT_TRUE(synced());
    EXPECT_TRUE(channel->has_surface(0));
    EXPECT_TRUE(channel->has_surface(2));
    EXPECT_TRUE(channel->has_surface(6));
    EXPECT_EQ(0, client.disconnects());

    // A size above the cap ends the channel before any body byte is read.
    conn->send_all(
        Bytes().u8(0x07).u8(code_surface_create).u32(DisplayChannel::MAX_COMPACT_MESSAGE_SIZE + 1).b);
    EXPECT_FALSE(synced());
    EXPECT_TRUE(client.wait_disconnects(1));
}

TEST_F(DisplayChannelTest, CompactListsAndTheRememberedType) {
    start(true);
    const int code_surface_create = 45 + 12;
    const int code_destroy = 45 + 13;  // 315
    // Sequential list: the first sub-header names the type, the second reuses it.
    conn->send_all(
        compact(9, sequential_list({compact(code_surface_create, surface_create(0, kSide, kSide, 1)),
                                    compact(-1, surface_create(4, 4, 4, 0))})));
    ASSERT_TRUE(synced());
    EXPECT_TRUE(channel->has_surface(0));
    EXPECT_TRUE(channel->has_surface(4));
    // Offset list: a destroy, then a top-level code-less header, which has the list's last type.
    conn->send_all(compact(8, offset_list({compact(code_destroy, Bytes().u32(4).b)})));
    conn->send_all(compact(-1, Bytes().u32(0).b));
    ASSERT_TRUE(synced());
    EXPECT_FALSE(channel->has_surface(4));
    EXPECT_FALSE(channel->has_surface(0));
    EXPECT_EQ(0, client.disconnects());
}

// In the opt-WAN mode the handled-message count that servers wait on advances for every top-level message
// and every sub-message of a sequential list, the list included; an offset list counts once.
TEST_F(DisplayChannelTest, CompactCountsEverySequentialSubMessage) {
    start(true);
    const int code_surface_create = 45 + 12;
    const int code_destroy = 45 + 13;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t counted;
    };
    const Case cases[] = {
        {"one message", compact(code_surface_create, surface_create(0, kSide, kSide, 1)), 1},
        {"sequential list of two",
         compact(9, sequential_list({compact(code_surface_create, surface_create(4, 4, 4, 0)),
                                     compact(code_destroy, Bytes().u32(4).b)})),
         3},
        {"offset list of two",
         compact(8, offset_list({compact(code_surface_create, surface_create(5, 4, 4, 0)),
                                 compact(code_destroy, Bytes().u32(5).b)})),
         1},
    };
    ASSERT_TRUE(synced());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = client.serial();
        conn->send_all(c.bytes);
        ASSERT_TRUE(synced());
        EXPECT_EQ(c.counted + 1, client.serial() - before) << "the ping that follows counts one";
    }
    EXPECT_EQ(0, client.disconnects());
}

TEST_F(DisplayChannelTest, CompressedBodyWithoutACompressionLevelIsDropped) {
    start(true);
    conn->send_all(compact(0x80 | (45 + 12), {1, 2, 3}));  // compressed surface create
    conn->send_all(compact(45 + 12, surface_create(0, kSide, kSide, 1)));
    ASSERT_TRUE(synced());
    EXPECT_TRUE(channel->has_surface(0));
    EXPECT_EQ(0, client.disconnects());
}

TEST_F(DisplayChannelTest, CacheBuildAreaMustLieInTheSurface) {
    start(false);
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    auto build = [](uint64_t id, uint8_t format, int32_t l, int32_t t, int32_t r, int32_t b) {
        return Bytes()
            .u64(id)
            .u8(format)
            .u8(0)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(uint32_t(t))
            .u32(uint32_t(l))
            .u32(uint32_t(b))
            .u32(uint32_t(r))
            .b;
    };
    send(SPICE_MSG_DISPLAY_DRAW_CACHE_BUILD, build(1, 8, 0, 0, 4, 4));   // kept
    send(SPICE_MSG_DISPLAY_DRAW_CACHE_BUILD, build(2, 8, 4, 4, 9, 8));   // past the right edge
    send(SPICE_MSG_DISPLAY_DRAW_CACHE_BUILD, build(3, 8, 4, 4, 2, 8));   // right before left
    send(SPICE_MSG_DISPLAY_DRAW_CACHE_BUILD, build(4, 8, -1, 0, 2, 2));  // negative
    send(SPICE_MSG_DISPLAY_DRAW_CACHE_BUILD, build(5, 99, 0, 0, 2, 2));  // unknown format
    ASSERT_TRUE(synced());
    EXPECT_EQ(0, client.disconnects());
    // Only id 1 is held: removing it works once, any other id ends the channel.
    send(SPICE_MSG_DISPLAY_INVAL_LIST, Bytes().u16(1).u8(1).u64(1).b);
    ASSERT_TRUE(synced());
    send(SPICE_MSG_DISPLAY_INVAL_LIST, Bytes().u16(1).u8(1).u64(2).b);
    EXPECT_FALSE(synced());
}

// ---- Memory budgets ----
// Each test case runs in a process of its own under ctest, so the peak resident size is the case's own
// high-water mark.

#ifdef KTW_UNDER_ADDRESS_SANITIZER
// AddressSanitizer's shadow memory, and its quarantine holding what a test freed (a destroyed stream).
const long kSanitizerSlackKb = 128 * 1024;
#else
const long kSanitizerSlackKb = 0;
#endif
#ifdef KTW_UNDER_THREAD_SANITIZER
// ThreadSanitizer's shadow of what the channel's own code writes, up to four times its size and given back
// late on a loaded machine (from 0.7 to 1.4 GB beside 0.3 GB of streams), is no measure of the channel's
// memory: there the refusal itself is what the tests show.
const bool kResidentSizeMeasures = false;
#else
const bool kResidentSizeMeasures = true;
#endif

long peak_rss_kb() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::vector<uint8_t> stream_create(uint32_t surface, uint32_t id, uint32_t width, uint32_t height) {
    return Bytes()
        .u32(surface)
        .u32(id)
        .u8(1)  // top-down
        .u8(1)  // MJPEG
        .u64(0)
        .u32(width)
        .u32(height)
        .u32(width)
        .u32(height)
        .u32(0)
        .u32(0)
        .u32(kSide)
        .u32(kSide)
        .u8(0)
        .b;
}

// Surfaces that each pass their own check but together would not fit: the create past the channel's budget
// ends the channel, before its pixels are taken. Every surface is filled, so its pixels are in use.
TEST_F(DisplayChannelTest, SurfacesPastTheChannelBudgetEndTheChannel) {
    const long baseline_kb = peak_rss_kb();
    const uint32_t side = 8192;  // the largest surface, half the budget
    static_assert(uint64_t(8192) * 8192 * 2 == DisplayChannel::MAX_SURFACES_PIXELS, "two of them fill it");
    start(false);
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    // A surface replaced, or destroyed, leaves the budget: made three times, it still leaves room for one.
    // Each of the largest messages has a wait of its own.
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> steps = {
        {SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(1, side, side, 0)},
        {SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(1, side, side, 0)},
        {SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(1).b},
        {SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(2, side, side, 0)},
        {SPICE_MSG_DISPLAY_DRAW_FILL, fill(2, 0, 0, int32_t(side), int32_t(side), 0x123456)},
    };
    for (const auto& step : steps) {
        send(step.first, step.second);
        ASSERT_TRUE(synced(kLargeWaitMs)) << "message " << step.first;
    }
    EXPECT_EQ(0x123456u, pixel(2, side - 1, side - 1));
    EXPECT_EQ(0, client.disconnects());

    // With the primary surface, one more of the largest is past the budget.
    uint32_t made = 0;
    for (uint32_t id = 3; id < 7; id++) {
        send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(id, side, side, 0));
        send(SPICE_MSG_DISPLAY_DRAW_FILL, fill(id, 0, 0, int32_t(side), int32_t(side), 0x654321));
        if (!synced(kLargeWaitMs)) {
            break;
        }
        made++;
    }
    EXPECT_EQ(0u, made) << "surfaces made past the budget";
    EXPECT_TRUE(client.wait_disconnects(1));
    const long growth_kb = peak_rss_kb() - baseline_kb;
    std::printf("surfaces: peak RSS growth %ld MB\n", growth_kb / 1024);
    if (kResidentSizeMeasures) {
        EXPECT_LT(growth_kb,
                  long(DisplayChannel::MAX_SURFACES_PIXELS * 4 / 1024) + 64 * 1024 + kSanitizerSlackKb);
    }
}

// Streams that each pass their own check but together would not fit: the stream past the channel's budget
// ends the channel. A stream's pixels are in use from its creation; each stream also gets a frame.
TEST_F(DisplayChannelTest, StreamsPastTheChannelBudgetEndTheChannel) {
    const long baseline_kb = peak_rss_kb();
    const uint32_t side = 4096;
    const uint32_t fit = uint32_t(VideoStreams::MAX_STREAMS_PIXELS / (uint64_t(side) * side));
    start(false);
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, kSide, kSide, 1));
    const std::vector<uint8_t> frame(4096, 0x5A);
    uint32_t made = 0;
    for (uint32_t id = 0; id < 2 * fit; id++) {
        send(SPICE_MSG_DISPLAY_STREAM_CREATE, stream_create(0, id, side, side));
        send(SPICE_MSG_DISPLAY_STREAM_DATA, Bytes().u32(id).u32(0).u32(uint32_t(frame.size())).raw(frame).b);
        if (!synced(kLargeWaitMs)) {
            break;
        }
        made++;
        if (id == 1) {
            // A stream destroyed leaves the budget.
            send(SPICE_MSG_DISPLAY_STREAM_DESTROY, Bytes().u32(id).b);
            ASSERT_TRUE(synced(kLargeWaitMs));
            made--;
        }
    }
    EXPECT_EQ(fit, made) << "streams made before the budget refused one";
    EXPECT_TRUE(client.wait_disconnects(1));
    const long growth_kb = peak_rss_kb() - baseline_kb;
    std::printf("streams: peak RSS growth %ld MB\n", growth_kb / 1024);
    if (kResidentSizeMeasures) {
        EXPECT_LT(growth_kb,
                  long(VideoStreams::MAX_STREAMS_PIXELS * 4 / 1024) + 64 * 1024 + kSanitizerSlackKb);
    }
}

// ---- The video plug-in ----

const uint32_t kVideoPluginWord1 = 1u << (DisplayChannel::CAP_VIDEO_PLUGIN - 32);

// A display channel whose link offer can be read without a server, on a direct or a tunnelled connection.
class OfferProbe : public DisplayChannel {
public:
    using DisplayChannel::DisplayChannel;
    ChannelCaps offer(bool tunnelled) {
        set_tunnelled(tunnelled);
        before_send_link_msg();
        return get_caps();
    }
};

TEST(VideoPluginOffer, GraphicTypeForceAndTunnel) {
    struct Case {
        uint32_t graphic;
        uint32_t force;
        uint32_t on_tunnel;
        bool tunnelled;
        bool offered;
    };
    const Case cases[] = {
        {0, 1, 0, false, true},  {1, 1, 0, false, true},  {3, 1, 0, true, true},  {2, 1, 1, true, false},
        {4, 1, 0, false, false}, {0, 0, 1, true, true},   {3, 0, 1, true, true},  {0, 0, 1, false, false},
        {0, 0, 0, true, false},  {1, 0, 0, false, false}, {2, 0, 1, true, false},
    };
    FakeApplication app;
    TestClient client;
    DisplaySharedImages images;
    for (const Case& c : cases) {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, c.graphic);
        SessionBlock::set_u32(SessionBlock::VIDEO_PLUGIN, c.force);
        SessionBlock::set_u32(SessionBlock::VIDEO_PLUGIN_TUNNEL, c.on_tunnel);
        SessionBlock::set_u32(964, 0xC4C4C4C4);
        SessionBlock::set_u32(968, 0xC5C5C5C5);
        OfferProbe channel(client, 0, app, images);
        ChannelCaps caps = channel.offer(c.tunnelled);
        std::string row = "graphic " + std::to_string(c.graphic) + " force " + std::to_string(c.force) +
                          " on tunnel " + std::to_string(c.on_tunnel) +
                          (c.tunnelled ? " tunnelled" : " direct");
        EXPECT_EQ(c.offered, caps_has(caps, DisplayChannel::CAP_VIDEO_PLUGIN)) << row;
        EXPECT_TRUE(caps_has(caps, SPICE_DISPLAY_CAP_COMPACT_DRAWS)) << row << ": the other bits stay";
        if (c.offered) {
            ASSERT_GE(caps.size(), 6u) << row;
            EXPECT_EQ(0xC4C4C4C4u, caps[4]) << row;
            EXPECT_EQ(0xC5C5C5C5u, caps[5]) << row;
        } else {
            EXPECT_LE(caps.size(), 2u) << row;
        }
    }
    SessionBlock::clear();
}

// The stand-in plug-in (built beside this test as the library the wrapper loads by name) and its hooks.
class VideoPluginTest : public DisplayChannelTest {
protected:
    void SetUp() override {
        DisplayChannelTest::SetUp();
        SessionBlock::set_u32(SessionBlock::VIDEO_PLUGIN, 1);
        SessionBlock::set_u32(964, 0x1234);
        SessionBlock::set_u32(968, 0x5678);
        module = LoadLibraryA("libmix.dll");
        ASSERT_NE(nullptr, module) << "the stand-in plug-in is copied beside the test";
        reset = export_of<void (*)()>("stub_reset");
        block = export_of<void (*)(int, void*)>("stub_block");
        push_count = export_of<size_t (*)()>("stub_push_count");
        pushed = export_of<size_t (*)(size_t, uint8_t*)>("stub_pushed");
        calls = export_of<int (*)(int)>("stub_calls");
        ASSERT_TRUE(reset && block && push_count && pushed && calls);
        reset();
        MixWrapper::get_instance().set_display_size(0, 0);
    }
    void TearDown() override {
        DisplayChannelTest::TearDown();
        MixWrapper::get_instance().set_enabled(false);
        if (module) {
            FreeLibrary(module);
        }
    }
    template <typename Proc>
    Proc export_of(const char* name) {
        return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }
    MixPluginBlock block_of(int which) {
        MixPluginBlock b = {};
        block(which, &b);
        return b;
    }

    HMODULE module = nullptr;
    void (*reset)() = nullptr;
    void (*block)(int, void*) = nullptr;
    size_t (*push_count)() = nullptr;
    size_t (*pushed)(size_t, uint8_t*) = nullptr;
    int (*calls)(int) = nullptr;  // 0 uninit decode, 1 uninit plug-in
};

std::vector<uint8_t> fragment(uint32_t id, uint64_t frame_id, uint32_t index, bool last,
                              const std::vector<uint8_t>& data) {
    return Bytes()
        .u32(id)
        .u64(frame_id)
        .u32(index)
        .u16(0)
        .u16(last ? 1 : 0)
        .u32(uint32_t(data.size()))
        .raw(data)
        .b;
}

TEST_F(VideoPluginTest, OfferedGrantedStartedFedAndStopped) {
    LinkRequest link;
    start(false, kVideoPluginWord1, &link);
    ASSERT_GE(link.channel_caps.size(), 6u);
    EXPECT_TRUE(link.channel_caps[1] & kVideoPluginWord1);
    EXPECT_EQ(0x1234u, link.channel_caps[4]);
    EXPECT_EQ(0x5678u, link.channel_caps[5]);
    ASSERT_TRUE(synced());
    MixWrapper& mix = MixWrapper::get_instance();
    EXPECT_TRUE(mix.enabled());
    EXPECT_TRUE(mix.loaded());
    EXPECT_EQ(1920u, block_of(0).width) << "the plug-in was started on connect";

    // A primary surface larger than a video frame: the decoder gets the clamped size, the surface and the
    // display keep the message's.
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, 2000, 1300, 1));
    ASSERT_TRUE(synced());
    EXPECT_TRUE(channel->has_surface(0));
    EXPECT_EQ(1920u, block_of(1).width);
    EXPECT_EQ(1200u, block_of(1).height);
    EXPECT_EQ(2000u, mix.display_width());
    EXPECT_EQ(1300u, mix.display_height());

    // A frame in two fragments: each acknowledged in order, the whole frame pushed once.
    std::vector<uint8_t> frame = Bytes().u32(9).u32(3).u32(2).u8(1).u8(2).u8(3).u8(4).u8(5).b;
    send(SPICE_MSG_DISPLAY_VIDEO_FRAGMENT,
         fragment(0xA1, 1, 1, false, std::vector<uint8_t>(frame.begin(), frame.begin() + 10)));
    send(SPICE_MSG_DISPLAY_VIDEO_FRAGMENT,
         fragment(0xA2, 1, 2, true, std::vector<uint8_t>(frame.begin() + 10, frame.end())));
    for (uint32_t index : {1u, 2u}) {
        fake_spice::Message ack;
        ASSERT_TRUE(conn->read_message_of_type(SPICE_MSGC_DISPLAY_VIDEO_FRAGMENT_ACK, &ack));
        EXPECT_EQ(Bytes().u32(0xA0 + index).u32(1).u32(0).u32(index).b, ack.body);
    }
    ASSERT_EQ(1u, push_count());
    std::vector<uint8_t> got(pushed(0, nullptr));
    pushed(0, got.data());
    EXPECT_EQ(frame, got);

    // Off-screen surfaces neither resize the display nor stop the decoder; the primary surface's end does.
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(2, 16, 16, 0));
    send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(2).b);
    ASSERT_TRUE(synced());
    EXPECT_EQ(2000u, mix.display_width());
    EXPECT_EQ(1300u, mix.display_height());
    EXPECT_EQ(0, calls(0));
    send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(0).b);
    ASSERT_TRUE(synced());
    EXPECT_EQ(1, calls(0));

    // The next primary surface takes the display's size, larger than a frame; the decoder the message's.
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, 800, 600, 1));
    ASSERT_TRUE(synced());
    EXPECT_EQ(800u, block_of(1).width);
    EXPECT_EQ(600u, block_of(1).height);
    EXPECT_EQ(2000u, mix.display_width());
    EXPECT_EQ(1300u, mix.display_height());

    EXPECT_EQ(0, calls(1));
    conn.reset();
    EXPECT_TRUE(wait_until(kWaitMs, [this] { return calls(1) == 1; })) << "disconnect stops the plug-in";
}

TEST_F(VideoPluginTest, NotGrantedLeavesThePluginAlone) {
    LinkRequest link;
    start(false, 0, &link);
    EXPECT_TRUE(link.channel_caps[1] & kVideoPluginWord1) << "offered";
    ASSERT_TRUE(synced());
    EXPECT_FALSE(MixWrapper::get_instance().enabled());
    send(SPICE_MSG_DISPLAY_SURFACE_CREATE, surface_create(0, 2000, 1300, 1));
    send(SPICE_MSG_DISPLAY_VIDEO_FRAGMENT, fragment(1, 1, 1, true, Bytes().u32(0).u32(0).u32(0).b));
    send(SPICE_MSG_DISPLAY_SURFACE_DESTROY, Bytes().u32(0).b);
    ASSERT_TRUE(synced());
    EXPECT_EQ(0u, block_of(1).width);
    EXPECT_EQ(0u, push_count());
    EXPECT_EQ(0, calls(0));
    EXPECT_EQ(0, client.disconnects());
}

// ---- The session's shared images ----

class NoListener : public RedClient::Listener {
public:
    void on_connected() override {}
    void on_disconnected(int) override {}
    void on_mouse_mode_changed(uint32_t) override {}
    void on_connect_failed() override {}
};

TEST(SharedImages, TheClientsConnectEmptiesThem) {
    SessionBlock::clear();
    SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);
    ProcessLoop loop(nullptr);
    std::thread loop_thread([&loop] { loop.run(); });
    NoListener listener;
    Server server;
    {
        RedClient client(loop, listener);
        client.set_target("127.0.0.1", server.port(), -1, 0);
        FakeApplication app;
        DisplayFactory factory(&app);
        DisplaySharedImages& images = factory.images_of(client);

        pixman_image_t* image = pixman_image_create_bits(PIXMAN_x8r8g8b8, 2, 2, nullptr, 0);
        images.pixmap_cache.add(7, image);
        canvas_image_unref(image);
        GlzDecoderWindow::State fresh = images.glz_window.get_state();
        for (uint64_t id = 0; id < 3; id++) {
            uint64_t first = 0;
            images.glz_window.pre_decode_update_window(id, 0, &first);
            images.glz_window.finish_image(new GlzDecodedImage(id, 0, nullptr, 1, 4));
        }
        ASSERT_NE(fresh.tail_id, images.glz_window.get_state().tail_id);

        client.connect();
        EXPECT_THROW(images.pixmap_cache.remove(7), Exception) << "the cached pixmap is gone";
        GlzDecoderWindow::State now = images.glz_window.get_state();
        EXPECT_EQ(fresh.tail_id, now.tail_id);
        EXPECT_EQ(fresh.image_count, now.image_count);
        EXPECT_EQ(fresh.missing_count, now.missing_count);
        while (!client.abort()) {
        }
    }
    loop.quit(0);
    loop_thread.join();
    SessionBlock::clear();
}

TEST(PixmapCacheUse, DoublePutNeedsTwoRemoves) {
    PixmapCache cache;
    pixman_image_t* image = pixman_image_create_bits(PIXMAN_x8r8g8b8, 2, 2, nullptr, 0);
    cache.add(7, image);
    cache.add(7, image);
    cache.remove(7);
    pixman_image_t* held = cache.get(7);
    EXPECT_EQ(image, held);
    canvas_image_unref(held);
    cache.remove(7);
    EXPECT_THROW(cache.remove(7), Exception);
    canvas_image_unref(image);
}

TEST(PaletteCacheTest, PutGetRemoveAndCounts) {
    PaletteCache cache;
    uint32_t first[] = {0x010203, 0x040506};
    uint32_t second[] = {0xAAAAAA};
    SpicePalette a = {42, 2, first};
    SpicePalette b = {42, 1, second};
    cache.put(a);
    cache.put(b);  // a double insert keeps the first copy
    EXPECT_EQ(1u, cache.count());
    SpicePalette* got = cache.ops->get(&cache, 42);
    ASSERT_EQ(2, got->num_ents);
    EXPECT_EQ(0x040506u, got->ents[1]);
    first[1] = 0;  // a copy was kept
    EXPECT_EQ(0x040506u, got->ents[1]);
    // Removed while handed out: the palette stays valid until released.
    cache.remove(42);
    EXPECT_EQ(0u, cache.count());
    EXPECT_EQ(0x010203u, got->ents[0]);
    cache.ops->release(&cache, got);
    EXPECT_THROW(cache.remove(42), Exception);
    EXPECT_THROW(cache.get(42), Exception);
    SpicePalette c = {1, 1, second};
    SpicePalette d = {1 + PaletteCache::BUCKETS, 1, second};  // same bucket
    cache.put(c);
    cache.put(d);
    EXPECT_EQ(2u, cache.count());
    cache.remove(1);
    EXPECT_EQ(1u, cache.count());
    cache.clear();
    EXPECT_EQ(0u, cache.count());
}

// ---- The 3D host-render plug-in ----

TEST(VrixWrapperPieces, SizesRoundToFourAndTypesChooseTheRenderer) {
    const int cases[][2] = {{1283, 1284}, {722, 720}, {1281, 1280}, {1282, 1280}, {1284, 1284}, {3, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(VrixWrapper::round_to_4(c[0]), c[1]) << c[0];
    }
    SessionBlock::clear();
    EXPECT_TRUE(VrixWrapper::is_host_render_type()) << "graphic type 0 counts as host rendering";
    EXPECT_TRUE(VrixWrapper::get_instance().vrix_plugin_init()) << "yet type 0 loads nothing";
    SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, 3);
    EXPECT_FALSE(VrixWrapper::is_host_render_type());
    SessionBlock::clear();
}

TEST(VrixWrapperPieces, AMissingEntryFailsTheStartEveryTime) {
    std::string partial = std::string(KTW_TEST_BINARY_DIR) + "/partial/voravad.dll";
    VrixWrapper wrapper(std::u16string(partial.begin(), partial.end()).c_str());
    EXPECT_FALSE(wrapper.init_vrix_interface());
    EXPECT_FALSE(wrapper.init_vrix_interface()) << "the library stays loaded, its entries unusable";
}

class VrixPluginTest : public DisplayChannelTest {
protected:
    void SetUp() override {
        DisplayChannelTest::SetUp();
        registry_ = std::filesystem::temp_directory_path() / ("ktw-vrix-" + std::to_string(::getpid()));
        std::filesystem::remove_all(registry_);
        std::filesystem::create_directories(registry_);
        ::setenv("KTW_REGISTRY_DIR", registry_.c_str(), 1);
        // The stand-in is also the core component with the tip function.
        const char16_t* clsid = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F0}";
        set_default(std::u16string(CORE_COM_PROGID) + u"\\CLSID", clsid);
        std::string path = std::string(KTW_TEST_BINARY_DIR) + "/voravad.so";
        set_default(u"CLSID\\" + std::u16string(clsid) + u"\\InprocServer32",
                    std::u16string(path.begin(), path.end()));
        module = LoadLibraryA("voravad.dll");
        ASSERT_NE(module, nullptr) << "the stand-in is built beside the test";
        configure = reinterpret_cast<void (*)(int32_t, int32_t, uint32_t)>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "stub_configure")));
        count = reinterpret_cast<int (*)(int)>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "stub_count")));
        block = reinterpret_cast<void (*)(VrixInitBlock*)>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "stub_block")));
        tips = reinterpret_cast<size_t (*)(char*, size_t)>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "stub_tips")));
        ASSERT_TRUE(configure && count && block && tips);
        SessionBlock::set_u32(SessionBlock::GRAPHIC_TYPE, 2);
        SessionBlock::set_u32(SessionBlock::VM_ID, 77);
        SessionBlock::set_text(SessionBlock::VDI_USER_NAME, SessionBlock::VDI_USER_NAME_ROOM, "vdi-user");
    }
    void TearDown() override {
        DisplayChannelTest::TearDown();
        // The process-wide wrapper keeps the stand-in loaded, and a session's resize flags and cursor hook
        // for good: later tests of this program (and this one run again) are sessions of their own, whose
        // screens paint the display and whose cursors are drawn by the program until the plug-in starts.
        VrixWrapper::get_instance().forget_session();
        if (module) {
            FreeLibrary(module);
        }
        ::unsetenv("KTW_REGISTRY_DIR");
        std::filesystem::remove_all(registry_);
    }
    void set_default(const std::u16string& path, const std::u16string& value) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }

    std::filesystem::path registry_;
    HMODULE module = nullptr;
    void (*configure)(int32_t, int32_t, uint32_t) = nullptr;
    int (*count)(int) = nullptr;
    void (*block)(VrixInitBlock*) = nullptr;
    size_t (*tips)(char*, size_t) = nullptr;
};

TEST_F(VrixPluginTest, ResizesThePrimarySurfaceAndItsFailureEndsTheSession) {
    // The session window the plug-in's failure goes to.
    RedScreen* screen = new RedScreen(app, 0, "vrix %d", 320, 240);
    // Wider than any surface may be: the wrapper clamps.
    configure(5000, 300, 1);
    start(false);
    ASSERT_TRUE(wait_until(kWaitMs, [this] { return count(2) != -1; })) << "the resize call-back returned";
    VrixWrapper& wrapper = VrixWrapper::get_instance();
    EXPECT_TRUE(wrapper.active());
    EXPECT_EQ(wrapper.plugin_width(), 4096);
    EXPECT_EQ(wrapper.plugin_height(), 300);
    ASSERT_NE(channel->canvas_of(0), nullptr) << "the primary surface was made again";
    EXPECT_EQ(count(0), 1);

    VrixInitBlock seen{};
    block(&seen);
    EXPECT_EQ(seen.fixed.max_width, 4096u);
    EXPECT_EQ(seen.fixed.max_height, 2160u);
    EXPECT_EQ(seen.fixed.vm_id, 77u);
    EXPECT_EQ(seen.fixed.session_window, uint32_t(reinterpret_cast<uintptr_t>(screen->window)));
    EXPECT_STREQ(reinterpret_cast<const char*>(seen.fixed.vdi_user_name), "vdi-user");
    EXPECT_NE(seen.resize_call_back, nullptr);

    // Kind 1: the start time-out reaches the session window, which ends the session; the tip is shown.
    MSG msg;
    ASSERT_TRUE(wait_until(kWaitMs, [&] {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
        return screen->ended_locally != 0;
    }));
    // The plug-in's thread shows the tip right after posting the time-out, so it may come a moment later.
    char text[128] = {};
    size_t length = 0;
    EXPECT_TRUE(wait_until(kWaitMs, [&] { return (length = tips(text, sizeof text - 1)) != 0; }));
    EXPECT_EQ(std::string(text, std::min(length, sizeof text - 1)),
              "\xc1\xac\xbd\xd3\xd7\xc0\xc3\xe6\xca\xa7\xb0\xdc,"
              "\xc7\xeb\xb3\xa2\xca\xd4\xd6\xd8\xd0\xc2\xbd\xd3\xc8\xeb.\n");
    // The CAD cursor goes to the loaded plug-in first, which draws it itself: no layered window.
    CLayerCursorEx cursor;
    cursor.Update(CadCursorData{});
    EXPECT_EQ(count(3), 1) << "the cursor record reached vrix_plugin_hw_cursor";
    EXPECT_TRUE(cursor.plugin_mode());
    EXPECT_EQ(cursor.window(), nullptr);

    EXPECT_TRUE(wait_until(kWaitMs, [this] { return channel->abort(); }));
    EXPECT_EQ(count(1), 1) << "the channel's disconnection stops the plug-in";
    channel.reset();
    screen->unref();
}
}  // namespace
