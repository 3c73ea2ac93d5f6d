// The 3D host-render plug-in ("voravad.dll", loaded by name) for virtual machines whose graphics the host
// renders: started with an init block when the display channel connects, it resizes the primary surface
// through a call-back, reports connection failures (which end the session) and shows tips through the maker's
// core component; stopped when the display channel disconnects.
#pragma once

#include "runtime/threads.h"
#include "winapi/windows.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class DisplayChannel;
class ApplicationInterface;

// The block handed to the plug-in's init entry. The fixed fields keep their offsets; the four call-back
// words at the end have the platform's pointer width (4 bytes each in a 32-bit build: 424 bytes).
#pragma pack(push, 1)
struct VrixInitFixed {
    uint8_t tunnel;               // 0: 1 when the session goes through the tunnel
    uint8_t anti_screenshot;      // 1
    uint8_t zero1[2];             // 2
    uint32_t session_window;      // 4: the session window's handle (handles fit in 32 bits)
    uint64_t vm_id;               // 8
    uint32_t host_ip;             // 16: network order
    uint32_t max_width;           // 20: 4096
    uint32_t max_height;          // 24: 2160
    uint32_t vrix_params[4];      // 28: bytes 944 to 959 of the session block
    uint8_t tunnel_session[129];  // 44
    uint8_t vdi_user_name[128];   // 173
    char host_text[100];          // 301: dotted, NUL-terminated
    uint8_t zero2[3];             // 401
    uint32_t host_port;           // 404
};
#pragma pack(pop)
static_assert(sizeof(VrixInitFixed) == 408, "fixed part of the init block");
static_assert(offsetof(VrixInitFixed, vm_id) == 8 && offsetof(VrixInitFixed, vrix_params) == 28 &&
                  offsetof(VrixInitFixed, tunnel_session) == 44 &&
                  offsetof(VrixInitFixed, vdi_user_name) == 173 &&
                  offsetof(VrixInitFixed, host_text) == 301 && offsetof(VrixInitFixed, host_port) == 404,
              "init block offsets");

typedef int (*VrixExceptionCallback)(uint32_t kind);
typedef void (*VrixLogFunction)(unsigned level, const char* function, unsigned line, const char* format, ...);
typedef int (*VrixResizeCallback)(int32_t width, int32_t height);

struct VrixInitBlock {
    VrixInitFixed fixed;
    VrixExceptionCallback exception_call_back;
    VrixLogFunction log;
    VrixResizeCallback resize_call_back;
    void* zero3;
};
static_assert(offsetof(VrixInitBlock, exception_call_back) == 408, "call-backs follow the fixed part");
static_assert(sizeof(VrixInitBlock) == 408 + 4 * sizeof(void*), "424 bytes in a 32-bit build");

class VrixWrapper {
public:
    static VrixWrapper& get_instance();
    // A wrapper over another library (tests); the process-wide one loads "voravad.dll".
    explicit VrixWrapper(const char16_t* library);
    ~VrixWrapper();

    // True unless the graphic type is 1 or 3 (callers combine it with a nonzero graphic type).
    static bool is_host_render_type();
    bool init_vrix_interface();
    // Display channel's on_connect: starts the plug-in for a host-rendered machine.
    bool vrix_plugin_init();
    // Display channel's on_disconnect: stops the plug-in; a resize waiting for the channel gives up.
    void vrix_plugin_uninit();
    bool load_tip_info_function();
    void show_tip(const char* gbk_text, size_t length);

    // The resize call-back's work (plug-in thread): the primary surface recreated at the size, clamped to
    // 1..4096 x 1..2160. False when the channel could not do it (or stopped meanwhile).
    bool set_primary_surface_size(int32_t width, int32_t height);
    static int exception_call_back(uint32_t kind);
    static void fill_init_block(VrixInitBlock* block);

    // Main thread: the session window's size while host rendering, applied when its move or size loop ends.
    void set_pending_window_size(int width, int height) {
        _pending_width = width;
        _pending_height = height;
    }
    void apply_window_size(ApplicationInterface& app, HWND session_window);
    // A size rounded to a multiple of 4 (remainder 3 up, 1 and 2 down).
    static int round_to_4(int value);

    void set_display_channel(DisplayChannel* channel);
    // The channel goes: the wrapper no longer reaches it.
    void forget_display_channel(DisplayChannel* channel);
    bool active() const { return _active.load(); }
    bool surface_reset() const { return _surface_reset.load(); }
    int32_t plugin_width() const { return _plugin_width.load(); }
    int32_t plugin_height() const { return _plugin_height.load(); }
    // What a session left in the process-wide wrapper forgotten (tests, whose process holds more than one
    // session): the active and surface-reset flags and the plug-in surface size back to none, as before the
    // first resize, and the CAD cursor no longer asks the plug-in until the plug-in is started again. The
    // library stays loaded.
    void forget_session();

private:
    struct ResetState;
    class ResetSurfaceEvent;

    void install_cursor();

    std::u16string _library_name;
    HMODULE _library = nullptr;
    bool _resolve_failed = false;  // some entry was missing: the plug-in is never used
    int (*_init)(VrixInitBlock*) = nullptr;
    int (*_uninit)() = nullptr;
    void* _send_data = nullptr;
    void* _hw_cursor = nullptr;
    bool _cursor_installed = false;  // the CAD cursor calls _hw_cursor
    HMODULE _core = nullptr;
    int (*_show_tip)(const char*, uint32_t) = nullptr;
    Mutex _tip_lock;

    Mutex _channel_lock;
    Condition _channel_changed;
    DisplayChannel* _channel = nullptr;  // _channel_lock
    bool _stopping = false;              // _channel_lock: the channel disconnects; resizes give up
    std::atomic<bool> _surface_reset{false};
    std::atomic<bool> _active{false};
    std::atomic<int32_t> _plugin_width{0};
    std::atomic<int32_t> _plugin_height{0};
    int _pending_width = 0;  // main thread
    int _pending_height = 0;
};
