/*
 * Loads a graphics plug-in library and a core module on demand and bridges them to the display
 * client: vrix_plugin_init fills an init block with session settings and three call-backs, then
 * starts the plug-in, which later calls back to resize the primary surface, report failures or
 * log. A resize is handed to the display channel's loop as an event and the plug-in's thread waits
 * for its answer; set_display_channel, forget_display_channel and vrix_plugin_uninit change what
 * that wait sees under the channel lock. The plug-in's cursor procedure is installed into the CAD
 * cursor once its entries resolve and removed by forget_session or the destructor.
 */
#include "display/vrix_wrapper.h"

#include "app/application_interface.h"
#include "app/display_client.h"
#include "display/display_channel.h"
#include "display/screen/red_window.h"
#include "platform/layer_cursor.h"
#include "platform/session_block.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/stringconv.h"
#include "transport/tunnel/core_component_loader.h"

#include <algorithm>
#include <cstring>

namespace {

const uint32_t MAX_WIDTH = 4096;
const uint32_t MAX_HEIGHT = 2160;
const UINT START_TIMEOUT_TIMER = 1000;

// A tip in the system code page (GBK), without its terminator.
std::string gbk(const char16_t* text) {
    char* bytes = WideToAnsi(reinterpret_cast<const WCHAR*>(text));
    if (!bytes) {
        return std::string();
    }
    std::string out(bytes);
    HeapFree(GetProcessHeap(), 0, bytes);
    return out;
}

template <size_t N>
void copy_text(uint8_t (&to)[N], size_t offset, size_t room) {
    // The copy is cut to the field's size N; bytes past the text keep whatever the field held,
    // which fill_init_block has zeroed.
    std::string text = SessionBlock::text(offset, room);
    std::memcpy(to, text.data(), std::min(text.size(), N));
}

}  // namespace

// What the resize call-back waits for: the channel's answer, or its disconnection.
struct VrixWrapper::ResetState {
    // The waiter and the event share this through a shared_ptr, so it outlives whichever of them
    // finishes last.
    Mutex lock;
    Condition done_changed;
    bool done = false;
    bool ok = false;
};

class VrixWrapper::ResetSurfaceEvent : public Event {
public:
    ResetSurfaceEvent(DisplayChannel& channel, std::shared_ptr<ResetState> state, uint32_t width,
                      uint32_t height)
        : _channel(channel), _state(std::move(state)), _width(width), _height(height) {}
    // Runs on the channel's loop; a dropped event still reports false, so the waiter is woken
    // either way.
    void response(AbstractProcessLoop&) override { finish(_channel.reset_primary_surface(_width, _height)); }
    void on_dropped() override { finish(false); }

private:
    void finish(bool ok) {
        Lock guard(_state->lock);
        _state->done = true;
        _state->ok = ok;
        _state->done_changed.notify_all();
    }

    DisplayChannel& _channel;
    std::shared_ptr<ResetState> _state;
    uint32_t _width;
    uint32_t _height;
};

VrixWrapper& VrixWrapper::get_instance() {
    static VrixWrapper* wrapper = new VrixWrapper(u"voravad.dll");
    return *wrapper;
}

VrixWrapper::VrixWrapper(const char16_t* library) : _library_name(library) {}

VrixWrapper::~VrixWrapper() {
    // The cursor procedure points into the plug-in library, so it is removed before that library
    // is freed.
    if (_cursor_installed) {
        set_cad_plugin_cursor(nullptr);
    }
    if (_library) {
        FreeLibrary(_library);
    }
    if (_core) {
        FreeLibrary(_core);
    }
}

bool VrixWrapper::is_host_render_type() {
    uint32_t graphic = SessionBlock::graphic_type();
    // Only graphic types 1 and 3 count as not host-rendered here, while vrix_plugin_init also
    // skips type 0.
    return graphic != 1 && graphic != 3;
}

bool VrixWrapper::init_vrix_interface() {
    // A second call loads nothing: it returns the first outcome, and reinstalls the cursor if
    // forget_session removed it.
    if (_library) {
        // A library without every entry stays loaded but unusable.
        if (!_resolve_failed && !_cursor_installed) {
            install_cursor();
        }
        return !_resolve_failed;
    }
    _library = LoadLibraryW(reinterpret_cast<LPCWSTR>(_library_name.c_str()));
    if (!_library) {
        return false;
    }
    _init = reinterpret_cast<int (*)(VrixInitBlock*)>(
        reinterpret_cast<void (*)()>(GetProcAddress(_library, "vrix_plugin_init")));
    _uninit = reinterpret_cast<int (*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(_library, "vrix_plugin_uninit")));
    _send_data = reinterpret_cast<void*>(GetProcAddress(_library, "vrix_plugin_send_data"));
    _hw_cursor = reinterpret_cast<void*>(GetProcAddress(_library, "vrix_plugin_hw_cursor"));
    if (!_init || !_uninit || !_send_data || !_hw_cursor) {
        LOG_ERROR("get vrix function address fail.");
        // Once set, every later call returns false without retrying the resolution.
        _resolve_failed = true;
        _init = nullptr;
        _uninit = nullptr;
        return false;
    }
    install_cursor();
    return true;
}

void VrixWrapper::install_cursor() {
    // The CAD cursor asks the plug-in first whether it draws the cursor itself.
    set_cad_plugin_cursor(reinterpret_cast<PluginHwCursorProc>(_hw_cursor));
    _cursor_installed = true;
}

bool VrixWrapper::load_tip_info_function() {
    Lock guard(_tip_lock);
    // Cached under the tip lock: the first success makes every later call return at once, and the
    // core module is loaded once and kept even when its entry is missing.
    if (_show_tip) {
        return true;
    }
    if (!_core) {
        _core = LoadCoreComModule();
    }
    if (!_core) {
        LOG_ERROR("LoadModuleByProgId of voranthecore fail.");
        return false;
    }
    _show_tip = reinterpret_cast<int (*)(const char*, uint32_t)>(
        reinterpret_cast<void (*)()>(GetProcAddress(_core, "CSCM_ShowTipInfo")));
    if (!_show_tip) {
        LOG_ERROR("Get proc address of CSCM_ShowTipInfo fail.");
        return false;
    }
    return true;
}

void VrixWrapper::show_tip(const char* text, size_t length) {
    if (!load_tip_info_function()) {
        return;
    }
    // The length is narrowed to 32 bits for the module's entry.
    _show_tip(text, uint32_t(length));
}

void VrixWrapper::fill_init_block(VrixInitBlock* block) {
    // Zeroing first leaves every field not set below at zero, including the ends of the text
    // fields.
    std::memset(block, 0, sizeof *block);
    VrixInitFixed& f = block->fixed;
    f.tunnel = SessionBlock::force_link() == 2 ? 1 : 0;
    f.anti_screenshot = SessionBlock::anti_screen_capture() ? 1 : 0;
    // The window handle is narrowed to 32 bits to fit the field.
    f.session_window = uint32_t(reinterpret_cast<uintptr_t>(RedWindow::session_window()));
    f.vm_id = SessionBlock::vm_id();
    f.host_ip = SessionBlock::host_address();
    f.max_width = MAX_WIDTH;
    f.max_height = MAX_HEIGHT;
    for (int i = 0; i < 4; ++i) {
        // Four consecutive 32-bit values of the session block, at offsets 944, 948, 952 and 956.
        f.vrix_params[i] = SessionBlock::u32(944 + 4 * size_t(i));
    }
    copy_text(f.tunnel_session, SessionBlock::TUNNEL_TICKET, SessionBlock::TUNNEL_TICKET_ROOM);
    copy_text(f.vdi_user_name, SessionBlock::VDI_USER_NAME, SessionBlock::VDI_USER_NAME_ROOM);
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&f.host_ip);
    // The address is printed byte by byte in memory order, so the first byte in memory becomes the
    // first number.
    std::snprintf(f.host_text, sizeof f.host_text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    f.host_port = SessionBlock::host_port();
    block->exception_call_back = &VrixWrapper::exception_call_back;
    block->log = &write_log;
    // The plug-in's resize reaches the singleton, and it is told 0 whether or not the surface was
    // reset.
    block->resize_call_back = [](int32_t width, int32_t height) -> int {
        VrixWrapper::get_instance().set_primary_surface_size(width, height);
        return 0;
    };
}

bool VrixWrapper::vrix_plugin_init() {
    uint32_t graphic = SessionBlock::graphic_type();
    // These graphic types need no plug-in, and that counts as success.
    if (graphic == 0 || graphic == 1 || graphic == 3) {
        LOG_DEBUG("it's not 3D vm, graphic type =%u", graphic);
        return true;
    }
    if (!load_tip_info_function()) {
        LOG_ERROR("get tip info fail.");
        return false;
    }
    if (!init_vrix_interface()) {
        LOG_ERROR("init vrix interface fail.");
        return false;
    }
    {
        Lock guard(_channel_lock);
        // Cleared before the plug-in starts, so resize call-backs may wait on the channel again
        // after an earlier uninit.
        _stopping = false;
    }
    VrixInitBlock block;
    fill_init_block(&block);
    if (!_init) {
        return true;
    }
    if (_init(&block) != 0) {
        LOG_ERROR("init vrix fail.");
        return false;
    }
    return true;
}

void VrixWrapper::vrix_plugin_uninit() {
    {
        Lock guard(_channel_lock);
        // Set and broadcast before the plug-in's uninit, so a resize wait on the plug-in's thread
        // stops at its next check instead of holding that uninit up.
        _stopping = true;
        _channel_changed.notify_all();
    }
    if (_uninit) {
        _uninit();
    }
}

void VrixWrapper::set_display_channel(DisplayChannel* channel) {
    Lock guard(_channel_lock);
    _channel = channel;
    _channel_changed.notify_all();
}

void VrixWrapper::forget_display_channel(DisplayChannel* channel) {
    Lock guard(_channel_lock);
    // Only the registered channel is cleared, so an older channel going away cannot clear a newer
    // one.
    if (_channel == channel) {
        _channel = nullptr;
        _channel_changed.notify_all();
    }
}

bool VrixWrapper::set_primary_surface_size(int32_t width, int32_t height) {
    // The plug-in's numbers are not trusted: a surface the channel can hold.
    uint32_t w = uint32_t(std::clamp<int64_t>(width, 1, MAX_WIDTH));
    uint32_t h = uint32_t(std::clamp<int64_t>(height, 1, MAX_HEIGHT));
    _plugin_width = int32_t(w);
    _plugin_height = int32_t(h);
    _surface_reset = true;
    auto state = std::make_shared<ResetState>();
    {
        Lock guard(_channel_lock);
        // The event is created and pushed under the channel lock, so the channel cannot be
        // forgotten between the check and the push.
        if (!_channel || _stopping) {
            LOG_INFO("reset create primary surface failed.");
            return false;
        }
        auto* event = new ResetSurfaceEvent(*_channel, state, w, h);
        _channel->get_process_loop().push_event(event);
        event->unref();
    }
    // Until the channel answers, or it disconnects (its uninit waits for this thread: no waiting then).
    bool ok = false;
    // Waits in slices; between them the channel lock is checked, and a stop or a forgotten channel
    // ends the wait with ok still false.
    for (;;) {
        {
            Lock guard(state->lock);
            if (state->done_changed.wait_for(guard, 50000000ull, [&] { return state->done; })) {
                ok = state->ok;
                break;
            }
        }
        Lock guard(_channel_lock);
        if (_stopping || !_channel) {
            break;
        }
    }
    if (!ok) {
        LOG_INFO("reset create primary surface failed.");
        return false;
    }
    // Set only once the channel has answered true.
    _active = true;
    return true;
}

void VrixWrapper::forget_session() {
    _active = false;
    _surface_reset = false;
    _plugin_width = 0;
    _plugin_height = 0;
    // Removing the cursor here lets the next init_vrix_interface install it again.
    if (_cursor_installed) {
        set_cad_plugin_cursor(nullptr);
        _cursor_installed = false;
    }
}

int VrixWrapper::exception_call_back(uint32_t kind) {
    VrixWrapper& wrapper = get_instance();
    // Kinds 1 and 3 also post the start-timeout timer message to the session window before the
    // tip; kind 4 only shows its tip; any other kind is ignored, and the plug-in is always told 0.
    switch (kind) {
        case 1:
        case 3: {
            LOG_ERROR(kind == 1 ? "vrix connect host-render fail." : "vrix recv data from host-render fail.");
            if (HWND session = RedWindow::session_window()) {
                PostMessageW(session, WM_TIMER, START_TIMEOUT_TIMER, 0);
            }
            std::string tip = gbk(u"连接桌面失败,请尝试重新接入.");
            wrapper.show_tip(tip.data(), tip.size());
            break;
        }
        case 4: {
            std::string tip = gbk(u"虚拟桌面正在切换显卡,请重新连接.");
            wrapper.show_tip(tip.data(), tip.size());
            break;
        }
        default:
            break;
    }
    return 0;
}

int VrixWrapper::round_to_4(int value) {
    int rest = value % 4;
    // Only a remainder of 3 rounds up: 1023 gives 1024, while 1022 gives 1020 and 1021 gives 1020.
    return rest == 3 ? value + 1 : value - rest;
}

void VrixWrapper::apply_window_size(ApplicationInterface& app, HWND session_window) {
    // Nothing to do when no size is pending (both 0) or the pending size is already the plug-in's
    // size.
    if ((_pending_width == _plugin_width.load() && _pending_height == _plugin_height.load()) ||
        (_pending_width == 0 && _pending_height == 0)) {
        return;
    }
    int width = round_to_4(_pending_width);
    int height = round_to_4(_pending_height);
    app.window_state.width = width;
    app.window_state.height = height;
    // The guest follows: the main channel's loop asks its agent for a display of that size.
    app.get_display_client().post_display_random_set();
    // The pointer moves by the rounding difference, for example 3 pixels left when a width of 1027
    // becomes 1024.
    if (width != _pending_width || height != _pending_height) {
        POINT pointer{};
        if (GetCursorPos(&pointer)) {
            SetCursorPos(pointer.x + (width - _pending_width), pointer.y + (height - _pending_height));
        }
    }
    // After a plug-in surface reset the new area is painted white on the session window.
    if (_surface_reset && session_window) {
        HDC dc = GetDC(session_window);
        if (dc) {
            RECT area{0, 0, width, height};
            HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
            FillRect(dc, &area, white);
            DeleteObject(white);
            ReleaseDC(session_window, dc);
        }
    }
    // Clearing the pending size makes the next call return at once until a new size is pending.
    _pending_width = 0;
    _pending_height = 0;
}
