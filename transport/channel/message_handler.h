// MessageHandlerImp: the message handler of one channel class. Each received message goes through the
// channel's MessageStage (list splitting; for the display channel also expanded bodies, the sequential list
// and compact sub-headers), then every resulting message is parsed with the parser of the channel's type and
// generation (the compact parsers while a display channel's compact framing is in use) and the member
// function registered for the message type is called with the parsed structure of that type
// (message_types.h). The parser has checked every length and count of the structure before a handler sees it.
//
// Worker thread of the channel only.
#pragma once

#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/channel/message_stage.h"
#include "transport/channel/message_types.h"
#include "transport/channel/red_channel.h"
#include "transport/protocol/compact_parsers.h"
#include "transport/protocol/server_messages.h"

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

template <class Channel, uint8_t channel_type>
class MessageHandlerImp : public RedChannel::MessageHandler {
public:
    // The parsed structure of message type id on this channel (void: the channel has no such message).
    template <uint16_t id>
    using Message = typename ServerMessage<channel_type, id>::Type;

    explicit MessageHandlerImp(Channel& channel)
        : _channel(channel), _max_messages(max_message_type()), _handlers(size_t(_max_messages) + 1) {}

    // Registers the handler of message type id, a member function of the channel (or of a base) that takes
    // the type's parsed structure: void handle_x(const Message<id>& message), where a raw message's structure
    // is SpiceRawBody; an empty message's handler takes no argument. A type the channel does not have, or a
    // handler of another structure, does not compile. A type above the channel's highest message type throws
    // Exception "bad handler id".
    template <uint16_t id, class Handler>
    void set_handler(Handler handler) {
        typedef Message<id> M;
        static_assert(!std::is_void<M>::value, "the channel has no message of this type");
        if (id > _max_messages) {
            THROW("bad handler id");
        }
        if constexpr (std::is_same<M, SpiceEmptyBody>::value) {
            static_assert(std::is_convertible<Handler, void (Channel::*)()>::value,
                          "the handler of an empty message takes no argument");
            void (Channel::*typed)() = handler;
            _handlers[id] = [typed](Channel& channel, uint8_t*, size_t) { (channel.*typed)(); };
        } else {
            static_assert(std::is_convertible<Handler, void (Channel::*)(const M&)>::value,
                          "the handler must take the parsed structure of its message type");
            void (Channel::*typed)(const M&) = handler;
            _handlers[id] = [typed](Channel& channel, uint8_t* parsed, size_t size) {
                (channel.*typed)(structure<M>(id, parsed, size));
            };
        }
    }

    // The messages every channel answers alike, with RedChannel's handlers: migrate, acknowledgement window,
    // ping, wait-for-channels, disconnecting and notify.
    void set_common_handlers() {
        set_handler<SPICE_MSG_MIGRATE>(&Channel::handle_migrate);
        set_handler<SPICE_MSG_SET_ACK>(&Channel::handle_set_ack);
        set_handler<SPICE_MSG_PING>(&Channel::handle_ping);
        set_handler<SPICE_MSG_WAIT_FOR_CHANNELS>(&Channel::handle_wait_for_channels);
        set_handler<SPICE_MSG_DISCONNECTING>(&Channel::handle_disconnect);
        set_handler<SPICE_MSG_NOTIFY>(&Channel::handle_notify);
    }

    // Removes the handler of message type id: the message is then ignored.
    void remove_handler(uint16_t id) {
        if (id <= _max_messages) {
            _handlers[id] = nullptr;
        }
    }

    // The display forms of the stage (message_stage.h), and the compact parsers while compact() holds.
    void enable_display_forms(CompactFraming* framing, std::function<bool()> compact, int channel_id) {
        _compact = compact;
        _stage.enable_display_forms(framing, std::move(compact), channel_id);
    }

    // The stage's count before each handled message (message_stage.h).
    void count_before_handling(std::function<void()> count) {
        _stage.count_before_handling(std::move(count));
    }

    MessageStage* stage() override { return &_stage; }

    void handle_message(RedPeer::CompoundInMessage& message) override {
        _stage.run(message, [this](uint16_t type, uint8_t flags, uint8_t* data, uint8_t* end, bool in_list) {
            parse_and_dispatch(type, flags, data, end, in_list);
        });
    }

private:
    typedef std::function<void(Channel& channel, uint8_t* parsed, size_t size)> Dispatch;

    // A raw message's result is the body itself.
    template <class M, typename std::enable_if<std::is_same<M, SpiceRawBody>::value, int>::type = 0>
    static SpiceRawBody structure(uint16_t, uint8_t* parsed, size_t size) {
        return SpiceRawBody{parsed, uint32_t(size)};
    }

    // A parsed block starts with the structure message_types.h names for its type; the size is checked
    // anyway, so that a table out of step with a parser ends the channel rather than reading past the block.
    template <class M, typename std::enable_if<!std::is_same<M, SpiceRawBody>::value, int>::type = 0>
    static const M& structure(uint16_t id, uint8_t* parsed, size_t size) {
        if (size < sizeof(M)) {
            THROW("message type %u: parsed block of %zu bytes", id, size);
        }
        return *reinterpret_cast<const M*>(parsed);
    }

    // Frees a parsed block also when its handler throws.
    struct ParsedMessage {
        ParsedMessage(uint8_t* data, message_destructor_t free_message)
            : data(data), free_message(free_message) {}
        ~ParsedMessage() { free_message(data); }
        uint8_t* data;
        message_destructor_t free_message;
    };

    static uint16_t max_message_type() {
        const SpiceChannelParser* entry = spice_get_server_channel_parser(channel_type, 2);
        return entry ? entry->max_message_type : 0;
    }

    // Looked up per message (an array index) so that a connection to a server of the other generation, after
    // a migration, is parsed with that generation's tables.
    spice_parse_channel_func_t channel_parser() {
        const SpiceChannelParser* entry =
            spice_get_server_channel_parser(channel_type, _channel.get_peer_major());
        if (!entry || !entry->parser) {
            THROW("no parser for channel %d", channel_type);
        }
        return entry->parser;
    }

    void parse_and_dispatch(uint16_t type, uint8_t flags, uint8_t* data, uint8_t* end, bool in_list) {
        size_t size;
        message_destructor_t free_message;
        uint8_t* parsed;
        if (_compact && _compact()) {
            spice_parse_display_opt_func_t parser = spice_get_display_opt_parser(_channel.get_peer_major());
            parsed = parser(flags, &_compact_context, data, end, type, _channel.get_peer_minor(), &size,
                            &free_message);
        } else {
            parsed = channel_parser()(data, end, type, _channel.get_peer_minor(), &size, &free_message);
        }
        if (!parsed) {
            if (in_list) {
                THROW("failed to parse message type %d", type);
            }
            THROW("failed to parse message channel %d type %d", channel_type, type);
        }
        ParsedMessage hold(parsed, free_message);
        if (channel_type == SPICE_CHANNEL_DISPLAY) {
            if (in_list) {
                canvas_debug_trace("[GDICANVAS][%s][%d]handlemessage sublist type %d", "handle_message",
                                   __LINE__, int(type));
            } else {
                canvas_debug_trace("[GDICANVAS][%s][%d]handlemessage type %d", "handle_message", __LINE__,
                                   int(type));
            }
        }
        dispatch(type, parsed, size);
    }

    void dispatch(uint16_t type, uint8_t* parsed, size_t size) {
        if (type > _max_messages || !_handlers[type]) {
            LOG_DEBUG("channel %d: no handler for message type %u, ignored", channel_type, type);
            return;
        }
        _handlers[type](_channel, parsed, size);
    }

    Channel& _channel;
    uint16_t _max_messages;
    std::vector<Dispatch> _handlers;
    MessageStage _stage;
    std::function<bool()> _compact;     // display forms only
    OptDrawContext _compact_context{};  // what the compact parsers carry from one message to the next
};
