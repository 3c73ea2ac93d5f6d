// MessageStage: what a received message goes through before it is parsed. The list message (8) is split into
// its sub-messages, every offset and header checked against the body before any of them runs, so a bad list
// is refused whole. A channel that speaks the display forms (enable_display_forms) also gets bodies whose
// type has bit 15 set expanded with the connection's decompression context, the sequential list (9: a 16-byte
// prefix, then sub-messages back to back), compact sub-headers inside both lists while its compact framing is
// in use, and a list inside a list refused.
//
// Each resulting message goes to the sink, which parses and dispatches it. Failures throw Exception: the
// channel ends the connection. Worker thread of the channel only.
#pragma once

#include "transport/channel/compact_framing.h"
#include "transport/connection/red_peer.h"

#include <cstdint>
#include <functional>
#include <vector>

struct RdpDecompress;

// The sequential list of the display channel.
enum { SPICE_MSG_SEQUENTIAL_LIST = 9 };

class MessageStage {
public:
    MessageStage() = default;
    ~MessageStage();
    MessageStage(const MessageStage&) = delete;
    MessageStage& operator=(const MessageStage&) = delete;

    // framing: the channel's compact framing, which holds the remembered type; compact: whether the
    // connection uses it. channel_id names the channel in the log.
    void enable_display_forms(CompactFraming* framing, std::function<bool()> compact, int channel_id);
    bool display_forms() const { return _framing != nullptr; }

    // Display forms: count() runs before each counted message is handled (the channel's handled-message count
    // where its handler counts them itself): every top-level message, a list included, and every sub-message
    // of a sequential list; an offset list's sub-messages are not counted again.
    void count_before_handling(std::function<void()> count) { _count = std::move(count); }

    // At each connection (display forms only): the server's compression word (common capability word 2;
    // 0: the server compresses nothing) makes a new decompression context.
    void start(uint32_t compression_word);
    // At disconnection: the context goes.
    void stop();

    // type, the header's flags (compact framing; 0 otherwise), the body [data, end), and whether the message
    // came out of an offset list (the common list, or the display's type 8); a sequential list's
    // sub-messages are handled as messages of their own.
    typedef std::function<void(uint16_t type, uint8_t flags, uint8_t* data, uint8_t* end, bool in_list)> Sink;
    void run(RedPeer::CompoundInMessage& message, const Sink& sink);

private:
    void run_display(RedPeer::CompoundInMessage& message, const Sink& sink);
    void handle(uint16_t type, uint8_t flags, uint8_t* data, uint8_t* end, bool in_list, bool offset_list,
                const Sink& sink);
    bool read_sub_header(uint8_t* pos, uint8_t* end, bool exclude_sequential_list,
                         CompactFraming::SubMessage* out);
    void handle_sequential_list(uint8_t* data, uint8_t* end, const Sink& sink);
    void handle_display_list(uint8_t* data, uint8_t* end, const Sink& sink);
    void handle_list(uint8_t* data, uint8_t* end, const Sink& sink);

    CompactFraming* _framing = nullptr;
    std::function<bool()> _compact;
    std::function<void()> _count;
    int _channel_id = 0;
    RdpDecompress* _decompress = nullptr;
    std::vector<uint8_t> _expanded;
};
