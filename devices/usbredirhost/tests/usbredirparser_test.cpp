#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "devices/usbredirhost/usbredirparser.h"
#include "devices/usbredirhost/testing/parser_end.h"

namespace {

constexpr uint32_t HOST_CAPS = 0x400000FF;
constexpr uint32_t GUEST_CAPS = 0x000000FF;

std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> hello_header(const char* text, std::vector<uint8_t> acc = {0, 0, 0, 0}) {
    std::vector<uint8_t> h(64, 0);
    memcpy(h.data(), text, strnlen(text, 64));
    std::copy(acc.begin(), acc.end(), h.begin() + 60);
    return h;
}

// A host whose peer (the server) has sent its hello with the given capability data.
struct HostWithPeer {
    explicit HostWithPeer(std::vector<uint8_t> caps_data, std::vector<uint8_t> acc = {0, 0, 0, 0},
                          uint32_t flags = 0)
        : host(true, HOST_CAPS, flags) {
        host.take_output();
        host.feed(make_packet(usb_redir_hello, 0, hello_header("peer", acc), caps_data, false));
        EXPECT_EQ(host.read_all(), 0);
    }
    ParserEnd host;
};

TEST(UsbRedirParser, HelloOnTheWire) {
    ParserEnd host(true, HOST_CAPS);
    auto out = host.take_output();
    ASSERT_EQ(out.size(), 80u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12), make_packet(0, 0, {}, {}, false, 68));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&out[12])), "qelt session 0.9.9");
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 72, out.begin() + 76), (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 76, out.end()), (std::vector<uint8_t>{0xFF, 0, 0, 0x40}));

    // Towards a standard peer the version field is plain text, and acceleration packets are never sent.
    ParserEnd standard(true, 0xFF, usbredirparser_fl_standard);
    out = standard.take_output();
    ASSERT_EQ(out.size(), 80u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 72, out.begin() + 76), (std::vector<uint8_t>{0, 0, 0, 0}));
    usb_redir_acc_packet_header acc{1, 0};
    usbredirparser_queue(standard.parser, usb_redir_acc_packet, 0, &acc, nullptr, 0);
    EXPECT_TRUE(standard.take_output().empty());

    ParserEnd none(true, HOST_CAPS, usbredirparser_fl_no_hello);
    EXPECT_TRUE(none.take_output().empty());
}

// What the peer's hello data does to the negotiated layouts of what the host sends next.
TEST(UsbRedirParser, NegotiationFromPeerHello) {
    struct Case {
        std::vector<uint8_t> caps;
        uint32_t peer_caps;
        size_t header, connect, ep_info, bulk;
    } cases[] = {
        {le32(0xFF), 0xFF, 16, 10, 288, 10},
        {{}, 0, 12, 8, 96, 8},              // fewer than 4 bytes: word 0
        {{0xFF, 0x00}, 0, 12, 8, 96, 8},    // still fewer than 4
        {le32(0x11), 0x11, 12, 8, 288, 8},  // streams with max packet size
        {le32(0x01), 0x00, 12, 8, 96, 8},   // streams without max packet size: corrected
        {le32(0x10), 0x10, 12, 8, 160, 8},
        {le32(0x62), 0x62, 16, 10, 96, 10},
        {(std::vector<uint8_t>{0xFF, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}), 0xFF, 16, 10, 288,
         10},  // first word only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer_caps);
        HostWithPeer hp(c.caps);
        EXPECT_EQ(hp.host.parser->peer_caps, c.peer_caps);
        EXPECT_EQ(hp.host.hellos, 1);
        usb_redir_device_connect_header connect{};
        usb_redir_ep_info_header ep{};
        usb_redir_bulk_packet_header bulk{0x81, 0, 4, 0, 0};
        uint8_t data[4] = {1, 2, 3, 4};
        usbredirparser_queue(hp.host.parser, usb_redir_device_connect, 0, &connect, nullptr, 0);
        EXPECT_EQ(hp.host.take_output().size(), c.header + c.connect);
        usbredirparser_queue(hp.host.parser, usb_redir_ep_info, 0, &ep, nullptr, 0);
        EXPECT_EQ(hp.host.take_output().size(), c.header + c.ep_info);
        usbredirparser_queue(hp.host.parser, usb_redir_bulk_packet, 7, &bulk, data, 4);
        EXPECT_EQ(hp.host.take_output().size(), c.header + c.bulk + 4);
    }
}

// Without an owner that takes it, a second hello (with the 12-byte header every hello has, here amid 16-byte
// ones) is read whole and ignored.
TEST(UsbRedirParser, SecondHelloChangesNothing) {
    HostWithPeer hp(le32(0xFF));
    hp.host.feed(make_packet(usb_redir_hello, 0, hello_header("again"), le32(0), false));
    hp.host.feed(make_packet(usb_redir_set_configuration, 0x0102030405060708ull, {1}, {}, true));
    EXPECT_EQ(hp.host.read_all(), 0);
    EXPECT_EQ(hp.host.parser->peer_caps, 0xFFu);
    EXPECT_EQ(hp.host.hellos, 1);
    ASSERT_EQ(hp.host.received.size(), 1u);
    EXPECT_EQ(hp.host.received[0].id, 0x0102030405060708ull);
}

int restarts = 0;
void restart_stream(void* priv, usb_redir_hello_header* hello, uint8_t* data, int data_len) {
    restarts++;
    usbredirparser* parser = static_cast<ParserEnd*>(priv)->parser;
    usbredirparser_restart(parser, hello, data, data_len > 0 ? uint32_t(data_len) : 0);
}

// A peer that starts its side anew (a migration target's usb-redir made again) sends a new hello, with the
// 12-byte header, into a stream of 16-byte ones: it is framed right whether it comes whole or a byte at a
// time, its owner hears it, and from there the stream is the new one's: its capability word (32-bit ids here)
// frames what follows both ways, what was queued for the old peer never goes, and our hello goes first again.
TEST(UsbRedirParser, SecondHelloStartsTheStreamAnewWhereItsOwnerTakesIt) {
    for (size_t chunk : {SIZE_MAX, size_t(1)}) {
        SCOPED_TRACE(chunk);
        HostWithPeer hp(le32(0xFF));
        ParserEnd& host = hp.host;
        host.parser->cb.peer_restart_func = restart_stream;
        host.read_chunk = chunk;
        restarts = 0;
        usb_redir_device_connect_header connect{};
        usbredirparser_queue(host.parser, usb_redir_device_connect, 0, &connect, nullptr, 0);  // not written
        host.feed(make_packet(usb_redir_set_configuration, 0x0102030405060708ull, {1}, {}, true));
        host.feed(make_packet(usb_redir_hello, 0, hello_header("anew"), le32(0x1F), false));
        host.feed(make_packet(usb_redir_set_configuration, 9, {2}, {}, false));
        EXPECT_EQ(host.read_all(), 0);
        EXPECT_EQ(restarts, 1);
        EXPECT_EQ(host.parser->peer_caps, 0x1Fu);
        ASSERT_EQ(host.received.size(), 2u);
        EXPECT_EQ(host.received[0].id, 0x0102030405060708ull);
        EXPECT_EQ(host.received[1].id, 9u);
        EXPECT_EQ(host.received[1].header, (std::vector<uint8_t>{2}));
        std::vector<uint8_t> out = host.take_output();
        ParserEnd fresh(true, HOST_CAPS);
        EXPECT_EQ(out, fresh.take_output());  // our hello alone
        usbredirparser_queue(host.parser, usb_redir_device_connect, 0, &connect, nullptr, 0);
        EXPECT_EQ(host.take_output().size(), 12u + 10u);
    }
}

// A stream carried on over a new link whose peer starts anew: what was queued for the old peer and a packet
// half read from it go, nothing of ours goes before the new peer's hello, then ours goes first (ahead of what
// was queued meanwhile), and the new peer's hello is a first one (no restart) whose capability word frames
// what follows.
TEST(UsbRedirParser, NewPeerForgetsTheOldOneAndItsHalfReadPacket) {
    HostWithPeer hp(le32(0xFF));
    ParserEnd& host = hp.host;
    host.parser->cb.peer_restart_func = restart_stream;
    restarts = 0;
    usb_redir_device_connect_header connect{};
    usbredirparser_queue(host.parser, usb_redir_device_connect, 0, &connect, nullptr, 0);  // never written
    std::vector<uint8_t> cut = make_packet(usb_redir_bulk_packet, 3, {0x02, 0, 8, 0, 0, 0, 0, 0, 0, 0},
                                           std::vector<uint8_t>(8, 0xAA), true);
    cut.resize(cut.size() - 4);
    host.feed(cut);
    EXPECT_EQ(host.read_all(), 0);
    ASSERT_TRUE(host.received.empty());

    usbredirparser_new_peer(host.parser);
    EXPECT_EQ(host.parser->have_peer_caps, 0u);
    EXPECT_TRUE(host.take_output().empty());
    usbredirparser_queue(host.parser, usb_redir_device_connect, 0, &connect, nullptr, 0);  // waits
    EXPECT_TRUE(host.take_output().empty());
    host.feed(make_packet(usb_redir_hello, 0, hello_header("new"), le32(0x1F), false));
    host.feed(make_packet(usb_redir_set_configuration, 9, {2}, {}, false));
    EXPECT_EQ(host.read_all(), 0);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(host.hellos, 2);
    EXPECT_EQ(host.parser->peer_caps, 0x1Fu);
    ASSERT_EQ(host.received.size(), 1u);
    EXPECT_EQ(host.received[0].id, 9u);
    ParserEnd fresh(true, HOST_CAPS);
    std::vector<uint8_t> hello = fresh.take_output();
    const std::vector<uint8_t> out = host.take_output();
    ASSERT_GT(out.size(), hello.size());                               // the waiting packet follows
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), out.begin()));  // ours first
    usbredirparser_queue(host.parser, usb_redir_device_connect, 0, &connect, nullptr, 0);
    EXPECT_EQ(host.take_output().size(), 12u + 10u);  // 32-bit ids
}

TEST(UsbRedirParser, AccelerationCompatibility) {
    struct Case {
        std::vector<uint8_t> acc;
        bool compatible;
    } cases[] = {
        {{0, 1, 0, 1}, true},  {{0, 1, 0, 9}, true},  {{0, 1, 1, 0}, true},    {{0, 2, 0, 0}, false},
        {{0, 0, 9, 0}, false}, {{1, 1, 0, 1}, false}, {{'x', 1, 0, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.acc));
        HostWithPeer hp(le32(0x400000FF), c.acc);
        EXPECT_EQ(usbredirparser_peer_acc_compatible(hp.host.parser), c.compatible);
    }
    ParserEnd fresh(true, HOST_CAPS);
    EXPECT_FALSE(usbredirparser_peer_acc_compatible(fresh.parser));
    HostWithPeer standard(le32(0x400000FF), {0, 1, 0, 1}, usbredirparser_fl_standard);
    EXPECT_FALSE(usbredirparser_peer_acc_compatible(standard.host.parser));
}

// Every packet type through a host and a device-role parser, in the direction it is valid.
TEST(UsbRedirParser, EveryPacketTypeRoundTrips) {
    struct Case {
        uint32_t type;
        bool from_host;
        std::vector<uint8_t> header;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> iface(132, 0), ep(288, 0);
    iface[0] = 2;
    iface[4] = 7;
    ep[17] = 3;
    ep[287] = 0x55;
    const std::vector<uint8_t> bytes = {9, 8, 7, 6, 5};
    const Case cases[] = {
        {usb_redir_device_connect, true, {2, 0, 0, 0, 0x6b, 0x1d, 0x02, 0x0f, 0x56, 0x04}, {}},
        {usb_redir_device_disconnect, true, {}, {}},
        {usb_redir_reset, false, {}, {}},
        {usb_redir_interface_info, true, iface, {}},
        {usb_redir_ep_info, true, ep, {}},
        {usb_redir_set_configuration, false, {1}, {}},
        {usb_redir_get_configuration, false, {}, {}},
        {usb_redir_configuration_status, true, {0, 1}, {}},
        {usb_redir_set_alt_setting, false, {1, 2}, {}},
        {usb_redir_get_alt_setting, false, {1}, {}},
        {usb_redir_alt_setting_status, true, {0, 1, 2}, {}},
        {usb_redir_start_iso_stream, false, {0x81, 8, 4}, {}},
        {usb_redir_stop_iso_stream, false, {0x81}, {}},
        {usb_redir_iso_stream_status, true, {0, 0x81}, {}},
        {usb_redir_start_interrupt_receiving, false, {0x81}, {}},
        {usb_redir_stop_interrupt_receiving, false, {0x81}, {}},
        {usb_redir_interrupt_receiving_status, true, {0, 0x81}, {}},
        {usb_redir_alloc_bulk_streams, false, {0, 0, 2, 0, 4, 0, 0, 0}, {}},
        {usb_redir_free_bulk_streams, false, {0, 0, 2, 0}, {}},
        {usb_redir_bulk_streams_status, true, {0, 0, 2, 0, 4, 0, 0, 0, 0}, {}},
        {usb_redir_cancel_data_packet, false, {}, {}},
        {usb_redir_filter_reject, false, {}, {}},
        {usb_redir_filter_filter,
         false,
         {},
         {'-', '1', ',', '-', '1', ',', '-', '1', ',', '-', '1', ',', '1', 0}},
        {usb_redir_filter_filter, true, {}, {'3', ',', '-', '1', ',', '-', '1', ',', '-', '1', ',', '0', 0}},
        {usb_redir_device_disconnect_ack, false, {}, {}},
        {usb_redir_start_bulk_receiving, false, {1, 0, 0, 0, 0, 0x40, 0, 0, 0x81, 4}, {}},
        {usb_redir_stop_bulk_receiving, false, {1, 0, 0, 0, 0x81}, {}},
        {usb_redir_bulk_receiving_status, true, {1, 0, 0, 0, 0x81, 0}, {}},
        {usb_redir_control_packet, false, {0x80, 6, 0x80, 0, 0, 1, 0, 0, 5, 0}, {}},
        {usb_redir_control_packet, true, {0x80, 6, 0x80, 0, 0, 1, 0, 0, 5, 0}, bytes},
        {usb_redir_control_packet, false, {0x00, 9, 0x00, 0, 1, 0, 0, 0, 5, 0}, bytes},
        {usb_redir_bulk_packet, false, {0x02, 0, 5, 0, 0, 0, 0, 0, 0, 0}, bytes},
        {usb_redir_bulk_packet, true, {0x81, 0, 5, 0, 0, 0, 0, 0, 0, 0}, bytes},
        {usb_redir_iso_packet, false, {0x02, 0, 5, 0}, bytes},
        {usb_redir_iso_packet, true, {0x81, 0, 5, 0}, bytes},
        {usb_redir_interrupt_packet, false, {0x02, 0, 5, 0}, bytes},
        {usb_redir_interrupt_packet, true, {0x81, 0, 5, 0}, bytes},
        {usb_redir_interrupt_packet, true, {0x02, 0, 5, 0}, {}},
        {usb_redir_buffered_bulk_packet, true, {0, 0, 0, 0, 5, 0, 0, 0, 0x81, 0}, bytes},
    };
    for (bool ids64 : {true, false}) {
        ParserEnd host(true, HOST_CAPS);
        ParserEnd guest(false, ids64 ? GUEST_CAPS : GUEST_CAPS & ~0x20u);
        exchange(host, guest);
        ASSERT_EQ(host.hellos, 1);
        ASSERT_EQ(guest.hellos, 1);
        uint64_t id = ids64 ? 0x1122334455667788ull : 0x55667788ull;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << (c.from_host ? " from host" : " to host")
                                            << (ids64 ? " 64" : " 32"));
            ParserEnd& sender = c.from_host ? host : guest;
            ParserEnd& receiver = c.from_host ? guest : host;
            receiver.received.clear();
            usbredirparser_queue(sender.parser, c.type, id, c.header.data(), c.data.data(),
                                 static_cast<uint32_t>(c.data.size()));
            receiver.feed(sender.take_output());
            EXPECT_EQ(receiver.read_all(), 0);
            ASSERT_EQ(receiver.received.size(), 1u);
            const ReceivedPacket& got = receiver.received[0];
            EXPECT_EQ(got.type, c.type);
            EXPECT_EQ(got.header, c.header);
            EXPECT_EQ(got.data, c.type == usb_redir_filter_filter ? std::vector<uint8_t>{} : c.data);
            bool carries_id = c.type >= usb_redir_set_configuration && c.type != usb_redir_filter_reject &&
                              c.type != usb_redir_filter_filter && c.type != usb_redir_device_disconnect_ack;
            if (carries_id) {
                EXPECT_EQ(got.id, id);
            }
            // The device-role parser acknowledges a disconnect; the host reads the ack.
            if (c.type == usb_redir_device_disconnect) {
                host.feed(guest.take_output());
                EXPECT_EQ(host.read_all(), 0);
                ASSERT_EQ(host.received.size(), 1u);
                EXPECT_EQ(host.received[0].type, usb_redir_device_disconnect_ack);
                host.received.clear();
            }
        }
    }
}

// Packets valid in one direction only are refused the other way, by the sender and by the receiver.
TEST(UsbRedirParser, WrongDirectionIsRefused) {
    ParserEnd host(true, HOST_CAPS);
    ParserEnd guest(false, GUEST_CAPS);
    exchange(host, guest);
    for (uint32_t type :
         {usb_redir_device_disconnect, usb_redir_interface_info, usb_redir_configuration_status}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> header(132, 0);
        usbredirparser_queue(guest.parser, type, 1, header.data(), nullptr, 0);
        EXPECT_TRUE(guest.take_output().empty());
    }
    // Type 2 sent to the host is skipped; the packet behind it is still read.
    host.feed(make_packet(usb_redir_device_disconnect, 0, {}, {}, true));
    host.feed(make_packet(usb_redir_reset, 3, {}, {}, true));
    EXPECT_EQ(usbredirparser_do_read(host.parser), usbredirparser_read_parse_error);
    EXPECT_TRUE(host.received.empty());
    EXPECT_EQ(host.read_all(), 0);
    ASSERT_EQ(host.received.size(), 1u);
    EXPECT_EQ(host.received[0].type, usb_redir_reset);
    // Interrupt IN data never goes to the host; iso without data is invalid either way.
    for (auto header : {std::vector<uint8_t>{0x81, 0, 4, 0}}) {
        host.feed(make_packet(usb_redir_interrupt_packet, 1, header, {}, true));
        EXPECT_EQ(host.read_all(), usbredirparser_read_parse_error);
        host.feed(make_packet(usb_redir_iso_packet, 1, header, {}, true));
        EXPECT_EQ(host.read_all(), usbredirparser_read_parse_error);
    }
}

// Received packets that fail their checks: each is refused, and the stream goes on with the next packet.
TEST(UsbRedirParser, RejectedPacketsAreSkipped) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
    } cases[] = {
        {"unknown type", make_packet(28, 0, {}, {1, 2, 3}, true)},
        {"short type header", make_packet(usb_redir_set_configuration, 0, {}, {}, true)},
        {"acc packet with data", make_packet(usb_redir_acc_packet, 0, {1, 1, 0, 0, 0}, {7}, true)},
        {"control IN request with data",
         make_packet(usb_redir_control_packet, 0, {0x80, 6, 0x80, 0, 0, 1, 0, 0, 1, 0}, {1}, true)},
        {"bulk OUT length mismatch",
         make_packet(usb_redir_bulk_packet, 0, {0x02, 0, 3, 0, 0, 0, 0, 0, 0, 0}, {1, 2}, true)},
        {"filter not terminated", make_packet(usb_redir_filter_filter, 0, {}, {'1'}, true)},
        {"filter without data", make_packet(usb_redir_filter_filter, 0, {}, {}, true)},
        {"interrupt start on OUT ep", make_packet(usb_redir_start_interrupt_receiving, 0, {0x02}, {}, true)},
        {"bulk receiving above 128 MiB",
         make_packet(usb_redir_start_bulk_receiving, 0, {0, 0, 0, 0, 1, 0, 0, 8, 0x81, 1}, {}, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostWithPeer hp(le32(GUEST_CAPS));
        hp.host.feed(c.packet);
        hp.host.feed(make_packet(usb_redir_get_configuration, 9, {}, {}, true));
        EXPECT_EQ(hp.host.read_all(), usbredirparser_read_parse_error);
        EXPECT_EQ(hp.host.read_all(), 0);
        ASSERT_EQ(hp.host.received.size(), 1u);
        EXPECT_EQ(hp.host.received[0].type, usb_redir_get_configuration);
        EXPECT_EQ(hp.host.received[0].id, 9u);
    }
    // A filter from a peer the host never told it could filter.
    ParserEnd no_filter(true, HOST_CAPS & ~0x04u);
    no_filter.feed(make_packet(usb_redir_hello, 0, hello_header("peer"), le32(GUEST_CAPS), false));
    no_filter.feed(make_packet(usb_redir_filter_reject, 0, {}, {}, true));
    EXPECT_EQ(no_filter.read_all(), usbredirparser_read_parse_error);
}

TEST(UsbRedirParser, AccPacketWithoutDataIsIgnored) {
    HostWithPeer hp(le32(GUEST_CAPS));
    hp.host.feed(make_packet(usb_redir_acc_packet, 0, {1, 0, 0, 0, 0}, {}, true));
    hp.host.feed(make_packet(usb_redir_reset, 0, {}, {}, true));
    EXPECT_EQ(hp.host.read_all(), 0);
    ASSERT_EQ(hp.host.received.size(), 1u);
    EXPECT_EQ(hp.host.received[0].type, usb_redir_reset);
}

// Rejected packets are skipped one by one while valid ones come between them; more than 16 in a row with
// nothing valid between break the stream.
TEST(UsbRedirParser, TooManyRejectedInARowBreakTheStream) {
    HostWithPeer hp(le32(GUEST_CAPS));
    for (int i = 0; i < 40; i++) {
        hp.host.feed(make_packet(28, 0, {}, {1, 2}, true));
        hp.host.feed(make_packet(usb_redir_get_configuration, uint64_t(i), {}, {}, true));
    }
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(hp.host.read_all(), usbredirparser_read_parse_error);
    }
    EXPECT_EQ(hp.host.read_all(), 0);
    EXPECT_EQ(hp.host.received.size(), 40u);

    for (int i = 0; i < 16; i++) {
        hp.host.feed(make_packet(28, 0, {}, {1, 2}, true));
    }
    hp.host.feed(make_packet(usb_redir_get_configuration, 99, {}, {}, true));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(hp.host.read_all(), usbredirparser_read_parse_error);
    }
    EXPECT_EQ(hp.host.read_all(), 0);
    EXPECT_EQ(hp.host.received.back().id, 99u);

    for (int i = 0; i < 17; i++) {
        hp.host.feed(make_packet(28, 0, {}, {1, 2}, true));
    }
    hp.host.feed(make_packet(usb_redir_get_configuration, 100, {}, {}, true));
    int result = 0;
    for (int i = 0; i < 17; i++) {
        result = hp.host.read_all();
    }
    EXPECT_EQ(result, usbredirparser_read_stream_broken);
    EXPECT_EQ(hp.host.read_all(), usbredirparser_read_stream_broken);
    EXPECT_EQ(hp.host.received.back().id, 99u);
}

// A header's length is judged before anything is awaited or allocated for it. One that cannot be right for
// its type means the stream has lost its framing: it breaks at once, and nothing behind it is read. A
// rejected packet is skipped only out of the bytes at hand: one that claims bytes past them breaks the stream
// when the skip runs dry, instead of swallowing whatever comes next. A data packet whose two lengths disagree
// is rejected when its type header is in, not awaited.
TEST(UsbRedirParser, HeaderLengthsAreJudgedBeforeAnythingIsAwaited) {
    enum { ANSWERED, BROKEN_AT_ONCE, BROKEN_AT_SKIP };
    const std::vector<uint8_t> control_out = {0x02, 9, 0x40, 0, 0, 0, 0, 0, 3, 0};  // 3 bytes OUT
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // all that is at hand of the packet
        int outcome;
    } cases[] = {
        {"unknown type, its 8 bytes at hand", make_packet(28, 0, {}, std::vector<uint8_t>(8, 0xEE), true),
         ANSWERED},
        {"unknown type claiming 1000 bytes",
         make_packet(28, 0, {}, std::vector<uint8_t>(8, 0xEE), true, 1000), BROKEN_AT_SKIP},
        {"unknown type claiming 64 KiB", make_packet(28, 0, {}, {}, true, 65536), BROKEN_AT_SKIP},
        {"unknown type above any packet", make_packet(28, 0, {}, {}, true, 0x7FFFFFFF), BROKEN_AT_ONCE},
        {"unknown type of nearly 4 GiB", make_packet(28, 0, {}, {}, true, 0xFFFFFFF0), BROKEN_AT_ONCE},
        {"reset with data", make_packet(usb_redir_reset, 0, {}, {1}, true), BROKEN_AT_ONCE},
        {"reset claiming 1000 bytes", make_packet(usb_redir_reset, 0, {}, {}, true, 1000), BROKEN_AT_ONCE},
        {"the opening packet: a bulk header of length 0", make_packet(usb_redir_bulk_packet, 0, {}, {}, true),
         ANSWERED},
        {"device_disconnect (the wrong way) with data",
         make_packet(usb_redir_device_disconnect, 0, {}, {1}, true), BROKEN_AT_ONCE},
        {"hello above 1 KiB", make_packet(usb_redir_hello, 0, {}, {}, true, 1025), BROKEN_AT_ONCE},
        {"filter above 64 KiB", make_packet(usb_redir_filter_filter, 0, {}, {}, true, 65537), BROKEN_AT_ONCE},
        {"bulk above 128 MiB", make_packet(usb_redir_bulk_packet, 0, {}, {}, true, 10 + (128u << 20) + 1),
         BROKEN_AT_ONCE},
        {"control OUT of 3 bytes claiming 1000",
         make_packet(usb_redir_control_packet, 0, control_out, {1, 2, 3}, true, 1000), BROKEN_AT_SKIP},
        {"control OUT of 3 bytes carrying 4, at hand",
         make_packet(usb_redir_control_packet, 0, control_out, {1, 2, 3, 4}, true), ANSWERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostWithPeer hp(le32(GUEST_CAPS));
        hp.host.feed(c.bytes);
        hp.host.feed(make_packet(usb_redir_get_configuration, 4, {}, {}, true));
        const int first = usbredirparser_do_read(hp.host.parser);
        if (c.outcome == BROKEN_AT_ONCE) {
            EXPECT_EQ(first, usbredirparser_read_stream_broken);
        } else {
            EXPECT_EQ(first, usbredirparser_read_parse_error);
        }
        EXPECT_TRUE(hp.host.parser->data == nullptr);  // nothing allocated for a refused packet
        const int rest = hp.host.read_all();
        if (c.outcome == ANSWERED) {
            EXPECT_EQ(rest, 0);
            ASSERT_EQ(hp.host.received.size(), 1u);
            EXPECT_EQ(hp.host.received[0].id, 4u);
            continue;
        }
        EXPECT_EQ(rest, usbredirparser_read_stream_broken);
        // Whatever comes later is never read.
        hp.host.feed(make_packet(usb_redir_get_configuration, 5, {}, {}, true));
        EXPECT_EQ(hp.host.read_all(), usbredirparser_read_stream_broken);
        EXPECT_TRUE(hp.host.received.empty());
    }

    // Lengths at the bounds are awaited; a rejected packet whose bytes are all at hand is skipped in pieces
    // as the read call-back hands them over.
    struct Bound {
        uint32_t type;
        uint32_t length;
    } bounds[] = {{usb_redir_hello, 1024},
                  {usb_redir_filter_filter, 65536},
                  {usb_redir_bulk_packet, 10 + (128u << 20)}};
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.type);
        HostWithPeer hp(le32(GUEST_CAPS));
        hp.host.feed(make_packet(b.type, 0, {}, {}, true, b.length));
        EXPECT_EQ(usbredirparser_do_read(hp.host.parser), 0);
        EXPECT_FALSE(hp.host.parser->broken);
    }
    HostWithPeer hp(le32(GUEST_CAPS));
    hp.host.feed(make_packet(28, 0, {}, std::vector<uint8_t>(70000, 'b'), true));
    hp.host.feed(make_packet(usb_redir_reset, 4, {}, {}, true));
    EXPECT_EQ(usbredirparser_do_read(hp.host.parser), usbredirparser_read_parse_error);
    hp.host.read_chunk = 1000;
    EXPECT_EQ(hp.host.read_all(), 0);
    ASSERT_EQ(hp.host.received.size(), 1u);
    EXPECT_EQ(hp.host.received[0].type, usb_redir_reset);
}

// A stream of several packets read with the input cut at every byte gives the same packets.
TEST(UsbRedirParser, FramingSplitAtEveryByte) {
    std::vector<uint8_t> stream =
        make_packet(usb_redir_hello, 0, hello_header("peer"), le32(GUEST_CAPS), false);
    const std::vector<std::vector<uint8_t>> rest = {
        make_packet(usb_redir_set_configuration, 0x0102030405060708ull, {1}, {}, true),
        make_packet(usb_redir_control_packet, 5, {0x00, 9, 0, 0, 1, 0, 0, 0, 3, 0}, {1, 2, 3}, true),
        make_packet(usb_redir_reset, 0, {}, {}, true),
        make_packet(usb_redir_bulk_packet, 6, {0x02, 0, 2, 0, 0, 0, 0, 0, 0, 0}, {4, 5}, true),
        make_packet(usb_redir_filter_filter, 0, {}, {'1', ',', '2', ',', '3', ',', '4', ',', '5', 0}, true),
    };
    for (const auto& p : rest) {
        stream.insert(stream.end(), p.begin(), p.end());
    }
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        ParserEnd host(true, HOST_CAPS);
        host.feed(std::vector<uint8_t>(stream.begin(), stream.begin() + cut));
        ASSERT_EQ(host.read_all(), 0);
        host.feed(std::vector<uint8_t>(stream.begin() + cut, stream.end()));
        ASSERT_EQ(host.read_all(), 0);
        ASSERT_EQ(host.received.size(), 5u) << "cut at " << cut;
        EXPECT_EQ(host.received[0].id, 0x0102030405060708ull);
        EXPECT_EQ(host.received[1].data, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(host.received[3].data, (std::vector<uint8_t>{4, 5}));
        ASSERT_EQ(host.rules.size(), 1u);
        EXPECT_EQ(host.rules[0].allow, 5);
    }
    // One byte per read call, too.
    ParserEnd host(true, HOST_CAPS);
    host.read_chunk = 1;
    host.feed(stream);
    EXPECT_EQ(host.read_all(), 0);
    EXPECT_EQ(host.received.size(), 5u);
}

TEST(UsbRedirParser, EightByteBulkFormHasNoLengthHigh) {
    HostWithPeer hp(le32(GUEST_CAPS & ~0x40u));
    hp.host.feed(make_packet(usb_redir_bulk_packet, 1, {0x81, 0, 0, 1, 0, 0, 0, 0}, {}, true));
    EXPECT_EQ(hp.host.read_all(), 0);
    ASSERT_EQ(hp.host.received.size(), 1u);
    // The record's header is the 10-byte form with length_high 0.
    usb_redir_bulk_packet_header h;
    memcpy(&h, hp.host.parser->type_header, sizeof(h));
    EXPECT_EQ(hp.host.received[0].header, (std::vector<uint8_t>{0x81, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(UsbRedirParser, FilterRuleText) {
    struct Case {
        const char* text;
        int result;
        std::vector<std::vector<int32_t>> rules;
    } cases[] = {
        {"-1,-1,-1,-1,1", 0, {{-1, -1, -1, -1, 1}}},
        {"3,0x1234,-1,-1,0|-1,-1,-1,-1,1", 0, {{3, 0x1234, -1, -1, 0}, {-1, -1, -1, -1, 1}}},
        {"0x08,-1,-1,-1,1||-1,-1,-1,-1,0", 0, {{8, -1, -1, -1, 1}, {-1, -1, -1, -1, 0}}},
        {"|010,0xffff,0,0x0110,7|", 0, {{8, 0xFFFF, 0, 0x110, 7}}},
        {"", 0, {}},
        {"255,65535,65535,65535,-9", 0, {{255, 0xFFFF, 0xFFFF, 0xFFFF, -9}}},
        {"1,2,3,4", -22, {}},
        {"1,2,3,4,5,6", -22, {}},
        {"256,-1,-1,-1,1", -22, {}},
        {"-2,-1,-1,-1,1", -22, {}},
        {"1,0x10000,-1,-1,1", -22, {}},
        {"1,2,3,4,5|1,2", -22, {}},
        {"1,2x,3,4,5", -22, {}},
        {"1, 2,3,4,5", -22, {}},
        {"1,2,3,4,99999999999", -22, {}},
        {"08,1,1,1,1", -22, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        usb_redir_filter_rule* rules = nullptr;
        int count = -1;
        EXPECT_EQ(usbredirparser_filter_string_to_rules(c.text, &rules, &count), c.result);
        if (c.result == 0) {
            ASSERT_EQ(count, static_cast<int>(c.rules.size()));
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(
                    (std::vector<int32_t>{rules[i].device_class, rules[i].vendor_id, rules[i].product_id,
                                          rules[i].device_version_bcd, rules[i].allow}),
                    c.rules[i]);
            }
        }
        free(rules);
    }
}

// A received filter that does not parse is dropped without ending the stream.
TEST(UsbRedirParser, InvalidFilterIsDropped) {
    HostWithPeer hp(le32(GUEST_CAPS));
    hp.host.feed(make_packet(usb_redir_filter_filter, 0, {}, {'1', ',', '2', 0}, true));
    EXPECT_EQ(hp.host.read_all(), 0);
    EXPECT_TRUE(hp.host.received.empty());
}

// The queue keeps what the write call-back did not take, in order, and counts its packets.
TEST(UsbRedirParser, WriteQueueResumesPartialWrites) {
    struct Writer {
        std::vector<uint8_t> out;
        int budget;
    } writer{{}, 30};
    ParserEnd host(true, HOST_CAPS);
    host.parser->cb.priv = &writer;
    host.parser->cb.write_func = [](void* priv, uint8_t* data, int count) {
        auto* w = static_cast<Writer*>(priv);
        int n = std::min(count, w->budget);
        w->budget -= n;
        w->out.insert(w->out.end(), data, data + n);
        return n;
    };
    usbredirparser_queue(host.parser, usb_redir_device_disconnect, 0, nullptr, nullptr, 0);
    EXPECT_EQ(usbredirparser_has_data_to_write(host.parser), 2);
    EXPECT_EQ(usbredirparser_do_write(host.parser), 0);
    EXPECT_EQ(writer.out.size(), 30u);
    EXPECT_EQ(usbredirparser_has_data_to_write(host.parser), 2);
    writer.budget = 1000;
    EXPECT_EQ(usbredirparser_do_write(host.parser), 0);
    EXPECT_EQ(usbredirparser_has_data_to_write(host.parser), 0);
    ASSERT_EQ(writer.out.size(), 92u);
    EXPECT_EQ(std::vector<uint8_t>(writer.out.begin() + 80, writer.out.end()),
              make_packet(usb_redir_device_disconnect, 0, {}, {}, false));
    host.parser->cb.priv = &host;
}

}  // namespace
