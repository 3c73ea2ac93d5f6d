/*
 * Starts the session process on Windows. WinMain splits the command line and either forwards a
 * "base" word as a message posted to an already running session window, or takes the
 * single-instance mutex (skipped in debug mode), adds the plug-in folder to the library search and
 * fills the application's parts before running Application::main inside a catch-all. setup_parts
 * wires channel factories, USB flow-control callbacks and video plug-in hooks into
 * Application::parts(), keeping any hook already set. The cleanup after the try block runs whether
 * the main loop returned or threw.
 */
#include "program/win_main.h"

#include "program/crash_record.h"

#include "app/application.h"
#include "app/core_component.h"
#include "app/standin_screen.h"
#include "devices/playback_channel.h"
#include "devices/record_channel.h"
#include "devices/usb_redir_channel.h"
#include "devices/usb_redirector_manager.h"
#include "dvc/flow_ctrl.h"
#include "dvc/plugin.h"
#include "display/screen/application_layers.h"
#include "display/cursor_channel.h"
#include "display/display_channel.h"
#include "display/inputs_channel.h"
#include "display/screen/red_screen.h"
#include "display/screen/red_window.h"
#include "codecs/mix_wrapper.h"
#include "platform/parent_blocks.h"
#include "gui/gui.h"
#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// Messages the session window takes from remote commands.
const UINT WM_RESTART_DIALOG = 0x905;
const UINT WM_TOGGLE_FULL_SCREEN = 0x907;
const UINT WM_NETWORK_STATE_FILE = 0x912;

// One remote command word with the message and wparam posted for it; post_remote_command always
// sends 0 as lparam.
struct RemoteCommand {
    const char* word;
    UINT message;
    WPARAM wparam;
};

// Searched in order with a case-insensitive compare, so the first matching word wins; the system
// commands send WM_SYSCOMMAND with the SC_ value as wparam, the others send this file's own
// messages with wparam 0.
const RemoteCommand REMOTE_COMMANDS[] = {
    {"restore", WM_SYSCOMMAND, SC_RESTORE},   {"close", WM_SYSCOMMAND, SC_CLOSE},
    {"maximize", WM_SYSCOMMAND, SC_MAXIMIZE}, {"minimize", WM_SYSCOMMAND, SC_MINIMIZE},
    {"window", WM_TOGGLE_FULL_SCREEN, 0},     {"restart", WM_RESTART_DIALOG, 0},
    {"netstat", WM_NETWORK_STATE_FILE, 0},
};

HINSTANCE the_instance = nullptr;

// The inputs and cursor channels talk to the application, which exists only once the session runs: their
// factories are made on the first channel list.
class ProgramInputsFactory : public ChannelFactory {
public:
    ProgramInputsFactory() : ChannelFactory(SPICE_CHANNEL_INPUTS) {}
    // The application is looked up on every call rather than at construction, so this static
    // factory can be registered before the application exists; with no application no channel is
    // made and nullptr is returned.
    RedChannel* create(ChannelClient& client, uint8_t id) override {
        ApplicationInterface* app = ApplicationInterface::instance();
        if (!app) {
            LOG_WARN("no application for the inputs channel");
            return nullptr;
        }
        return InputsFactory(*app).create(client, id);
    }
};

class ProgramCursorFactory : public ChannelFactory {
public:
    ProgramCursorFactory() : ChannelFactory(SPICE_CHANNEL_CURSOR) {}
    // Same pattern as the inputs factory: a warning and nullptr when no application is running.
    RedChannel* create(ChannelClient& client, uint8_t id) override {
        ApplicationInterface* app = ApplicationInterface::instance();
        if (!app) {
            LOG_WARN("no application for the cursor channel");
            return nullptr;
        }
        return CursorFactory(*app).create(client, id);
    }
};

// The USB redirection's token bucket, refilled on the application's main loop.
CUsbFlowCtrlMgr* usb_flow = nullptr;

// The four callbacks are start, consume, stop and destroy. Start builds the manager on the
// application's main loop and returns false, leaving usb_flow null, when there is no application
// or the manager's init fails. Consume and stop call through usb_flow, so they rely on a
// successful start. Start ignores both of its arguments.
const UsbFlowControl usb_flow_control = {[](uint32_t, uint32_t) {
                                             ApplicationInterface* app = ApplicationInterface::instance();
                                             if (!app) {
                                                 return false;
                                             }
                                             usb_flow = new CUsbFlowCtrlMgr(app->main_loop());
                                             if (!usb_flow->UsbFlowCtrlMgrInit()) {
                                                 delete usb_flow;
                                                 usb_flow = nullptr;
                                                 return false;
                                             }
                                             return true;
                                         },
                                         [](uint64_t bytes) { usb_flow->UsbFlowCtrlConsumeTokens(bytes); },
                                         [] { usb_flow->Stop(); },
                                         [] {
                                             // Deleting null does nothing, so destroy after a
                                             // failed start has no effect; resetting usb_flow lets
                                             // a later start build a fresh manager.
                                             delete usb_flow;
                                             usb_flow = nullptr;
                                         }};

// The factories are function statics, so the pointers stored in channel_factories stay valid for
// the rest of the process, and repeated calls register the same objects.
void setup_parts() {
    static ProgramInputsFactory inputs_factory;
    static ProgramCursorFactory cursor_factory;
    static DisplayFactory display_factory;
    static PlaybackFactory playback_factory;
    static RecordFactory record_factory;
    static UsbRedirFactory usb_redir_factory;
    ApplicationParts& parts = Application::parts();
#ifdef KTWSESSION_VERSION
    parts.version = KTWSESSION_VERSION;
#else
    parts.version = "???";
#endif
    // Each hook is installed only while it is still empty, so one set before this call is kept.
    if (!parts.create_screen) {
        parts.create_screen = [](Application& app, int id, const std::string& title, int width, int height) {
            return new RedScreen(app, id, title, width, height);
        };
    }
    if (!parts.init_window) {
        parts.init_window = [] {
            RedWindow::init();
            return true;
        };
    }
    if (!parts.create_info_layer) {
        install_application_layers(parts);
    }
    if (!parts.create_gui) {
        install_gui(parts);
    }

    // The video plug-in reaches the session window, and the application reaches the plug-in.
    MixWrapper::WindowHooks hooks;
    hooks.session_window = RedWindow::session_window;
    hooks.watermark_on = [] {
        std::optional<ParentBlocks::Watermark> settings = ParentBlocks::watermark();
        // The watermark counts as on only when the parent settings exist and bit 0 of their first
        // element is set; missing settings mean off.
        return settings.has_value() && ((*settings)[0] & 1) != 0;
    };
    hooks.watermark_dc = RedWindow::watermark_dc;
    MixWrapper::get_instance().set_window_hooks(hooks);
    MixWrapperConfig video_config;
    // Whether video is enabled is read once, here: either the plug-in or its tunnel setting being
    // non-zero is enough. The anti-capture setting, by contrast, is read again each time its
    // lambda runs.
    video_config.enabled = SessionBlock::video_plugin() != 0 || SessionBlock::video_plugin_tunnel() != 0;
    video_config.anti_capture_on = [] { return SessionBlock::anti_screen_capture() != 0; };
    MixWrapper::get_instance().configure(video_config);
    parts.video_plugin_active = [] { return MixWrapper::get_instance().active(); };
    parts.video_plugin_sizes = [](uint32_t& width, uint32_t& height) {
        MixWrapper::get_instance().update_sizes(width, height);
    };

    parts.channel_factories[SPICE_CHANNEL_DISPLAY] = &display_factory;
    parts.channel_factories[SPICE_CHANNEL_INPUTS] = &inputs_factory;
    parts.channel_factories[SPICE_CHANNEL_CURSOR] = &cursor_factory;
    parts.channel_factories[SPICE_CHANNEL_PLAYBACK] = &playback_factory;
    parts.channel_factories[SPICE_CHANNEL_RECORD] = &record_factory;
    parts.channel_factories[SPICE_CHANNEL_USBREDIR] = &usb_redir_factory;
    // The flow-control table has static storage, so the channel may keep the pointer for the life
    // of the process.
    UsbRedirChannel::set_flow_control(&usb_flow_control);
    parts.add_system_hub = [](uint32_t vendor, uint32_t product) {
        UsbRedirectorManager::instance().AddSystemHubDev(vendor, product);
    };
    // Tests only: the maker's PC-in-one desktop mode, which X never gives, for what the session does in it.
    if (getenv("KTW_TEST_PC_IN_ONE")) {
        Platform::set_pc_in_one_mode_for_testing(true);
    }
}

// Bare library names are looked for in the plug-in folder too, right after the program's own folder (on
// Windows the program is installed there): the USB tray and the camera library, say.
void add_plugin_folder() {
    const std::string pattern = DvcManager::PLUGIN_FOLDER;
    const std::u16string wide(pattern.begin(), pattern.end());  // ASCII
    WCHAR folder[MAX_PATH];
    DWORD length = ExpandEnvironmentStringsW(wide.c_str(), folder, MAX_PATH);
    // ExpandEnvironmentStringsW returns 0 on failure and, when the buffer is too small, the size
    // it would need, which exceeds MAX_PATH; in both cases no folder is added.
    if (length == 0 || length > MAX_PATH) {
        return;
    }
    AddDllDirectory(folder);
}

}  // namespace

void install_crash_filter() {
    // The crash record goes to ktwlog.log under this program's application data folder.
    install_crash_record(Platform::app_data_folder("ktwsession") + "/ktwlog.log");
}

// A word that matches no entry, a missing window and a failed post all give 1, so the code alone
// cannot tell them apart.
int post_remote_command(const std::string& word) {
    for (const RemoteCommand& command : REMOTE_COMMANDS) {
        if (strcasecmp(word.c_str(), command.word) != 0) {
            continue;
        }
        HWND window = FindWindowW(StandInScreen::WINDOW_CLASS, nullptr);
        if (!window) {
            OutputDebugStringA("base find failed");
            return 1;
        }
        // The post does not wait for the session to handle the command: 0 only means the message
        // was queued.
        return PostMessageW(window, command.message, command.wparam, 0) ? 0 : 1;
    }
    return 1;
}

// argv[0] is skipped. Example: argv {prog, a b, x"y, ""} yields "a b" "x\"y" "".
std::string make_command_line(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (!line.empty()) {
            line += ' ';
        }
        // Empty words are quoted too, so they come back as an empty argument; only a word without
        // spaces, tabs or quotes is copied bare.
        if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
            line += word;
            continue;
        }
        line += '"';
        for (char c : word) {
            if (c == '"') {
                line += '\\';
            }
            line += c;
        }
        line += '"';
    }
    return line;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    Application::init_logger();
    install_crash_filter();
    the_instance = instance;
    // A null command line is treated as an empty one.
    std::string line = command_line ? command_line : "";
    std::vector<std::string> words = split_command_line(line);

    // Exactly two words, the first being base, select a remote command: it is posted, and the
    // process exits before the mutex, the plug-in folder or the parts are touched.
    if (words.size() == 2 && strcasecmp(words[0].c_str(), "base") == 0) {
        return post_remote_command(words[1]);
    }
    // The debug word skips the single-instance mutex, so a debug session can run beside a normal
    // one.
    if (!words.empty() && strcasecmp(words[0].c_str(), "debug") == 0) {
        ApplicationInterface::debug_mode = true;
    } else {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, KTW_INSTANCE_MUTEX);
        // ERROR_ALREADY_EXISTS means another process holds the mutex, so this handle is closed and
        // the process exits with 1. A null handle from a failed create does not stop startup.
        if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
            LOG_ERROR("Mutex already exists, KTWSession is already running...");
            CloseHandle(mutex);
            return 1;
        }
        ApplicationInterface::debug_mode = false;
        // The mutex is kept for the life of the process.
    }

    add_plugin_folder();
    setup_parts();
    // Stays 1 if anything before Application::main throws.
    int exit_code = 1;
    try {
        WSADATA wsa;
        int result = WSAStartup(MAKEWORD(2, 2), &wsa);
        if (result != 0) {
            // Thrown inside the try block, so the Exception handler catches it and its error code
            // becomes the exit code.
            THROW("WSAStartup failed %d", result);
        }
        // The application receives the whole command line, not the split words.
        exit_code = Application::main(line);
        LOG_INFO("Voranth zub client terminated (exitcode = %d)", exit_code);
    } catch (Exception& e) {
        LOG_ERROR("unhandle Exception: %s", e.what());
        exit_code = e.get_error_code();
    } catch (std::exception& e) {
        LOG_ERROR("unhandle exception: %s", e.what());
        exit_code = 1;
    } catch (...) {
        LOG_ERROR("unhandled exception");
        exit_code = 1;
    }
    // In the PC-in-one mode the session forbids the local lock screen (at each unlock of the local desktop):
    // it is allowed again once the session is over, however it ended.
    if (Platform::pc_in_one_mode()) {
        DisableWindowLockScreen(0);
        LOG_INFO("nuvo system: ktwsession quit,allow physic pc lock screen.");
    }
    // These calls come after the try block, so they run both on a normal return and after any
    // caught exception.
    UsbRedirectorManager::EndRetryThreads();
    // The CAD cursor's shared state goes with the process: its layered windows closed, its bitmaps freed.
    Platform::destroy_cad_cursor();
    UsbRedirectorManager::camera_uninit();
    log_close();
    return exit_code;
}
