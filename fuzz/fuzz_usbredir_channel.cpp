// The usbredir channel's receive path: server messages 101 (raw usbredir bytes) and 102 in both forms (a bare
// LZ4 block, and the standard server's {1, u32 size} prefix before it), handed to the channel's handlers as
// the dispatcher does. Input: byte 0 picks the channel id (even: 0, odd: 3; id 13 when bit 1 is set as well),
// then messages {u8 kind, u16 size, body}: kind 0 a 101 of the body, 1 the body compressed into a bare block,
// 2 the body compressed behind the prefix, 3 the body itself as a 102 (the decoder on arbitrary bytes). The
// first message decides camera or device channel; the rest reach the usbredir parser and host. Nothing may
// crash, over-read or allocate without bound. A stream the channel can no longer read ends it (the exception
// the dispatcher passes on to the channel's worker), and nothing more is fed.
#include "devices/usb_redir_channel.h"
#include "devices/usb_redirector_manager.h"
#include "devices/usbredirhost/usb_library.h"
#include "devices/usbredirhost/usb_trace.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "null_channel_client.h"

#include <lz4.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// No devices, no library: the channel's host runs with nothing attached.
class NoUsb : public UsbLibrary {
public:
    bool init() override { return true; }
    void exit() override {}
    bool find(uint32_t, UsbDeviceDetails*) override { return false; }
    UsbDevice* open(uint32_t) override { return nullptr; }
    void set_removal_callback(RemovalCallback, void*) override {}
};

std::vector<uint8_t> compress(const uint8_t* data, size_t size, bool prefixed) {
    std::vector<uint8_t> out;
    if (prefixed) {
        out = {1, uint8_t(size), uint8_t(size >> 8), 0, 0};
    }
    size_t at = out.size();
    out.resize(at + size_t(LZ4_compressBound(int(size))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data),
                                 reinterpret_cast<char*>(out.data() + at), int(size), int(out.size() - at));
    out.resize(at + size_t(n > 0 ? n : 0));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NoUsb no_usb;
    static bool once = [] {
        UsbLibrary::set_instance(&no_usb);
        usb_trace_set_output(false);
        log_set_threshold(5);
        return true;
    }();
    (void)once;
    if (size < 1) {
        return 0;
    }
    static NullChannelClient client;
    uint8_t id = (data[0] & 1) ? 3 : 0;
    if (data[0] & 2) {
        id = 13;
    }
    std::unique_ptr<UsbRedirChannel> channel(new UsbRedirChannel(client, id));
    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t kind = data[at];
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        const uint8_t* body = data + at;
        at += length;
        std::vector<uint8_t> message;
        try {
            switch (kind & 3) {
                case 0:
                    message.assign(body, body + length);
                    channel->handle_usbredir_data(SpiceRawBody{message.data(), uint32_t(message.size())});
                    continue;
                case 1:
                    message = compress(body, length, false);
                    break;
                case 2:
                    message = compress(body, length, true);
                    break;
                default:
                    message.assign(body, body + length);
                    break;
            }
            channel->handle_usbredir_lz4_data(SpiceRawBody{message.data(), uint32_t(message.size())});
        } catch (Exception&) {
            break;
        }
    }
    channel->abort();
    channel.reset();
    // The first channel starts the USB manager's retry thread and the last one stops it: it is joined here,
    // so that no thread of this input is still running when the next begins, or at the leak check on exit.
    UsbRedirectorManager::EndRetryThreads();
    return 0;
}
