/*
 * Fake channels report their connects to the journal shared through their RecordingFactory and run
 * the factory's optional hooks at each stage of their life. The journal guards its list with a
 * mutex because channels call it from their worker threads.
 */
#include "app/testing/fake_channels.h"

namespace app_test {

namespace {

// Discards every incoming message, so a fake channel accepts any traffic.
class IgnoringHandler : public RedChannel::MessageHandler {
public:
    void handle_message(RedPeer::CompoundInMessage& message) override {}
};

}  // namespace

FakeChannel::FakeChannel(ChannelClient& client, uint8_t type, uint8_t id, RecordingFactory& factory)
    : RedChannel(client, type, id, new IgnoringHandler()), _factory(factory) {}

// The connect is recorded even when no real connect follows, which is what lets tests see it
// without a network.
void FakeChannel::connect() {
    _factory.journal.mark_connected(get_type(), get_id());
    if (_factory.real_connect) {
        RedChannel::connect();
    }
}

void FakeChannel::on_connecting() {
    if (_factory.on_connecting) {
        _factory.on_connecting();
    }
}

void FakeChannel::on_connect() {
    if (_factory.on_linked) {
        _factory.on_linked();
    }
}

void FakeChannel::on_disconnect_mig_src() {
    if (_factory.on_leaving_source) {
        _factory.on_leaving_source();
    }
    // The hook runs before the base class leaves the source.
    RedChannel::on_disconnect_mig_src();
}

RedChannel* RecordingFactory::create(ChannelClient& client, uint8_t id) {
    // The creation is journaled before the channel exists; the caller owns the returned channel.
    journal.add(type(), id);
    return new FakeChannel(client, type(), id, *this);
}

void Journal::add(uint8_t type, uint8_t id) {
    Lock lock(_lock);
    _created.push_back(Created{type, id, false});
}

void Journal::mark_connected(uint8_t type, uint8_t id) {
    Lock lock(_lock);
    // Searches from the newest entry, so a channel recreated with the same type and id marks its
    // latest creation. An unknown pair changes nothing.
    for (auto it = _created.rbegin(); it != _created.rend(); ++it) {
        if (it->type == type && it->id == id) {
            it->connected = true;
            return;
        }
    }
}

std::vector<Journal::Created> Journal::created() {
    Lock lock(_lock);
    return _created;
}

std::string Journal::summary() {
    std::string text;
    // For example, a type 1 id 0 channel that was connected and a type 2 id 1 channel that was not
    // give "1:0+ 2:1". created() copies the list under the lock, so the text is built without
    // holding it.
    for (const Created& c : created()) {
        text += (text.empty() ? "" : " ") + std::to_string(c.type) + ":" + std::to_string(c.id) +
                (c.connected ? "+" : "");
    }
    return text;
}

}  // namespace app_test
