// The cursor channel against a scripted server: shape types and their data sizes, refused shapes, the cache,
// set/move/hide, the mouse modes with the display link, the CAD drawing order, and the software cursor's
// pixels.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/red_client.h"
#include "canvas/red_drawable.h"
#include "display/cursor_channel.h"
#include "platform/session_block.h"
#include "display/testing/fake_application.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/fake_spice_server.h"

using namespace channel_test;
using namespace fake_spice;

namespace {

// Flag bits for a cursor's 16-bit flags: with kNoCursor set, cursor_bytes writes the flags alone,
// so the message carries no header or data; kCacheMe and kFromCache drive the cache steps below.
const uint16_t kNoCursor = 1, kCacheMe = 2, kFromCache = 4;

struct Shape {
    uint64_t id;
    uint8_t type;
    uint16_t width, height, hot_x, hot_y;
    std::vector<uint8_t> data;
};

// Packs a cursor as the channel reads it: 16-bit flags, then the 64-bit id, the type byte, width,
// height, hot spot x and y (16 bits each) and the raw data. That is 19 bytes before the data, or 2
// bytes in all when kNoCursor is set.
std::vector<uint8_t> cursor_bytes(uint16_t flags, const Shape& shape) {
    std::vector<uint8_t> out;
    put16(out, flags);
    if (flags & kNoCursor) {
        return out;
    }
    put64(out, shape.id);
    out.push_back(shape.type);
    put16(out, shape.width);
    put16(out, shape.height);
    put16(out, shape.hot_x);
    put16(out, shape.hot_y);
    out.insert(out.end(), shape.data.begin(), shape.data.end());
    return out;
}

// Body of a set message: the 16-bit position, a byte of 1, then the cursor. Every set in these
// tests expects the cursor visible afterwards.
std::vector<uint8_t> set_body(int16_t x, int16_t y, uint16_t flags, const Shape& shape) {
    std::vector<uint8_t> out;
    put16(out, uint16_t(x));
    put16(out, uint16_t(y));
    out.push_back(1);
    std::vector<uint8_t> cursor = cursor_bytes(flags, shape);
    out.insert(out.end(), cursor.begin(), cursor.end());
    return out;
}

// Body of an init message: the position, two 16-bit zeros, a byte of 1, then the cursor. It is
// laid out like set_body with the four extra bytes after the position.
std::vector<uint8_t> init_body(int16_t x, int16_t y, uint16_t flags, const Shape& shape) {
    std::vector<uint8_t> out;
    put16(out, uint16_t(x));
    put16(out, uint16_t(y));
    put16(out, 0);
    put16(out, 0);
    out.push_back(1);
    std::vector<uint8_t> cursor = cursor_bytes(flags, shape);
    out.insert(out.end(), cursor.begin(), cursor.end());
    return out;
}

// Body of a move message: only the new 16-bit position.
std::vector<uint8_t> point_body(int16_t x, int16_t y) {
    std::vector<uint8_t> out;
    put16(out, uint16_t(x));
    put16(out, uint16_t(y));
    return out;
}

// A shape whose data bytes count up from the id's low byte, so that shapes can be told apart.
Shape shape_of(uint64_t id, uint8_t type, uint16_t width, uint16_t height, size_t data_size) {
    // The data counts up from the id and wraps at 256, so id 5 gives 5, 6, 7, … This lets a test
    // compare whole data vectors to tell which shape is shown.
    Shape shape{id, type, width, height, 0, 0, std::vector<uint8_t>(data_size)};
    for (size_t i = 0; i < data_size; i++) {
        shape.data[i] = uint8_t(id + i);
    }
    return shape;
}

// Type 1, 8x8, with 16 data bytes: exactly what the channel keeps for that shape. The "mono body
// short" case shows that 15 bytes end the channel.
Shape mono(uint64_t id) {
    return shape_of(id, 1, 8, 8, 16);
}

// The channel with a mouse mode the test sets directly. The display link is emptied, so a display
// is linked only through the test's own attach_display calls.
class TestCursorChannel : public CursorChannel {
public:
    using CursorChannel::CursorChannel;
    std::atomic<uint32_t> mode{RedClient::MOUSE_MODE_SERVER};

protected:
    uint32_t mouse_mode() override { return mode; }
    void attach_display_of_client() override {}
};

// Records what the cursor channel hands the display.
class FakeDisplay : public CursorDisplay {
public:
    // Records the shown shape by its unique id, so a test can check the order of sets and hides as
    // strings.
    void set_cursor(CursorData* shape) override {
        calls.push_back("set " + std::to_string(shape->header().unique));
    }
    void hide_cursor() override { calls.push_back("hide"); }
    std::vector<std::string> calls;
};

// Reads the layer's area into a fresh region and turns its boxes into RECTs. An empty vector means
// the layer covers nothing. The region is finalized before returning.
std::vector<RECT> area_of(ScreenLayer& layer) {
    pixman_region32_t region;
    pixman_region32_init(&region);
    layer.copy_area(region);
    int count;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&region, &count);
    std::vector<RECT> rects;
    for (int i = 0; i < count; i++) {
        rects.push_back(RECT{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    }
    pixman_region32_fini(&region);
    return rects;
}

bool same_rect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class CursorChannelTest : public testing::Test {
public:
    // The session block is cleared and FORCE_LINK set before the channel exists, and the client
    // gets the server's port before connect. The fake server's accept_link fills link with what
    // the channel announced. The fixture waits until the channel is CONNECTED, so every test
    // starts on a live link.
    void SetUp() override {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);
        client.port = server.port();
        channel.reset(new TestCursorChannel(client, 0, app));
        channel->start();
        channel->connect();
        conn = server.accept();
        ASSERT_TRUE(conn && conn->accept_link(&link));
        ASSERT_TRUE(wait_until(kWaitMs, [this] { return channel->get_state() == RedChannel::CONNECTED; }));
    }

    // Dropping the server connection first lets the channel's abort complete. Events keep running
    // until abort returns true, and only then is the channel destroyed.
    void TearDown() override {
        conn.reset();
        ASSERT_TRUE(wait_until(kWaitMs, [this] {
            app.run_events();
            return channel->abort();
        }));
        channel.reset();
        SessionBlock::clear();
    }

    // Returns once the channel handled every message sent before (it answers a ping in order), running the
    // main loop's events meanwhile.
    bool sync() {
        // A ping body of a 32-bit 7 and a 64-bit 0. Since the channel handles messages in order,
        // its pong proves every earlier message was handled.
        std::vector<uint8_t> ping;
        put32(ping, 7);
        put64(ping, 0);
        conn->send_message(SPICE_MSG_PING, ping);
        return wait_until(kWaitMs, [this] {
            app.run_events();
            fake_spice::Message message;
            while (conn->read_message(&message, 10)) {
                if (message.type == SPICE_MSGC_PONG) {
                    app.run_events();  // what the channel posted before it answered
                    return true;
                }
            }
            return false;
        });
    }

    // The channel ended on what was sent: the server sees it close.
    bool ended() {
        // Success is counted on the client side: any disconnect the channel reports while events
        // run.
        return wait_until(kWaitMs, [this] {
            app.run_events();
            return client.disconnects() > 0;
        });
    }

    void send(uint16_t type, const std::vector<uint8_t>& body = {}) { conn->send_message(type, body); }

    FakeApplication app;
    Server server;
    TestClient client;
    LinkRequest link;
    std::unique_ptr<TestCursorChannel> channel;
    std::unique_ptr<Connection> conn;
};

TEST_F(CursorChannelTest, AnnouncesTheCadDrawCapability) {
    ASSERT_FALSE(link.channel_caps.empty());
    // The first capability word must have bit 2 set.
    EXPECT_EQ(link.channel_caps[0] & (1u << 2), 1u << 2);
}

// Each type's data size for its header: exactly that many bytes are kept, extra ones dropped.
TEST_F(CursorChannelTest, ShapeTypesKeepTheirDataSize) {
    struct Case {
        uint8_t type;
        uint16_t width, height;
        size_t size;
    };
    // Expected kept sizes. The 32x32 rows fit a colour plane plus a 1-bit mask of 128 bytes: type
    // 0 is 32·32·4 = 4096 with no mask, type 5 is 32·32·3 + 128 = 3200, and type 6 is 4096 + 128 =
    // 4224. Type 1 is two 1-bit planes, so 9x3 gives 2 bytes per row · 3 rows · 2 = 12. Type 7 is
    // a 24-byte record whatever the size. Zero-sized shapes keep nothing.
    const Case cases[] = {
        {0, 32, 32, 4096}, {1, 32, 32, 256},  {2, 32, 32, 704},        {3, 32, 32, 2176}, {4, 32, 32, 2176},
        {5, 32, 32, 3200}, {6, 32, 32, 4224}, {7, 100, 100, 24},       {1, 9, 3, 12},     {2, 3, 2, 70},
        {0, 0, 0, 0},      {6, 0, 5, 0},      {1, 1024, 1024, 262144},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        // Three bytes beyond the expected size are sent, so the check on state.data proves the
        // extra bytes are dropped and not kept.
        Shape shape = shape_of(id, c.type, c.width, c.height, c.size + 3);
        send(SPICE_MSG_CURSOR_SET, set_body(50, 60, 0, shape));
        ASSERT_TRUE(sync());
        CursorChannel::State state = channel->state();
        ASSERT_TRUE(state.has_shape);
        EXPECT_EQ(state.header.unique, id);
        EXPECT_EQ(state.header.type, c.type);
        EXPECT_EQ(state.data, std::vector<uint8_t>(shape.data.begin(), shape.data.begin() + c.size));
        EXPECT_TRUE(state.visible);
        id++;
    }
    EXPECT_EQ(client.disconnects(), 0);
}

// A shape the channel cannot take ends the channel; nothing of it is kept.
TEST(CursorChannelRefusal, BadShapesEndTheChannel) {
    struct Case {
        const char* what;
        Shape shape;
    };
    // Each case breaks one limit by the smallest step. A side of 1025 against 1024. A body one
    // byte under its size: 4223 against 4224 for type 6, 15 against 16 for mono, 23 against the
    // 24-byte record. Type 8, one above the last accepted type 7.
    const Case cases[] = {
        {"side above 1024", shape_of(1, 1, 1025, 1, 2 * 129)},
        {"height above 1024", shape_of(1, 0, 1, 1025, 4 * 1025)},
        // 32768 x 32768 x 4 is 2^32: 0 in 32-bit arithmetic.
        {"size wrapping 32 bits", shape_of(1, 0, 32768, 32768, 0)},
        {"body one byte short", shape_of(1, 6, 32, 32, 4223)},
        {"mono body short", shape_of(1, 1, 8, 8, 15)},
        {"cad record short", shape_of(1, 7, 8, 8, 23)},
        {"type above 7", shape_of(1, 8, 1, 1, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture per case, because an ended channel cannot be reused. TestBody must be
        // defined to make the local struct concrete, so SetUp and TearDown are called by hand.
        struct Fixture : CursorChannelTest {
            void TestBody() override {}
        } f;
        f.SetUp();
        // Sending with kCacheMe makes the cached_count check meaningful: a refused shape must not
        // have been added to the cache.
        f.send(SPICE_MSG_CURSOR_SET, set_body(0, 0, kCacheMe, c.shape));
        EXPECT_TRUE(f.ended());
        EXPECT_FALSE(f.channel->state().has_shape);
        EXPECT_EQ(f.channel->cached_count(), 0u);
        f.TearDown();
    }
}

// The cache through set messages and invalidations: each step's shown shape (by id) and cache size.
TEST_F(CursorChannelTest, CacheSteps) {
    // The clash shape has an id 1024 above the first, so it lands in the same bucket while both
    // stay cached. The replacement reuses id 5 with different data, to test a second insert of a
    // cached id.
    Shape first = mono(5), second = mono(6), clash = mono(5 + 1024), replacement = mono(5);
    replacement.data.assign(16, 0xEE);
    struct Step {
        const char* what;
        uint16_t type;
        std::vector<uint8_t> body;
        uint64_t shown;  // 0: no shape
        size_t cached;
    };
    // The invalidation targets id 6, the second shape, so the cache drops from 2 to 3 entries
    // minus one, leaving 2.
    std::vector<uint8_t> inval_one;
    put64(inval_one, 6);
    const Step steps[] = {
        {"add", SPICE_MSG_CURSOR_SET, set_body(1, 1, kCacheMe, first), 5, 1},
        {"add another", SPICE_MSG_CURSOR_SET, set_body(1, 1, kCacheMe, second), 6, 2},
        {"same bucket", SPICE_MSG_CURSOR_SET, set_body(1, 1, kCacheMe, clash), 1029, 3},
        {"from cache", SPICE_MSG_CURSOR_SET, set_body(1, 1, kFromCache, first), 5, 3},
        {"double insert shows the new shape", SPICE_MSG_CURSOR_SET, set_body(1, 1, kCacheMe, replacement), 5,
         3},
        {"no cursor keeps the cache", SPICE_MSG_CURSOR_SET, set_body(1, 1, kNoCursor, first), 0, 3},
        {"invalidate one", SPICE_MSG_CURSOR_INVAL_ONE, inval_one, 0, 2},
        {"from cache again", SPICE_MSG_CURSOR_SET, set_body(1, 1, kFromCache, clash), 1029, 2},
        {"invalidate all", SPICE_MSG_CURSOR_INVAL_ALL, {}, 1029, 0},
    };
    // After each message: whether a shape is shown and which one, and how many shapes are cached.
    // Note two outcomes. "invalidate all" empties the cache but keeps showing 1029. "no cursor"
    // hides the shape but keeps all 3 entries.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        send(step.type, step.body);
        ASSERT_TRUE(sync());
        CursorChannel::State state = channel->state();
        EXPECT_EQ(state.has_shape, step.shown != 0);
        if (step.shown) {
            EXPECT_EQ(state.header.unique, step.shown);
        }
        EXPECT_EQ(channel->cached_count(), step.cached);
        if (std::string(step.what) == "double insert shows the new shape") {
            EXPECT_EQ(state.data, replacement.data);
        }
    }
    // The double insert left the first shape cached.
    send(SPICE_MSG_CURSOR_SET, set_body(1, 1, kCacheMe, first));
    send(SPICE_MSG_CURSOR_SET, set_body(1, 1, kCacheMe, replacement));
    send(SPICE_MSG_CURSOR_SET, set_body(1, 1, kFromCache, first));
    ASSERT_TRUE(sync());
    EXPECT_EQ(channel->state().data, first.data);
    EXPECT_EQ(client.disconnects(), 0);
}

TEST(CursorChannelRefusal, AbsentCacheIdsEndTheChannel) {
    std::vector<uint8_t> inval_one;
    put64(inval_one, 77);
    // The cache holds only id 76, so a fetch of id 77 or an invalidation of id 77 each names an
    // absent entry.
    const std::pair<uint16_t, std::vector<uint8_t>> cases[] = {
        {SPICE_MSG_CURSOR_SET, set_body(0, 0, kFromCache, mono(77))},
        {SPICE_MSG_CURSOR_INVAL_ONE, inval_one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        struct Fixture : CursorChannelTest {
            void TestBody() override {}
        } f;
        f.SetUp();
        f.send(SPICE_MSG_CURSOR_SET, set_body(0, 0, kCacheMe, mono(76)));
        f.send(c.first, c.second);
        EXPECT_TRUE(f.ended());
        f.TearDown();
    }
}

// The rectangle is the position minus the hot spot, sized by the shape. A set at (100, 50) with
// hot spot (2, 3) gives 98, 47 to 106, 55. A move to (90, 70) gives 88, 67 to 96, 75, and it also
// makes the hidden cursor visible again.
TEST_F(CursorChannelTest, MoveHideAndServerModeArea) {
    // A move before any shape does nothing.
    send(SPICE_MSG_CURSOR_MOVE, point_body(10, 10));
    ASSERT_TRUE(sync());
    EXPECT_FALSE(channel->state().visible);
    EXPECT_TRUE(area_of(*channel).empty());

    Shape shape = mono(3);
    shape.hot_x = 2;
    shape.hot_y = 3;
    send(SPICE_MSG_CURSOR_SET, set_body(100, 50, 0, shape));
    ASSERT_TRUE(sync());
    const RECT at_set{98, 47, 106, 55};
    EXPECT_TRUE(same_rect(channel->state().rect, at_set));
    ASSERT_EQ(area_of(*channel).size(), 1u);
    EXPECT_TRUE(same_rect(area_of(*channel)[0], at_set));

    send(SPICE_MSG_CURSOR_HIDE);
    ASSERT_TRUE(sync());
    EXPECT_FALSE(channel->state().visible);
    EXPECT_TRUE(area_of(*channel).empty());

    // A move shows it again, shifted by the difference.
    send(SPICE_MSG_CURSOR_MOVE, point_body(90, 70));
    ASSERT_TRUE(sync());
    const RECT moved{88, 67, 96, 75};
    EXPECT_TRUE(channel->state().visible);
    EXPECT_TRUE(same_rect(channel->state().rect, moved));
    ASSERT_EQ(area_of(*channel).size(), 1u);
    EXPECT_TRUE(same_rect(area_of(*channel)[0], moved));
}

TEST_F(CursorChannelTest, ClientModeGoesThroughTheDisplay) {
    channel->mode = RedClient::MOUSE_MODE_CLIENT;
    FakeDisplay display;
    send(SPICE_MSG_CURSOR_SET, set_body(10, 10, 0, mono(1)));
    ASSERT_TRUE(sync());
    // Attaching hands over the current shape, which gives the first "set 1". The move gives the
    // second "set 1". Then the hide gives "hide", the new shape gives "set 2", and kNoCursor gives
    // the last "hide".
    channel->attach_display(display);  // hands it the current shape
    // Each update event shows the state when it runs on the main loop: one message at a time.
    send(SPICE_MSG_CURSOR_MOVE, point_body(20, 20));
    ASSERT_TRUE(sync());
    send(SPICE_MSG_CURSOR_HIDE);
    ASSERT_TRUE(sync());
    send(SPICE_MSG_CURSOR_SET, set_body(10, 10, 0, mono(2)));
    ASSERT_TRUE(sync());
    send(SPICE_MSG_CURSOR_SET, set_body(10, 10, kNoCursor, mono(2)));
    ASSERT_TRUE(sync());
    EXPECT_EQ(display.calls, (std::vector<std::string>{"set 1", "set 1", "hide", "set 2", "hide"}));
    // In client mode the layer's area stays empty, because the cursor is drawn through the display
    // and not the layer.
    EXPECT_TRUE(area_of(*channel).empty());

    // Server mode: the layer takes the cursor rectangle when the cursor is visible.
    send(SPICE_MSG_CURSOR_SET, set_body(10, 10, 0, mono(3)));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(area_of(*channel).empty());
    channel->mode = RedClient::MOUSE_MODE_SERVER;
    channel->on_mouse_mode_change();
    ASSERT_EQ(area_of(*channel).size(), 1u);
    // Switching to server mode gives the visible shape's rectangle to the layer. Hot spot 0 at
    // (10, 10) gives 10, 10 to 18, 18. Switching back to client mode empties the area again.
    EXPECT_TRUE(same_rect(area_of(*channel)[0], RECT{10, 10, 18, 18}));
    channel->mode = RedClient::MOUSE_MODE_CLIENT;
    channel->on_mouse_mode_change();
    EXPECT_TRUE(area_of(*channel).empty());

    // A detached display hears nothing more.
    channel->detach_display(display);
    size_t calls = display.calls.size();
    send(SPICE_MSG_CURSOR_HIDE);
    ASSERT_TRUE(sync());
    EXPECT_EQ(display.calls.size(), calls);
}

TEST_F(CursorChannelTest, InitResetsAndAttachesTheLayer) {
    // An init after a cached set clears the cache and replaces the shape, and its position (30,
    // 40) is taken. It also attaches the layer to a screen. The reset then detaches the layer and
    // drops the shape without ending the channel.
    send(SPICE_MSG_CURSOR_SET, set_body(0, 0, kCacheMe, mono(9)));
    send(SPICE_MSG_CURSOR_INIT, init_body(30, 40, 0, mono(10)));
    ASSERT_TRUE(sync());
    EXPECT_NE(channel->screen(), nullptr);
    EXPECT_EQ(channel->cached_count(), 0u);
    EXPECT_EQ(channel->state().header.unique, 10u);
    EXPECT_EQ(channel->state().x, 30);

    send(SPICE_MSG_CURSOR_RESET);
    ASSERT_TRUE(sync());
    EXPECT_EQ(channel->screen(), nullptr);
    EXPECT_FALSE(channel->state().has_shape);
    EXPECT_EQ(client.disconnects(), 0);
}

// The CAD drawing order (no screen attached: no pointer test): the shape's size and hot spot and its record.
TEST_F(CursorChannelTest, CadDrawOrder) {
    struct Case {
        const char* what;
        uint16_t pick_box, cross, left, top, right, bottom;
        uint16_t side;  // 0: hidden
        uint16_t record_cross;
    };
    // The expected values fit a single rule. The side is the larger of the pick box and the
    // cross-hair, where the cross-hair is capped at twice the larger of the area's width and
    // height, or at 0 when neither is positive. For example, width 40 gives a side of 80, and
    // height 30 with a negative width gives 60. A pick box and cross-hair of 0 hide the cursor.
    const Case cases[] = {
        {"cross-hair capped by the area", 10, 100, 0, 0, 40, 20, 80, 80},
        {"pick box larger", 10, 6, 0, 0, 40, 20, 10, 6},
        {"area inside out", 10, 100, 50, 50, 10, 40, 10, 0},
        {"area only higher than wide", 4, 100, 50, 0, 10, 30, 60, 60},
        {"hide", 0, 0, 0, 0, 40, 20, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A move to (0, 0) before each draw, so every case starts from the same position.
        send(SPICE_MSG_CURSOR_MOVE, point_body(0, 0));
        std::vector<uint8_t> body;
        // The draw body: a 32-bit colour, then the pick box, the cross-hair and the area's left,
        // top, right and bottom as 16-bit values.
        put32(body, 0x00FF00);
        for (uint16_t v : {c.pick_box, c.cross, c.left, c.top, c.right, c.bottom}) {
            put16(body, v);
        }
        send(SPICE_MSG_CURSOR_DRAW, body);
        ASSERT_TRUE(sync());
        CursorChannel::State state = channel->state();
        if (!c.side) {
            EXPECT_FALSE(state.visible);
            continue;
        }
        ASSERT_TRUE(state.visible);
        EXPECT_EQ(state.header.type, 7);
        EXPECT_EQ(state.header.width, c.side);
        EXPECT_EQ(state.header.height, c.side);
        EXPECT_EQ(state.header.hot_spot_x, c.side / 2);
        ASSERT_EQ(state.data.size(), 24u);
        // Fields of the 24-byte record, read little-endian at the offsets this test uses: the pick
        // box at 4, the cross-hair at 6 and the area's right at 16.
        EXPECT_EQ(state.data[4] | state.data[5] << 8, c.pick_box);
        EXPECT_EQ(state.data[6] | state.data[7] << 8, c.record_cross);
        EXPECT_EQ(state.data[16] | state.data[17] << 8, c.right);
    }
    EXPECT_EQ(client.disconnects(), 0);
}

// ---- The software cursor's pixels ----

const uint32_t kBackground = 0x123456;

// One pixel check per entry, placed relative to where the cursor rectangle starts.
struct PixelCase {
    const char* what;
    Shape shape;
    struct Pixel {
        int x, y;  // from the cursor rectangle's top-left
        uint32_t color;
    };
    std::vector<Pixel> pixels;
};

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    return std::vector<uint8_t>(values.begin(), values.end());
}

TEST(CursorPixels, EachTypeDrawsIntoTheComposite) {
    // A 4-bit shape, 2x1. The first byte 0x12 puts palette index 1 in the first pixel and index 2
    // in the second. Then come sixteen 4-byte palette entries, and a last mask byte of 0, which
    // leaves both pixels opaque.
    std::vector<uint8_t> color4 = bytes({0x12});
    color4.resize(1 + 64, 0);
    color4[1 + 5] = 0xFF;  // palette 1: 0x00FF00
    color4[1 + 8] = 0xFF;  // palette 2: 0x0000FF
    color4.push_back(0x00);
    // Worked cases on the 0x123456 background. Mono inverts it to 0xEDCBA9, keeps it, or draws
    // white or black. The alpha bytes 33 22 11 FF read as 0x112233. In colour 16, 0x7FFF gives
    // 0xF8F8F8 and 0x001F gives 0xF8, with a mask byte of 0. In colour 32 the mask 0xC0 sets the
    // AND bit on the first two pixels only.
    const PixelCase cases[] = {
        // AND 11110000 then XOR 11001100.
        {"mono",
         Shape{1, 1, 8, 1, 0, 0, bytes({0xF0, 0xCC})},
         {{0, 0, 0xEDCBA9}, {2, 0, kBackground}, {4, 0, 0xFFFFFF}, {6, 0, 0}}},
        {"alpha", Shape{1, 0, 1, 1, 0, 0, bytes({0x33, 0x22, 0x11, 0xFF})}, {{0, 0, 0x112233}}},
        {"color 16",
         Shape{1, 4, 2, 1, 0, 0, bytes({0xFF, 0x7F, 0x1F, 0x00, 0x00})},
         {{0, 0, 0xF8F8F8}, {1, 0, 0xF8}}},
        // White with its AND bit inverts; black with its AND bit is transparent; AND bit 0 is opaque.
        {"color 32",
         Shape{1, 6, 3, 1, 0, 0, bytes({0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x10, 0x20, 0x30, 0, 0xC0})},
         {{0, 0, 0xEDCBA9}, {1, 0, kBackground}, {2, 0, 0x302010}}},
        {"color 4", Shape{1, 2, 2, 1, 0, 0, color4}, {{0, 0, 0x00FF00}, {1, 0, 0x0000FF}}},
        // The marker: an 8-pixel square from the hot spot - 2, framed in black from the hot spot - 1.
        {"unsupported",
         Shape{1, 3, 8, 8, 4, 4, std::vector<uint8_t>(1096)},
         {{1, 4, kBackground},
          {2, 4, 0xF8F1B8},
          {3, 4, 0},
          {4, 4, 0xF8F1B8},
          {4, 3, 0},
          {4, 1, kBackground}}},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeApplication app;
        TestClient client;
        TestCursorChannel channel(client, 0, app);
        // The set is handed over directly, with no connection. The position adds the hot spot, so
        // the rectangle's top-left always lands at (5, 3) whatever the hot spot is.
        SpiceMsgCursorSet set{};
        set.position = SpicePoint16{int16_t(5 + c.shape.hot_x), int16_t(3 + c.shape.hot_y)};
        set.cursor.header = SpiceCursorHeader{c.shape.id,     c.shape.type,  c.shape.width,
                                              c.shape.height, c.shape.hot_x, c.shape.hot_y};
        set.cursor.data = c.shape.data.data();
        set.cursor.data_size = uint32_t(c.shape.data.size());
        channel.handle_cursor_set(set);

        // The destination is filled with the background first, so a pixel the cursor leaves alone
        // reads kBackground.
        RedPixmapSw dest(32, 16, RedDrawable::RGB32, true);
        dest.fill_rect(SpiceRect{0, 0, 32, 16}, kBackground);
        pixman_region32_t region;
        pixman_region32_init_rect(&region, 0, 0, 32, 16);
        channel.copy_pixels(region, dest);
        pixman_region32_fini(&region);
        // Reads the 32-bit pixel from row y by the drawable's stride, with the top byte masked
        // off.
        auto pixel = [&](int x, int y) {
            return reinterpret_cast<uint32_t*>(dest.get_data() + y * dest.get_stride())[x] & 0xFFFFFF;
        };
        for (const PixelCase::Pixel& p : c.pixels) {
            EXPECT_EQ(pixel(5 + p.x, 3 + p.y), p.color) << "at " << p.x << ", " << p.y;
        }
        // Nothing outside the rectangle.
        EXPECT_EQ(pixel(4, 3), kBackground);
        EXPECT_EQ(pixel(5, 2), kBackground);
        // This channel was never connected. Events run until abort returns true, and that must
        // happen before the application it posts to goes out of scope.
        while (!channel.abort()) {
            app.run_events();
        }
    }
}

}  // namespace
