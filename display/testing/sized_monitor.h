// A monitor of the tests' own: at the origin, of a given size (its registry and current sizes the same), in
// or out of sync; mode changes do nothing.
#pragma once

#include "platform/monitor.h"

class SizedMonitor : public Monitor {
public:
    SizedMonitor(int width, int height, bool out_of_sync = false)
        : Monitor(0), _size{width, height}, _out_of_sync(out_of_sync) {}
    int get_depth() override { return 32; }
    Point get_position() override { return Point{0, 0}; }
    Point get_size() override { return _size; }
    bool is_out_of_sync() override { return _out_of_sync; }
    int get_screen_id() override { return 0; }
    Point get_register_display_size() override { return _size; }
    Point get_cur_display_size() override { return _size; }
    void set_mode(int, int) override {}
    void restore() override {}

private:
    Point _size;
    bool _out_of_sync;
};
