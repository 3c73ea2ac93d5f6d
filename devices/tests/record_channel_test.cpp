/*
 * Drives a RecordChannel against a fake SPICE server and checks what it sends as the server starts
 * and stops recording. TestRecord replaces the capture device with a FakeRecorder and writes each
 * creation's parameters into a shared RecorderLog, which the tests read under its lock. The
 * fixture makes the channel once, reconnects it on each connect() call, and messages_until_sync
 * ends each exchange with a ping so the record messages sent up to that point can be counted
 * exactly. Each test sets the session block and the log first, then connects, sends start or stop
 * messages and inspects the record-range messages collected up to the pong.
 */
#include "devices/playback_channel.h"
#include "devices/record_channel.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "devices/testing/audio_fakes.h"
#include "runtime/log.h"
#include "transport/testing/channel_test_support.h"
#include "transport/testing/fake_spice_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using audio_test::FakeRecorder;
using audio_test::RecorderLog;
using channel_test::TestClient;
using fake_spice::Connection;
using fake_spice::get16;
using fake_spice::get32;
using fake_spice::kCommonCapMiniHeader;
using fake_spice::LinkRequest;
using fake_spice::put16;
using fake_spice::put32;
using fake_spice::Server;

// Recording channel whose capture device is a FakeRecorder writing into the test's RecorderLog; it
// keeps a reference, so the log has to outlive the channel.
class TestRecord : public RecordChannel {
public:
    TestRecord(TestClient& client, RecorderLog& log) : RecordChannel(client, 0), _log(log) {}

protected:
    // Runs under the log's lock, the same one the tests take to read it. The attempt is counted
    // and its rate, channel count and frame size are kept before fail_create is checked, so an
    // attempt that throws still shows in created.
    WaveRecordAbstract* create_recorder(uint32_t rate, uint32_t channels, uint32_t frame_samples) override {
        std::lock_guard<std::mutex> hold(_log.lock);
        _log.created++;
        _log.rate = rate;
        _log.channels = channels;
        _log.frame_samples = frame_samples;
        // With fail_create set, the recorder cannot be made. AMissingDeviceIsRetriedAtTheNextStart
        // shows that this throw leaves the channel connected.
        if (_log.fail_create) {
            THROW("cannot open playback device");
        }
        return new FakeRecorder(_log, *this);
    }

private:
    RecorderLog& _log;
};

// Body of a record start message: channels as 32 bits, format as 16 and frequency as 32, ten bytes
// in all, for example (2, S16, 48000).
std::vector<uint8_t> start_body(uint32_t channels, uint16_t format, uint32_t frequency) {
    std::vector<uint8_t> body;
    put32(body, channels);
    put16(body, format);
    put32(body, frequency);
    return body;
}

// Byte i is seed + 13*i modulo 256, so seed 1 gives 1, 14, 27 and so on. Frames of different seeds
// therefore compare unequal, and their order can be checked.
std::vector<uint8_t> frame(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = uint8_t(seed + i * 13);
    }
    return bytes;
}

class RecordChannelTest : public ::testing::Test {
protected:
    // Clears the session block so settings from an earlier test don't leak into this one, and
    // points the client at the fake server's port.
    void SetUp() override {
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::FORCE_LINK, 1);  // plain TCP
        client.port = server.port();
    }

    // abort may need repeated calls before it reports the channel ended, so it is retried for up
    // to kWaitMs; only then is the channel destroyed.
    void TearDown() override {
        if (channel) {
            EXPECT_TRUE(channel_test::wait_until(channel_test::kWaitMs, [&] { return channel->abort(); }));
            channel.reset();
        }
        SessionBlock::clear();
    }

    // Makes and starts the channel once per test and reconnects it on each call, so a test can
    // connect again after the server closed the link. Returns null when no connection is accepted,
    // the link answer fails or the channel does not reach CONNECTED in time.
    std::unique_ptr<Connection> connect(const std::vector<uint32_t>& server_caps = {},
                                        LinkRequest* request = nullptr) {
        if (!channel) {
            channel.reset(new TestRecord(client, log));
            channel->start();
        }
        channel->connect();
        std::unique_ptr<Connection> conn = server.accept();
        if (!conn || !conn->accept_link(request, {kCommonCapMiniHeader}, server_caps) ||
            !channel_test::wait_until(channel_test::kWaitMs,
                                      [&] { return channel->get_state() == RedChannel::CONNECTED; })) {
            return nullptr;
        }
        return conn;
    }

    // The client messages of the record range up to and including the pong of a ping sent now.
    std::vector<fake_spice::Message> messages_until_sync(Connection& conn) {
        // Each call uses a fresh ping id, so a pong left over from an earlier sync cannot end this
        // one.
        std::vector<uint8_t> ping;
        put32(ping, ++ping_id);
        fake_spice::put64(ping, 0);
        conn.send_message(SPICE_MSG_PING, ping);
        std::vector<fake_spice::Message> seen;
        fake_spice::Message message;
        while (conn.read_message(&message)) {
            // A type-3 message whose first word is this ping's id ends the wait. Everything read
            // before it was sent by the channel before it answered.
            if (message.type == 3 && get32(message.body.data()) == ping_id) {
                synced = true;
                return seen;
            }
            // Only record-range messages are kept, so pongs of other pings and other client
            // messages don't shift the counts the tests expect.
            if (message.type >= SPICE_MSGC_RECORD_DATA) {
                seen.push_back(message);
            }
        }
        // The connection ended before the pong: synced false tells the caller the list may be
        // incomplete.
        synced = false;
        return seen;
    }

    Server server;
    TestClient client;
    RecorderLog log;
    std::unique_ptr<TestRecord> channel;
    uint32_t ping_id = 0;
    bool synced = false;
};

TEST_F(RecordChannelTest, LinkOffersLossyRecordingOnlyWithACodec) {
    struct Case {
        uint32_t lossy;
        bool bits;
    } cases[] = {{0, false}, {1, snd_codec_celt051_available()}};
    for (const Case& c : cases) {
        SessionBlock::set_u32(SessionBlock::RECORD_LOSSY, c.lossy);
        // Made after the setting and never started or connected: only its capability words are
        // read.
        RecordChannel made(client, 0);
        bool any = false;
        for (uint32_t word : made.get_caps()) {
            any = any || word != 0;
        }
        EXPECT_EQ(any, c.bits) << "lossy " << c.lossy;
    }
}

// The link line names the lossy flag, the channel id, the server's port as the client keeps it and the
// local port.
TEST_F(RecordChannelTest, LinkLineNamesBothPorts) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // The log writes into a temporary file that is read back before log_close closes it.
    log_set_file(file);  // the log owns it now
    std::unique_ptr<Connection> conn = connect();
    fflush(file);
    // Flushing and rewinding make the read start at the first line the log wrote.
    rewind(file);
    std::string said;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), file)) {
        said += buffer;
    }
    log_close();
    ASSERT_TRUE(conn);
    // The expected text stops after "cport " because the local port is chosen by the system.
    const std::string line = "RecordChannel 0 id 0  sport " + std::to_string(server.port()) + " cport ";
    EXPECT_NE(said.find(line), std::string::npos) << said;
}

// A start sends the mode, then the start mark, then the captured frames, each as one data message with the
// frame's bytes behind a time.
TEST_F(RecordChannelTest, StartSendsModeThenStartMarkThenRawFrames) {
    // Two 1920-byte frames for the fake recorder, with seeds 1 and 2.
    log.frames_at_start = {frame(1920, 1), frame(1920, 2)};
    std::unique_ptr<Connection> conn = connect();
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_RECORD_START, start_body(2, SPICE_AUDIO_FMT_S16, 48000));
    std::vector<fake_spice::Message> seen = messages_until_sync(*conn);
    ASSERT_TRUE(synced);
    // Four messages: mode, start mark and one data message for each frame.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, SPICE_MSGC_RECORD_MODE);
    ASSERT_EQ(seen[0].body.size(), 6u);
    // The mode body is six bytes, with the mode read as 16 bits at offset 4.
    EXPECT_EQ(get16(seen[0].body.data() + 4), SPICE_AUDIO_DATA_MODE_RAW);
    EXPECT_EQ(seen[1].type, SPICE_MSGC_RECORD_START_MARK);
    EXPECT_EQ(seen[1].body.size(), 4u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(seen[2 + i].type, SPICE_MSGC_RECORD_DATA);
        // Data bodies carry 4 bytes ahead of the samples, so the bytes from offset 4 on must equal
        // the frame exactly.
        std::vector<uint8_t> samples(seen[2 + i].body.begin() + 4, seen[2 + i].body.end());
        EXPECT_EQ(samples, frame(1920, uint8_t(1 + i)));
    }
    std::lock_guard<std::mutex> hold(log.lock);
    // 1920 bytes of 16-bit stereo are 1920 / (2 × 2) = 480 samples per frame, the size the
    // recorder was asked for at 48000 Hz.
    EXPECT_EQ(log.frame_samples, 480u);
    EXPECT_EQ(log.rate, 48000u);
    EXPECT_EQ(log.starts, 1);
}

// Four data messages exist: frames arriving while all four wait to be sent are dropped, and the messages are
// reused once sent.
TEST_F(RecordChannelTest, AFifthWaitingFrameIsDroppedAndMessagesAreReused) {
    // Six frames but only POOL_SIZE data messages: the frames with seeds 10 up to 10+POOL_SIZE-1
    // arrive and the rest are dropped.
    for (int i = 0; i < 6; i++) {
        log.frames_at_start.push_back(frame(1920, uint8_t(10 + i)));
    }
    std::unique_ptr<Connection> conn = connect();
    ASSERT_TRUE(conn);
    // Two rounds of start then stop on one connection. The second round gets POOL_SIZE messages
    // again, so the first round's messages were reused, and each round makes and destroys one
    // recorder.
    for (int round = 0; round < 2; round++) {
        conn->send_message(SPICE_MSG_RECORD_START, start_body(2, SPICE_AUDIO_FMT_S16, 48000));
        conn->send_message(SPICE_MSG_RECORD_STOP);
        std::vector<fake_spice::Message> seen = messages_until_sync(*conn);
        ASSERT_TRUE(synced);
        int data = 0;
        for (const fake_spice::Message& message : seen) {
            if (message.type == SPICE_MSGC_RECORD_DATA) {
                std::vector<uint8_t> samples(message.body.begin() + 4, message.body.end());
                EXPECT_EQ(samples, frame(1920, uint8_t(10 + data)));
                data++;
            }
        }
        EXPECT_EQ(data, RecordChannel::POOL_SIZE) << round;
    }
    std::lock_guard<std::mutex> hold(log.lock);
    EXPECT_EQ(log.created, 2);
    EXPECT_EQ(log.destroyed, 2);
}

TEST_F(RecordChannelTest, BadStartValuesEndTheChannel) {
    struct Case {
        const char* what;
        uint32_t channels;
        uint16_t format;
        uint32_t frequency;
    } cases[] = {
        {"format 2", 2, 2, 48000},
        {"one channel", 1, SPICE_AUDIO_FMT_S16, 48000},
        {"no rate", 2, SPICE_AUDIO_FMT_S16, 0},
        {"511 Hz", 2, SPICE_AUDIO_FMT_S16, 511},
        {"192001 Hz", 2, SPICE_AUDIO_FMT_S16, 192001},
    };
    // Each case ends the connection before any recorder is made. Waiting for DISCONNECTED lets the
    // next case's connect() reuse the same channel.
    for (const Case& c : cases) {
        std::unique_ptr<Connection> conn = connect();
        ASSERT_TRUE(conn) << c.what;
        conn->send_message(SPICE_MSG_RECORD_START, start_body(c.channels, c.format, c.frequency));
        EXPECT_TRUE(conn->wait_closed()) << c.what;
        EXPECT_EQ(log.created, 0) << c.what;
        ASSERT_TRUE(channel_test::wait_until(
            channel_test::kWaitMs, [&] { return channel->get_state() == RedChannel::DISCONNECTED; }));
    }
}

// Without a capture device nothing is sent; a stop and a new start try again; a stop while idle and a second
// start while recording are ignored.
TEST_F(RecordChannelTest, AMissingDeviceIsRetriedAtTheNextStart) {
    // Every creation throws until fail_create is cleared under the log's lock.
    log.fail_create = true;
    log.frames_at_start = {frame(1920, 3)};
    std::unique_ptr<Connection> conn = connect();
    ASSERT_TRUE(conn);
    // A stop before any start is ignored; the start that follows fails to make a recorder, so no
    // record message is sent.
    conn->send_message(SPICE_MSG_RECORD_STOP);
    conn->send_message(SPICE_MSG_RECORD_START, start_body(2, SPICE_AUDIO_FMT_S16, 48000));
    std::vector<fake_spice::Message> seen = messages_until_sync(*conn);
    ASSERT_TRUE(synced);
    EXPECT_TRUE(seen.empty());
    {
        std::lock_guard<std::mutex> hold(log.lock);
        log.fail_create = false;
    }
    // The stop clears the failed start, so the next start makes a recorder again, this time at
    // 44100 Hz.
    conn->send_message(SPICE_MSG_RECORD_STOP);
    conn->send_message(SPICE_MSG_RECORD_START, start_body(2, SPICE_AUDIO_FMT_S16, 44100));
    conn->send_message(SPICE_MSG_RECORD_START, start_body(1, 9, 1));  // ignored while recording
    seen = messages_until_sync(*conn);
    ASSERT_TRUE(synced);
    // Mode, start mark and one data frame: the second start added nothing and did not end the
    // channel, even though its values would be refused while idle.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].type, SPICE_MSGC_RECORD_DATA);
    std::lock_guard<std::mutex> hold(log.lock);
    // Two creations: the failed one and the one at 44100 Hz.
    EXPECT_EQ(log.created, 2);
    EXPECT_EQ(log.rate, 44100u);
}

// Lossy recording asked for and granted by the server, but no encoder can be made: recording goes on in raw
// mode instead of ending the channel.
TEST_F(RecordChannelTest, AnEncoderThatCannotBeMadeFallsBackToRaw) {
    if (snd_codec_celt051_available()) {
        GTEST_SKIP() << "the encoder can be made in this build";
    }
    SessionBlock::set_u32(SessionBlock::RECORD_LOSSY, 1);
    SessionBlock::set_u32(SessionBlock::RECORD_ALGORITHM, 1);
    SessionBlock::set_u32(SessionBlock::RECORD_QUALITY, 2);
    log.frames_at_start = {frame(1920, 4)};
    // The server grants both the CELT and compress capabilities, so the channel would choose lossy
    // mode if it could make an encoder.
    std::unique_ptr<Connection> conn =
        connect({(1u << SPICE_RECORD_CAP_CELT_0_5_1) | (1u << SPICE_RECORD_CAP_COMPRESS)});
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_RECORD_START, start_body(2, SPICE_AUDIO_FMT_S16, 48000));
    std::vector<fake_spice::Message> seen = messages_until_sync(*conn);
    ASSERT_TRUE(synced) << "the channel ended";
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(get16(seen[0].body.data() + 4), SPICE_AUDIO_DATA_MODE_RAW);
    // 4 bytes ahead of 1920 raw bytes, so the frame went out uncompressed.
    EXPECT_EQ(seen[2].body.size(), 4u + 1920u);
    EXPECT_EQ(log.frame_samples, 480u);
}

}  // namespace

namespace {

// The server closing the connection while recording stops the capture; on the next connection its start
// records again.
TEST_F(RecordChannelTest, AConnectionEndingWhileRecordingLeavesTheNextOneReadyToStart) {
    log.frames_at_start = {frame(1920, 5)};
    std::unique_ptr<Connection> conn = connect();
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_RECORD_START, start_body(2, SPICE_AUDIO_FMT_S16, 48000));
    messages_until_sync(*conn);
    ASSERT_TRUE(synced);
    // Closing while recording must stop and destroy the recorder exactly once.
    conn->close();
    ASSERT_TRUE(channel_test::wait_until(channel_test::kWaitMs,
                                         [&] { return channel->get_state() == RedChannel::DISCONNECTED; }));
    {
        std::lock_guard<std::mutex> hold(log.lock);
        EXPECT_EQ(log.stops, 1);
        EXPECT_EQ(log.destroyed, 1);
    }
    // connect() reuses the same channel object; a start on the new connection records again,
    // giving mode, start mark and one frame.
    conn = connect();
    ASSERT_TRUE(conn);
    conn->send_message(SPICE_MSG_RECORD_START, start_body(2, SPICE_AUDIO_FMT_S16, 48000));
    std::vector<fake_spice::Message> seen = messages_until_sync(*conn);
    ASSERT_TRUE(synced);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].type, SPICE_MSGC_RECORD_DATA);
}

}  // namespace
