/*
 * Builds the restart, restart-wait and network dialog templates in memory, byte by byte, and
 * registers them with the Windows layer together with the session strings. The
 * DialogTemplateWriter constructor writes the template header with an item count of zero. Each
 * item() call aligns the buffer, appends one control, and raises that count in place. picture()
 * reworks the tail of an item so that its text names a resource by ordinal.
 * install_session_resources does all the registration once, however often it is called.
 */
#include "display/screen/session_resources.h"

#include <mutex>

DialogTemplateWriter::DialogTemplateWriter(DWORD style, short x, short y, short cx, short cy,
                                           const std::u16string& title, WORD points,
                                           const std::u16string& face) {
    // DS_SETFONT is forced on because the header ends with a point size and face name, which are
    // only part of the layout when that style is set.
    dword(style | DS_SETFONT);
    dword(0);
    // Style takes bytes 0 to 3 and extended style bytes 4 to 7, so this count sits at bytes 8 and
    // 9, where item() rewrites it.
    word(0);  // item count, raised by item()
    word(uint16_t(x));
    word(uint16_t(y));
    word(uint16_t(cx));
    word(uint16_t(cy));
    word(0);  // no menu
    word(0);  // the dialog class
    text(title);
    word(points);
    text(face);
}

void DialogTemplateWriter::item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD class_atom,
                                const std::u16string& value) {
    // Every item must begin on a 4-byte boundary, while the header and earlier items can end on
    // any even length, so zero bytes are added until the size is a multiple of 4.
    while (_bytes.size() % 4) {
        _bytes.push_back(0);
    }
    dword(style | WS_CHILD);
    dword(0);
    word(uint16_t(x));
    word(uint16_t(y));
    word(uint16_t(cx));
    word(uint16_t(cy));
    word(id);
    // 0xFFFF marks the next word as a predefined class atom rather than a class-name string.
    word(0xFFFF);
    word(class_atom);
    text(value);
    word(0);  // no creation data
    // The count is read back little-endian, incremented and stored again; for example, bytes FF 00
    // (255) become 00 01 (256).
    uint16_t count = uint16_t(_bytes[8] | _bytes[9] << 8) + 1;
    _bytes[8] = uint8_t(count);
    _bytes[9] = uint8_t(count >> 8);
}

void DialogTemplateWriter::picture(DWORD style, short x, short y, short cx, short cy, WORD id, WORD picture) {
    // Always a static control; item() has already counted it, so only its text needs rewriting.
    item(style, x, y, cx, cy, id, 0x0082, u"");
    // The empty text (one 0 unit) becomes 0xFFFF and the ordinal; the creation-data word follows.
    _bytes.resize(_bytes.size() - 4);
    word(0xFFFF);
    word(picture);
    word(0);
}

// Low byte first, matching the little-endian layout the template is read in.
void DialogTemplateWriter::word(uint16_t value) {
    _bytes.push_back(uint8_t(value));
    _bytes.push_back(uint8_t(value >> 8));
}

// Low word first, so a DWORD comes out as four little-endian bytes.
void DialogTemplateWriter::dword(uint32_t value) {
    word(uint16_t(value));
    word(uint16_t(value >> 16));
}

// Each UTF-16 unit is written as it is, followed by one zero unit as the terminator.
void DialogTemplateWriter::text(const std::u16string& value) {
    for (char16_t c : value) {
        word(c);
    }
    word(0);
}

namespace {

const WORD BUTTON = 0x0080;
const WORD STATIC = 0x0082;
const DWORD DIALOG_STYLE = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
const DWORD TEXT = SS_LEFT | WS_VISIBLE | WS_GROUP;
const DWORD RIGHT_TEXT = SS_RIGHT | WS_VISIBLE | WS_GROUP;
const DWORD RULE = SS_LEFTNOWORDWRAP | WS_VISIBLE | WS_GROUP;
const DWORD PUSH = BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP;
const WORD NO_ID = 0xFFFF;

// A run of `count` em dashes (U+2014), used as a drawn rule after a heading.
std::u16string dashes(int count) {
    return std::u16string(size_t(count), u'\u2014');
}

std::vector<uint8_t> restart_template() {
    // Positions and sizes here are in dialog units; the template itself is placed at 0,0.
    DialogTemplateWriter t(DIALOG_STYLE, 0, 0, 292, 80, u"重启vadi", 8, u"MS Shell Dlg");
    // A white band behind the message area; it ends at 56, above the buttons at 61.
    t.item(SS_WHITERECT | WS_VISIBLE, 0, 0, 292, 56, NO_ID, STATIC, u"");
    t.item(TEXT, 39, 17, 245, 30, 1010, STATIC,
           u"重启过程可能会丢失未保存的数据，除非Windows系统异常无法工作。");
    t.picture(SS_BITMAP | WS_VISIBLE, 9, 11, 27, 25, 1009, IDB_RESTART);
    t.item(BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 174, 61, 50, 14, IDOK, BUTTON, u"确定");
    t.item(PUSH, 234, 61, 50, 14, IDCANCEL, BUTTON, u"取消");
    return t.bytes();
}

std::vector<uint8_t> restart_wait_template() {
    DialogTemplateWriter t(DIALOG_STYLE, 0, 0, 276, 83, u"提示信息", 8, u"MS Shell Dlg");
    t.item(SS_WHITERECT | WS_VISIBLE, 0, 0, 276, 62, NO_ID, STATIC, u"");
    t.item(TEXT, 41, 22, 176, 11, 1003, STATIC, u"正在重启请稍候，重启完成后将自动进入桌面系统");
    t.item(TEXT, 218, 22, 47, 10, 1002, STATIC, u"Static");
    t.picture(SS_BITMAP | WS_VISIBLE, 9, 13, 27, 25, 1008, IDB_WAIT);
    // This button has no WS_VISIBLE, so it is created hidden.
    t.item(BS_PUSHBUTTON | WS_TABSTOP, 211, 66, 50, 14, 1007, BUTTON, u"确定");
    return t.bytes();
}

std::vector<uint8_t> network_template() {
    DialogTemplateWriter t(DIALOG_STYLE, 0, 0, 254, 255, u"网络状态", 8, u"MS Shell Dlg");
    t.picture(SS_BITMAP | WS_VISIBLE, 0, 0, 270, 40, 1025, IDB_NETWORK_BANNER);
    t.picture(SS_BITMAP | WS_VISIBLE, 6, 43, 240, 188, 1022, IDB_NETWORK_BACKGROUND);
    // The headings with their rules of dashes: one line, cut at the control's edge (wrapped, the dashes
    // would go to a second line that the control has no room for).
    t.item(RULE, 17, 69, 221, 8, NO_ID, STATIC, u"连接" + std::u16string(11, u' ') + dashes(28));
    t.item(TEXT, 28, 81, 37, 10, NO_ID, STATIC, u"状态:");
    t.item(RIGHT_TEXT, 190, 81, 37, 10, 1017, STATIC, u"已断开");
    t.item(TEXT, 28, 95, 37, 10, NO_ID, STATIC, u"延时:");
    t.item(RIGHT_TEXT, 92, 95, 135, 10, 1018, STATIC, u"200");
    t.item(TEXT, 28, 107, 37, 10, NO_ID, STATIC, u"当前用户:");
    t.item(RIGHT_TEXT, 90, 107, 137, 10, 1019, STATIC, u"300");
    t.item(TEXT, 28, 120, 37, 10, NO_ID, STATIC, u"持续时间:");
    t.item(RIGHT_TEXT, 80, 120, 147, 10, 1020, STATIC, u"0:00:00");
    t.item(RULE, 17, 142, 216, 8, NO_ID, STATIC, u"活动" + std::u16string(11, u' ') + dashes(81));
    // This icon and the next share the same rectangle, and both are created visible.
    t.picture(SS_ICON | WS_VISIBLE, 126, 157, 20, 20, 1023, IDI_REACHABLE);
    t.picture(SS_ICON | WS_VISIBLE, 126, 157, 20, 20, 1024, IDI_UNREACHABLE);
    t.item(TEXT, 58, 164, 19, 10, NO_ID, STATIC, u"发送");
    t.item(TEXT, 198, 164, 21, 10, NO_ID, STATIC, u"接收");
    t.item(SS_BLACKFRAME | WS_VISIBLE, 84, 165, 37, 1, NO_ID, STATIC, u"");
    t.item(SS_BLACKFRAME | WS_VISIBLE, 154, 165, 37, 1, NO_ID, STATIC, u"");
    t.item(SS_BLACKRECT | WS_VISIBLE, 137, 183, 1, 27, NO_ID, STATIC, u"");
    t.item(TEXT, 26, 184, 31, 10, NO_ID, STATIC, u"数据包:");
    t.item(RIGHT_TEXT, 57, 184, 36, 10, 1014, STATIC, u"0");
    t.item(RIGHT_TEXT, 163, 184, 50, 10, 1015, STATIC, u"0");
    t.item(PUSH, 180, 232, 50, 14, IDCANCEL, BUTTON, u"关闭");
    return t.bytes();
}

}  // namespace

void install_session_resources() {
    // A static std::once_flag makes the body run once per process; later calls return without
    // registering anything again.
    static std::once_flag once;
    std::call_once(once, [] {
        const struct {
            UINT id;
            const char16_t* text;
        } strings[] = {
            {IDS_RESTART_SENT, u"vadi重启命令发送成功!"},
            {IDS_RESTART_FAILED, u"vadi重启命令发送失败!"},
            {IDS_RESTART_QUESTION,
             u"重启过程可能会丢失未保存的数据，除非Windows系统异常无法工作。\r\n\r\n是否重启"},
            {IDS_RESTARTING, u"正在重启请稍候，重启完成后将自动进入桌面系统"},
            {IDS_RESTORING, u"正在还原请稍候，还原完成后将自动进入桌面系统"},
            {IDS_RESTORE_SENT, u"桌面系统即将重启!"},
            {IDS_RESTORE_FAILED, u"桌面系统还原失败!"},
            {IDS_CONNECTED, u"已连接"},
            {IDS_DISCONNECTED, u"已断开"},
            {IDS_PIN, u"置顶"},
        };
        // The strings are registered before the templates, which matches the order in which the
        // layer is given its resources.
        for (const auto& s : strings) {
            KtwAddString(s.id, s.text);
        }
        const struct {
            WORD id;
            std::vector<uint8_t> bytes;
        } templates[] = {
            {IDD_RESTART, restart_template()},
            {IDD_RESTART_WAIT, restart_wait_template()},
            {IDD_NETWORK, network_template()},
        };
        for (const auto& t : templates) {
            KtwAddDialogTemplate(t.id, t.bytes.data(), DWORD(t.bytes.size()));
        }
    });
}
