#include "dvc/plugin.h"
#include "dvc/spice_dvc.h"
#include "platform/session_block.h"
#include "runtime/testing/loop_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// The main channel client as the manager sees it: records every agent message it is asked to send.
class FakeHost : public DvcHost {
public:
    void send_agent_raw_message(uint32_t type, uint32_t size, const uint8_t* data,
                                uint32_t channel_id) override {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(type, DVC_AGENT_MESSAGE_TYPE);
        sent.emplace_back(data, data + size);
        ids.push_back(channel_id);
    }
    ProcessLoop& application_loop() override { return loop; }
    bool is_debug_mode() override { return debug; }

    std::vector<Bytes> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Bytes> out;
        out.swap(sent);
        ids.clear();
        return out;
    }

    ProcessLoop loop{nullptr};
    bool debug = false;
    std::mutex lock;
    std::vector<Bytes> sent;
    std::vector<uint32_t> ids;
};

void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

Bytes create_pdu(uint32_t id, const std::string& name, uint8_t id_code = 0) {
    Bytes pdu{uint8_t(0x10 | id_code)};
    const int size = id_code == 0 ? 1 : id_code == 1 ? 2 : 4;
    for (int i = 0; i < size; i++) {
        pdu.push_back(uint8_t(id >> (8 * i)));
    }
    pdu.insert(pdu.end(), name.begin(), name.end());
    pdu.push_back(0);
    return pdu;
}

Bytes data_pdu(uint32_t id, const Bytes& payload) {
    Bytes pdu{0x30};
    pdu.push_back(uint8_t(id));
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    return pdu;
}

Bytes data_first_pdu(uint32_t id, uint32_t total, const Bytes& payload) {
    Bytes pdu{0x2A};  // four-byte total and id
    put32(pdu, id);
    put32(pdu, total);
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    return pdu;
}

Bytes close_pdu(uint32_t id) {
    return Bytes{0x40, uint8_t(id)};
}
Bytes client_close(uint32_t id) {
    Bytes pdu{0x42};
    put32(pdu, id);
    return pdu;
}
Bytes create_response(uint32_t id, bool ok) {
    Bytes pdu{0x10, uint8_t(id)};
    put32(pdu, ok ? 0 : 0xFFFFFFFFu);
    return pdu;
}

Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = uint8_t(i * 7 + 3);
    }
    return bytes;
}

// The payloads of the DATA / DATA_FIRST PDUs the client sent, reassembled; checks each PDU's layout.
Bytes reassemble(const std::vector<Bytes>& pdus, uint32_t id) {
    Bytes whole;
    for (const Bytes& pdu : pdus) {
        EXPECT_LE(pdu.size(), DVC_MAX_PDU);
        const uint8_t command = pdu[0] >> 4;
        EXPECT_TRUE(command == 2 || command == 3) << int(pdu[0]);
        const size_t header = command == 2 ? 9 : 5;
        EXPECT_EQ(pdu[1] | pdu[2] << 8 | pdu[3] << 16 | uint32_t(pdu[4]) << 24, id);
        whole.insert(whole.end(), pdu.begin() + header, pdu.end());
    }
    return whole;
}

class DvcManagerTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("ProgramFiles", DVC_PLUGIN_ROOT, 1);
        SessionBlock::clear();
    }
    void TearDown() override {
        DvcManager::Uninit();
        SessionBlock::clear();
        unsetenv("ProgramFiles");
    }

    // Connects with every stand-in loaded (clipboard, disk and the one failing its init).
    void init_all(uint32_t clip_rate = 0) {
        SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG + 4, 1);   // word 1 bit 0: libktwclip
        SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG + 16, 1);  // word 4 = 1: libktwdr
        SessionBlock::set_u32(SessionBlock::DISK_MAP_CONFIG + 8, 3);    // a disk word with bit 0: libktwdisk
        SessionBlock::set_u32(SessionBlock::CLIP_RATE, clip_rate);
        ASSERT_TRUE(DvcManager::Init(&host));
    }

    std::vector<Bytes> guest(const Bytes& pdu) {
        DvcManager::on_agent_data(pdu.data(), uint32_t(pdu.size()));
        return host.take();
    }

    FakeHost host;
};

std::vector<std::string> listener_names(DVC_MANAGER* manager) {
    std::vector<std::string> names;
    for (int i = 0; i < manager->listener_count; i++) {
        names.push_back(manager->listeners[i]->name);
    }
    return names;
}

TEST_F(DvcManagerTest, PluginsLoadFromTheSessionsSettings) {
    struct Case {
        const char* name;
        uint32_t word1, word4, disk2;
        bool debug;
        std::vector<std::string> listeners;
        int plugins;
    };
    const Case cases[] = {
        // libusbtray is always tried; there is none in the folder.
        {"nothing asked", 0, 0, 0, false, {}, 0},
        {"clipboard bit", 1, 0, 0, false, {"ECHO", "KTW_DYNVC_KTWCLIP"}, 1},
        {"word 4 of 2 does not load libktwdr", 0, 2, 0, false, {}, 0},
        // libktwdr loads first, registers and fails: its listener goes with it.
        {"failing init rolled back", 1, 1, 0, false, {"ECHO", "KTW_DYNVC_KTWCLIP"}, 1},
        {"disk word without bit 0", 0, 0, 2, false, {}, 0},
        {"disk word with bit 0", 0, 0, 3, false, {"SELFCLOSE"}, 1},
        {"debug mode tries libktwmmr (absent)", 0, 0, 0, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBlock::clear();
        SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG + 4, c.word1);
        SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG + 16, c.word4);
        SessionBlock::set_u32(SessionBlock::DISK_MAP_CONFIG + 8, c.disk2);
        host.debug = c.debug;
        ASSERT_TRUE(DvcManager::Init(&host));
        DVC_MANAGER* manager = DvcManager::current_manager();
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(listener_names(manager), c.listeners);
        EXPECT_EQ(manager->plugin_count, c.plugins);
        EXPECT_EQ(DvcManager::context()->qmt_context->handle->manager, manager);
        DvcManager::Uninit();
        EXPECT_EQ(DvcManager::current_manager(), nullptr);
        // A refused name proves the rolled-back listener is gone (it would point into unloaded code).
    }
}

TEST_F(DvcManagerTest, PluginPathFollowsProgramFiles) {
    EXPECT_EQ(DvcManager::QmtBuildPluginPath("libktwclip.dll"),
              std::string(DVC_PLUGIN_ROOT) + "/Voranth/VDI/RemoteAppClient/libktwclip.dll");
    unsetenv("ProgramFiles");
    EXPECT_EQ(DvcManager::QmtBuildPluginPath("libktwclip.dll"),
              "/opt/Voranth/VDI/RemoteAppClient/libktwclip.dll");
    // A folder that does not fit gives no path (never the bare file name, which the library search would
    // look for elsewhere); a long file name is cut.
    setenv("ProgramFiles", std::string(300, 'x').c_str(), 1);
    EXPECT_EQ(DvcManager::QmtBuildPluginPath("libktwclip.dll"), "");
    setenv("ProgramFiles", std::string(200, 'x').c_str(), 1);
    EXPECT_EQ(DvcManager::QmtBuildPluginPath(std::string(100, 'f').c_str()).size(), 259u);
}

TEST_F(DvcManagerTest, CreateAnswersWithTheRequestsIdAndStatus) {
    init_all();
    struct Case {
        const char* name;
        Bytes request;
        Bytes response;
    };
    const Case cases[] = {
        {"no listener", create_pdu(7, "X"), {0x10, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"accepted", create_pdu(7, "ECHO"), {0x10, 0x07, 0, 0, 0, 0}},
        {"two-byte id", create_pdu(0x0203, "ECHO", 1), {0x11, 0x03, 0x02, 0, 0, 0, 0}},
        {"four-byte id", create_pdu(0x01020304, "ECHO", 2), {0x12, 4, 3, 2, 1, 0, 0, 0, 0}},
        {"names match with case", create_pdu(8, "echo"), {0x10, 0x08, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"listener of a failed plug-in", create_pdu(9, "FAILINIT"), {0x10, 0x09, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guest(c.request), std::vector<Bytes>{c.response});
    }
    EXPECT_TRUE(dvc_channel_is_open(7));
    EXPECT_TRUE(dvc_channel_is_open(0x0203));
    EXPECT_FALSE(dvc_channel_is_open(8));
}

// The listener count sits in a record plug-ins write: a count past the table is read as the table (the
// sanitizer build sees any read past it), at a request and at the end.
TEST_F(DvcManagerTest, ListenerCountPastItsTableIsClamped) {
    init_all();
    DVC_MANAGER* manager = DvcManager::current_manager();
    const uint8_t registered = manager->listener_count;
    for (int i = registered; i < DVC_MAX_LISTENERS; i++) {
        manager->listeners[i] = manager->listeners[0];
    }
    manager->listener_count = 0xFF;
    EXPECT_EQ(guest(create_pdu(7, "NOBODY")), std::vector<Bytes>{create_response(7, false)});
    EXPECT_EQ(guest(create_pdu(8, "ECHO")), std::vector<Bytes>{create_response(8, true)});
    DvcManager::Uninit();
    EXPECT_EQ(host.take(), std::vector<Bytes>{client_close(8)});
}

TEST_F(DvcManagerTest, MalformedPdusAreDroppedWithoutAnswer) {
    init_all();
    ASSERT_EQ(guest(create_pdu(5, "ECHO")).size(), 1u);
    const Bytes cases[] = {
        {0x00},                            // command 0
        {0x50, 1, 2},                      // capabilities
        {0x60, 5},                         // command 6
        {0x10},                            // CREATE without its id
        {0x12, 1, 2},                      // CREATE with a short four-byte id
        {0x10, 0x06, 'E', 'C', 'H', 'O'},  // name without its terminator
        {0x10, 0x06},                      // no name at all
        {0x2A, 5, 0, 0, 0, 10, 0},         // DATA_FIRST with a short total
        {0x32, 5, 0},                      // DATA with a short id
        {0x41},                            // CLOSE without its id
        {0x30, 99, 'x'},                   // DATA for no channel
        {0x2A, 99, 0, 0, 0, 4, 0, 0, 0},   // DATA_FIRST for no channel
    };
    for (const Bytes& pdu : cases) {
        SCOPED_TRACE(testing::PrintToString(pdu));
        EXPECT_TRUE(guest(pdu).empty());
    }
    EXPECT_TRUE(dvc_channel_is_open(5));
    // The channel still works.
    EXPECT_EQ(reassemble(guest(data_pdu(5, {1, 2, 3})), 5), (Bytes{1, 2, 3}));
}

// A message sent whole, and cut into a DATA_FIRST and a DATA at every boundary, reaches the plug-in once
// whole (the echo proves it), and its echo is cut as outgoing data must be.
TEST_F(DvcManagerTest, FragmentedDataIsReassembledAtEveryBoundary) {
    init_all();
    ASSERT_EQ(guest(create_pdu(3, "ECHO")).size(), 1u);
    const Bytes message = pattern(40);
    EXPECT_EQ(reassemble(guest(data_pdu(3, message)), 3), message);
    for (size_t cut = 0; cut <= message.size(); cut++) {
        SCOPED_TRACE(cut);
        const Bytes first(message.begin(), message.begin() + cut);
        const Bytes rest(message.begin() + cut, message.end());
        std::vector<Bytes> replies = guest(data_first_pdu(3, uint32_t(message.size()), first));
        if (cut < message.size()) {
            EXPECT_TRUE(replies.empty());
            replies = guest(data_pdu(3, rest));
        }
        EXPECT_EQ(reassemble(replies, 3), message);
    }
    // Three pieces: 10 declared, 6 + 4.
    EXPECT_TRUE(guest(data_first_pdu(3, 10, {})).empty());
    EXPECT_TRUE(guest(data_pdu(3, pattern(6))).empty());
    const Bytes ten = pattern(10);
    EXPECT_EQ(reassemble(guest(data_pdu(3, Bytes(ten.begin() + 6, ten.end()))), 3), ten);
}

TEST_F(DvcManagerTest, OutgoingDataIsCutIntoPdusOfAtMost2028Bytes) {
    init_all();
    ASSERT_EQ(guest(create_pdu(4, "ECHO")).size(), 1u);
    struct Case {
        size_t size;
        std::vector<size_t> pdu_sizes;
    };
    const Case cases[] = {
        {1, {6}},
        {2023, {2028}},
        {2024, {2028, 10}},
        {6000, {2028, 2028, 1963}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes message = pattern(c.size);
        // The guest's side sends it cut at its own limit; the echo comes back cut at ours.
        std::vector<Bytes> replies;
        if (c.size <= 1600) {
            replies = guest(data_pdu(4, message));
        } else {
            guest(data_first_pdu(4, uint32_t(c.size), Bytes(message.begin(), message.begin() + 1600)));
            replies = guest(data_pdu(4, Bytes(message.begin() + 1600, message.end())));
        }
        std::vector<size_t> sizes;
        for (const Bytes& pdu : replies) {
            sizes.push_back(pdu.size());
        }
        EXPECT_EQ(sizes, c.pdu_sizes);
        ASSERT_FALSE(replies.empty());
        if (replies.size() > 1) {
            EXPECT_EQ(replies[0][0], 0x2A);
            const Bytes& first = replies[0];
            EXPECT_EQ(first[5] | first[6] << 8 | first[7] << 16 | uint32_t(first[8]) << 24, c.size);
        } else {
            EXPECT_EQ(replies[0][0], 0x32);
        }
        EXPECT_EQ(reassemble(replies, 4), message);
    }
}

TEST_F(DvcManagerTest, DataBeyondTheDeclaredTotalOrAHugeTotalClosesTheChannel) {
    init_all();
    struct Case {
        const char* name;
        std::vector<Bytes> before;
        Bytes last;
    };
    const Case cases[] = {
        {"a further DATA past the total",
         {data_first_pdu(2, 10, {}), data_pdu(2, pattern(6))},
         data_pdu(2, pattern(6))},
        {"a DATA_FIRST carrying more than its total", {}, data_first_pdu(2, 3, pattern(4))},
        {"a total past the cap", {}, data_first_pdu(2, DVC_MAX_INCOMING_MESSAGE + 1, pattern(4))},
        {"a 4 GiB total", {}, data_first_pdu(2, 0xFFFFFFFFu, pattern(4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(guest(create_pdu(2, "ECHO")), std::vector<Bytes>{create_response(2, true)});
        for (const Bytes& pdu : c.before) {
            EXPECT_TRUE(guest(pdu).empty());
        }
        EXPECT_EQ(guest(c.last), std::vector<Bytes>{client_close(2)});
        EXPECT_FALSE(dvc_channel_is_open(2));
        EXPECT_TRUE(guest(data_pdu(2, {1})).empty());
    }
}

TEST_F(DvcManagerTest, CloseFromEitherSideSendsCloseOnce) {
    init_all();
    // The guest closes.
    ASSERT_EQ(guest(create_pdu(1, "ECHO")).size(), 1u);
    EXPECT_EQ(guest(close_pdu(1)), std::vector<Bytes>{client_close(1)});
    EXPECT_TRUE(guest(close_pdu(1)).empty());  // no longer open
    // The plug-in closes inside its receive call and fails it: one CLOSE, one close call-back (the stand-in
    // scribbles over and frees its instance in it).
    ASSERT_EQ(guest(create_pdu(6, "SELFCLOSE")), std::vector<Bytes>{create_response(6, true)});
    EXPECT_EQ(guest(data_pdu(6, {1, 2})), std::vector<Bytes>{client_close(6)});
    EXPECT_FALSE(dvc_channel_is_open(6));
    // Two instances with one id: messages reach the older one, a CLOSE closes it first.
    ASSERT_EQ(guest(create_pdu(9, "SELFCLOSE")).size(), 1u);
    ASSERT_EQ(guest(create_pdu(9, "ECHO")).size(), 1u);
    EXPECT_EQ(guest(data_pdu(9, {5})), std::vector<Bytes>{client_close(9)});
    EXPECT_EQ(reassemble(guest(data_pdu(9, {5})), 9), Bytes{5});
}

TEST_F(DvcManagerTest, ManagerInitAgainAnswersTheRememberedManager) {
    init_all();
    DVC_MANAGER* manager = DvcManager::current_manager();
    EXPECT_EQ(qmt_dvc_manager_init(manager->callbacks), manager);
    EXPECT_EQ(qmt_dvc_manager_init(nullptr), nullptr);
    qmt_dvc_close_channel(nullptr);  // logged, nothing else
}

// A listener of the test's own, to see the order of the ending: the exit event is set before the listeners
// are told, and every channel has been closed by then.
int g_exit_calls = 0;
bool g_event_set_at_exit = false;
bool g_channels_closed_at_exit = false;
HANDLE g_exit_event = nullptr;

void observing_exit(DVC_LISTENER*) {
    g_exit_calls++;
    g_event_set_at_exit = WaitForSingleObject(g_exit_event, 0) == WAIT_OBJECT_0;
    g_channels_closed_at_exit = !dvc_channel_is_open(1);
}

TEST_F(DvcManagerTest, UninitSetsTheExitEventClosesChannelsAndTellsListeners) {
    init_all();
    DVC_MANAGER* manager = DvcManager::current_manager();
    DVC_LISTENER observer{};
    observer.name = "OBSERVER";
    observer.exit = observing_exit;
    manager->listeners[manager->listener_count++] = &observer;
    g_exit_event = DvcManager::context()->exit_event;
    ASSERT_EQ(guest(create_pdu(1, "ECHO")).size(), 1u);
    EXPECT_EQ(WaitForSingleObject(g_exit_event, 0), WAIT_TIMEOUT);

    DvcManager::Uninit();
    EXPECT_EQ(g_exit_calls, 1);
    EXPECT_TRUE(g_event_set_at_exit);
    EXPECT_TRUE(g_channels_closed_at_exit);
    EXPECT_EQ(host.take(), std::vector<Bytes>{client_close(1)});
    EXPECT_EQ(DvcManager::current_manager(), nullptr);
    EXPECT_EQ(DvcManager::context(), nullptr);
    // Guest data after the end reaches nothing; connecting again makes a fresh manager.
    EXPECT_TRUE(guest(create_pdu(1, "ECHO")).empty());
    init_all();
    EXPECT_NE(DvcManager::current_manager(), nullptr);
    EXPECT_EQ(guest(create_pdu(1, "ECHO")), std::vector<Bytes>{create_response(1, true)});
}

TEST_F(DvcManagerTest, ChannelsAreChargedToTheBucketOfTheirName) {
    init_all(20000);
    ASSERT_EQ(guest(create_pdu(1, "ECHO")).size(), 1u);
    ASSERT_EQ(guest(create_pdu(2, "KTW_DYNVC_KTWCLIP")).size(), 1u);
    EXPECT_EQ(FlowCtrlConsumeTokens(1, 100), CFlowMgrBase::NO_BUCKET);
    EXPECT_EQ(FlowCtrlConsumeTokens(2, 100), CFlowMgrBase::CHARGED);
    EXPECT_EQ(FlowCtrlConsumeTokens(77, 100), CFlowMgrBase::NO_BUCKET);
    DvcManager::Uninit();
    EXPECT_EQ(host.take().size(), 2u);  // the two CLOSE
    EXPECT_EQ(FlowCtrlConsumeTokens(2, 100), CFlowMgrBase::NO_BUCKET);

    // No rate: no flow control at all.
    init_all(0);
    ASSERT_EQ(guest(create_pdu(2, "KTW_DYNVC_KTWCLIP")).size(), 1u);
    FLOW_CTRL_TOKEN_BUCKET* bucket = reinterpret_cast<FLOW_CTRL_TOKEN_BUCKET*>(1);
    DvcLookupTokenBucket(&bucket, "KTW_DYNVC_KTWCLIP");
    EXPECT_EQ(bucket, nullptr);
    EXPECT_EQ(FlowCtrlConsumeTokens(2, 100), CFlowMgrBase::NO_BUCKET);
}

TEST_F(DvcManagerTest, EchoAnswersWithItsConfigurationBlock) {
    init_all(4321);
    SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG, 0);
    ASSERT_EQ(guest(create_pdu(1, "ECHO")).size(), 1u);
    Bytes expected;
    for (uint32_t word : {5u, 0u, 1u, 4321u, 0u}) {
        put32(expected, word);
    }
    EXPECT_EQ(reassemble(guest(data_pdu(1, {'C', 'O', 'N', 'F', 'I', 'G'})), 1), expected);
}

}  // namespace
