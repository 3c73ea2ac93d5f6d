/*
 * Implements the test doubles behind the channel tests: a client whose callbacks note under one
 * lock what the channels report and answer from fields the test sets, a main channel that records
 * each multimedia time it handles, and two helpers. The helpers feed a handler one message and
 * link a migration peer to a fake server. The channels' workers write the recorded state and the
 * test thread reads copies of it under the same lock, usually by polling with wait_until. Serial
 * numbers sit behind a second lock and condition that every channel receives through
 * get_sync_info.
 */
#include "transport/testing/channel_test_support.h"

#include "platform/session_block.h"
#include "winapi/windows.h"

#include <algorithm>
#include <thread>

namespace channel_test {

// Each path through the call ends with one unref of the message created here. The catch rethrows,
// so a test still sees the handler's exception after the message is released.
void deliver(RedChannel::MessageHandler& handler, uint16_t type, const std::vector<uint8_t>& body) {
    RedPeer::CompoundInMessage* message = new RedPeer::CompoundInMessage(uint32_t(body.size()), type);
    std::copy(body.begin(), body.end(), message->data());
    try {
        handler.handle_message(*message);
    } catch (...) {
        message->unref();
        throw;
    }
    message->unref();
}

// ---- TestClient ----

RedPeer::ConnectionOptions TestClient::get_connection_options(uint8_t channel_type) {
    // Everything except the session settings comes from the fields the test set, with an empty
    // string as the last argument.
    RedPeer::ConnectionOptions options(type, port, secure_port, protocol_option, host_auth, "");
    // The session's settings, from the session block the tests set, as the program's client reads them.
    options.road.force_link = SessionBlock::force_link();
    options.road.direct_timeout = SessionBlock::dect_time();
    options.road.tunnel_ticket = SessionBlock::tunnel_ticket();
    options.road.vdi_user_name = SessionBlock::vdi_user_name();
    options.opt_wan = SessionBlock::opt_wan();
    options.opt_wan_display = SessionBlock::opt_wan_display();
    options.heartbeat_interval = SessionBlock::heartbeat_interval();
    return options;
}

// Guarded by _lock like the recorded state, since channel workers and the test thread both reach
// it.
int TestClient::get_protocol() {
    Lock lock(_lock);
    return _protocol;
}

// Takes the same lock as get_protocol, so a read never overlaps a write.
void TestClient::set_protocol(int protocol) {
    Lock lock(_lock);
    _protocol = protocol;
}

// Every channel gets the same lock, condition and counter whatever its type and id, so all
// channels of this client share one serial sequence; serial() reads it under that lock.
ChannelClient::SyncInfo TestClient::get_sync_info(uint8_t channel_type, uint8_t channel_id) {
    return SyncInfo{&_serial_lock, &_serial_condition, &_serial};
}

// The count and the error list change together under the lock, so errors()[i] holds the error of
// the i-th disconnect.
void TestClient::on_channel_disconnected(RedChannel& channel) {
    Lock lock(_lock);
    _disconnects++;
    _errors.push_back(channel.get_error());
    _condition.notify_all();
}

// Keeps only the latest request, replacing any earlier list; a wait_count of 0 leaves it empty.
void TestClient::wait_for_channels(int wait_count, const SpiceWaitForChannel* wait_list) {
    Lock lock(_lock);
    _waits.assign(wait_list, wait_list + wait_count);
}

// The test's hook runs before the count changes and without _lock held, so it can take time or
// read the client's recorded state.
void TestClient::migrate_channel(RedChannel& channel) {
    if (on_migrate) {
        on_migrate(channel);
    }
    Lock lock(_lock);
    _migrations++;
}

// Counts every probe and answers with the test's icmp_seconds and icmp_ok; seconds is written even
// when the answer is false.
bool TestClient::icmp_ping(double* seconds) {
    Lock lock(_lock);
    _icmp_calls++;
    *seconds = icmp_seconds;
    return icmp_ok;
}

// Appends each report in arrival order, duplicates included.
void TestClient::notify_network_quality(int quality, uint32_t delay_us) {
    Lock lock(_lock);
    _qualities.emplace_back(quality, delay_us);
}

int TestClient::disconnects() {
    Lock lock(_lock);
    return _disconnects;
}

std::vector<int> TestClient::errors() {
    Lock lock(_lock);
    return _errors;
}

// Polls disconnects() until at least count have been seen; false when timeout_ms passes first.
bool TestClient::wait_disconnects(int count, uint32_t timeout_ms) {
    return wait_until(timeout_ms, [&] { return disconnects() >= count; });
}

uint64_t TestClient::serial() {
    Lock lock(_serial_lock);
    return _serial;
}

std::vector<SpiceWaitForChannel> TestClient::waits() {
    Lock lock(_lock);
    return _waits;
}

int TestClient::migrations() {
    Lock lock(_lock);
    return _migrations;
}

int TestClient::icmp_calls() {
    Lock lock(_lock);
    return _icmp_calls;
}

std::vector<std::pair<int, uint32_t>> TestClient::qualities() {
    Lock lock(_lock);
    return _qualities;
}

// ---- TestChannel ----

TestChannel::TestChannel(TestClient& client, Handler* handler)
    : RedChannel(client, SPICE_CHANNEL_MAIN, 0, handler) {
    handler->set_handler<SPICE_MSG_MIGRATE>(&TestChannel::handle_migrate);
    handler->set_handler<SPICE_MSG_SET_ACK>(&TestChannel::handle_set_ack);
    handler->set_handler<SPICE_MSG_PING>(&TestChannel::handle_ping);
    handler->set_handler<SPICE_MSG_WAIT_FOR_CHANNELS>(&TestChannel::handle_wait_for_channels);
    handler->set_handler<SPICE_MSG_DISCONNECTING>(&TestChannel::handle_disconnect);
    handler->set_handler<SPICE_MSG_NOTIFY>(&TestChannel::handle_notify);
    handler->set_handler<SPICE_MSG_MAIN_PONG>(&TestChannel::handle_pong);
    handler->set_handler<SPICE_MSG_MAIN_MULTI_MEDIA_TIME>(&TestChannel::handle_mm_time);
}

// The time is stored and waiters are woken before the hook runs. Because the hook runs outside the
// lock, a hook that calls mm_times() sees its own value.
void TestChannel::handle_mm_time(const SpiceMsgMainMultiMediaTime& time) {
    {
        Lock lock(_lock);
        _mm_times.push_back(time.time);
        _condition.notify_all();
    }
    if (on_mm_time) {
        on_mm_time();
    }
}

std::vector<uint32_t> TestChannel::mm_times() {
    Lock lock(_lock);
    return _mm_times;
}

// Each poll copies the list under the lock and searches the copy; true once any received time
// equals value.
bool TestChannel::wait_mm_time(uint32_t value, uint32_t timeout_ms) {
    return wait_until(timeout_ms, [&] {
        std::vector<uint32_t> times = mm_times();
        return std::find(times.begin(), times.end(), value) != times.end();
    });
}

bool TestChannel::wait_state(int state, uint32_t timeout_ms) {
    return wait_until(timeout_ms, [&] { return get_state() == state; });
}

// abort is called again on every poll until it reports true.
bool TestChannel::abort_within(uint32_t timeout_ms) {
    return wait_until(timeout_ms, [&] { return abort(); });
}

// Only the port changes from the client's own options, so the peer links with the settings the
// migrating channel's type would get.
std::unique_ptr<fake_spice::Connection> link_migration_target(TestClient& client, RedChannelBase& peer,
                                                              fake_spice::Server& target) {
    RedPeer::ConnectionOptions options = client.get_connection_options(peer.get_type());
    options.unsecure_port = target.port();
    // connect blocks until the target answers, so it runs on its own thread while this thread
    // accepts and completes the link.
    std::thread linker(
        [&] { peer.connect(options, client.connection_id, "127.0.0.1", "secret", client.vm_id); });
    std::unique_ptr<fake_spice::Connection> target_end = target.accept();
    const bool linked = target_end && target_end->accept_link();
    // The join comes before the result is checked, so the thread has ended on both the success and
    // the failure path.
    linker.join();
    if (!linked) {
        return nullptr;
    }
    // Set only after a link is made, and it holds peer by reference, so peer must outlive the
    // migration that calls the hook.
    client.on_migrate = [&peer](RedChannel& migrating) { migrating.swap(&peer); };
    return target_end;
}

}  // namespace channel_test
