// Migrate: moving the session to another server. At migrate begin the server names the target; a thread of
// this class pre-connects a bare peer (MigChannel) to the target for every channel the client has and reports
// success (client message 102) or failure (103) on the main channel. At migrate end each channel, on its own
// thread, swaps its connection for its pre-connected peer; after the last swap the client's target is the new
// server and the source connections, now held by the peers, are closed.
//
// States: idle -> running (migrate begin) -> connected (every peer linked; 102) -> idle (the last swap, a
// failure with 103, a cancel, a disconnection or an abort).
#pragma once

#include "runtime/threads.h"
#include "transport/channel/red_channel_base.h"
#include "transport/connection/red_peer.h"
#include "transport/protocol/server_messages.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

class RedClient;
class RedChannel;

// A bare peer standing for one channel towards the migration target: no worker, loop or handler.
class MigChannel : public RedChannelBase {
public:
    MigChannel(uint8_t type, uint8_t id, const ChannelCaps& common_caps, const ChannelCaps& caps)
        : RedChannelBase(type, id, common_caps, caps), connected(false) {}

    bool connected;  // guarded by the Migrate lock
};

class Migrate {
public:
    explicit Migrate(RedClient& client);
    // Aborts and deletes the peers.
    ~Migrate();

    Migrate(const Migrate&) = delete;
    Migrate& operator=(const Migrate&) = delete;

    // A port of a target the server names: 0 and 65535 (the u16 form of -1, which a standard server sends
    // for a port it has not) are none (-1).
    static int port_or_none(uint16_t port);

    // A peer for the channel (its type, id and capability words). Any thread.
    void add_channel(RedChannelBase& channel);
    // Deletes every peer (a new connection of the client), after ending a running migration.
    void clear_channels();

    // Main channel's thread: ends an earlier migration and starts pre-connecting to the target. The texts of
    // the message are checked by the caller.
    void start(const SpiceMigrationDstInfo& target);
    // Any thread but the migration thread: ends a running migration and returns once its thread has ended
    // and the peers are closed (shut down first, which wakes the thread; closed after it let go of them). An
    // abort that finds another under way waits for that one, then does its own.
    void abort();
    // Migrate end (the main channel's thread), before the channels leave the source: a channel that takes
    // part but whose peer did not link (it connected after the pre-connection) links it now, as the
    // pre-connection would have, within ms (past them the link is shut down). False when that link failed
    // or had no time left: the peer stays unlinked, and the channel cannot follow. True when it linked, or
    // when there was nothing to link (the peer linked already, or the migration is not connected).
    bool link_late(RedChannelBase& channel, uint32_t ms);
    // Migrate end (the main channel's thread), before the channels leave the source: the channel takes no
    // part in the move. Its peer's link, when it has one, is closed and no longer waited for, so that the
    // move still ends with the last channel that does take part.
    void leave_out(RedChannelBase& channel);
    // A channel's thread, leaving the source: the channel takes its peer's target connection. Throws
    // Exception ("swap and running", "not connected", "no channel", "invalid") after aborting the migration.
    void swap_peer(RedChannelBase& channel);

    bool running();
    bool connected();
    // The error code with which the last pre-connection failed on its own (not aborted), when it went to the
    // given target (host, and ports as port_or_none gives them): 0 when it linked, is still running, none
    // ran, the migration was aborted since, or it went elsewhere.
    int failure_towards(const std::string& host, int port, int secure_port);
    // The target as the last begin named it (tests and the log).
    std::string host() const { return _host; }
    int port() const { return _port; }
    int secure_port() const { return _secure_port; }
    const RedPeer::HostCheckOptions& host_auth() const { return _host_auth; }

private:
    static void* worker_main(void* arg);
    void run();
    void connect_one(MigChannel& peer, const RedPeer::ConnectionOptions& options, uint32_t connection_id);
    // The options of a link of the channel type to the target.
    RedPeer::ConnectionOptions target_options(uint8_t channel_type, int protocol);
    void close_peers();

    RedClient& _client;
    std::list<std::unique_ptr<MigChannel>> _peers;  // guarded by _lock
    bool _running;                                  // guarded by _lock
    bool _aborting;   // guarded by _lock: an abort is under way, from its start until the peers are closed
    bool _connected;  // guarded by _lock
    // The target and what the links towards it carry: written by start under _lock while no thread runs,
    // read by the thread it starts and by swap_peer under _lock.
    int _logon_mode;
    std::string _logon_user;
    std::string _password;
    std::string _host;
    std::string _vdi_user_name;
    uint64_t _vm_id;
    int _port;
    int _secure_port;
    RedPeer::HostCheckOptions _host_auth;
    std::string _ciphers;
    std::unique_ptr<Thread> _thread;  // guarded by _lock
    Mutex _lock;
    Condition _condition;
    int _connected_count;          // peers linked and not yet swapped; guarded by _lock
    std::atomic<int> _protocol;    // of the target: 0 until the first peer linked
    std::atomic<int> _failure{0};  // written under _lock
    // The main channel's connection that the migration's answer goes to (set by start, before the thread).
    uint64_t _answer_connection = 0;
};
