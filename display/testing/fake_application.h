// A stand-in application for the display tests: a real main loop that the test turns by hand, screens made
// on demand as RedScreens, and a record of the key and screen calls the display code makes.
#pragma once

#include "app/application_interface.h"
#include "runtime/process_loop.h"

#include <map>
#include <ostream>
#include <vector>

class RedScreen;

class FakeApplication : public ApplicationInterface {
public:
    FakeApplication();
    ~FakeApplication() override;

    ProcessLoop& main_loop() override { return _loop; }
    RedClient& get_client() override;
    bool connect(const std::string&, int, int, const std::string&, const std::string&, const uint64_t*, int,
                 const std::string&) override {
        return false;
    }
    void quit() override {}
    void on_disconnected(int) override {}
    void post_visibility(int) override {}
    bool reg_read_userinfo(const uint8_t*) override { return false; }
    void reg_write_userinfo_values(bool, int32_t, int32_t) override {}
    // Screens 0 and 1 (two heads) are made on first use (800 x 600), held by the application until the fake
    // goes.
    SessionScreen* get_screen(int id) override;
    SessionScreen* find_screen(int id) override;
    void on_screen_destroyed(int id, bool) override { destroyed_screens.push_back(id); }
    void resize_screen(SessionScreen* screen, int width, int height, int) override;
    // Gives the screen the monitor set in monitor_for_screen when it has none.
    void assign_monitors() override;
    void enter_full_screen() override {}
    void exit_full_screen() override {}
    void toggle_full_screen() override { full_screen_toggles++; }
    void restore_monitors() override {}
    Monitor* find_monitor(SessionScreen*) override { return nullptr; }
    bool get_monitors_extent(POINT&) override { return false; }
    void on_key_down(int key_code, bool) override { keys.push_back(key_code); }
    void on_key_up(int key_code) override { keys.push_back(-key_code); }
    void set_key_handler(KeyHandler&) override {}
    void remove_key_handler(KeyHandler&) override {}
    void unpress_all() override { unpress_calls++; }
    void sync_modifier_keys() override {}
    void reset_sticky() override {}
    void init_remainder() override {}
    void show_gui() override {}
    void hide_gui() override {}

    // The screen of that id made by get_screen, or null.
    RedScreen* screen(int id = 0);
    // Runs what other threads posted to the main loop.
    void run_events() { _loop.run_queued_events(); }

    std::vector<int> keys;  // key downs as codes, key ups as negative codes
    Monitor* monitor_for_screen = nullptr;
    std::vector<int> destroyed_screens;
    // The sizes resize_screen was asked for, each after its screen's id.
    struct Resize {
        int screen;
        int width;
        int height;
        bool operator==(const Resize& other) const {
            return screen == other.screen && width == other.width && height == other.height;
        }
        friend std::ostream& operator<<(std::ostream& out, const Resize& resize) {
            return out << "screen " << resize.screen << " " << resize.width << "x" << resize.height;
        }
    };
    std::vector<Resize> resizes;
    int full_screen_toggles = 0;
    int unpress_calls = 0;

private:
    ProcessLoop _loop;
    std::map<int, RedScreen*> _screens;
};
