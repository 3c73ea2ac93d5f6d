// RedChannel: the base of every SPICE channel of the client. Each channel owns one worker thread running its
// own ProcessLoop and a small state machine driven by the actions other threads ask for (connect, disconnect,
// quit): on connect the worker opens and links the connection, picks the marshallers, arms the heartbeat,
// puts the socket into its loop and runs the loop until the connection ends; then it closes the connection
// and reports to the main channel client. Inside the loop it frames messages both ways, sends the outgoing
// queue that any thread may feed, dispatches received messages to the channel's handler and answers the
// messages common to every channel (acknowledgement window, ping, notify, disconnecting, wait-for-channels,
// migration).
#pragma once

#include "runtime/process_loop.h"
#include "runtime/threads.h"
#include "transport/channel/channel_client.h"
#include "transport/channel/compact_framing.h"
#include "transport/channel/message_stage.h"
#include "transport/protocol/client_marshallers.h"
#include "transport/channel/message.h"
#include "transport/channel/red_channel_base.h"
#include "transport/protocol/server_messages.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

// Client messages of the range common to every channel.
enum {
    SPICE_MSGC_ACK_SYNC = 1,
    SPICE_MSGC_ACK = 2,
    SPICE_MSGC_PONG = 3,
    SPICE_MSGC_MIGRATE_FLUSH_MARK = 4,
    SPICE_MSGC_MIGRATE_DATA = 5,
    SPICE_MSGC_HEARTBEAT = 8,  // the maker's; empty
};

enum {
    SPICE_MIGRATE_NEED_FLUSH = 1,
    SPICE_MIGRATE_NEED_DATA_TRANSFER = 2,
};

class RedChannel : public RedChannelBase {
public:
    enum State {
        NEW = 0,
        DISCONNECTED = 1,
        CONNECTING = 2,
        CONNECTED = 3,
        TERMINATED = 4,
    };

    enum Action {
        NONE = 0,
        CONNECT = 1,
        DISCONNECT = 2,
        QUIT = 3,
    };

    typedef RedChannelOutMessage OutMessage;

    // The outgoing queue's bound, in bytes: each queued message counts its size and OUTGOING_MESSAGE_COST.
    static const size_t OUTGOING_LIMIT = 4u << 20;
    static const size_t OUTGOING_RESUME = OUTGOING_LIMIT / 2;
    static const size_t OUTGOING_MESSAGE_COST = 512;
    // A server that takes none of the queue for SERVER_STALL_MS while reading waits for it reads nothing:
    // from then on its answers (pongs, acknowledgements, the heartbeat: what is queued for one connection)
    // are dropped while the queue holds OUTGOING_LIMIT bytes, they no longer make reading wait, and reading
    // goes on, so that the end of its sending, however much it sent in front of it (TCP brings the end only
    // behind that), is read and the connection ends. Until it has taken the whole queue: then its answers
    // count as before. A server that reads its answers never gets there (its acknowledgement window stops it
    // long before); one that floods and reads only once it can send no more (within the time) gets every
    // answer.
    static const uint32_t SERVER_STALL_MS = 2000;
    // The time above (tests shorten it); never 0.
    static void set_server_stall_ms(uint32_t ms);
    // The error with which a migration that did not end in time ends the connection: a channel's own move
    // and the session's move alike.
    static constexpr int MIGRATION_TIMEOUT_ERROR = SPICEC_ERROR_CODE_CONNECT_FAILED;

    class MessageHandler {
    public:
        virtual ~MessageHandler() {}
        virtual void handle_message(RedPeer::CompoundInMessage& message) = 0;
        // The stage the handler runs messages through, started and stopped with each connection; none: null.
        virtual MessageStage* stage() { return nullptr; }
    };

    // The handler is owned from here on. worker_priority: 1 (highest) to 7 (lowest).
    RedChannel(ChannelClient& client, uint8_t type, uint8_t id, MessageHandler* handler,
               int worker_priority = 4);
    // The owner aborts the channel (until abort returns true) before deleting it.
    ~RedChannel() override;

    // Starts the worker and returns once it waits for actions. Throws when the thread cannot be created.
    void start();

    // Any thread.
    virtual void connect();     // states 0 and 1 only
    virtual void disconnect();  // states 2 and 3 only; empties the outgoing queue
    // Ends the worker: false when it has not terminated within 100 ms (the caller repeats); true once it has
    // been joined, or when it never started, or once the worker was left (worker_left).
    virtual bool abort();
    // The channel's end went on without its worker, held where a class of the channel's knows it can be
    // left (a call that does not return): the owner never deletes such a channel, which that worker may
    // still come back to.
    bool worker_left() const { return _worker_left; }
    // A migration's end (the main channel's thread): a channel connecting or connected leaves the source on
    // its own thread and returns true; any other takes no part in the migration and returns false. From here
    // until the channel is attached to the target nothing is sent: what is posted meanwhile waits for the
    // target. A channel whose link is done leaves once its own steps after the link (on_connect) are over.
    virtual bool disconnect_migration_src();
    // The server has answered the link of the connection under way: from the link's end (the channel still
    // connecting while it takes its own steps after it) until the connection ends. Any thread.
    bool link_answered() const { return _link_answered; }
    virtual void connect_migration_target();
    // A migration's end (the main channel's thread) for a channel that cannot follow the session to the
    // target (no link to it was made in time): its connection to the source ends without ending the session,
    // and it connects again once the channels have moved, to the host the session is on then, as a channel
    // asked to connect during the move does. False, and nothing done, when it was not connecting or
    // connected.
    bool stay_out_of_migration();
    virtual int get_state() { return _state; }
    // Queues the message (owned by the queue until sent or dropped) and wakes the worker. Any state: the
    // message waits until the channel is connected or the queue is emptied; one posted while the channel
    // migrates goes out on the migration target's connection, in order. The queue's bound is kept by the
    // worker, which stops reading from the server while the queue holds OUTGOING_LIMIT bytes or more besides
    // the answers and reads again once it is down to OUTGOING_RESUME (TCP then slows the server down);
    // meanwhile the server's end still ends the connection (see SERVER_STALL_MS too). Once the server has
    // ended its sending while reading waited, reading goes on to its end whatever the queue holds, and a
    // message posted while the queue holds OUTGOING_LIMIT bytes is dropped: the connection ends, with its
    // queue, once its last bytes are read. Posted on the worker inside a send batch, the message goes out
    // when the batch ends, without waking the worker.
    virtual void post_message(OutMessage* message);
    // Queues the message for one connection of the channel only (connection_number as it was when the
    // message's cause arrived): when that connection is no longer the channel's, or is not up, or its server
    // reads nothing and the queue is full (SERVER_STALL_MS, post_message), the message is released at once
    // and false returned. Queued, it goes out on that connection or is dropped at its end.
    virtual bool post_message_for(uint64_t connection, OutMessage* message);
    // The number of the channel's connection: the one up or being made, or between connections the next
    // one. It changes when a connection ends, and the queue is emptied with it, and when a migration
    // exchanges it for the target's, which drops only what was queued for the old one. Any thread.
    uint64_t connection_number();
    // Drops every queued message; reading that waited for the queue to drain goes on. Any thread.
    void clear_outgoing_messages();
    // Whether reading waits for the outgoing queue to drain. Any thread.
    bool reading_paused() const { return _receive_paused; }

    // The client messages that the maker added to the standard set of a channel type (the heartbeat on every
    // channel; the main channel's ping; the display's draw pause and resume and the video plug-in's messages;
    // the USB channel's header-less LZ4 data and its rate limit).
    static bool is_maker_message(uint8_t channel_type, uint16_t type);
    // Whether this connection's server knows the client message: every standard one, and the maker's only
    // when the server is the maker's (peer_is_maker). The worker drops, with a log line, every queued message
    // its server does not know, so that a standard server is never sent one. Worker thread.
    bool server_knows(uint16_t type) { return !is_maker_message(get_type(), type) || peer_is_maker(); }

    // The code of the last connection's end; read by the client when the channel reports its disconnection.
    int get_error() const { return _error; }
    uint64_t get_disconnect_stamp() const { return _disconnect_stamp; }
    uint32_t get_disconnect_reason() const { return _disconnect_reason; }
    ChannelClient& get_client() { return _client; }
    ProcessLoop& get_process_loop() { return _loop; }
    // The table chosen at the last connect or migration attach (worker thread); any thread reads it, the
    // session's keys among them.
    const SpiceMessageMarshallers* get_marshallers() const { return _marshallers.load(); }

    // The socket is signalled (and the first pass after connecting): finish and send outgoing messages, then
    // read and dispatch every complete message until the socket would block.
    void on_event() override;
    // Blocking read of one whole message (the socket outside the loop), counted for acknowledgement; what
    // was read ahead comes first.
    RedPeer::CompoundInMessage* receive_message() override;

    // Common message handlers; the channel classes register the ones they take.
    void handle_migrate(const SpiceMsgMigrate& migrate);
    void handle_set_ack(const SpiceMsgSetAck& ack);
    void handle_ping(const SpiceMsgPing& ping);
    void handle_wait_for_channels(const SpiceMsgWaitForChannels& wait);
    void handle_disconnect(const SpiceMsgDisconnect& disconnect);
    void handle_notify(const SpiceMsgNotify& notify);
    // The main channel's pong (type 10): network delay and quality.
    void handle_pong(const SpiceMsgPing& pong);

    void OnHeartBeat();

    // The acknowledgement window: once per received message.
    void on_message_received();
    // Advances and publishes the count of handled messages.
    void on_message_complete();
    // True when the channel's handler counts the messages itself (each one before it runs); otherwise each
    // received message counts once, after its handler.
    virtual bool counts_handled_messages() const { return false; }

protected:
    // Worker thread. The messages the worker posts between the two go out at the end, as the send trigger
    // would have sent them, without the trigger's round through the worker's loop (a wake-up and two calls
    // for every message, which a request-answer stream like USB pays on every transfer). end_send_batch may
    // throw as a send does; the batch is over either way.
    void begin_send_batch() { _send_batch = true; }
    void end_send_batch();
    // Worker thread: an answer to the server of the connection up now (an acknowledgement, a pong, the
    // heartbeat): it goes out on that connection only, never on a migration target's.
    void post_answer(OutMessage* message);
    // Worker thread: the connection ended, and the whole queue goes with it; or a migration exchanged it for
    // the target's, and only what was queued for the old connection goes: what the session posted for the
    // channel waits for the new one, in order. Returns the old connection's number.
    enum ConnectionChange { ENDED, EXCHANGED };
    uint64_t next_connection(ConnectionChange change);
    // What the session posted for the channel goes on to the target's connection when a migration's end
    // moves the channel (in order, once the channel is attached there) instead of being dropped with the
    // source's connection; answers to the source are dropped either way. The channels whose messages carry
    // what a person did (keys, buttons) or a device's stream say so.
    virtual bool queue_follows_migration() const { return false; }
    // The channel reads what the migration target has sent already before anything held for the target goes
    // out, once attached there (its handlers may find it void).
    virtual bool reads_first_at_target() const { return false; }

    virtual void on_connecting() {}
    virtual void on_connect() {}
    virtual void on_disconnect() {}
    virtual void on_migrate() {}
    virtual void on_disconnect_mig_src() { on_disconnect(); }
    virtual void on_connect_mig_target() { on_connect(); }
    // Reads the next message's header from the socket, over as many calls as the socket needs: the message
    // with its body still to be read once the header is complete, null before. The 6-byte mini header, or the
    // compact header while the channel's compact framing is in use.
    virtual RedPeer::CompoundInMessage* receive_header();
    // The channel reads compact headers on connections in the optimised-WAN mode (the display channel).
    void enable_compact_framing() { _compact_framing_enabled = true; }
    CompactFraming& compact_framing() { return _compact_framing; }
    // From abort, which then returns true: see worker_left.
    void leave_worker() { _worker_left = true; }
    // Worker thread, inside the connection's loop: ends the connection and links the channel again at once,
    // without on_disconnect and without the client hearing of an end (a channel whose server has to make
    // its side of the channel anew). What was queued goes with the old connection. Throws to leave the loop;
    // an abort or disconnect asked meanwhile ends the channel as usual instead.
    [[noreturn]] void relink(const char* why);
    // Worker thread, from on_connect_mig_target: what is held for the target stays held after the attach,
    // until release_held_for_target (or the connection's end). The answers to the target's own messages
    // (post_answer) go out meanwhile, and reading waits for them as for the whole queue otherwise.
    void keep_held_for_target() { _keep_held_for_target = true; }
    // Worker thread: what was held for the target goes out.
    void release_held_for_target();
    // What the queued messages count against OUTGOING_LIMIT. Any thread.
    size_t queued_bytes();
    // Worker thread: the server has not had all the channel sends it yet: messages wait in the queue, not
    // held for a migration's target, or one went out in part.
    bool sending_to_server();
    // Worker thread: on_queue_drained runs on the worker once the queue holds no more than the bytes given
    // (after a send, or when a connection's end empties it). For a producer of the worker's that waits for
    // room: the queue grows with what it posts, and nothing but the sending empties it.
    void notify_when_drained(size_t bytes);
    virtual void on_queue_drained() {}

private:
    class SendTrigger : public EventSources::Trigger {
    public:
        explicit SendTrigger(RedChannel& channel) : _channel(channel) {}
        void on_event() override;

    private:
        RedChannel& _channel;
    };

    class AbortTrigger : public EventSources::Trigger {
    public:
        void on_event() override;
    };

    // Fired by a read batch that ended on its time with more to read, some of it perhaps read ahead already
    // (which the socket does not signal again).
    class ReceiveTrigger : public EventSources::Trigger {
    public:
        explicit ReceiveTrigger(RedChannel& channel) : _channel(channel) {}
        void on_event() override;

    private:
        RedChannel& _channel;
    };

    class HeartBeatTimer : public Timer {
    public:
        explicit HeartBeatTimer(RedChannel* channel) : _channel(channel) {}
        void response(AbstractProcessLoop& events_loop) override;

    private:
        RedChannel* _channel;
    };

    // Armed while reading waits for the queue: on_stall.
    class StallTimer : public Timer {
    public:
        explicit StallTimer(RedChannel& channel) : _channel(channel) {}
        void response(AbstractProcessLoop&) override { _channel.on_stall(); }

    private:
        RedChannel& _channel;
    };

    class MigrationStepEvent;

    static void* worker_main(void* arg);
    void run();
    void run_connection();
    // report: the client hears of the end (not for a relink, after which the channel connects again).
    void end_connection(bool report = true);
    // After a connection: true (and cleared) when it ended for a relink and nothing else was asked meanwhile.
    bool take_relink();
    // Tests only: see red_channel.cpp.
    void hold_linked_for_test();
    void set_state(int state);
    void set_marshallers();
    void drain_tunnel();

    void send_messages();
    void send_messages_resume();
    // After the queue shrank: on_queue_drained, when asked for and the queue is down to the bytes asked.
    void check_drained();
    // Takes the next queued message its server knows (releasing those it does not) while connected and not
    // held for a migration's target; null when there is none. *connection: the connection it is for (0:
    // whichever is up).
    OutMessage* next_outgoing_message(uint64_t* connection);
    // After an exchange of connections: the half-sent (or blocked) message goes whole to the new connection,
    // unless it was an answer to the old one, which goes as the other answers to it went.
    void restart_outgoing_after_exchange(uint64_t old_connection);
    // After a post: the send trigger, or within a send batch on the worker the batch's end.
    void wake_sender();
    // The send trigger: sends, and reads again when reading waited for the queue to drain.
    void send_and_resume_receive();
    // True while reading waits for the queue to drain (worker thread). A reset of the server's meanwhile is
    // thrown at once; after its orderly end, reading goes on to the end whatever the queue holds.
    bool receive_paused();
    // Under _outgoing_lock, for a message about to be queued: false (and logged, once a connection) when the
    // queue's bounds drop it. answer: it is for one connection.
    bool takes_posted(OutMessage* message, bool answer);
    // While reading waits: throws a reset; true after an orderly end.
    bool server_ended_orderly();
    // SERVER_STALL_MS after reading began to wait (worker): a server that took nothing of the queue meanwhile
    // reads nothing, and reading goes on; one that took some has the time again.
    void on_stall();
    // The stall timer follows reading's wait (worker).
    void arm_stall_timer(bool armed);
    // Sends a whole message with the socket outside the loop (migration).
    void send_blocking(RedPeer::OutMessage& message);
    void finish_outgoing_blocking();
    // The blocking steps of a migration: the flush, the data's read, the exchange of connections and the
    // data's send to the target.
    void move_to_migration_target(uint32_t flags);
    // After a connection that stay_out_of_migration ended: true when the channel connects again.
    bool rejoin_after_migration();
    // Reads and handles messages for at most RECEIVE_BATCH_MS (and the message under way), so that the loop's
    // timers and events have their turn however fast the server sends; the receive trigger brings the rest.
    void receive_messages();
    // Up to size bytes of the stream: what was read ahead, then at most one read of the peer per socket event
    // while the reads come back short (the socket had no more), a buffer's worth at a time or straight into
    // a large body. Fewer than size: wait for the socket. When the connection ended behind what was read,
    // what there is comes first, and the end is thrown when it cuts a piece short.
    uint32_t receive_buffered(uint8_t* data, uint32_t size);
    uint32_t receive_more(uint8_t* data, uint32_t wanted);
    uint32_t take_read_ahead(uint8_t* data, uint32_t size);
    // Blocking, for receive_message: the read-ahead bytes, then the socket's.
    void receive_blocking(uint8_t* data, uint32_t size);
    void complete_message(RedPeer::CompoundInMessage* message);
    // Drops the partly read message and what was read ahead, and the half-sent message unless kept.
    void release_partial_messages(bool keep_outgoing = false);

    void do_migration_disconnect_src();
    void do_migration_connect_target();
    // At each connection, before on_connect: a fresh compact header and the handler's stage started.
    void start_message_stage();

    std::atomic<const SpiceMessageMarshallers*> _marshallers;  // written by the worker
    ProcessLoop _loop;
    ChannelClient& _client;

    std::atomic<int> _state;  // changed by the worker under _state_lock, with a broadcast of _state_condition
    int _action;              // guarded by _action_lock
    std::atomic<int> _error;  // written by the worker at each connection's end
    bool _thread_joinable;    // guarded by _action_lock
    bool _socket_in_loop;     // worker thread
    std::atomic<bool> _worker_left{false};
    std::atomic<bool> _link_answered{false};  // written by the worker: see link_answered
    bool _relink = false;                     // worker thread: see relink
    std::unique_ptr<Thread> _worker;
    int _worker_priority;
    std::unique_ptr<MessageHandler> _message_handler;

    Mutex _state_lock;
    Condition _state_condition;
    Mutex _action_lock;
    Condition _action_condition;

    ChannelClient::SyncInfo _sync_info;  // set by the worker at each connect
    uint64_t _message_serial;            // worker thread

    // The queue is shared (guarded by _outgoing_lock); the partial positions belong to the worker.
    struct Queued {
        OutMessage* message;
        uint64_t connection;  // the only connection it may go out on; 0: whichever is up
    };
    Mutex _outgoing_lock;
    std::list<Queued> _outgoing_messages;
    uint64_t _connection = 1;  // guarded by _outgoing_lock; see connection_number
    // From a migration's flush until its exchange (the worker writes it): what is posted meanwhile waits for
    // the new connection, and is logged.
    std::atomic<bool> _migrating{false};
    // From a migration's end until the channel is attached to the target: nothing is sent, what is posted
    // waits for the target.
    std::atomic<bool> _held_for_target{false};
    // While the hold lasts past the attach (keep_held_for_target): the answers to the target's connection
    // (pongs, acknowledgements) go out meanwhile, in their order, and reading waits on their bytes alone;
    // the rest stays held. Guarded by _outgoing_lock.
    bool _answers_pass_hold = false;
    bool _keep_held_for_target = false;  // worker thread: see keep_held_for_target
    size_t _outgoing_bytes;              // what the queued messages count against OUTGOING_LIMIT
    size_t _answer_bytes = 0;            // of _outgoing_bytes, what the answers (one connection's) count
    std::atomic<bool> _receive_paused;   // written by the worker
    // Set by stay_out_of_migration until the end of the connection it ends (or the disconnect is taken).
    std::atomic<bool> _out_of_migration{false};
    OutMessage* _outgoing_message;
    uint64_t _outgoing_connection = 0;  // the connection the half-sent message is for (0: whichever)
    uint32_t _outgoing_pos;
    uint8_t _incoming_header[sizeof(SpiceMiniDataHeader)];
    uint32_t _incoming_header_pos;
    bool _compact_framing_enabled = false;
    CompactFraming _compact_framing;  // worker thread
    RedPeer::CompoundInMessage* _incoming_message;
    uint32_t _incoming_message_pos;
    // Read ahead of the current message (worker thread): one read of the socket brings whole small messages
    // and the header of the next, where a read per header and per body would cost a call and the socket's
    // event bookkeeping each.
    static const uint32_t READ_AHEAD = 64 * 1024;
    std::unique_ptr<uint8_t[]> _read_ahead;
    uint32_t _read_ahead_pos = 0;
    uint32_t _read_ahead_end = 0;
    bool _peer_drained = false;  // the last read came back short: nothing more until the socket signals
    // The server ended its sending (orderly) while reading waited: what it sent before is finite, and read.
    // Written by the worker; the posters read it under _outgoing_lock.
    std::atomic<bool> _server_ended{false};
    // The server took nothing of the queue for SERVER_STALL_MS while reading waited, and nothing since.
    // Written by the worker under _outgoing_lock.
    std::atomic<bool> _server_stalled{false};
    bool _sent_while_waiting = false;    // worker thread: bytes went out since the stall timer was armed
    StallTimer* _stall_timer = nullptr;  // one reference held here
    bool _stall_armed = false;           // worker thread
    bool _drop_logged = false;  // guarded by _outgoing_lock: a drop by the bounds was logged this connection
    static const uint32_t RECEIVE_BATCH_MS = 10;

    uint32_t _message_ack_count;   // worker thread
    uint32_t _message_ack_window;  // worker thread

    static constexpr size_t NO_DRAIN_WAIT = SIZE_MAX;
    size_t _drain_wait = NO_DRAIN_WAIT;  // worker thread: notify_when_drained's bytes
    bool _send_batch = false;            // worker thread: posts of the worker are held for end_send_batch
    bool _send_held = false;             // worker thread: a post was held
    SendTrigger _send_trigger;
    AbortTrigger _abort_trigger;
    ReceiveTrigger _receive_trigger;

    uint64_t _disconnect_stamp;  // worker thread
    uint32_t _disconnect_reason;
    HeartBeatTimer* _heart_beat_timer;  // one reference held here
    bool _heart_beat_armed;             // worker thread
};
