/*
 * Turns the session's start command and the parent client's WM_COPYDATA blocks into connection
 * parameters and stored settings. parse_command picks the debug form, which connects at once
 * through the host, or the parent form, which finds the parent window, sets the window title and
 * posts the announcement. The parent's blocks then reach on_copy_data, which routes each by its
 * code to one take_ method. Each take_ method checks the block's exact size or its list header
 * before reading, and stores the result in SessionBlock or ParentBlocks or hands it to the host.
 * The session index and parent window set by parse_parent are what take_session_block uses to
 * acknowledge, so without a parent start no acknowledgement is posted.
 */
#include "display/screen/session_command.h"

#include "runtime/log.h"
#include "runtime/stringconv.h"
#include "winapi/winsock2.h"
#include "winapi/wire_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

using namespace session_command;

namespace {

// Text fields of the session block, each cut at its last byte so that a reader never runs past it.
const struct {
    // Byte offset of the field within the session block; room is its size in bytes, terminator
    // included, so offset + room - 1 is the byte forced to 0.
    size_t offset;
    size_t room;
} session_block_texts[] = {
    {SessionBlock::USER_NAME, 363},     {SessionBlock::LOGON_PASSWORD, 99},
    {SessionBlock::VDI_USER_NAME, 128}, {SessionBlock::TUNNEL_TICKET, 129},
    {SessionBlock::DOMAIN, 128},        {SessionBlock::BIND_DOMAIN, 128},
    {SessionBlock::LOGON_USER, 128},    {SessionBlock::LINK_PASSWORD, 100},
};

// Text fields of the watermark settings.
const struct {
    // Offset and room within the watermark settings, as in session_block_texts: {24, 7} covers
    // bytes 24 to 30, and byte 30 is forced to 0.
    size_t offset;
    size_t room;
} watermark_texts[] = {{24, 7}, {31, 7}, {38, 151}, {189, 131}};

// A list block's header: its size (with the header) and entry count; both 0 when the header is cut.
void read_list_header(const uint8_t* data, size_t size, uint64_t* block_size, uint64_t* count) {
    // A message of 0 to 7 bytes gives block_size 0, which every caller refuses as smaller than
    // LIST_HEADER, so a cut header never reaches the entry reads.
    WireReader header = WireReader::over(data, size);
    bool whole = header.need(LIST_HEADER);
    *block_size = whole ? header.u32() : 0;
    *count = whole ? header.u32() : 0;
}

// The entries of a list block whose header was checked: [LIST_HEADER, block_size).
WireReader list_entries(const uint8_t* data, uint64_t block_size) {
    // The reader spans the declared block_size rather than the whole message; callers have already
    // checked block_size against the message size and the count against the entry size.
    WireReader entries = WireReader::over(data, block_size);
    entries.skip(LIST_HEADER);
    return entries;
}

// The text at data up to its NUL, at most room - 1 bytes.
std::string bounded_text(const uint8_t* data, size_t room) {
    const char* start = reinterpret_cast<const char*>(data);
    // room - 1 keeps the last byte for the terminator, and room 0 gives an empty string. Example:
    // room 7 over "abcdefgh" with no NUL in the first 6 bytes gives "abcdef".
    size_t limit = room ? room - 1 : 0;
    const void* end = std::memchr(start, 0, limit);
    return std::string(start, end ? static_cast<const char*>(end) - start : limit);
}

std::string narrow(const std::u16string& wide) {
    // WideToUtf8 returns a heap block that is copied and then freed with HeapFree; a failed
    // conversion gives an empty string.
    char* converted = WideToUtf8(wide.c_str());
    if (!converted) {
        return std::string();
    }
    std::string text(converted);
    HeapFree(GetProcessHeap(), 0, converted);
    return text;
}

std::string ansi(const std::u16string& wide) {
    // Same ownership as narrow, through WideToAnsi, and the same empty result on failure.
    char* converted = WideToAnsi(wide.c_str());
    if (!converted) {
        return std::string();
    }
    std::string text(converted);
    HeapFree(GetProcessHeap(), 0, converted);
    return text;
}

// Dotted text of an IPv4 address in network order as it lies in memory.
std::string dotted(uint32_t network_order) {
    uint8_t bytes[4];
    std::memcpy(bytes, &network_order, 4);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// Only ASCII A to Z are folded, so keyword matching ignores case only for ASCII letters.
std::u16string lower(std::u16string text) {
    for (auto& c : text) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return text;
}

// Decimal digits only, at most max; false otherwise.
bool parse_decimal(const std::u16string& text, uint64_t max, uint64_t* value) {
    // Empty text is refused, so a keyword followed by an empty value counts as a bad value.
    if (text.empty()) {
        return false;
    }
    uint64_t result = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(c - u'0');
        // result * 10 + digit stays within max exactly when result <= (max - digit) / 10. With max
        // 65535, "65535" passes, but "65536" fails at its last digit because 6553 > (65535 - 6) /
        // 10 = 6552.
        if (result > (max - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// A number as the parent writes its session index: leading blanks and sign, then digits up to the first
// other character; 0 when there are none.
uint32_t loose_number(const std::u16string& text) {
    // Only space and tab are skipped. The value wraps modulo 2^32 and a minus gives its two's
    // complement, so "-1" reads as 4294967295 and "12ab" reads as 12.
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - u'0');
    }
    return negative ? 0u - value : value;
}

}  // namespace

SessionCommand::SessionCommand(SessionCommandHost& host, HWND session_window)
    : host_(host), session_window_(session_window) {}

bool SessionCommand::parse_command(const std::vector<std::u16string>& args) {
    // The whole command is joined for the error log before the count check, so even a too-short
    // command is logged in full.
    std::string line;
    for (const auto& arg : args) {
        line += (line.empty() ? "" : " ") + narrow(arg);
    }
    if (args.size() < 2) {
        LOG_ERROR("error command line %s", line.c_str());
        return false;
    }
    // Only the first word decides the mode: "debug" in any ASCII case. Anything else is taken as
    // the parent form's session index.
    if (lower(args[0]) == u"debug") {
        return parse_debug(args, line);
    }
    return parse_parent(args);
}

bool SessionCommand::parse_debug(const std::vector<std::u16string>& args, const std::string& line) {
    uint32_t address = 0;
    uint64_t port = 0;
    uint64_t vm_id = 0;
    bool bad_value = false;
    // Words are scanned from the second argument. An unknown word, or a keyword in last place, is
    // skipped alone. A keyword given twice keeps its last value, and bad_value stays set once any
    // value fails.
    for (size_t i = 1; i < args.size();) {
        std::u16string word = lower(args[i]);
        bool keyword = word == u"ip" || word == u"port" || word == u"vmid";
        if (!keyword || i + 1 >= args.size()) {
            ++i;
            continue;
        }
        const std::u16string& value = args[i + 1];
        i += 2;
        if (word == u"ip") {
            // An address that does not parse is refused, not taken as the all-ones broadcast address.
            ULONG parsed = inet_addr(ansi(value).c_str());
            bad_value |= parsed == INADDR_NONE;
            address = parsed == INADDR_NONE ? 0 : static_cast<uint32_t>(parsed);
        } else if (word == u"port") {
            // Reset first because parse_decimal leaves its output untouched on failure.
            port = 0;
            bad_value |= !parse_decimal(value, 65535, &port);
        } else {
            vm_id = 0;
            bad_value |= !parse_decimal(value, UINT64_MAX, &vm_id);
        }
    }
    if (bad_value || address == 0 || port == 0 || vm_id == 0) {
        LOG_ERROR("error command line %s", line.c_str());
        return false;
    }
    // The debug form carries no credentials: -1 as the secure port, an empty user and password,
    // and logon mode 0.
    host_.connect(dotted(address), static_cast<int>(port), -1, std::string(), std::string(), &vm_id, 0,
                  std::string());
    host_.set_debug_connect();
    return true;
}

bool SessionCommand::parse_parent(const std::vector<std::u16string>& args) {
    // Both windows must exist, since the announcement below goes to the parent and carries the
    // session window's handle.
    parent_window_ = FindWindowW(PARENT_CLASS, PARENT_TITLE);
    if (!parent_window_ || !session_window_) {
        LOG_ERROR("hwnd = %p, m_hwndRAppClient = %p", static_cast<void*>(session_window_),
                  static_cast<void*>(parent_window_));
        return false;
    }
    // The second argument is required by parse_command's count check but is not read here.
    session_index_ = loose_number(args[0]);
    if (args.size() > 2) {
        const std::u16string& name = args[2];
        // An empty name gives the bare wide title and an empty ANSI title. Otherwise both are cut
        // to TITLE_ROOM - 1 characters, the wide one after its prefix is added, so a long name
        // loses its closing bracket.
        if (name.empty()) {
            title_.clear();
            wide_title_ = u"vadi";
        } else {
            title_ = ansi(name).substr(0, TITLE_ROOM - 1);
            wide_title_ = (u"vadi - [" + name + u"]").substr(0, TITLE_ROOM - 1);
        }
    } else {
        // Without a title the window keeps the name it was made with.
        WCHAR current[TITLE_ROOM] = {};
        // GetWindowTextW writes at most TITLE_ROOM - 1 characters and a NUL into the zeroed
        // buffer.
        GetWindowTextW(session_window_, current, static_cast<int>(TITLE_ROOM));
        wide_title_ = current;
        title_ = ansi(wide_title_).substr(0, TITLE_ROOM - 1);
    }
    SetWindowTextW(session_window_, wide_title_.c_str());
    PostMessageW(parent_window_, MSG_ANNOUNCE, session_index_, reinterpret_cast<LPARAM>(session_window_));
    // Set only on this path, so after a debug start nav_bar_target() stays null.
    nav_bar_target_ = session_window_;
    return true;
}

// A null record returns 0. Every other message returns 1, including refused blocks and unknown
// codes, so the sender cannot tell whether a block was taken. A null data pointer passes only with
// size 0, and each handler then decides what an empty block means.
int SessionCommand::on_copy_data(HWND window, const COPYDATASTRUCT* copy) {
    if (!copy) {
        return 0;
    }
    const auto* data = static_cast<const uint8_t*>(copy->lpData);
    size_t size = copy->cbData;
    if (!data && size != 0) {
        LOG_ERROR("block 0x%lx of %zu bytes without data refused", static_cast<unsigned long>(copy->dwData),
                  size);
        return 1;
    }
    switch (copy->dwData) {
        case CODE_SESSION_BLOCK:
            take_session_block(data, size);
            break;
        case CODE_USB_RULES:
        case CODE_USB_ACCELERATION_BLACK_LIST:
            take_usb_list(copy->dwData, data, size);
            break;
        case CODE_SYSTEM_HUBS:
            take_system_hubs(data, size);
            break;
        case CODE_GUEST_POLICY:
            take_guest_policy(data, size);
            break;
        case CODE_CAMERA_LIST:
        case CODE_CAMERA_CONFIGS:
            take_camera_list(copy->dwData, data, size);
            break;
        case CODE_WATERMARK:
            take_watermark(data, size);
            break;
        case CODE_TIME_STAMP:
            take_time_stamp(data, size);
            break;
        default:
            break;
    }
    return 1;
}

std::string SessionCommand::logon_user(const std::string& user_name, uint32_t logon_mode) {
    // Mode 1 keeps what follows the last backslash, so "corp\alice" gives "alice"; a name without
    // a backslash is returned whole.
    if (logon_mode == 1) {
        size_t slash = user_name.rfind('\\');
        return slash == std::string::npos ? user_name : user_name.substr(slash + 1);
    }
    if (logon_mode == 2) {
        return user_name;
    }
    return std::string();
}

void SessionCommand::take_session_block(const uint8_t* data, size_t size) {
    // Only the exact size is accepted. The block is copied so its text fields can be terminated
    // without writing into the sender's buffer.
    if (!data || size != SessionBlock::SIZE) {
        LOG_ERROR("session block of %zu bytes refused, %zu expected", size,
                  static_cast<size_t>(SessionBlock::SIZE));
        return;
    }
    SessionBlock::Bytes block;
    std::memcpy(block.data(), data, SessionBlock::SIZE);
    for (const auto& text : session_block_texts) {
        // Forces the last byte of each text field to 0, for example USER_NAME's byte at its offset
        // + 362, so string reads of the block stop inside the field.
        block[text.offset + text.room - 1] = 0;
    }

    // The acknowledgement and the start timer come before the block is stored and the connection
    // begun; a null parent or session window just skips them.
    if (parent_window_) {
        PostMessageW(parent_window_, MSG_ACKNOWLEDGE, session_index_, ACK_SESSION_BLOCK);
    }
    if (session_window_) {
        SetTimer(session_window_, START_TIMEOUT_TIMER, START_TIMEOUT_MS, nullptr);
    }
    // Stored before the reads below, which all go through SessionBlock's accessors.
    SessionBlock::set(block.data(), block.size());
    std::string user = logon_user(SessionBlock::user_name(), SessionBlock::logon_mode());

    LOG_INFO("spice antiscreenhot %u", SessionBlock::anti_screen_capture());
    LOG_INFO("Usb compress %u", SessionBlock::u32(SessionBlock::USB_COMPRESS));
    uint32_t audio[7];
    // Seven consecutive u32 words, 4 bytes apart from AUDIO_ENABLE, read only for the log line.
    for (size_t i = 0; i < 7; ++i) {
        audio[i] = SessionBlock::u32(SessionBlock::AUDIO_ENABLE + 4 * i);
    }
    LOG_INFO(
        "audio config, enable:%u, playback:(lossy:%u, algorithm:%u, quality:%u), record:(lossy:%u, "
        "algorithm:%u, quality:%u)",
        audio[0], audio[1], audio[2], audio[3], audio[4], audio[5], audio[6]);

    // On failure the navigation bar restart is cleared and quit is requested; quit takes effect
    // when the main loop next turns.
    if (!host_.reg_read_userinfo(block)) {
        host_.clear_nav_bar_restart();
        LOG_ERROR("reg_read_userinfo failed, app quit");
        host_.quit();
    }

    std::string host = dotted(SessionBlock::host_address());
    std::string password = SessionBlock::link_password();
    // The link password is never written to the log; only whether there is one.
    LOG_INFO("[trace]ip:%s,port:%u,ForceLink:%u,DectTime:%u,logmod:%u,password:%s", host.c_str(),
             static_cast<unsigned>(SessionBlock::host_port()), SessionBlock::force_link(),
             SessionBlock::dect_time(), SessionBlock::logon_mode(), password.empty() ? "none" : "set");

    host_.set_auto_logon_password(SessionBlock::logon_password());
    // Copied to a local because connect takes a pointer to the id.
    uint64_t vm_id = SessionBlock::vm_id();
    host_.connect(host, SessionBlock::host_port(), -1, user, password, &vm_id, SessionBlock::logon_mode(),
                  SessionBlock::vdi_user_name());
}

void SessionCommand::take_usb_list(ULONG_PTR code, const uint8_t* data, size_t size) {
    const char* name =
        code == CODE_USB_RULES ? "SESSIONMSG_SEND_USB_RULES" : "SESSIONMSG_SEND_USB_RULES_ACCBLACK_LIST";
    uint64_t block_size;
    uint64_t count;
    read_list_header(data, size, &block_size, &count);
    // The declared size must cover at least the header and lie within the message.
    if (block_size < LIST_HEADER || block_size > size) {
        LOG_ERROR("recv %s , but cbSize is %llu.it's invalid!", name,
                  static_cast<unsigned long long>(block_size));
        return;
    }
    // Dividing rather than multiplying keeps a huge count from overflowing. Example: block_size
    // 1056 leaves room for (1056 - 8) / 524 = 2 entries, so count 3 is refused.
    if (count > (block_size - LIST_HEADER) / USB_RULE_ENTRY) {
        LOG_ERROR("recv %s , but %llu entries do not fit its %llu bytes", name,
                  static_cast<unsigned long long>(count), static_cast<unsigned long long>(block_size));
        return;
    }
    std::vector<ParentBlocks::UsbRule> rules;
    // The count has been checked against the block, so the reservation is bounded by the message
    // size.
    rules.reserve(count);
    WireReader entries = list_entries(data, block_size);
    for (uint64_t i = 0; i < count; ++i) {
        // Each entry is a 520-byte pattern, read as text of at most 519 bytes, followed by its
        // quirks word.
        const uint8_t* pattern = entries.bytes(520);
        uint32_t quirks = entries.u32();
        rules.push_back(ParentBlocks::UsbRule{bounded_text(pattern, 520), quirks});
    }
    // Both codes share one parse; the code picks which ParentBlocks store receives the rules.
    if (code == CODE_USB_RULES) {
        LOG_INFO("recv %s , ResetFilters %llu", name, static_cast<unsigned long long>(count));
        ParentBlocks::set_usb_rules(std::move(rules));
    } else {
        LOG_INFO("recv %s , accblacklist %llu", name, static_cast<unsigned long long>(count));
        ParentBlocks::set_acceleration_black_list(std::move(rules));
    }
}

void SessionCommand::take_system_hubs(const uint8_t* data, size_t size) {
    WireReader hubs = WireReader::over(data, size);
    // There is no header. Whole 8-byte pairs are read until fewer than HUB_ENTRY bytes remain, so
    // a trailing partial pair is ignored and an empty block adds nothing.
    while (hubs.remaining() >= HUB_ENTRY) {
        uint32_t vendor = hubs.u32();
        uint32_t product = hubs.u32();
        host_.add_system_hub(vendor, product);
    }
}

void SessionCommand::take_guest_policy(const uint8_t* data, size_t size) {
    if (!data) {
        LOG_INFO("recv Guest Policy == NULL");
        return;
    }
    // Cut to the data size with its terminator: an empty block is an empty policy.
    std::string policy = size ? bounded_text(data, size) : std::string();
    LOG_INFO("recv Guest Policy(%s) from VuDurivaRizArozuv", policy.c_str());
    ParentBlocks::set_guest_policy(std::move(policy));
}

void SessionCommand::take_camera_list(ULONG_PTR code, const uint8_t* data, size_t size) {
    // Both codes get the same header checks as take_usb_list, each with its own entry size.
    // Example: block_size 8 + 12 * 5 = 68 allows at most 5 cameras.
    bool cameras = code == CODE_CAMERA_LIST;
    LOG_INFO("[camera][OnCopyData] recv %s ",
             cameras ? "SESSIONMSG_SEND_CAMERA_LIST" : "SESSIONMSG_SEND_CAMERA_CONFIG_LIST");
    const char* name = cameras ? "CameraForceToUsb" : "camera config";
    uint64_t entry_size = cameras ? CAMERA_ENTRY : CAMERA_CONFIG_ENTRY;
    uint64_t block_size;
    uint64_t count;
    read_list_header(data, size, &block_size, &count);
    if (block_size < LIST_HEADER || block_size > size) {
        LOG_ERROR("[camera]recv %s , but cbSize is %llu.it's invalid!", name,
                  static_cast<unsigned long long>(block_size));
        return;
    }
    if (count > (block_size - LIST_HEADER) / entry_size) {
        LOG_ERROR("[camera]recv %s , but %llu entries do not fit its %llu bytes", name,
                  static_cast<unsigned long long>(count), static_cast<unsigned long long>(block_size));
        return;
    }
    if (cameras) {
        std::vector<ParentBlocks::Camera> list;
        list.reserve(count);
        WireReader entries = list_entries(data, block_size);
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t vendor = entries.u32();
            uint32_t product = entries.u32();
            uint32_t third = entries.u32();
            list.push_back(ParentBlocks::Camera{vendor, product, third});
        }
        LOG_INFO("recv SESSIONMSG_SEND_CAMERA_LIST , UsbCamera %llu", static_cast<unsigned long long>(count));
        ParentBlocks::set_camera_list(std::move(list));
        return;
    }
    std::vector<ParentBlocks::CameraConfig> configs;
    configs.reserve(count);
    WireReader entries = list_entries(data, block_size);
    for (uint64_t i = 0; i < count; ++i) {
        ParentBlocks::CameraConfig config;
        // The fourteen words fill config.words in order, so the 260-byte text starts at byte 56 of
        // the 316-byte entry.
        for (size_t word = 0; word < config.words.size(); ++word) {
            config.words[word] = entries.u32();
        }
        config.text = bounded_text(entries.bytes(260), 260);
        configs.push_back(std::move(config));
    }
    LOG_INFO("recv SESSIONMSG_SEND_CAMERA_CONFIG_LIST , camera config %llu",
             static_cast<unsigned long long>(count));
    ParentBlocks::set_camera_configs(std::move(configs));
}

void SessionCommand::take_watermark(const uint8_t* data, size_t size) {
    // Only the exact size is accepted. The copy gets a NUL at the last byte of each of its four
    // text fields before it is stored. The host is told only after storing, because its watermark
    // reads come from ParentBlocks.
    if (!data || size != ParentBlocks::WATERMARK_SIZE) {
        LOG_ERROR("watermark settings of %zu bytes refused, %zu expected", size,
                  static_cast<size_t>(ParentBlocks::WATERMARK_SIZE));
        return;
    }
    ParentBlocks::Watermark settings;
    std::memcpy(settings.data(), data, settings.size());
    for (const auto& text : watermark_texts) {
        settings[text.offset + text.room - 1] = 0;
    }
    ParentBlocks::set_watermark(settings);
    host_.watermark_settings_changed();
}

uint32_t SessionCommand::read_unsigned_decimal(const std::string& text) {
    // As the C library's strtoul reads base 10 where unsigned long has 32 bits: white space first, then an
    // optional sign (a minus negates the value), then the digits up to the first other character or NUL.
    // No digits read as 0; a value past 32 bits reads as the largest.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        i++;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        value = value * 10 + uint64_t(text[i] - '0');
        // Pinning at UINT32_MAX on each step keeps value within 64 bits: at most 4294967295 * 10 +
        // 9 is ever computed. "4294967296" gives UINT32_MAX, "-1" gives 4294967295 and "-0" gives
        // 0.
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX;
        }
    }
    // Overflow wins over a minus sign, so "-4294967296" also gives UINT32_MAX.
    if (overflow) {
        return UINT32_MAX;
    }
    return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

bool SessionCommand::format_time_stamp(const std::string& digits, std::string* text) {
    // Text longer than 20 characters is refused before parsing. Shorter text is parsed loosely, so
    // trailing non-digits are ignored and text without digits is time 0. strftime returns 0 when
    // the result does not fit the 64 bytes.
    if (digits.size() > TIME_STAMP_MAX) {
        return false;
    }
    time_t when = static_cast<time_t>(read_unsigned_decimal(digits));
    struct tm local;
    if (!localtime_r(&when, &local)) {
        return false;
    }
    char formatted[64];
    if (std::strftime(formatted, sizeof(formatted), "%Y/%m/%d %H:%M", &local) == 0) {
        return false;
    }
    *text = formatted;
    return true;
}

void SessionCommand::take_time_stamp(const uint8_t* data, size_t size) {
    if (size > TIME_STAMP_MAX) {
        LOG_ERROR("when format unitx time stamp, timeStampLen beyond max len");
        return;
    }
    // The payload is digits without a terminator, so it is copied by its length; a null pointer,
    // which on_copy_data lets through only with size 0, gives empty text and time 0.
    std::string digits = data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    std::string text;
    if (!format_time_stamp(digits, &text)) {
        LOG_ERROR("localtime(dt) is null");
        return;
    }
    std::string previous = ParentBlocks::time_text();
    ParentBlocks::set_time_text(text);
    // The new text is stored whether or not it changed; the comparison ignores ASCII case.
    bool changed =
        previous.size() != text.size() ||
        !std::equal(previous.begin(), previous.end(), text.begin(),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    auto settings = ParentBlocks::watermark();
    // The watermark is updated only when the text changed and bit 4 of the first u32 of the stored
    // watermark settings is set; with no settings stored, never.
    bool shows_time = settings && (WireReader::over(settings->data(), settings->size()).u32() & (1u << 4));
    if (changed && shows_time) {
        host_.update_watermark();
    }
}
