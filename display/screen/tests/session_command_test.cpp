// The start command and the parent client's blocks: the debug command line, the hand-shake with the
// parent's window, and every block the parent sends, whole, short, oversized and lying about its counts.
#include "display/screen/session_command.h"

#include "runtime/log.h"
#include "winapi/processthreadsapi.h"
#include "winapi/testing/child_program.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/xvfb_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace session_command;
using testing::HasSubstr;
using testing::Not;

namespace {

// Stands in for the application. Every call SessionCommand makes is recorded in public fields, so
// a test can check which actions a block or command line caused and with which values.
class FakeHost : public SessionCommandHost {
public:
    // One recorded connect call. The VM id is copied out of its pointer so it can still be
    // compared after the call returns.
    struct Connect {
        std::string host;
        int port;
        int secure_port;
        std::string user;
        std::string password;
        uint64_t vm_id;
        uint32_t logon_mode;
        std::string vdi_user_name;
    };

    bool connect(const std::string& host, int port, int secure_port, const std::string& logon_user,
                 const std::string& link_password, const uint64_t* vm_id, uint32_t logon_mode,
                 const std::string& vdi_user_name) override {
        // Appends rather than replaces, so a second connect from a repeated block shows up as a
        // second entry; SessionBlockIsAcknowledgedWithTheScreensIndex counts two.
        connects.push_back(
            Connect{host, port, secure_port, logon_user, link_password, *vm_id, logon_mode, vdi_user_name});
        return true;
    }
    // Counts the reads and answers with userinfo_ok, which
    // FailedWindowStateReadQuitsYetStillConnects sets to false to drive the quit path.
    bool reg_read_userinfo(const SessionBlock::Bytes&) override {
        ++userinfo_reads;
        return userinfo_ok;
    }
    void quit() override { ++quits; }
    void set_debug_connect() override { debug_connect = true; }
    void set_auto_logon_password(const std::string& password) override { auto_logon_password = password; }
    void clear_nav_bar_restart() override { ++nav_bar_restart_cleared; }
    void add_system_hub(uint32_t vendor, uint32_t product) override { hubs.emplace_back(vendor, product); }
    void watermark_settings_changed() override { ++watermark_changes; }
    void update_watermark() override { ++watermark_updates; }

    std::vector<Connect> connects;
    // Defaults to success, so only the test that wants the failure path has to change it.
    bool userinfo_ok = true;
    int userinfo_reads = 0;
    int quits = 0;
    bool debug_connect = false;
    std::string auto_logon_password;
    int nav_bar_restart_cleared = 0;
    std::vector<std::pair<uint32_t, uint32_t>> hubs;
    int watermark_changes = 0;
    int watermark_updates = 0;
};

// The program log written to a file of the test's own.
class LogCapture {
public:
    // The file name carries the process id, so test processes running side by side do not share a
    // log. Any file left from an earlier run is removed before the log is pointed at it.
    LogCapture() {
        path_ = std::filesystem::temp_directory_path() /
                ("ktw_session_command_" + std::to_string(GetCurrentProcessId()) + ".log");
        std::filesystem::remove(path_);
        // Opened for appending, so text() sees every line written since the capture began.
        log_set_file(std::fopen(path_.c_str(), "a"));
    }
    // Closes the log and deletes the file, so a capture covers only the scope it lives in. That is
    // why the loops make a fresh LogCapture in each iteration.
    ~LogCapture() {
        log_close();
        std::filesystem::remove(path_);
    }
    // Reads the whole file back in binary, so checks see exactly the bytes written so far.
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::filesystem::path path_;
};

// Writes value least significant byte first, the order the block readers use. For example,
// 0x89abcdef at VM_ID followed by 0x01234567 at VM_ID + 4 reads back as 0x0123456789abcdef.
void put_u32(std::vector<uint8_t>& block, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Copies the text without a terminator. The blocks start zero-filled, so the terminator comes from
// the fill unless the text reaches the field's end.
void put_text(std::vector<uint8_t>& block, size_t offset, const std::string& text) {
    std::memcpy(block.data() + offset, text.data(), text.size());
}

// A well-formed session block of exactly SessionBlock::SIZE bytes. It is zero everywhere else, so
// every field left unset reads as empty or zero.
std::vector<uint8_t> session_block(const std::string& user, uint32_t logon_mode) {
    std::vector<uint8_t> block(SessionBlock::SIZE, 0);
    put_text(block, SessionBlock::USER_NAME, user);
    put_text(block, SessionBlock::LOGON_PASSWORD, "logon-pw");
    put_text(block, SessionBlock::VDI_USER_NAME, "vdi");
    const uint8_t address[4] = {10, 1, 2, 3};
    std::memcpy(block.data() + SessionBlock::HOST_ADDRESS, address, 4);
    // The port is stored low byte first: 0x0e + 0x17 * 256 = 14 + 5888 = 5902.
    block[SessionBlock::HOST_PORT] = 0x0e;  // 5902
    block[SessionBlock::HOST_PORT + 1] = 0x17;
    put_u32(block, SessionBlock::VM_ID, 0x89abcdef);
    put_u32(block, SessionBlock::VM_ID + 4, 0x01234567);
    put_u32(block, SessionBlock::LOGON_MODE, logon_mode);
    put_text(block, SessionBlock::LINK_PASSWORD, "Zq7-link-secret");
    return block;
}

// A list block {u32 size, u32 count} with `room` bytes of entries, each byte 'a'.
std::vector<uint8_t> list_block(uint32_t size_word, uint32_t count, size_t room) {
    // The entries are filled with 'a', so every text field inside them is unterminated and shows
    // where the reader cuts it.
    std::vector<uint8_t> block(8 + room, 'a');
    put_u32(block, 0, size_word);
    put_u32(block, 4, count);
    return block;
}

// Widens each byte to one char16_t, which is enough for the ASCII words these tests use.
std::vector<std::u16string> words(std::initializer_list<const char*> list) {
    std::vector<std::u16string> out;
    for (const char* word : list) {
        out.emplace_back(word, word + std::strlen(word));
    }
    return out;
}

// SessionBlock and ParentBlocks are reached through static calls, so what they store outlives a
// test. Clearing them in SetUp and TearDown keeps one test's blocks out of the next.
class CopyDataTest : public testing::Test {
protected:
    void SetUp() override {
        SessionBlock::clear();
        ParentBlocks::clear();
    }
    void TearDown() override {
        SessionBlock::clear();
        ParentBlocks::clear();
    }

    // An empty vector is sent with a null data pointer, so deliver cannot make a zero-size record
    // with a non-null pointer. GuestPolicyIsCutToTheDataSizeWithItsTerminator builds that record
    // by hand.
    int deliver(ULONG_PTR code, const std::vector<uint8_t>& data) {
        COPYDATASTRUCT copy{code, static_cast<DWORD>(data.size()),
                            data.empty() ? nullptr : (void*)data.data()};
        return command.on_copy_data(nullptr, &copy);
    }

    FakeHost host;
    // Made without a session window, so these tests reach the block readers without any message to
    // a parent or any timer.
    SessionCommand command{host, nullptr};
};

// ---- the debug command line ----

struct DebugCase {
    // The words of the start command; host, port and vm_id are only checked when accepted is true.
    std::vector<std::u16string> args;
    bool accepted;
    const char* host;
    int port;
    uint64_t vm_id;
};

TEST(DebugCommand, ConnectsOnlyWithAWholeAddressPortAndVmId) {
    const DebugCase cases[] = {
        {words({"debug", "ip", "10.0.0.5", "port", "5900", "vmid", "7"}), true, "10.0.0.5", 5900, 7},
        // Keywords in any order, unknown words skipped one at a time, keywords in any case.
        {words({"debug", "port", "5900", "ip", "10.0.0.5", "extra", "vmid", "7"}), true, "10.0.0.5", 5900, 7},
        {words({"DeBuG", "IP", "127.0.0.1", "Port", "65535", "VMID", "18446744073709551615"}), true,
         "127.0.0.1", 65535, UINT64_MAX},
        {words({"debug", "ip", "10.0.0.5", "port", "5900"}), false},
        {words({"debug", "ip", "10.0.0.5", "port", "5900", "vmid", "0"}), false},
        {words({"debug", "ip", "10.0.0.5", "port", "5900", "vmid"}), false},  // keyword without value
        {words({"debug", "ip", "10.0.0.5", "port", "0", "vmid", "7"}), false},
        {words({"debug", "port", "5900", "vmid", "7"}), false},
        {words({"debug", "ip", "0.0.0.0", "port", "5900", "vmid", "7"}), false},
        // Values that do not parse are refused rather than taken as some other number or address.
        {words({"debug", "ip", "not-an-address", "port", "5900", "vmid", "7"}), false},
        {words({"debug", "ip", "10.0.0.5", "port", "65536", "vmid", "7"}), false},
        {words({"debug", "ip", "10.0.0.5", "port", "59x", "vmid", "7"}), false},
        {words({"debug", "ip", "10.0.0.5", "port", "5900", "vmid", "18446744073709551616"}), false},
        {words({"debug", "ip", "10.0.0.5", "port", "5900", "vmid", "-7"}), false},
        {words({"debug"}), false},
        {{}, false},
    };
    // Each case gets its own log, host and command, so a refused case cannot inherit the connect
    // or debug flag of the case before it.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) {
            shown += std::string(arg.begin(), arg.end()) + " ";
        }
        SCOPED_TRACE(shown);
        LogCapture log;
        FakeHost host;
        SessionCommand command(host, nullptr);
        EXPECT_EQ(command.parse_command(c.args), c.accepted);
        EXPECT_EQ(host.debug_connect, c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(host.connects.empty());
            // Every refusal writes "error command line" to the log and leaves both debug_connect
            // and connects untouched.
            EXPECT_THAT(log.text(), HasSubstr("error command line"));
            continue;
        }
        ASSERT_EQ(host.connects.size(), 1u);
        const auto& connect = host.connects[0];
        EXPECT_EQ(connect.host, c.host);
        EXPECT_EQ(connect.port, c.port);
        // A debug connect carries no secure port (-1), user, password, logon mode or VDI name. The
        // block path also passes -1 as the secure port.
        EXPECT_EQ(connect.secure_port, -1);
        EXPECT_EQ(connect.vm_id, c.vm_id);
        EXPECT_EQ(connect.user, "");
        EXPECT_EQ(connect.password, "");
        EXPECT_EQ(connect.logon_mode, 0u);
        EXPECT_EQ(connect.vdi_user_name, "");
        EXPECT_EQ(command.parent_window(), nullptr);  // no parent is looked for
    }
}

// ---- the session block ----

TEST_F(CopyDataTest, SessionBlockStartsTheConnectionWithTheLogonUserOfItsMode) {
    // user_name goes in the block's USER_NAME field and mode in LOGON_MODE; logon_user is what
    // connect must get. Mode 1 keeps what follows the last backslash ("A\\B\\carol" gives "carol",
    // "CORP\\" gives ""), mode 2 keeps the whole name, and modes 0 and 3 send no user.
    const struct {
        const char* user_name;
        uint32_t mode;
        const char* logon_user;
    } cases[] = {
        {"CORP\\alice", 0, ""}, {"CORP\\alice", 1, "alice"}, {"CORP\\alice", 2, "CORP\\alice"},
        {"alice", 1, "alice"},  {"A\\B\\carol", 1, "carol"}, {"CORP\\alice", 3, ""},
        {"CORP\\", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user_name) + " mode " + std::to_string(c.mode));
        FakeHost host;
        SessionCommand command(host, nullptr);
        std::vector<uint8_t> block = session_block(c.user_name, c.mode);
        // Sent directly rather than through deliver, because this loop makes its own host and
        // command for each case.
        COPYDATASTRUCT copy{CODE_SESSION_BLOCK, static_cast<DWORD>(block.size()), block.data()};
        // 1 means the record was handled; the refusal tests below show that refused blocks answer
        // 1 as well.
        EXPECT_EQ(command.on_copy_data(nullptr, &copy), 1);
        ASSERT_EQ(host.connects.size(), 1u);
        const auto& connect = host.connects[0];
        EXPECT_EQ(connect.host, "10.1.2.3");
        EXPECT_EQ(connect.port, 5902);
        EXPECT_EQ(connect.secure_port, -1);
        EXPECT_EQ(connect.user, c.logon_user);
        EXPECT_EQ(connect.password, "Zq7-link-secret");
        EXPECT_EQ(connect.vm_id, 0x0123456789abcdefull);
        EXPECT_EQ(connect.logon_mode, c.mode);
        EXPECT_EQ(connect.vdi_user_name, "vdi");
        EXPECT_EQ(host.auto_logon_password, "logon-pw");
        EXPECT_EQ(host.userinfo_reads, 1);
        EXPECT_EQ(host.quits, 0);
        // The whole block is kept byte for byte, not only the fields connect uses.
        EXPECT_EQ(SessionBlock::get(), [&] {
            SessionBlock::Bytes bytes;
            std::memcpy(bytes.data(), block.data(), bytes.size());
            return bytes;
        }());
    }
}

// Only a block of exactly SessionBlock::SIZE bytes is read. Any other size still answers 1, but
// nothing is connected or stored (vm_id stays 0) and "refused" is logged.
TEST_F(CopyDataTest, SessionBlockOfAnyOtherSizeIsRefused) {
    std::vector<uint8_t> good = session_block("CORP\\alice", 2);
    for (size_t size : {size_t(0), size_t(8), SessionBlock::SIZE - 1, SessionBlock::SIZE + 1, size_t(4096)}) {
        SCOPED_TRACE(size);
        LogCapture log;
        std::vector<uint8_t> block = good;
        // Shrinking cuts the good block short. Growing pads it with 0x55, so the extra bytes are
        // not zero.
        block.resize(size, 0x55);
        EXPECT_EQ(deliver(CODE_SESSION_BLOCK, block), 1);
        EXPECT_TRUE(host.connects.empty());
        EXPECT_EQ(host.userinfo_reads, 0);
        EXPECT_EQ(SessionBlock::vm_id(), 0u);
        EXPECT_THAT(log.text(), HasSubstr("refused"));
    }
}

// Each text field is read up to one byte short of its end, because the field's last byte serves as
// its terminator. For example, 363 'u' bytes at offset 6 give a 362-character user, and 129 't'
// bytes at 636 give a 128-character ticket.
TEST_F(CopyDataTest, SessionBlockTextsEndAtTheirFieldsLastByte) {
    std::vector<uint8_t> block(SessionBlock::SIZE, 0);
    // Every text field filled to its last byte, none terminated.
    std::memset(block.data() + 6, 'u', 363);
    std::memset(block.data() + 369, 'l', 99);
    std::memset(block.data() + 508, 'v', 128);
    std::memset(block.data() + 636, 't', 129);
    std::memset(block.data() + 980, 'd', 128);
    std::memset(block.data() + 1112, 'b', 128);
    std::memset(block.data() + 1240, 'w', 128);
    std::memset(block.data() + 1436, 'p', 100);
    put_u32(block, SessionBlock::LOGON_MODE, 2);
    // Stored little-endian, 0x0100007f lays down the bytes 127, 0, 0, 1, a non-zero host address.
    put_u32(block, SessionBlock::HOST_ADDRESS, 0x0100007f);
    ASSERT_EQ(deliver(CODE_SESSION_BLOCK, block), 1);

    ASSERT_EQ(host.connects.size(), 1u);
    // With mode 2, connect receives the whole USER_NAME text, cut by one byte.
    EXPECT_EQ(host.connects[0].user, std::string(362, 'u'));
    EXPECT_EQ(host.connects[0].password, std::string(99, 'p'));
    EXPECT_EQ(host.connects[0].vdi_user_name, std::string(127, 'v'));
    EXPECT_EQ(host.auto_logon_password, std::string(98, 'l'));
    EXPECT_EQ(SessionBlock::tunnel_ticket(), std::string(128, 't'));
    EXPECT_EQ(SessionBlock::domain(), std::string(127, 'd'));
    EXPECT_EQ(SessionBlock::bind_domain(), std::string(127, 'b'));
    EXPECT_EQ(SessionBlock::logon_user(), std::string(127, 'w'));
}

// Even at debug level, the connection trace line is written without the link password or the logon
// password.
TEST_F(CopyDataTest, LinkPasswordIsNeverLogged) {
    LogCapture log;
    log_set_threshold(LOG_LEVEL_DEBUG);
    ASSERT_EQ(deliver(CODE_SESSION_BLOCK, session_block("CORP\\alice", 1)), 1);
    // The threshold goes back to INFO right after the block, so later tests log at the usual
    // level.
    log_set_threshold(LOG_LEVEL_INFO);
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[trace]ip:10.1.2.3,port:5902"));  // the line is there, without the secret
    EXPECT_THAT(text, Not(HasSubstr("Zq7-link-secret")));
    EXPECT_THAT(text, Not(HasSubstr("logon-pw")));
}

// A failed reg_read_userinfo makes the command call quit and clear_nav_bar_restart once each, yet
// connect is still called with the block.
TEST_F(CopyDataTest, FailedWindowStateReadQuitsYetStillConnects) {
    LogCapture log;
    host.userinfo_ok = false;
    ASSERT_EQ(deliver(CODE_SESSION_BLOCK, session_block("CORP\\alice", 1)), 1);
    EXPECT_EQ(host.quits, 1);
    EXPECT_EQ(host.nav_bar_restart_cleared, 1);
    EXPECT_EQ(host.connects.size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("reg_read_userinfo failed, app quit"));
}

// ---- the list blocks ----

TEST_F(CopyDataTest, ListBlocksAreTakenOnlyWhenSizeAndCountFitTheMessage) {
    // One block sent with a list code, and whether it must replace what was stored before.
    struct Case {
        const char* what;
        ULONG_PTR code;
        std::vector<uint8_t> block;
        bool taken;
    };
    // Gives the stored entry count for a code, or nullopt when nothing is stored. The default
    // branch stands for CODE_CAMERA_CONFIGS, the only other code the cases use.
    auto count_of = [](ULONG_PTR code) -> std::optional<size_t> {
        switch (code) {
            case CODE_USB_RULES:
                if (auto list = ParentBlocks::usb_rules())
                    return list->size();
                return std::nullopt;
            case CODE_USB_ACCELERATION_BLACK_LIST:
                if (auto list = ParentBlocks::acceleration_black_list())
                    return list->size();
                return std::nullopt;
            case CODE_CAMERA_LIST:
                if (auto list = ParentBlocks::camera_list())
                    return list->size();
                return std::nullopt;
            default:
                if (auto list = ParentBlocks::camera_configs())
                    return list->size();
                return std::nullopt;
        }
    };
    std::vector<Case> cases;
    for (auto [code, entry] : {std::pair<ULONG_PTR, uint32_t>{CODE_USB_RULES, USB_RULE_ENTRY},
                               {CODE_USB_ACCELERATION_BLACK_LIST, USB_RULE_ENTRY},
                               {CODE_CAMERA_LIST, CAMERA_ENTRY},
                               {CODE_CAMERA_CONFIGS, CAMERA_CONFIG_ENTRY}}) {
        // A list is taken when its size word covers at least the 8-byte header, does not go past
        // the message, and leaves room for count whole entries after the header.
        cases.push_back({"two whole entries", code, list_block(8 + 2 * entry, 2, 2 * entry), true});
        cases.push_back({"no entries", code, list_block(8, 0, 0), true});
        // Bytes past the size word are ignored: the size covers one entry, the count is 1, and the
        // message holds two entries.
        cases.push_back(
            {"trailing bytes past the size word", code, list_block(8 + entry, 1, 2 * entry), true});
        // A size word of 4 is smaller than the header itself.
        cases.push_back({"size word below the header", code, list_block(4, 0, 2 * entry), false});
        // The size word claims two entries, but the message holds only one.
        cases.push_back({"size word past the message", code, list_block(8 + 2 * entry, 2, entry), false});
        // The size word fits one entry, but the count asks for two.
        cases.push_back({"count past the size word", code, list_block(8 + entry, 2, 2 * entry), false});
        // With an even entry size, 0x80000001 * entry wraps in 32 bits to exactly one entry,
        // because 0x80000000 times an even number is a multiple of 2^32. A size word of 8 + entry
        // would hold that, yet the block must be refused.
        cases.push_back(
            {"count that wraps 32 bits", code, list_block(8 + entry, 0x80000001u, 2 * entry), false});
        // Seven bytes cannot hold the two header words.
        cases.push_back({"message shorter than a header", code, std::vector<uint8_t>(7, 0xff), false});
        cases.push_back({"empty message", code, std::vector<uint8_t>(), false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " code " + std::to_string(c.code));
        LogCapture log;
        // What was stored before stays when a block is refused.
        ParentBlocks::clear();
        uint32_t entry = c.code == CODE_CAMERA_LIST      ? CAMERA_ENTRY
                         : c.code == CODE_CAMERA_CONFIGS ? CAMERA_CONFIG_ENTRY
                                                         : USB_RULE_ENTRY;
        // Three whole entries are taken; the assertion checks that the seed landed before the case
        // is sent.
        ASSERT_EQ(deliver(c.code, list_block(8 + 3 * entry, 3, 3 * entry)), 1);
        ASSERT_EQ(count_of(c.code), size_t(3));

        EXPECT_EQ(deliver(c.code, c.block), 1);
        if (c.taken) {
            // The counts in the taken cases are below 256, so the low count byte at offset 4 is
            // the whole count.
            EXPECT_EQ(count_of(c.code), size_t(c.block[4]));
        } else {
            EXPECT_EQ(count_of(c.code), size_t(3));
            // Each refusal logs a line containing "ERROR".
            EXPECT_THAT(log.text(), HasSubstr("ERROR"));
        }
    }
}

TEST_F(CopyDataTest, ListEntriesAreReadAtTheirOffsetsWithTextsCutInsideTheirField) {
    // USB rule entries are laid out here as 524 bytes each: a 520-byte pattern text, then a u32
    // quirks word at entry offset 520.
    std::vector<uint8_t> rules = list_block(8 + 2 * 524, 2, 2 * 524);  // first pattern fills all 520 bytes
    // The second entry is zeroed, so its short pattern ends inside the field.
    std::memset(rules.data() + 8 + 524, 0, 524);
    put_text(rules, 8 + 524, "0bda:");
    put_u32(rules, 8 + 520, 7);
    put_u32(rules, 8 + 524 + 520, 0x80000000u);
    ASSERT_EQ(deliver(CODE_USB_RULES, rules), 1);
    auto stored = ParentBlocks::usb_rules();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    // A pattern field filled to its end loses its last byte, so 520 'a' bytes read back as 519.
    EXPECT_EQ((*stored)[0].pattern, std::string(519, 'a'));
    EXPECT_EQ((*stored)[0].quirks, 7u);
    EXPECT_EQ((*stored)[1].pattern, "0bda:");
    EXPECT_EQ((*stored)[1].quirks, 0x80000000u);

    // A camera entry here is three u32 words (vendor, product, third), 12 bytes, so the size word
    // is 8 + 12 = 20.
    std::vector<uint8_t> cameras = list_block(20, 1, 12);
    put_u32(cameras, 8, 0x046d);
    put_u32(cameras, 12, 0x0825);
    put_u32(cameras, 16, 3);
    ASSERT_EQ(deliver(CODE_CAMERA_LIST, cameras), 1);
    auto camera_list = ParentBlocks::camera_list();
    ASSERT_TRUE(camera_list && camera_list->size() == 1);
    EXPECT_EQ((*camera_list)[0].vendor, 0x046du);
    EXPECT_EQ((*camera_list)[0].product, 0x0825u);
    EXPECT_EQ((*camera_list)[0].third, 3u);

    // A camera config entry here is 316 bytes: fourteen u32 words (56 bytes), then a 260-byte text
    // whose last byte is cut, leaving 259 'a'.
    std::vector<uint8_t> configs = list_block(8 + 316, 1, 316);  // text unterminated
    for (uint32_t word = 0; word < 14; ++word) {
        put_u32(configs, 8 + 4 * word, word + 100);
    }
    ASSERT_EQ(deliver(CODE_CAMERA_CONFIGS, configs), 1);
    auto config_list = ParentBlocks::camera_configs();
    ASSERT_TRUE(config_list && config_list->size() == 1);
    EXPECT_EQ((*config_list)[0].words[0], 100u);
    EXPECT_EQ((*config_list)[0].words[13], 113u);
    EXPECT_EQ((*config_list)[0].text, std::string(259, 'a'));
}

// The data is read as consecutive u32 pairs, with one add_system_hub call per whole pair. Trailing
// bytes that cannot form a pair are dropped: 20 bytes give two pairs and four spare bytes.
TEST_F(CopyDataTest, SystemHubsAreWholePairsOfTheData) {
    std::vector<uint8_t> data(20, 0);
    put_u32(data, 0, 0x1d6b);
    put_u32(data, 4, 2);
    put_u32(data, 8, 0x8087);
    put_u32(data, 12, 0x0024);
    put_u32(data, 16, 0xdead);  // the last 4 bytes make no pair
    ASSERT_EQ(deliver(CODE_SYSTEM_HUBS, data), 1);
    EXPECT_EQ(host.hubs, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1d6b, 2}, {0x8087, 0x24}}));
    // Seven bytes hold no whole pair, so nothing is added and the two earlier hubs remain.
    ASSERT_EQ(deliver(CODE_SYSTEM_HUBS, std::vector<uint8_t>(7, 1)), 1);
    EXPECT_EQ(host.hubs.size(), 2u);
}

// The policy is the data cut to its size, with the last byte treated as the terminator. An earlier
// zero ends it sooner, so {'a', 0, 'c', 0} gives "a".
TEST_F(CopyDataTest, GuestPolicyIsCutToTheDataSizeWithItsTerminator) {
    const struct {
        std::vector<uint8_t> data;
        const char* policy;
    } cases[] = {
        {{'a', 'b', 'c', 0}, "abc"},
        {{'a', 'b', 'c', 'd'}, "abc"},  // unterminated: the last byte becomes the terminator
        {{'a', 0, 'c', 0}, "a"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(deliver(CODE_GUEST_POLICY, c.data), 1);
        EXPECT_EQ(ParentBlocks::guest_policy(), std::optional<std::string>(c.policy));
    }
    // An empty block is an empty policy.
    char none = 'x';
    COPYDATASTRUCT empty{CODE_GUEST_POLICY, 0, &none};
    ASSERT_EQ(command.on_copy_data(nullptr, &empty), 1);
    EXPECT_EQ(ParentBlocks::guest_policy(), std::optional<std::string>(""));
    // No data at all keeps what there is.
    ASSERT_EQ(deliver(CODE_GUEST_POLICY, {'z', 0}), 1);
    COPYDATASTRUCT null_data{CODE_GUEST_POLICY, 0, nullptr};
    ASSERT_EQ(command.on_copy_data(nullptr, &null_data), 1);
    EXPECT_EQ(ParentBlocks::guest_policy(), std::optional<std::string>("z"));
}

// Only a block of exactly 320 bytes is taken. 319 and 321 are both refused, with nothing stored,
// no watermark_settings_changed call and "refused" logged.
TEST_F(CopyDataTest, WatermarkSettingsAreTakenOnlyAtTheirSize) {
    for (size_t size : {size_t(0), size_t(4), size_t(319), size_t(321), size_t(1544)}) {
        SCOPED_TRACE(size);
        LogCapture log;
        EXPECT_EQ(deliver(CODE_WATERMARK, std::vector<uint8_t>(size, 'x')), 1);
        EXPECT_FALSE(ParentBlocks::watermark());
        EXPECT_EQ(host.watermark_changes, 0);
        EXPECT_THAT(log.text(), HasSubstr("refused"));
    }
    // Every byte is 'x', so the loop below shows each text field's last byte (offsets 30, 37, 188
    // and 319) forced to 0 while the byte before it keeps its 'x'.
    std::vector<uint8_t> settings(320, 'x');  // every text unterminated
    put_u32(settings, 0, 0x11);
    ASSERT_EQ(deliver(CODE_WATERMARK, settings), 1);
    EXPECT_EQ(host.watermark_changes, 1);
    auto stored = ParentBlocks::watermark();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0), 0x11);
    for (size_t last : {30, 37, 188, 319}) {
        EXPECT_EQ(stored->at(last), 0) << last;
        EXPECT_EQ(stored->at(last - 1), 'x') << last;
    }
}

// TZ is set to UTC and tzset is called, so the local time made from a stamp does not depend on the
// machine's zone. The old value is put back at the end.
TEST_F(CopyDataTest, TimeStampBecomesLocalTimeAndUpdatesAWatermarkShowingTime) {
    const char* zone = std::getenv("TZ");
    std::string saved = zone ? zone : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();

    std::vector<uint8_t> settings(320, 0);
    put_u32(settings, 0, 0x01);  // watermark on, without the time
    ASSERT_EQ(deliver(CODE_WATERMARK, settings), 1);
    std::string stamp = "1700000000";
    // The stamp is decimal seconds. It becomes "year/month/day hour:minute" local time, but with
    // the settings' 0x10 bit clear, update_watermark is not called.
    ASSERT_EQ(deliver(CODE_TIME_STAMP, std::vector<uint8_t>(stamp.begin(), stamp.end())), 1);
    EXPECT_EQ(ParentBlocks::time_text(), "2023/11/14 22:13");
    EXPECT_EQ(host.watermark_updates, 0);

    put_u32(settings, 0, 0x11);  // now with the time
    ASSERT_EQ(deliver(CODE_WATERMARK, settings), 1);
    // Sixty seconds later is the next minute, so the text changes and, with the time shown,
    // update_watermark is called once.
    stamp = "1700000060";
    ASSERT_EQ(deliver(CODE_TIME_STAMP, std::vector<uint8_t>(stamp.begin(), stamp.end())), 1);
    EXPECT_EQ(ParentBlocks::time_text(), "2023/11/14 22:14");
    EXPECT_EQ(host.watermark_updates, 1);
    // The same minute again changes nothing.
    stamp = "1700000061";
    // One second later stays in the same minute, so the text is unchanged and there is no further
    // update.
    ASSERT_EQ(deliver(CODE_TIME_STAMP, std::vector<uint8_t>(stamp.begin(), stamp.end())), 1);
    EXPECT_EQ(host.watermark_updates, 1);

    // Longer than 20 characters: refused, the text stays.
    {
        // 21 characters, one past the 20 allowed. The block is refused with that log text, and the
        // earlier time is kept.
        std::string bad(21, '1');
        LogCapture log;
        ASSERT_EQ(deliver(CODE_TIME_STAMP, std::vector<uint8_t>(bad.begin(), bad.end())), 1);
        EXPECT_EQ(ParentBlocks::time_text(), "2023/11/14 22:14");
        EXPECT_THAT(log.text(), HasSubstr("timeStampLen beyond max len"));
        EXPECT_EQ(host.watermark_updates, 1);
    }

    // Read as strtoul reads base 10 with a 32-bit unsigned long: the digits up to the first other
    // character, none as 0, a sign after white space, a minus negating, a value past 32 bits the largest.
    const struct {
        std::string stamp;
        const char* text;
    } read[] = {
        {"17000x0000", "1970/01/01 04:43"},
        {std::string("120\0"
                     "99",
                     6),
         "1970/01/01 00:02"},
        {"", "1970/01/01 00:00"},
        {" \t+3600", "1970/01/01 01:00"},
        {"-5", "2106/02/07 06:28"},
        {"99999999999999999999", "2106/02/07 06:28"},
    };
    // Worked readings: "17000x0000" stops at x and gives 17000 s = 4 h 43 min 20 s. "120\0 99"
    // stops at the zero byte, giving 120 s = 2 min. "" gives 0. Space, tab and '+' before 3600
    // give 1 h. "-5" and the oversized value land 4 s apart, in the same minute.
    for (const auto& r : read) {
        SCOPED_TRACE(r.stamp);
        ASSERT_EQ(deliver(CODE_TIME_STAMP, std::vector<uint8_t>(r.stamp.begin(), r.stamp.end())), 1);
        EXPECT_EQ(ParentBlocks::time_text(), r.text);
    }
    // The reader itself: -5 negates to 2^32 - 5, 4294967296 saturates at 4294967295, and a
    // trailing x is ignored.
    EXPECT_EQ(SessionCommand::read_unsigned_decimal("-5"), 4294967291u);
    EXPECT_EQ(SessionCommand::read_unsigned_decimal("4294967296"), 4294967295u);
    EXPECT_EQ(SessionCommand::read_unsigned_decimal("4294967295x"), 4294967295u);

    // TZ is restored, or removed if there was none, and tzset is called again so later tests see
    // the machine's zone.
    if (zone) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// A null record answers 0. Codes that are not handled answer 1 and change nothing.
TEST_F(CopyDataTest, OtherCodesAndMissingRecordsChangeNothing) {
    EXPECT_EQ(command.on_copy_data(nullptr, nullptr), 0);
    std::vector<uint8_t> block = session_block("CORP\\alice", 1);
    // 0x202 and 0x20B sit between or next to the codes the parent sends in the whole-exchange test
    // (0x201 and 0x203 to 0x20a), yet the session block sent with them is ignored.
    for (ULONG_PTR code : {ULONG_PTR(0), ULONG_PTR(0x200), ULONG_PTR(0x202), ULONG_PTR(0x20B),
                           ULONG_PTR(0x545), ULONG_PTR(0x10201)}) {
        EXPECT_EQ(deliver(code, block), 1) << code;
    }
    // A size with no data behind it.
    COPYDATASTRUCT lying{CODE_SESSION_BLOCK, SessionBlock::SIZE, nullptr};
    // Answered 1, but the null data is never read, so nothing is connected or stored.
    EXPECT_EQ(command.on_copy_data(nullptr, &lying), 1);
    EXPECT_TRUE(host.connects.empty());
    EXPECT_EQ(SessionBlock::vm_id(), 0u);
}

// ---- the hand-shake with the parent's window ----

struct Received {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
// Every message of WM_USER or above that reaches either test window, in arrival order. Both
// windows share it, so to_parent filters by window.
std::vector<Received> received;
// Set only while a test wants WM_COPYDATA at a test window to reach the command. It must be reset
// before that command goes out of scope.
SessionCommand* current_command = nullptr;

// The window procedure of both the session and parent classes. It records private messages,
// forwards WM_COPYDATA to current_command, and leaves all other messages to DefWindowProcW.
LRESULT CALLBACK recording_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message >= WM_USER) {
        received.push_back(Received{hwnd, message, wparam, lparam});
        return 0;
    }
    if (message == WM_COPYDATA && current_command) {
        current_command->on_copy_data(hwnd, reinterpret_cast<const COPYDATASTRUCT*>(lparam));
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

using test_support::pump_until;

// Reads the title into a zero-filled TITLE_ROOM buffer, so a failed read gives an empty string.
std::u16string window_text(HWND window) {
    WCHAR text[TITLE_ROOM] = {};
    GetWindowTextW(window, text, static_cast<int>(TITLE_ROOM));
    return text;
}

// Windows on a private X server, in the runtime folder the test program has of its own (each test program
// gets one before it starts), so that no other test's (or person's) parent client is found. The folder is
// not changed here: the program's windows listen in the folder of the first window it made, which may be an
// earlier test's, and a parent program told another would find none of them.
class ParentHandshake : public testing::Test {
protected:
    // The session window starts with the title "made name", so tests can see whether the command
    // renamed it.
    void SetUp() override {
        KTW_REQUIRE_XVFB();
        WNDCLASSW wc{};
        wc.lpfnWndProc = recording_proc;
        wc.lpszClassName = u"ktw_session_test";
        RegisterClassW(&wc);
        session_ = CreateWindowExW(0, u"ktw_session_test", u"made name", WS_OVERLAPPEDWINDOW, 0, 0, 64, 48,
                                   nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(session_, nullptr);
        received.clear();
        SessionBlock::clear();
        ParentBlocks::clear();
    }
    void TearDown() override {
        current_command = nullptr;
        // current_command is cleared first, so a message arriving while windows are destroyed
        // cannot reach a command the test body has already destroyed.
        for (HWND window : {session_, parent_}) {
            if (window) {
                DestroyWindow(window);
            }
        }
        SessionBlock::clear();
        ParentBlocks::clear();
    }

    // The command looks for the parent by class and title;
    // MissingParentOrSessionWindowFailsTheStart passes another class to make that lookup fail.
    void make_parent(const char16_t* class_name, const char16_t* title) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = recording_proc;
        wc.lpszClassName = class_name;
        RegisterClassW(&wc);
        parent_ = CreateWindowExW(0, class_name, title, WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(parent_, nullptr);
    }

    // Only the messages delivered to the parent window, in order.
    std::vector<Received> to_parent() const {
        std::vector<Received> out;
        for (const auto& r : received) {
            if (r.window == parent_) {
                out.push_back(r);
            }
        }
        return out;
    }

    HWND session_ = nullptr;
    HWND parent_ = nullptr;
    FakeHost host;
};

// Cases: the first word becomes the index. The window is renamed "vadi - [title]", or "vadi" for
// an empty title; with no third word, the title is read back from the window. The parent gets one
// MSG_ANNOUNCE with the index in wparam and the session window in lparam, and nothing connects.
TEST_F(ParentHandshake, AnnouncesTheSessionWindowWithItsIndexAndTitle) {
    make_parent(PARENT_CLASS, PARENT_TITLE);
    const struct {
        std::vector<std::u16string> args;
        const char16_t* wide_title;
        const char* title;
    } cases[] = {
        {words({"3", "0", "Office"}), u"vadi - [Office]", "Office"},
        {words({"3", "0", ""}), u"vadi", ""},
        {words({"3", "0"}), u"made name", "made name"},  // the window keeps the name it was made with
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title));
        received.clear();
        // Reset each round, because the case before renamed the window.
        SetWindowTextW(session_, u"made name");
        SessionCommand command(host, session_);
        ASSERT_TRUE(command.parse_command(c.args));
        EXPECT_EQ(command.session_index(), 3u);
        EXPECT_EQ(command.parent_window(), parent_);
        EXPECT_EQ(command.nav_bar_target(), session_);
        EXPECT_EQ(command.wide_title(), c.wide_title);
        EXPECT_EQ(command.title(), c.title);
        EXPECT_EQ(window_text(session_), c.wide_title);
        // The announcement arrives through the message loop, so the test pumps for up to 10000 ms
        // until the parent has it.
        ASSERT_TRUE(pump_until(10000, [&] { return !to_parent().empty(); }));
        auto messages = to_parent();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].message, static_cast<UINT>(MSG_ANNOUNCE));
        EXPECT_EQ(messages[0].wparam, 3u);
        EXPECT_EQ(messages[0].lparam, reinterpret_cast<LPARAM>(session_));
        EXPECT_TRUE(host.connects.empty());
        EXPECT_FALSE(host.debug_connect);
    }
}

TEST_F(ParentHandshake, SessionBlockIsAcknowledgedWithTheScreensIndex) {
    make_parent(PARENT_CLASS, PARENT_TITLE);
    SessionCommand command(host, session_);
    ASSERT_TRUE(command.parse_command(words({"9", "1", "Desk"})));
    std::vector<uint8_t> block = session_block("CORP\\alice", 1);
    // The parent's own index is in the block; the screen answers with its own.
    put_u32(block, SessionBlock::SESSION_INDEX, 4);
    // Before any block, no start time-out timer is armed, so KillTimer fails.
    EXPECT_FALSE(KillTimer(session_, START_TIMEOUT_TIMER));
    for (int round = 1; round <= 2; ++round) {
        COPYDATASTRUCT copy{CODE_SESSION_BLOCK, static_cast<DWORD>(block.size()), block.data()};
        ASSERT_EQ(command.on_copy_data(session_, &copy), 1);
        // Every block arms the start time-out again.
        EXPECT_TRUE(KillTimer(session_, START_TIMEOUT_TIMER));
        // Round n leaves one announcement plus n acknowledgements at the parent.
        ASSERT_TRUE(pump_until(10000, [&] { return to_parent().size() == size_t(1 + round); }));
        auto ack = to_parent().back();
        EXPECT_EQ(ack.message, static_cast<UINT>(MSG_ACKNOWLEDGE));
        // wparam is the screen's own command-line index, 9, not the 4 inside the block.
        EXPECT_EQ(ack.wparam, 9u);
        EXPECT_EQ(ack.lparam, ACK_SESSION_BLOCK);
    }
    // A refused block is not acknowledged.
    block.pop_back();
    COPYDATASTRUCT copy{CODE_SESSION_BLOCK, static_cast<DWORD>(block.size()), block.data()};
    ASSERT_EQ(command.on_copy_data(session_, &copy), 1);
    // A refused block arms no timer.
    EXPECT_FALSE(KillTimer(session_, START_TIMEOUT_TIMER));
    pump_until(500, [] { return false; });  // give a wrong acknowledgement its time to arrive
    EXPECT_EQ(to_parent().size(), 3u);
    EXPECT_EQ(host.connects.size(), 2u);  // the application refuses the second one itself
}

TEST_F(ParentHandshake, MissingParentOrSessionWindowFailsTheStart) {
    LogCapture log;
    make_parent(u"SomeOtherClass", PARENT_TITLE);
    SessionCommand command(host, session_);
    EXPECT_FALSE(command.parse_command(words({"3", "0", "Office"})));
    // The missing parent is logged under the name "m_hwndRAppClient", and the session window keeps
    // its title.
    EXPECT_THAT(log.text(), HasSubstr("m_hwndRAppClient"));
    EXPECT_EQ(window_text(session_), u"made name");

    // The wrong-class parent is destroyed first, so only one parent with PARENT_TITLE exists for
    // the second half.
    DestroyWindow(parent_);
    parent_ = nullptr;
    make_parent(PARENT_CLASS, PARENT_TITLE);
    SessionCommand windowless(host, nullptr);
    // Even with the right parent present, a command without a session window fails and announces
    // nothing.
    EXPECT_FALSE(windowless.parse_command(words({"3", "0", "Office"})));
    EXPECT_TRUE(to_parent().empty());
}

// The parent as its own process: the announcement, the session block and every policy block over the
// cross-process messages, the acknowledgement, then the failure text and the session-ended message that the
// application sends it.
TEST_F(ParentHandshake, TestParentProgramDrivesTheWholeExchange) {
    // The child program plays the parent, with the index, user, logon mode, password, port and VM
    // id from these arguments. "--until ended" keeps it running until the session-ended message
    // arrives.
    test_support::ChildProgram parent("display_test_parent",
                                      {"--index", "7", "--user", "CORP\\alice", "--logmod", "1", "--password",
                                       "s3cret", "--port", "5930", "--vmid", "42", "--until", "ended"});
    std::string line;
    // The child's first line must start with "ready " and must not be "ready 0" before the
    // exchange begins.
    ASSERT_TRUE(parent.read_line(line));
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    ASSERT_NE(line, "ready 0");

    SessionCommand command(host, session_);
    // From here on, WM_COPYDATA at the session window reaches the command through recording_proc.
    current_command = &command;
    ASSERT_TRUE(command.parse_command(words({"3", "0", "Office"})));
    ASSERT_NE(command.parent_window(), nullptr);
    // Pumps messages until a time-stamp block has set the time text.
    ASSERT_TRUE(pump_until(10000, [] { return !ParentBlocks::time_text().empty(); }));

    ASSERT_EQ(host.connects.size(), 1u);
    EXPECT_EQ(host.connects[0].host, "127.0.0.1");
    EXPECT_EQ(host.connects[0].port, 5930);
    // The user is "alice", cut from "CORP\\alice" by logon mode 1; the session index 7 comes from
    // the child's block, not from the command line.
    EXPECT_EQ(host.connects[0].user, "alice");
    EXPECT_EQ(host.connects[0].password, "s3cret");
    EXPECT_EQ(host.connects[0].vm_id, 42u);
    EXPECT_EQ(SessionBlock::session_index(), 7u);
    auto rules = ParentBlocks::usb_rules();
    ASSERT_TRUE(rules && rules->size() == 2);
    EXPECT_EQ((*rules)[0].pattern, "0BDA:");
    EXPECT_EQ(host.hubs.size(), 2u);
    EXPECT_TRUE(ParentBlocks::acceleration_black_list());
    EXPECT_EQ(ParentBlocks::guest_policy(), std::optional<std::string>("{\"clipboard\":1}"));
    EXPECT_TRUE(ParentBlocks::camera_list());
    EXPECT_TRUE(ParentBlocks::camera_configs());
    EXPECT_EQ(host.watermark_changes, 1);
    EXPECT_EQ(host.watermark_updates, 1);

    // What the application later sends the parent: the failure text, then the end of the session.
    std::u16string failure = u"connect 127.0.0.1:5930 failed";
    // 260 UTF-16 units, zero-padded, make the 520 bytes passed as the record's size.
    std::vector<char16_t> text(260, 0);
    std::copy(failure.begin(), failure.end(), text.begin());
    COPYDATASTRUCT copy{0x545, 520, text.data()};
    DWORD_PTR result = 0;
    // wparam is the command's own index, 3, which the child reports back as "failure 3 ...".
    EXPECT_TRUE(SendMessageTimeoutW(command.parent_window(), WM_COPYDATA, command.session_index(),
                                    reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 5000, &result));
    // MSG_SESSION_ENDED carries the block's index, 7, which the child reports as "ended 7 0"
    // before it exits.
    EXPECT_TRUE(PostMessageW(command.parent_window(), MSG_SESSION_ENDED, SessionBlock::session_index(), 0))
        << "error " << GetLastError();

    std::vector<std::string> lines;
    // Collects the child's output until the "ended" line or the end of its output.
    while (parent.read_line(line)) {
        lines.push_back(line);
        if (line.rfind("ended", 0) == 0) {
            break;
        }
    }
    EXPECT_EQ(parent.wait_exit(), 0);
    auto saw = [&](const std::string& wanted) {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    };
    // The announcement is reported with index 3 and the session window handle written as an
    // unsigned number.
    EXPECT_TRUE(saw("announce 3 " + std::to_string(reinterpret_cast<uintptr_t>(session_))));
    // Each block code the child sent must appear in a "sent <code> 1 0" line.
    for (const char* code :
         {"0x201", "0x203", "0x204", "0x205", "0x206", "0x207", "0x208", "0x209", "0x20a"}) {
        EXPECT_TRUE(saw(std::string("sent ") + code + " 1 0")) << code;
    }
    EXPECT_TRUE(saw("ack 3 6"));
    EXPECT_TRUE(saw("failure 3 connect 127.0.0.1:5930 failed"));
    EXPECT_TRUE(saw("ended 7 0"));
}

}  // namespace
