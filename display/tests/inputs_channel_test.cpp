// The inputs channel against a scripted server: make and break codes, the init exchange, lock keys, pointer
// coalescing, acknowledgement counting, the hand-over of the application's input handlers, and the keys and
// buttons sent again after a migration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/application.h"
#include "display/inputs_channel.h"
#include "platform/session_block.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/fake_spice_server.h"

using namespace channel_test;
using namespace fake_spice;

namespace {

const uint16_t kKeyDown = 101, kKeyUp = 102, kModifiers = 103, kMotion = 111, kPosition = 112, kPress = 113,
               kRelease = 114;

uint32_t u32_at(const std::vector<uint8_t>& body, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && offset + i < body.size(); i++) {
        value |= uint32_t(body[offset + i]) << (8 * i);
    }
    return value;
}

std::vector<uint8_t> u16_body(uint16_t value) {
    std::vector<uint8_t> body;
    put16(body, value);
    return body;
}

class InputsChannelTest : public testing::Test {
protected:
    void SetUp() override {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);
        client.port = server.port();
        channel.reset(new InputsChannel(client, 0, app));
        channel->start();
        channel->connect();
        conn = server.accept();
        ASSERT_TRUE(conn && conn->accept_link());
        ASSERT_TRUE(wait_until(kWaitMs, [this] { return channel->get_state() == RedChannel::CONNECTED; }));
    }

    void TearDown() override {
        conn.reset();
        // The channel's disconnection waits for the main loop, which this thread runs.
        ASSERT_TRUE(wait_until(kWaitMs, [this] {
            app.main_loop().run_queued_events();
            return channel->abort();
        }));
        channel.reset();
        SessionBlock::clear();
    }

    // The next message of the inputs range (the channel's acknowledgements and pongs are skipped).
    fake_spice::Message next() {
        fake_spice::Message message;
        while (conn->read_message(&message)) {
            if (message.type >= 100) {
                return message;
            }
        }
        ADD_FAILURE() << "no inputs message";
        return fake_spice::Message();
    }

    // Returns once the channel handled every message sent before: it answers a ping in order.
    void sync_with_channel() {
        std::vector<uint8_t> ping;
        put32(ping, 77);
        put64(ping, 0);
        conn->send_message(SPICE_MSG_PING, ping);
        fake_spice::Message message;
        while (conn->read_message(&message) && message.type != SPICE_MSGC_PONG) {
            EXPECT_LT(message.type, 100) << "unexpected inputs message";
        }
        EXPECT_EQ(message.type, SPICE_MSGC_PONG);
    }

    void expect_key(uint16_t type, uint32_t code) {
        fake_spice::Message message = next();
        EXPECT_EQ(message.type, type);
        EXPECT_EQ(message.body.size(), 4u);
        EXPECT_EQ(u32_at(message.body, 0), code) << std::hex << "0x" << u32_at(message.body, 0);
    }

    Application app;
    Server server;
    TestClient client;
    std::unique_ptr<InputsChannel> channel;
    std::unique_ptr<Connection> conn;
};

TEST_F(InputsChannelTest, KeysGoAsMakeAndBreakCodes) {
    struct Case {
        int32_t key;
        uint32_t make;
        uint32_t brk;
    };
    const Case cases[] = {
        {0x01, 0x01, 0x81},    {0x56, 0x56, 0xD6},      {0x7D, 0x7D, 0xFD},
        {0x100, 0xE0, 0x80E0}, {0x11C, 0x1CE0, 0x9CE0}, {0x15D, 0x5DE0, 0xDDE0},
        {241, 0xF1, 0xF1},     {242, 0xF2, 0xF2},       {350, 0x451DE1, 0xC59DE1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        channel->on_key_down(c.key);
        expect_key(kKeyDown, c.make);
        channel->on_key_up(c.key);
        expect_key(kKeyUp, c.brk);
    }

    // Codes without a key send nothing; the one after them arrives next. 0x1FF is the highest code key
    // translation can give.
    for (int32_t key : {0, 84, 100, 0x101, 0x15F, 351, 0x1FF, -1}) {
        channel->on_key_down(key);
        channel->on_key_up(key);
    }
    channel->on_key_down(0x1E);
    expect_key(kKeyDown, 0x1E);
}

TEST_F(InputsChannelTest, ButtonsAndFocusModifiers) {
    channel->on_mouse_down(1, 1);
    channel->on_mouse_up(3, 0);
    fake_spice::Message press = next(), release = next();
    EXPECT_EQ(press.type, kPress);
    EXPECT_EQ(press.body, std::vector<uint8_t>({1, 1, 0}));
    EXPECT_EQ(release.type, kRelease);
    EXPECT_EQ(release.body, std::vector<uint8_t>({3, 0, 0}));

    uint32_t local = InputsChannel::local_lock_keys();
    channel->on_focus_in();
    fake_spice::Message modifiers = next();
    EXPECT_EQ(modifiers.type, kModifiers);
    EXPECT_EQ(modifiers.body, u16_body(uint16_t(local)));

    // While the focus is out, the server's report goes unanswered; with the focus back it is answered.
    channel->on_focus_out();
    conn->send_message(SPICE_MSG_INPUTS_KEY_MODIFIERS, u16_body(uint16_t(local ^ 7)));
    sync_with_channel();
    channel->on_focus_in();
    EXPECT_EQ(next().type, kModifiers);  // the focus-in's own
    conn->send_message(SPICE_MSG_INPUTS_KEY_MODIFIERS, u16_body(uint16_t(local ^ 7)));
    modifiers = next();
    EXPECT_EQ(modifiers.type, kModifiers);
    EXPECT_EQ(modifiers.body, u16_body(uint16_t(local)));
    conn->send_message(SPICE_MSG_INPUTS_KEY_MODIFIERS, u16_body(uint16_t(local)));
    channel->on_key_down(0x1E);
    expect_key(kKeyDown, 0x1E);
}

// The server switches its view of a lock key on that key's make code wherever it comes: Pause's sequence
// ends in Num Lock's, Break's in Scroll Lock's, and neither switches anything in the guest. The channel reads
// the server's reports through what it so misreads and answers none of them, and its own lock-key message
// switches nothing in the guest, until a report shows the guest's own lights again.
TEST_F(InputsChannelTest, PauseAndBreakSwitchNoLockKeyInTheGuest) {
    const uint32_t local = InputsChannel::local_lock_keys();
    // Each report is followed by a key: the key comes next when the report went unanswered.
    auto report = [&](uint32_t keys) {
        conn->send_message(SPICE_MSG_INPUTS_KEY_MODIFIERS, u16_body(uint16_t(keys)));
        sync_with_channel();
        channel->on_key_down(0x1E);
        channel->on_key_up(0x1E);
        expect_key(kKeyDown, 0x1E);
        expect_key(kKeyUp, 0x9E);
    };
    auto tap = [&](int32_t key, uint32_t make, uint32_t brk) {
        channel->on_key_down(key);
        channel->on_key_up(key);
        expect_key(kKeyDown, make);
        expect_key(kKeyUp, brk);
    };
    tap(350, 0x451DE1, 0xC59DE1);
    report(local ^ 2);
    tap(0x146, 0x46E0, 0xC6E0);
    report(local ^ 3);
    tap(350, 0x451DE1, 0xC59DE1);
    report(local ^ 1);
    // The focus-in's message is as the server reads it.
    channel->on_focus_in();
    fake_spice::Message modifiers = next();
    EXPECT_EQ(modifiers.type, kModifiers);
    EXPECT_EQ(modifiers.body, u16_body(uint16_t(local ^ 1)));

    // A report of the local lock keys: the guest set its lights as they are, and the server's view is its
    // own again; a later difference is the guest's own and is answered with the local lock keys.
    report(local);
    tap(350, 0x451DE1, 0xC59DE1);
    conn->send_message(SPICE_MSG_INPUTS_KEY_MODIFIERS, u16_body(uint16_t(local ^ 4)));
    modifiers = next();
    EXPECT_EQ(modifiers.type, kModifiers);
    EXPECT_EQ(modifiers.body, u16_body(uint16_t(local)));
}

TEST_F(InputsChannelTest, InitReleasesModifiersAndTakesOverTheInputHandlers) {
    uint32_t local = InputsChannel::local_lock_keys();
    for (bool differ : {true, false}) {
        SCOPED_TRACE(differ);
        conn->send_message(SPICE_MSG_INPUTS_INIT, u16_body(uint16_t(differ ? local ^ 4 : local)));
        expect_key(kKeyUp, 0xAA);
        expect_key(kKeyUp, 0xB6);
        expect_key(kKeyUp, 0x9D);
        expect_key(kKeyUp, 0x9DE0);
        if (differ) {
            fake_spice::Message modifiers = next();
            EXPECT_EQ(modifiers.type, kModifiers);
            EXPECT_EQ(modifiers.body, u16_body(uint16_t(local)));
        }
        channel->on_key_down(0x1E);
        expect_key(kKeyDown, 0x1E);
    }
    ASSERT_TRUE(wait_until(kWaitMs, [this] {
        app.main_loop().run_queued_events();
        return app.key_handler == channel.get();
    }));
    EXPECT_EQ(app.mouse_handler, channel.get());

    // Keys routed through the application reach the server.
    app.on_key_down(0x30, false);
    expect_key(kKeyDown, 0x30);
    app.on_key_up(0x30);
    expect_key(kKeyUp, 0xB0);

    // The server going away hands the handlers back.
    conn.reset();
    ASSERT_TRUE(wait_until(kWaitMs, [this] {
        app.main_loop().run_queued_events();
        return app.key_handler == &ApplicationInterface::base_key_handler();
    }));
    EXPECT_EQ(app.mouse_handler, &ApplicationInterface::base_mouse_handler());
    EXPECT_TRUE(app.key_handlers.empty() || app.key_handlers.front() != channel.get());
}

TEST_F(InputsChannelTest, DisconnectLeavesAnotherCurrentHandlerInPlace) {
    conn->send_message(SPICE_MSG_INPUTS_INIT, u16_body(0));
    ASSERT_TRUE(wait_until(kWaitMs, [this] {
        app.main_loop().run_queued_events();
        return app.key_handler == channel.get();
    }));
    KeyHandler dialog;
    app.set_key_handler(dialog);
    ASSERT_EQ(app.key_handlers.front(), channel.get());
    conn.reset();
    ASSERT_TRUE(wait_until(kWaitMs, [this] {
        app.main_loop().run_queued_events();
        return app.mouse_handler == &ApplicationInterface::base_mouse_handler();
    }));
    EXPECT_EQ(app.key_handler, &dialog);
    for (KeyHandler* handler : app.key_handlers) {
        EXPECT_NE(handler, channel.get());
    }
    app.set_key_handler(ApplicationInterface::base_key_handler());
}

// Pointer messages carry the sums of every event before they were written, and are counted until the server
// acknowledges them in fours.
TEST_F(InputsChannelTest, MotionIsCoalescedAndCounted) {
    const int kEvents = 200;
    for (int i = 0; i < kEvents; i++) {
        channel->on_mouse_motion(1, 2, 1);
    }
    int messages = 0;
    int32_t dx = 0, dy = 0;
    while (dx < kEvents) {
        fake_spice::Message motion = next();
        ASSERT_EQ(motion.type, kMotion);
        ASSERT_EQ(motion.body.size(), 10u);
        dx += int32_t(u32_at(motion.body, 0));
        dy += int32_t(u32_at(motion.body, 4));
        EXPECT_EQ(motion.body[8], 1);
        messages++;
    }
    EXPECT_EQ(dx, kEvents);
    EXPECT_EQ(dy, 2 * kEvents);
    EXPECT_LE(messages, kEvents);
    RecordProperty("motion_messages", messages);
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return channel->motion_count() == messages; }));

    // One message per event when each is written before the next comes.
    int counted = messages;
    for (int i = 0; i < 6; i++) {
        channel->on_mouse_motion(-1, 0, 0);
        fake_spice::Message motion = next();
        EXPECT_EQ(motion.type, kMotion);
        EXPECT_EQ(int32_t(u32_at(motion.body, 0)), -1);
        counted++;
    }
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return channel->motion_count() == counted; }));

    // Acknowledgements lower the count by four; with fewer than four it goes to 0.
    while (counted >= 4) {
        conn->send_message(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK);
        counted -= 4;
        ASSERT_TRUE(wait_until(kWaitMs, [&] { return channel->motion_count() == counted; }));
    }
    conn->send_message(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK);
    ASSERT_TRUE(wait_until(kWaitMs, [&] { return channel->motion_count() == 0; }));
}

TEST_F(InputsChannelTest, PositionCarriesTheLatestValues) {
    for (int i = 0; i <= 50; i++) {
        channel->on_mouse_position(i, 2 * i, 4, 0);
    }
    fake_spice::Message position;
    do {
        position = next();
        ASSERT_EQ(position.type, kPosition);
        ASSERT_EQ(position.body.size(), 11u);
    } while (u32_at(position.body, 0) != 50);
    EXPECT_EQ(u32_at(position.body, 4), 100u);
    EXPECT_EQ(position.body[8], 4);
    EXPECT_EQ(position.body[10], 0);
    channel->on_mouse_position(0, 0, 0, 1);
    position = next();
    EXPECT_EQ(position.type, kPosition);
    EXPECT_EQ(u32_at(position.body, 0), 0u);
    EXPECT_EQ(position.body[10], 1);
}

// Sets the time the keys and buttons let go are sent again after a migration, and puts it back.
class ResendTime {
public:
    explicit ResendTime(uint32_t ms) { InputsChannel::set_resend_after_migration_ms(ms); }
    ~ResendTime() { InputsChannel::set_resend_after_migration_ms(_ms); }

private:
    const uint32_t _ms = InputsChannel::resend_after_migration_ms();
};

// Sets how long what is sent again counts as one go, and puts it back.
class ResendBurst {
public:
    explicit ResendBurst(uint32_t ms) { InputsChannel::set_resend_burst_ms(ms); }
    ~ResendBurst() { InputsChannel::set_resend_burst_ms(_ms); }

private:
    const uint32_t _ms = InputsChannel::resend_burst_ms();
};

class InputsMigrationTest : public InputsChannelTest {
protected:
    // The channel's link to a new target, made as a migration's begin makes it, and the channel's leave of
    // its server; the channel is attached to the target by attach().
    void leave() {
        target.reset(new Server);
        peer.reset(
            new RedChannelBase(SPICE_CHANNEL_INPUTS, 0, channel->get_common_caps(), channel->get_caps()));
        target_conn = link_migration_target(client, *peer, *target);
        ASSERT_TRUE(target_conn);
        const int migrations = client.migrations();
        ASSERT_TRUE(channel->disconnect_migration_src());
        ASSERT_TRUE(wait_until(kWaitMs, [&] { return client.migrations() == migrations + 1; }));
    }

    void attach() {
        channel->connect_migration_target();
        old_conns.push_back(std::move(conn));
        conn = std::move(target_conn);
    }

    void TearDown() override {
        InputsChannelTest::TearDown();
        client.on_migrate = nullptr;
    }

    // Reads messages until a key message of this type and code came (true), or none came in time.
    bool skip_to_key(uint16_t type, uint32_t code) {
        fake_spice::Message message;
        while (conn->read_message(&message)) {
            if (message.type == type && u32_at(message.body, 0) == code) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<Server> target;
    std::unique_ptr<RedChannelBase> peer;
    std::unique_ptr<Connection> target_conn;
    std::vector<std::unique_ptr<Connection>> old_conns;
};

// After a migration's end the input goes to the target at once, in order (what the person did in the gap
// first); then, until the time set runs out, the channel sends again now and then the release of every key
// and button whose press went to the source and that the person let go since the move began and does not
// hold, and right before each new press those releases and the press of every modifier held that was
// pressed since the move began, as they stand each time. A key typed whole after the channel left the source
// reached the target whole or not at all, and is not sent again.
TEST_F(InputsMigrationTest, AfterAMigrationWhatTheTargetMayHaveMissedIsSentAgain) {
    ResendTime resend_time(10 * kWaitMs);
    ResendBurst resend_burst(0);  // each round and each press has the whole room
    // Held at the source: Shift, 'a', 'b', 'c' and the left button; 'e' typed before the move began, 'd'
    // after.
    for (int32_t key : {0x2A, 0x1E, 0x30, 0x2E, 0x12}) {
        channel->on_key_down(key);
        next();
    }
    channel->on_mouse_down(1, 1);
    next();
    channel->on_key_up(0x12);
    next();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the tick counts move on
    channel->on_migration_began();
    channel->on_key_down(0x20);
    next();
    channel->on_key_up(0x20);
    next();

    ASSERT_NO_FATAL_FAILURE(leave());
    // In the gap: Shift, 'a' and the button let go; 'b' let go and pressed again; Control pressed; 'f' typed.
    channel->on_key_up(0x2A);
    channel->on_key_up(0x1E);
    channel->on_mouse_up(1, 0);
    channel->on_key_up(0x30);
    channel->on_key_down(0x30);
    channel->on_key_down(0x1D);
    channel->on_key_down(0x21);
    channel->on_key_up(0x21);
    attach();

    const std::vector<uint8_t> button_released = {1, 0, 0};
    // What is sent again: the buttons' releases, the keys' in key code order, then with a new press the
    // modifiers held. Never 'c', which is down, nor 'e', nor 'f'.
    auto expect_owed = [&](const std::vector<uint32_t>& ups, uint32_t modifier_down) {
        fake_spice::Message button = next();
        EXPECT_EQ(button.type, kRelease);
        EXPECT_EQ(button.body, button_released);
        for (uint32_t up : ups) {
            expect_key(kKeyUp, up);
        }
        if (modifier_down) {
            expect_key(kKeyDown, modifier_down);
        }
    };
    // What the person did in the gap, as it was done, each press after what is owed; the button held
    // across the move pressed again right before its release.
    expect_key(kKeyUp, 0xAA);
    expect_key(kKeyUp, 0x9E);
    fake_spice::Message press = next(), release = next();
    EXPECT_EQ(press.type, kPress);
    EXPECT_EQ(press.body, std::vector<uint8_t>({1, 1, 0}));
    EXPECT_EQ(release.type, kRelease);
    EXPECT_EQ(release.body, button_released);
    expect_key(kKeyUp, 0xB0);
    expect_owed({0x9E, 0xA0, 0xAA, 0xB0}, 0);
    expect_key(kKeyDown, 0x30);
    expect_owed({0x9E, 0xA0, 0xAA}, 0);
    expect_key(kKeyDown, 0x1D);
    expect_owed({0x9E, 0xA0, 0xAA}, 0x1D);
    expect_key(kKeyDown, 0x21);
    expect_key(kKeyUp, 0xA1);
    // The rounds: the releases alone.
    expect_owed({0x9E, 0xA0, 0xAA}, 0);
    expect_owed({0x9E, 0xA0, 0xAA}, 0);
    // The person presses Shift again and lets Control go: the rounds after that follow.
    channel->on_key_down(0x2A);
    channel->on_key_up(0x1D);
    ASSERT_TRUE(skip_to_key(kKeyUp, 0x9D));
    expect_owed({0x9E, 0xA0}, 0);
    // The rounds end with their time (counted from the attach); the keys go on as ever.
    InputsChannel::set_resend_after_migration_ms(InputsChannel::RESEND_INTERVAL_MS);
    fake_spice::Message message;
    EXPECT_TRUE(wait_until(kWaitMs, [&] {
        if (conn->stays_silent(2 * InputsChannel::RESEND_INTERVAL_MS)) {
            return true;
        }
        conn->read_message(&message);  // a round still under way
        return false;
    }));
    channel->on_key_up(0x2E);
    expect_key(kKeyUp, 0xAE);
    channel->on_key_down(0x1E);
    expect_key(kKeyDown, 0x1E);
    EXPECT_TRUE(conn->stays_silent(2 * InputsChannel::RESEND_INTERVAL_MS));
}

// A guest's keyboard holds 16 bytes and QEMU hands it what arrives together at once, dropping what does not
// fit: what is sent again in one go, rounds and presses together, takes 8 bytes at most, so that a key typed
// then still fits; the next go goes on from where the last stopped.
TEST_F(InputsMigrationTest, WhatIsSentAgainInOneGoLeavesRoomForAKeyTyped) {
    ResendTime resend_time(10 * kWaitMs);
    ResendBurst resend_burst(10 * kWaitMs);  // one go, until the test says otherwise
    // Ten letters held at the source and let go in the gap.
    const std::vector<int32_t> letters = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
    for (int32_t key : letters) {
        channel->on_key_down(key);
        next();
    }
    channel->on_migration_began();
    ASSERT_NO_FATAL_FAILURE(leave());
    for (int32_t key : letters) {
        channel->on_key_up(key);
    }
    attach();
    for (int32_t key : letters) {
        expect_key(kKeyUp, uint32_t(key + 0x80));
    }
    // The attach's round.
    for (size_t i = 0; i < 8; i++) {
        expect_key(kKeyUp, uint32_t(letters[i] + 0x80));
    }
    // A key typed in the same go: nothing more goes before it, nor in the rounds.
    channel->on_key_down(0x1E);
    expect_key(kKeyDown, 0x1E);
    EXPECT_TRUE(conn->stays_silent(2 * InputsChannel::RESEND_INTERVAL_MS));
    // Each round a go of its own.
    InputsChannel::set_resend_burst_ms(0);
    for (size_t i = 8; i < 8 + 2 * 8; i++) {
        expect_key(kKeyUp, uint32_t(letters[i % letters.size()] + 0x80));
    }
}

// A target has seen no press of a button held across the move, which its guest has down: such a button is
// pressed again right before its release, whether let go before or after the attach, and only then. A
// button pressed at the target and the wheel's steps go as they are.
TEST_F(InputsMigrationTest, AButtonHeldAcrossTheMoveIsPressedAgainRightBeforeItsRelease) {
    ResendTime resend_time(0);  // nothing sent again: only the person's own messages
    channel->on_mouse_down(1, 1);
    channel->on_mouse_down(3, 5);
    channel->on_mouse_down(4, 13);
    for (int i = 0; i < 3; i++) {
        next();
    }
    channel->on_migration_began();
    ASSERT_NO_FATAL_FAILURE(leave());
    channel->on_mouse_up(4, 5);
    channel->on_mouse_up(1, 4);
    attach();
    // Read as they come: what the gap queued goes out once the channel is attached.
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> in_the_gap = {
        {kRelease, {4, 5, 0}}, {kPress, {1, 5, 0}}, {kRelease, {1, 4, 0}}};
    for (const auto& message : in_the_gap) {
        fake_spice::Message got = next();
        EXPECT_EQ(got.type, message.first);
        EXPECT_EQ(got.body, message.second);
    }
    channel->on_mouse_down(2, 6);
    channel->on_mouse_up(2, 4);
    channel->on_mouse_up(3, 0);
    channel->on_mouse_down(1, 1);
    channel->on_mouse_up(1, 0);
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> expected = {
        {kPress, {2, 6, 0}},   {kRelease, {2, 4, 0}}, {kPress, {3, 4, 0}},
        {kRelease, {3, 0, 0}}, {kPress, {1, 1, 0}},   {kRelease, {1, 0, 0}},
    };
    for (const auto& message : expected) {
        fake_spice::Message got = next();
        EXPECT_EQ(got.type, message.first);
        EXPECT_EQ(got.body, message.second);
    }
    EXPECT_TRUE(conn->stays_silent(2 * InputsChannel::RESEND_INTERVAL_MS));
}

// Pause's break code is the second half of its make sequence and the Korean keys' is their make code: alone,
// one is another key let go, the others a press. Neither is sent again.
TEST_F(InputsMigrationTest, AKeyWithoutAReleaseOfItsOwnIsNotSentAgain) {
    ResendTime resend_time(10 * kWaitMs);
    ResendBurst resend_burst(0);
    for (int32_t key : {350, 241, 0x1E}) {
        channel->on_key_down(key);
        next();
    }
    channel->on_migration_began();
    ASSERT_NO_FATAL_FAILURE(leave());
    for (int32_t key : {350, 241, 0x1E}) {
        channel->on_key_up(key);
    }
    attach();
    fake_spice::Message message;
    int rounds = 0;
    std::vector<uint32_t> codes;
    while (rounds < 3 && conn->read_message(&message)) {
        if (message.type == kKeyUp && u32_at(message.body, 0) == 0x9E) {
            rounds++;
        }
        codes.push_back(u32_at(message.body, 0));
    }
    EXPECT_EQ(rounds, 3);
    // Each key's release, then 'a' let go again at each round.
    EXPECT_EQ(codes, std::vector<uint32_t>({0xC59DE1, 0xF1, 0x9E, 0x9E, 0x9E}));
}

// A second migration within the first one's time: the rounds of the first end with its leave of the first
// target, and the second's own rounds, counted from its attach, send what was let go in either move.
TEST_F(InputsMigrationTest, ASecondMigrationSendsAgainWhatWasLetGoInIt) {
    const uint32_t kResendMs = 4 * InputsChannel::RESEND_INTERVAL_MS;
    ResendTime resend_time(kResendMs);
    channel->on_key_down(0x1E);
    channel->on_key_down(0x30);
    channel->on_migration_began();
    ASSERT_NO_FATAL_FAILURE(leave());
    channel->on_key_up(0x1E);
    attach();
    const auto first_attach = std::chrono::steady_clock::now();
    ASSERT_TRUE(skip_to_key(kKeyUp, 0x9E));
    ASSERT_TRUE(skip_to_key(kKeyUp, 0x9E));  // the first round

    channel->on_migration_began();
    ASSERT_NO_FATAL_FAILURE(leave());
    // The first move's time runs out while the channel is between the two.
    std::this_thread::sleep_until(
        first_attach + std::chrono::milliseconds(kResendMs + 2 * InputsChannel::RESEND_INTERVAL_MS));
    channel->on_key_up(0x30);
    attach();
    // A round of the first move may have gone between the leave's request and the leave itself.
    ASSERT_TRUE(skip_to_key(kKeyUp, 0xB0));
    expect_key(kKeyUp, 0x9E);
    expect_key(kKeyUp, 0xB0);
}

}  // namespace
