/*
 * Drives a usbredir host through a harness whose server sends stream requests and whose scripted
 * device completes the host's transfers, then checks what the server receives. StreamHost attaches
 * a test device and discards the attach-time packets, so each test starts with an empty receive
 * list. Device completions reach the host only when run_completions() runs, which lets a test set
 * the order of completions, cancels and server requests. The tests cover interrupt and bulk
 * receiving, the stream memory bound, dropping while the write queue is full, iso and bulk stream
 * requests, and reset.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devices/usbredirhost/usbredirhost.h"
#include "devices/usbredirhost/testing/host_harness.h"

namespace {

// Copies at most sizeof(H) bytes of the recorded type header into a zeroed H, so a shorter header
// leaves the remaining fields at 0.
template <typename H>
H as(const ReceivedPacket& p) {
    H h;
    memset(&h, 0, sizeof(h));
    memcpy(&h, p.header.data(), std::min(sizeof(h), p.header.size()));
    return h;
}

struct StreamHost {
    // dev is declared before h, so it is built first and is ready when the harness attaches it;
    // take() discards the attach-time packets.
    StreamHost() : dev(make_test_device()) {
        h.attach(dev);
        h.take();
    }
    // Counts the entries in the script's submitted list whose endpoint address is ep.
    size_t submitted(uint8_t ep) {
        size_t n = 0;
        for (usb_transfer* t : dev->submitted) {
            n += t->endpoint == ep;
        }
        return n;
    }
    std::shared_ptr<FakeUsbScript> dev;
    HostHarness h;
};

TEST(UsbRedirHostStreams, InterruptReceiving) {
    StreamHost s;
    usb_redir_start_interrupt_receiving_header start{0x81};
    s.h.send(usb_redir_start_interrupt_receiving, 0, &start);
    // Starting the stream submits the transfers at once. The server gets only one status packet
    // until a transfer completes.
    ASSERT_EQ(s.submitted(0x81), 5u);
    for (usb_transfer* t : s.dev->submitted) {
        EXPECT_EQ(t->length, 8);
        EXPECT_EQ(t->type, USB_TRANSFER_TYPE_INTERRUPT);
    }
    auto packets = s.h.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, usb_redir_interrupt_receiving_status);
    EXPECT_EQ(as<usb_redir_interrupt_receiving_status_header>(packets[0]).status, usb_redir_success);

    // A second start on a running stream.
    s.h.send(usb_redir_start_interrupt_receiving, 0, &start);
    packets = s.h.take();
    // The running stream is not disturbed; only the second request is refused, with inval.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(as<usb_redir_interrupt_receiving_status_header>(packets[0]).status, usb_redir_inval);

    // Results go out with running ids, and each transfer is resubmitted; an error result is sent empty and
    // the stream goes on.
    usb_transfer* first = s.dev->submitted[0];
    s.dev->complete(first, USB_TRANSFER_COMPLETED, {1, 2, 3});
    s.h.run_completions();
    usb_transfer* second = s.dev->submitted[0];
    s.dev->complete(second, USB_TRANSFER_ERROR, {9});
    s.h.run_completions();
    s.dev->complete(first, USB_TRANSFER_COMPLETED, {4});
    s.h.run_completions();
    packets = s.h.take();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, usb_redir_interrupt_packet);
    EXPECT_EQ(packets[0].id, 0u);
    EXPECT_EQ(packets[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(packets[1].id, 1u);
    EXPECT_EQ(as<usb_redir_interrupt_packet_header>(packets[1]).status, usb_redir_ioerror);
    EXPECT_TRUE(packets[1].data.empty());
    // Ids follow submission order. The five first transfers took ids 0 to 4, so the first
    // transfer's resubmission carries 5.
    EXPECT_EQ(packets[2].id, 5u);
    EXPECT_EQ(s.submitted(0x81), 5u);

    // A stall is cleared and the stream set up again, its ids from 0.
    s.dev->complete(s.dev->submitted[0], USB_TRANSFER_STALL);
    s.h.run_completions();
    EXPECT_EQ(s.dev->count("clear_halt 81"), 1u);
    EXPECT_TRUE(s.h.take().empty());
    // Only once the cancels complete are five new transfers submitted. Their ids start again from
    // 0 and no cancel remains pending.
    s.dev->finish_cancelled();
    s.h.run_completions();
    ASSERT_EQ(s.submitted(0x81), 5u);
    s.dev->complete(s.dev->submitted[0], USB_TRANSFER_COMPLETED, {7});
    s.h.run_completions();
    packets = s.h.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].id, 0u);
    EXPECT_EQ(s.h.host->cancels_pending, 0);

    // Stop: every transfer cancelled, success, and their late completions send nothing.
    usb_redir_stop_interrupt_receiving_header stop{0x81};
    s.h.send(usb_redir_stop_interrupt_receiving, 0, &stop);
    packets = s.h.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(as<usb_redir_interrupt_receiving_status_header>(packets[0]).status, usb_redir_success);
    // The stop is answered at once. The cancelled completions that arrive afterwards are
    // swallowed, and stream_bytes falls back to 0.
    s.dev->finish_cancelled();
    s.h.run_completions();
    EXPECT_TRUE(s.h.take().empty());
    EXPECT_EQ(s.h.host->cancels_pending, 0);
    EXPECT_EQ(s.h.host->stream_bytes, 0u);
}

// Set-up requests that are refused, each answered by the status type of the endpoint's own kind.
TEST(UsbRedirHostStreams, BulkReceivingSetUp) {
    struct Case {
        const char* what;
        uint32_t type;
        uint8_t ep;
        uint32_t bytes;
        uint8_t transfers;
        uint32_t reply_type;
        uint8_t status;
        size_t submitted;
    } cases[] = {
        {"16 KiB x 4", usb_redir_start_bulk_receiving, 0x82, 16384, 4, usb_redir_bulk_receiving_status,
         usb_redir_success, 4},
        {"not a multiple of 512", usb_redir_start_bulk_receiving, 0x82, 1000, 4,
         usb_redir_bulk_receiving_status, usb_redir_stall, 0},
        {"17 transfers", usb_redir_start_bulk_receiving, 0x82, 16384, 17, usb_redir_bulk_receiving_status,
         usb_redir_stall, 0},
        {"no transfers", usb_redir_start_bulk_receiving, 0x82, 16384, 0, usb_redir_bulk_receiving_status,
         usb_redir_stall, 0},
        {"zero bytes", usb_redir_start_bulk_receiving, 0x82, 0, 4, usb_redir_bulk_receiving_status,
         usb_redir_stall, 0},
        {"bulk receiving on interrupt ep", usb_redir_start_bulk_receiving, 0x81, 512, 4,
         usb_redir_interrupt_receiving_status, usb_redir_stall, 0},
        {"interrupt receiving on bulk ep", usb_redir_start_interrupt_receiving, 0x82, 0, 0,
         usb_redir_bulk_receiving_status, usb_redir_stall, 0},
        // 16 rings of 128 MiB each would be 2 GiB held for one server.
        {"128 MiB x 16", usb_redir_start_bulk_receiving, 0x82, 128u << 20, 16,
         usb_redir_bulk_receiving_status, usb_redir_stall, 0},
    };
    // Each case gets a fresh host, so a refused or accepted stream cannot affect the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamHost s;
        if (c.type == usb_redir_start_bulk_receiving) {
            // The fields are stream id, bytes per transfer, endpoint and number of transfers; the
            // reply must echo the packet id 3.
            usb_redir_start_bulk_receiving_header start{1, c.bytes, c.ep, c.transfers};
            s.h.send(c.type, 3, &start);
        } else {
            usb_redir_start_interrupt_receiving_header start{c.ep};
            s.h.send(c.type, 3, &start);
        }
        auto packets = s.h.take();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type, c.reply_type);
        EXPECT_EQ(packets[0].id, 3u);
        // The status is the first byte of the interrupt status, the last of the bulk one.
        EXPECT_EQ(
            c.reply_type == usb_redir_bulk_receiving_status ? packets[0].header.back() : packets[0].header[0],
            c.status);
        // A refused request submits no transfer at all.
        EXPECT_EQ(s.dev->submitted.size(), c.submitted);
    }
}

// Many rings at once stay under the host's bound, and freeing them gives the room back.
TEST(UsbRedirHostStreams, StreamMemoryIsBounded) {
    StreamHost s;
    // Four transfers of 64 MiB give the 256 MiB that stream_bytes counts.
    usb_redir_start_bulk_receiving_header big{1, 64u << 20, 0x82, 4};
    s.h.send(usb_redir_start_bulk_receiving, 1, &big);
    EXPECT_EQ(s.submitted(0x82), 4u);
    EXPECT_EQ(s.h.host->stream_bytes, 256ull << 20);
    usb_redir_start_interrupt_receiving_header irq{0x81};
    s.h.send(usb_redir_start_interrupt_receiving, 2, &irq);
    auto packets = s.h.take();
    ASSERT_EQ(packets.size(), 2u);
    // While those 256 MiB are held, the interrupt start is refused with a stall. After the stop
    // and the cancel completions free them, the same start submits its five transfers.
    EXPECT_EQ(packets[1].header[0], usb_redir_stall);
    usb_redir_stop_bulk_receiving_header stop{1, 0x82};
    s.h.send(usb_redir_stop_bulk_receiving, 3, &stop);
    s.dev->finish_cancelled();
    s.h.run_completions();
    EXPECT_EQ(s.h.host->stream_bytes, 0u);
    s.h.send(usb_redir_start_interrupt_receiving, 4, &irq);
    EXPECT_EQ(s.submitted(0x81), 5u);
}

TEST(UsbRedirHostStreams, BufferedBulkData) {
    StreamHost s;
    usb_redir_start_bulk_receiving_header start{1, 1024, 0x82, 2};
    s.h.send(usb_redir_start_bulk_receiving, 1, &start);
    s.h.take();
    // A 700-byte result, shorter than the 1024-byte transfer, goes as one buffered bulk packet
    // with length 700.
    s.dev->complete(s.dev->submitted[0], USB_TRANSFER_COMPLETED, std::vector<uint8_t>(700, 5));
    s.h.run_completions();
    auto packets = s.h.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, usb_redir_buffered_bulk_packet);
    auto h = as<usb_redir_buffered_bulk_packet_header>(packets[0]);
    EXPECT_EQ(h.length, 700u);
    EXPECT_EQ(h.endpoint, 0x82);
    EXPECT_EQ(packets[0].data.size(), 700u);
}

// While more than 800 packets wait to be written, stream data is dropped; the warning comes once.
TEST(UsbRedirHostStreams, SlowConnectionDropsStreamData) {
    StreamHost s;
    usb_redir_start_interrupt_receiving_header start{0x81};
    s.h.send(usb_redir_start_interrupt_receiving, 0, &start);
    s.h.take();
    s.h.write_blocked = true;
    // 801 queued packets put the queue past 800, so the three completions below are dropped while
    // writing is blocked.
    for (int i = 0; i < 801; ++i) {
        usbredirparser_queue(s.h.host->parser, usb_redir_device_disconnect, 0, nullptr, nullptr, 0);
    }
    for (int i = 0; i < 3; ++i) {
        s.dev->complete(s.dev->submitted[0], USB_TRANSFER_COMPLETED, {1});
        s.h.run_completions();
    }
    s.h.write_blocked = false;
    s.h.pump();
    auto packets = s.h.take();
    EXPECT_EQ(packets.size(), 801u);
    for (const auto& p : packets) {
        EXPECT_NE(p.type, usb_redir_interrupt_packet);
    }
    // For 0x81 the slot is 16 plus endpoint number 1. warn_on_drop reaching 0 shows the drop
    // warning was given and will not repeat.
    EXPECT_EQ(s.h.host->endpoint[17].warn_on_drop, 0);
    EXPECT_EQ(s.submitted(0x81), 5u);
    // Once the queue drains, data flows again with the ids the dropped packets left.
    s.dev->complete(s.dev->submitted[0], USB_TRANSFER_COMPLETED, {1});
    s.h.run_completions();
    packets = s.h.take();
    ASSERT_EQ(packets.size(), 1u);
    // The three dropped results used ids 0 to 2, so the first one sent carries 3.
    EXPECT_EQ(packets[0].id, 3u);
}

TEST(UsbRedirHostStreams, IsoRequestsAndBulkStreams) {
    StreamHost s;
    usb_redir_start_iso_stream_header iso{0x81, 8, 4};
    s.h.send(usb_redir_start_iso_stream, 1, &iso);
    // The iso start brings neither a reply nor any transfer.
    EXPECT_TRUE(s.h.take().empty());
    EXPECT_TRUE(s.dev->submitted.empty());
    // An iso OUT packet is answered by the endpoint's own status type, which for a bulk OUT or control
    // endpoint is nothing a server accepts: no reply, and the stream goes on.
    usb_redir_iso_packet_header data{0x02, 0, 2};
    s.h.send(usb_redir_iso_packet, 2, &data, {1, 2});
    usb_redir_iso_packet_header control{0x00, 0, 2};
    s.h.send(usb_redir_iso_packet, 3, &control, {1, 2});
    EXPECT_TRUE(s.h.take().empty());
    std::vector<ReceivedPacket> packets;

    // The endpoint mask uses bit 16 plus n for IN endpoint n and bit n for OUT endpoint n. So
    // 0x00020000 is 0x81, and 0x00060004 is 0x02, 0x81 and 0x82, as the script records.
    usb_redir_alloc_bulk_streams_header alloc{0x00020000, 4};
    s.h.send(usb_redir_alloc_bulk_streams, 4, &alloc);
    EXPECT_EQ(s.dev->stream_endpoints, (std::vector<uint8_t>{0x81}));
    s.dev->streams_result = 2;
    usb_redir_alloc_bulk_streams_header two{0x00060004, 4};
    s.h.send(usb_redir_alloc_bulk_streams, 5, &two);
    EXPECT_EQ(s.dev->stream_endpoints, (std::vector<uint8_t>{0x02, 0x81, 0x82}));
    usb_redir_free_bulk_streams_header release{0x00020000};
    s.h.send(usb_redir_free_bulk_streams, 6, &release);
    packets = s.h.take();
    ASSERT_EQ(packets.size(), 3u);
    auto ok = as<usb_redir_bulk_streams_status_header>(packets[0]);
    EXPECT_EQ(ok.status, usb_redir_success);
    EXPECT_EQ(ok.no_streams, 4u);
    // With the device returning 2 for a request of 4 streams, the reply is ioerror.
    EXPECT_EQ(as<usb_redir_bulk_streams_status_header>(packets[1]).status, usb_redir_ioerror);
    // The reply to the free request reports no_streams as 0.
    EXPECT_EQ(as<usb_redir_bulk_streams_status_header>(packets[2]).no_streams, 0u);
}

// A server reset cancels the streams and tells the server they stalled.
TEST(UsbRedirHostStreams, ResetStopsStreams) {
    StreamHost s;
    s.h.host->reset = false;
    usb_redir_start_interrupt_receiving_header start{0x81};
    s.h.send(usb_redir_start_interrupt_receiving, 0, &start);
    s.h.take();
    // The reset sends exactly one interrupt receiving status with stall and cancels all five
    // submitted transfers.
    s.h.send(usb_redir_reset, 0, nullptr);
    auto packets = s.h.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, usb_redir_interrupt_receiving_status);
    EXPECT_EQ(packets[0].header[0], usb_redir_stall);
    EXPECT_EQ(s.dev->count("cancel"), 5u);
}

}  // namespace
