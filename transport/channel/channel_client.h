// ChannelClient: what every channel calls up to the main channel client (RedClient), which owns the channels,
// holds the session's connection settings and the table of the channels' message serials, and decides what a
// channel's disconnection means for the session. The channels know the client only through this interface.
#pragma once

#include "runtime/threads.h"
#include "transport/connection/red_peer.h"
#include "transport/protocol/server_messages.h"

#include <cstdint>
#include <functional>
#include <string>

class RedChannel;

class ChannelClient {
public:
    // Where a channel publishes the count of messages it has handled: the client's serial-table lock, its
    // condition and the channel's own slot, written under the lock with a broadcast on every write.
    struct SyncInfo {
        Mutex* lock;
        Condition* condition;
        uint64_t* message_serial;
    };

    virtual ~ChannelClient() {}

    // ---- Connection settings; read by each channel's worker as it connects ----

    // The connection type configured for the channel type, the ports, the protocol (0 automatic), the host
    // checks and the cipher list.
    virtual RedPeer::ConnectionOptions get_connection_options(uint8_t channel_type) = 0;
    virtual std::string get_host() = 0;
    virtual std::string get_password() = 0;
    virtual uint64_t get_vm_id() = 0;
    virtual uint32_t get_connection_id() = 0;
    // The session's protocol: 0 until the first channel linked with the automatic protocol fixed it to 1
    // or 2.
    virtual int get_protocol() = 0;
    virtual void set_protocol(int protocol) = 0;
    // The main channel's remote major version: every channel's marshallers follow it.
    virtual int get_main_peer_major() = 0;
    virtual SyncInfo get_sync_info(uint8_t channel_type, uint8_t channel_id) = 0;

    // ---- Reports and requests from a channel's worker thread ----

    // The channel's connection ended (or could not be made); its error code is set. Once per ended
    // connection, but for one that a migration left out (RedChannel::stay_out_of_migration), after which the
    // channel connects again.
    virtual void on_channel_disconnected(RedChannel& channel) = 0;
    // Blocks the calling channel's thread until each listed channel has handled the listed message serial.
    virtual void wait_for_channels(int wait_count, const SpiceWaitForChannel* wait_list) = 0;
    // Swaps the channel's connection with the one prepared towards the migration target.
    virtual void migrate_channel(RedChannel& channel) = 0;
    // A channel connected after its creation (a USB redirection channel, once a device needs it) asks for its
    // peer towards a migration target; the client's own channels have theirs from creation. Any thread.
    virtual void add_to_migration(RedChannel& channel) {}
    virtual void on_channel_disconnect_mig_src_completed(RedChannel& channel) = 0;
    // How long a channel's own part of a migration (its flush, the read of its migration data, the exchange
    // and the data's send) may take from now: what is left of the session's move to the target while one is
    // under way, else as long as a whole move may take, twice a link's time-out (the target may still be
    // loading the machine when the move begins, and answer only then). Any thread.
    virtual uint32_t migration_time_ms() { return 2 * RedPeer::link_timeout_ms(); }
    // A channel's worker starts a connection: enter marks the channel connecting. While the session's
    // channels move from a migration's source to its target, a channel that takes no part in the move waits
    // (until the move ends or the session does) before it enters, and then connects to the host the session
    // is on; one that entered before the move began takes part in it. Once the session is ending it throws
    // instead of entering.
    virtual void enter_connecting(RedChannel& channel, const std::function<void()>& enter) { enter(); }
    // The tick count (GetTickCount64) at which the client began ending its channels (its first abort, or the
    // end of an earlier connection's channels before the next one); 0 while it has not. The client ends its
    // channels one after another: a channel whose end waits out a bound counts it from here, so that the
    // bounds of all its channels run out together. Any thread.
    virtual uint64_t channels_end_began() { return 0; }

    // ---- Network quality, from the main channel's pong handler ----

    // An ICMP echo to the session's host: true with the round trip in seconds, false when it failed.
    virtual bool icmp_ping(double* seconds) = 0;
    // Tells the navigation bar the measured quality (0-5) and delay (microseconds, at most 1000000), unless
    // the session's settings forbid it.
    virtual void notify_network_quality(int quality, uint32_t delay_us) = 0;

    // ---- The session's multimedia clock, in milliseconds: video frames and audio play by it ----

    // The server's time now: the last time set plus the local time elapsed since. Any thread.
    virtual uint32_t get_mm_time() = 0;
    // The clock reads the given time now and runs on from there. Any thread.
    virtual void set_mm_time(uint32_t time) = 0;
};
