// MessageHandlerImp hands each handler the parsed structure of its message type; the structure table
// (message_types.h) agrees with the parser tables.
#include "transport/channel/compact_framing.h"
#include "transport/channel/message_handler.h"
#include "transport/protocol/parse_structs.h"
#include "transport/testing/channel_test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using channel_test::deliver;

// Three ways a handler can receive a message body, so the structure table and the parser tables
// can be compared without comparing types.
enum class Shape { Parsed, Raw, Empty };

// Chosen at compile time from the structure type: SpiceRawBody gives Raw, SpiceEmptyBody gives
// Empty, and any other structure gives Parsed.
template <class Structure>
constexpr Shape shape_of() {
    return std::is_same<Structure, SpiceRawBody>::value     ? Shape::Raw
           : std::is_same<Structure, SpiceEmptyBody>::value ? Shape::Empty
                                                            : Shape::Parsed;
}

// The same three-way choice made from a parser entry's kind, so both sides of the comparison end
// up as a Shape.
Shape shape_of(MessageKind kind) {
    return kind == MessageKind::Raw ? Shape::Raw : kind == MessageKind::Empty ? Shape::Empty : Shape::Parsed;
}

// One row of the structure table as this test sees it: where it applies, which message type, and
// the shape handed to its handler.
struct Mapped {
    uint8_t channel;  // 0: every channel
    uint16_t type;
    Shape shape;
};

// Built once from the two X-macro lists; each macro expands to a braced Mapped with a trailing
// comma, so the lists join into one initializer with the common rows first.
const std::vector<Mapped>& mapped_messages() {
#define COMMON(type, Structure) Mapped{0, type, shape_of<Structure>()},
#define CHANNEL(channel, type, Structure) Mapped{channel, type, shape_of<Structure>()},
    static const std::vector<Mapped> all = {KTW_COMMON_SERVER_MESSAGES(COMMON)
                                                KTW_CHANNEL_SERVER_MESSAGES(CHANNEL)};
#undef COMMON
#undef CHANNEL
    return all;
}

// Linear search for the first row that fits; a common row (channel 0) fits every channel and,
// coming first, wins over a channel row of the same type. Null when no row has the type.
const Mapped* find_mapped(uint8_t channel, uint16_t type) {
    for (const Mapped& m : mapped_messages()) {
        if ((m.channel == 0 || m.channel == channel) && m.type == type) {
            return &m;
        }
    }
    return nullptr;
}

// The parser tables of one channel, one per protocol generation.
struct ChannelTables {
    uint8_t channel;
    const MessageTable* v2;
    const MessageTable* v1;  // NULL: generation 1 has no such channel
};

const ChannelTables kTables[] = {
    {SPICE_CHANNEL_MAIN, &main_messages_v2, &main_messages_v1},
    {SPICE_CHANNEL_DISPLAY, &display_messages_v2, &display_messages_v1},
    {SPICE_CHANNEL_INPUTS, &inputs_messages_v2, &inputs_messages_v1},
    {SPICE_CHANNEL_CURSOR, &cursor_messages_v2, &cursor_messages_v1},
    {SPICE_CHANNEL_PLAYBACK, &playback_messages_v2, &playback_messages_v1},
    {SPICE_CHANNEL_RECORD, &record_messages_v2, &record_messages_v1},
    {SPICE_CHANNEL_TUNNEL, &tunnel_messages_v2, nullptr},
    {SPICE_CHANNEL_USBREDIR, &usbredir_messages_v2, nullptr},
    {SPICE_CHANNEL_PORT, &port_messages_v2, nullptr},
    {SPICE_CHANNEL_WEBDAV, &webdav_messages_v2, nullptr},
};

// Each entry this parser table accepts must have a row for this channel with the same shape. An
// ASSERT failure returns from this helper only, skipping the rest of this table while the caller
// goes on to the next.
void expect_table_mapped(uint8_t channel, const MessageTable& table) {
    for (size_t i = 0; i < table.count; i++) {
        const MessageEntry& entry = table.entries[i];
        if (entry.type == SPICE_MSG_LIST) {
            continue;  // split by the handler, never dispatched whole
        }
        // Names the table and entry in any failure below, since the same loop runs over many
        // tables.
        SCOPED_TRACE(std::string(table.channel) + " generation " + std::to_string(int(table.gen)) + ": " +
                     entry.name);
        const Mapped* mapped = find_mapped(channel, entry.type);
        ASSERT_NE(nullptr, mapped) << "a message the parser accepts has no structure for its handler";
        EXPECT_EQ(shape_of(entry.kind), mapped->shape);
    }
}

// Presence only, not shape: used for the reverse check, where the shape has already been compared
// in the other direction.
bool table_has(const MessageTable& table, uint16_t type) {
    for (size_t i = 0; i < table.count; i++) {
        if (table.entries[i].type == type) {
            return true;
        }
    }
    return false;
}

// The common tables are checked under each channel id; this works because find_mapped lets common
// rows match any channel.
TEST(MessageTypes, EveryMessageTheParsersAcceptHasAStructureOfItsKind) {
    for (const ChannelTables& t : kTables) {
        expect_table_mapped(t.channel, common_messages_v2);
        expect_table_mapped(t.channel, common_messages_v1);
        expect_table_mapped(t.channel, *t.v2);
        if (t.v1) {
            expect_table_mapped(t.channel, *t.v1);
        }
    }
}

// Channel-0 rows are checked against the generation-2 common table only; a channel row may be
// accepted by either generation of its channel's tables.
TEST(MessageTypes, EveryStructureIsOfAMessageTheParsersAccept) {
    for (const Mapped& m : mapped_messages()) {
        SCOPED_TRACE("channel " + std::to_string(m.channel) + " type " + std::to_string(m.type));
        if (m.channel == 0) {
            EXPECT_TRUE(table_has(common_messages_v2, m.type));
            continue;
        }
        // Keeps the last match; kTables lists each channel once, so there is at most one.
        const ChannelTables* tables = nullptr;
        for (const ChannelTables& t : kTables) {
            if (t.channel == m.channel) {
                tables = &t;
            }
        }
        // A row for a channel missing from kTables fails here instead of being skipped.
        ASSERT_NE(nullptr, tables);
        EXPECT_TRUE(table_has(*tables->v2, m.type) || (tables->v1 && table_has(*tables->v1, m.type)));
    }
}

// Little-endian: put16(out, 0x0102) appends 0x02 then 0x01. put32 and put64 build on it low half
// first, so put32(0x01020304) appends 04 03 02 01.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, uint16_t(v));
    put16(out, uint16_t(v >> 16));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

// Just what MessageHandlerImp asks of a channel, and a record of what its handlers received.
class FakeChannel {
public:
    // Fixed peer version 2.2 for the handler to query; each handle_* method below appends one line
    // to calls, so the tests compare both order and content.
    int get_peer_major() const { return 2; }
    int get_peer_minor() const { return 2; }

    void handle_mm_time(const SpiceMsgMainMultiMediaTime& time) {
        calls.push_back("mm_time " + std::to_string(time.time));
    }
    void handle_notify(const SpiceMsgNotify& notify) {
        calls.push_back("notify " + std::to_string(notify.what) + " " +
                        std::string(notify.message, notify.message_len));
    }
    // The raw body is copied byte for byte into the text, so bytes 'a' 'b' 'c' read back as
    // "agent_data abc".
    void handle_agent_data(const SpiceRawBody& body) {
        calls.push_back("agent_data " + std::string(reinterpret_cast<const char*>(body.data), body.size));
    }
    void handle_agent_connected() { calls.push_back("agent_connected"); }

    std::vector<std::string> calls;
};

typedef MessageHandlerImp<FakeChannel, SPICE_CHANNEL_MAIN> FakeHandler;

class MessageHandlerTest : public ::testing::Test {
protected:
    // One handler of each shape (mm_time and notify parsed, agent_data raw, agent_connected
    // empty); SPICE_MSG_MAIN_AGENT_TOKEN is left without one for the test that delivers an
    // unhandled type.
    void SetUp() override {
        handler.set_handler<SPICE_MSG_MAIN_MULTI_MEDIA_TIME>(&FakeChannel::handle_mm_time);
        handler.set_handler<SPICE_MSG_NOTIFY>(&FakeChannel::handle_notify);
        handler.set_handler<SPICE_MSG_MAIN_AGENT_DATA>(&FakeChannel::handle_agent_data);
        handler.set_handler<SPICE_MSG_MAIN_AGENT_CONNECTED>(&FakeChannel::handle_agent_connected);
    }

    FakeChannel channel;
    // Declared after channel, so channel is already constructed when it is passed to the handler's
    // constructor; swapping the two members would pass an object not yet built.
    FakeHandler handler{channel};
};

// A four-byte little-endian body holding v.
std::vector<uint8_t> u32_body(uint32_t v) {
    std::vector<uint8_t> out;
    put32(out, v);
    return out;
}

// Sixteen zero bytes, then what, the text length, the text and a trailing NUL; notify_body(7,
// "hello") is 16 + 4 + 4 + 5 + 1 = 30 bytes.
std::vector<uint8_t> notify_body(uint32_t what, const std::string& text) {
    std::vector<uint8_t> out;
    put64(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, what);
    put32(out, uint32_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

// 0x01020304 read little-endian prints as 16909060 in decimal.
TEST_F(MessageHandlerTest, EachShapeReachesItsHandler) {
    deliver(handler, SPICE_MSG_MAIN_MULTI_MEDIA_TIME, u32_body(0x01020304));
    deliver(handler, SPICE_MSG_NOTIFY, notify_body(7, "hello"));
    deliver(handler, SPICE_MSG_MAIN_AGENT_DATA, {'a', 'b', 'c'});
    deliver(handler, SPICE_MSG_MAIN_AGENT_CONNECTED, {});
    deliver(handler, SPICE_MSG_MAIN_AGENT_TOKEN, u32_body(1));  // no handler: ignored
    EXPECT_EQ(
        (std::vector<std::string>{"mm_time 16909060", "notify 7 hello", "agent_data abc", "agent_connected"}),
        channel.calls);
}

// The sub-messages of one list must each reach their own handler, in the list's order.
TEST_F(MessageHandlerTest, ListSubMessagesReachTheirHandlersInOrder) {
    struct Sub {
        uint16_t type;
        std::vector<uint8_t> body;
    };
    const std::vector<Sub> subs = {
        {SPICE_MSG_MAIN_AGENT_CONNECTED, {}},
        {SPICE_MSG_MAIN_AGENT_DATA, {'x', 'y'}},
        {SPICE_MSG_MAIN_MULTI_MEDIA_TIME, u32_body(9)},
    };
    // Layout: u16 count, one u32 offset per sub-message from the start of the body, then each
    // sub-message as u16 type, u32 size and its bytes. With three subs the header is 14 bytes, so
    // the offsets are 14, 20 (after 6 header bytes and an empty body) and 28 (6 more plus two
    // bytes).
    std::vector<uint8_t> list;
    put16(list, uint16_t(subs.size()));
    // Reserves zeroed offset slots after the count, filled in as each sub-message's position
    // becomes known.
    list.resize(2 + 4 * subs.size());
    for (size_t i = 0; i < subs.size(); i++) {
        // Taken before the sub-message is appended, so the offset points at its type field.
        uint32_t offset = uint32_t(list.size());
        for (int b = 0; b < 4; b++) {
            list[2 + 4 * i + b] = uint8_t(offset >> (8 * b));
        }
        put16(list, subs[i].type);
        put32(list, uint32_t(subs[i].body.size()));
        list.insert(list.end(), subs[i].body.begin(), subs[i].body.end());
    }
    deliver(handler, SPICE_MSG_LIST, list);
    EXPECT_EQ((std::vector<std::string>{"agent_connected", "agent_data xy", "mm_time 9"}), channel.calls);
}

// Three bytes cannot hold the four-byte time value.
TEST_F(MessageHandlerTest, ABodyTooShortForItsStructureNeverReachesTheHandler) {
    EXPECT_THROW(deliver(handler, SPICE_MSG_MAIN_MULTI_MEDIA_TIME, {1, 2, 3}), Exception);
    // Cutting three bytes off this 30-byte body removes the NUL and two text characters while the
    // length field still says 5.
    std::vector<uint8_t> cut = notify_body(7, "hello");
    cut.resize(cut.size() - 3);  // the text runs past the body
    EXPECT_THROW(deliver(handler, SPICE_MSG_NOTIFY, cut), Exception);
    // Empty calls shows neither handler ran before the exception.
    EXPECT_TRUE(channel.calls.empty());
}

// The display channel's handler, whose messages are traced to the debugger output while the canvas trace is
// on: a message of its own and a sequential list's sub-messages as messages, an offset list's as sub-list
// members.
class FakeDisplay {
public:
    // Same peer version as FakeChannel; two handlers of empty-bodied display messages record their
    // names.
    int get_peer_major() const { return 2; }
    int get_peer_minor() const { return 2; }
    void handle_mark() { calls.push_back("mark"); }
    void handle_reset() { calls.push_back("reset"); }
    std::vector<std::string> calls;
};

TEST(DisplayMessageTraces, MessagesAndSubListMembersAreTracedApart) {
    FakeDisplay display;
    MessageHandlerImp<FakeDisplay, SPICE_CHANNEL_DISPLAY> handler(display);
    CompactFraming framing;
    handler.enable_display_forms(
        &framing, [] { return false; }, 0);
    handler.set_handler<SPICE_MSG_DISPLAY_MARK>(&FakeDisplay::handle_mark);
    handler.set_handler<SPICE_MSG_DISPLAY_RESET>(&FakeDisplay::handle_reset);
    // An offset list with a mark (u16 count, its offset, then u16 type and u32 size), and a sequential list
    // with a reset (16 bytes skipped, then u16 type and u32 size).
    std::vector<uint8_t> offset_list;
    // Offset 6 is the 2 count bytes plus the 4 bytes of the offset itself, the first byte after
    // the offset table, where the mark's type goes; size 0 gives it an empty body.
    put16(offset_list, 1);
    put32(offset_list, 6);
    put16(offset_list, SPICE_MSG_DISPLAY_MARK);
    put32(offset_list, 0);
    // Sixteen zero bytes precede the first sub-message, a reset with an empty body.
    std::vector<uint8_t> sequential(16, 0);
    put16(sequential, SPICE_MSG_DISPLAY_RESET);
    put32(sequential, 0);

    // Set with overwrite, and removed again below together with switching the canvas trace off, so
    // later tests run with tracing off.
    setenv("KTW_DEBUG_OUTPUT", "1", 1);
    deliver(handler, SPICE_MSG_DISPLAY_MARK, {});  // not traced: the trace is off
    set_canvas_debug_trace(true);
    // Capture starts after the untraced delivery, so only the three deliveries below can write
    // into out.
    testing::internal::CaptureStderr();
    deliver(handler, SPICE_MSG_DISPLAY_MARK, {});
    deliver(handler, SPICE_MSG_LIST, offset_list);
    deliver(handler, SPICE_MSG_SEQUENTIAL_LIST, sequential);
    std::string out = testing::internal::GetCapturedStderr();
    set_canvas_debug_trace(false);
    unsetenv("KTW_DEBUG_OUTPUT");

    // Three marks (the untraced delivery, the direct one and the offset list's member) and the
    // reset from the sequential list.
    EXPECT_EQ((std::vector<std::string>{"mark", "mark", "mark", "reset"}), display.calls);
    const std::string prefix = "[GDICANVAS][handle_message][";
    // The sequential list's sub-message is expected in the plain message form, the offset list's
    // member in the sublist form.
    const std::vector<std::string> traced = {"]handlemessage type 102", "]handlemessage sublist type 102",
                                             "]handlemessage type 103"};
    // Each search starts after the previous match, which makes the three traces appear in this
    // order.
    size_t at = 0;
    for (const std::string& trace : traced) {
        size_t found = out.find(trace, at);
        ASSERT_NE(std::string::npos, found) << trace << " in\n" << out;
        // Searching backwards from the trace finds a prefix somewhere before it.
        EXPECT_NE(std::string::npos, out.rfind(prefix, found)) << out;
        at = found + trace.size();
    }
    // No further handlemessage line may follow the third trace.
    EXPECT_EQ(std::string::npos, out.find("handlemessage", at)) << "one trace each: " << out;
}

}  // namespace
