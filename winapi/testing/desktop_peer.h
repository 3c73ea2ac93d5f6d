// A window manager (openbox) or compositing manager (xcompmgr) on the private X server, for the tests of
// what those add: the "above" state, decorations, alpha blending. Started by the test, stopped by its process
// id when the object goes (and killed with the test when that is killed).
#pragma once

#include "winapi/testing/layer_access.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/wait.h"
#include "winapi/testing/xvfb_server.h"

#include "peer_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

namespace test_support {

class DesktopPeer {
public:
    enum Kind { WINDOW_MANAGER, COMPOSITOR };

    explicit DesktopPeer(Kind kind) : kind_(kind) {
        pid_ =
            peer_process::start(kind == WINDOW_MANAGER ? std::vector<std::string>{"openbox", "--sm-disable"}
                                                       : std::vector<std::string>{"xcompmgr"});
    }
    ~DesktopPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            wait_gone();
        }
    }
    DesktopPeer(const DesktopPeer&) = delete;
    DesktopPeer& operator=(const DesktopPeer&) = delete;

    // How long the manager may take to come up: a way out only, generous for a loaded machine.
    static constexpr uint32_t kStartMs = 30000;

    static const char* program(Kind kind) { return kind == WINDOW_MANAGER ? "openbox" : "xcompmgr"; }

    // True once the manager runs on the display (its check window or its selection is there), waiting up to
    // kStartMs; false when it ended or never came up.
    bool wait_ready() const {
        if (pid_ <= 0) {
            return false;
        }
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            return false;
        }
        bool ready = false;
        wait_until(kStartMs, [&] {
            if (kind_ == WINDOW_MANAGER) {
                // Set once openbox has read its configuration and manages windows (its check window comes
                // earlier, while map requests can still be lost). The theme property outlives an openbox
                // that ended: the live check window tells that this one set it.
                ready = has_property(display, "_OB_THEME") && checked_window_exists(display);
            } else {
                std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
                ready = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
            }
            int status = 0;
            if (!ready && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return true;
            }
            return ready;
        });
        if (ready && kind_ == WINDOW_MANAGER) {
            ready = manages_a_window(display);
        }
        XCloseDisplay(display);
        return ready;
    }

private:
    // A window of our own is mapped by the manager: it has left its start-up, during which map requests go
    // unanswered (so the probe asks again every 200 ms), waiting up to kStartMs.
    static bool manages_a_window(Display* display) {
        Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        OncePerPeriod ask_again(200);
        bool mapped = wait_until(kStartMs, [&] {
            if (ask_again()) {
                XMapWindow(display, probe);
                XFlush(display);
            }
            XWindowAttributes attributes{};
            return XGetWindowAttributes(display, probe, &attributes) && attributes.map_state == IsViewable;
        });
        XDestroyWindow(display, probe);
        XSync(display, False);
        return mapped;
    }

    // Until the server has let the manager's selection and root properties go (its connection closed), 10 s
    // at most.
    void wait_gone() const {
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            return;
        }
        std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
        wait_until(10000, [&] {
            return kind_ == WINDOW_MANAGER
                       ? !checked_window_exists(display)
                       : XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) == None;
        });
        if (kind_ == WINDOW_MANAGER) {
            // Left on the root by the openbox that ended: the next one is ready only once it set it again.
            XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_OB_THEME", False));
            XSync(display, False);
        }
        XCloseDisplay(display);
    }

    // The window manager's check window is still there.
    static bool checked_window_exists(Display* display) {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        Window check = 0;
        if (XGetWindowProperty(display, DefaultRootWindow(display),
                               XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                               XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
            data && items == 1) {
            check = *reinterpret_cast<Window*>(data);
        }
        if (data) {
            XFree(data);
        }
        if (!check) {
            return false;
        }
        ignore_x_errors();
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, check, &attributes) != 0;
    }

    static bool has_property(Display* display, const char* name) {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        bool found =
            XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0, 1,
                               False, AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
            items > 0;
        if (data) {
            XFree(data);
        }
        return found;
    }

    Kind kind_;
    mutable pid_t pid_ = 0;
};

}  // namespace test_support

// Ends the calling test without the manager running on the private server (a failure under CI).
#define KTW_START_DESKTOP_PEER(name, kind)                         \
    KTW_REQUIRE_PROGRAM(test_support::DesktopPeer::program(kind)); \
    test_support::DesktopPeer name(kind);                          \
    ASSERT_TRUE(name.wait_ready()) << test_support::DesktopPeer::program(kind) << " did not come up"
