/*
 * Keeps, per client, its display, cursor and inputs channels so each can reach a linked one. `of`
 * hands out one shared DisplayLinks per client address from a process-wide table of weak
 * references. A channel joins to get a shared reference and adds its pointer, and removes it with
 * leave. The with_ methods find the counterpart and run the callback under the same lock that
 * leave takes, so a channel cannot leave while it is being used.
 */
#include "display/display_links.h"

#include "display/cursor_channel.h"
#include "display/display_channel.h"
#include "display/inputs_channel.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace {

template <typename T>
void remove_from(std::vector<T*>& list, T* item) {
    // Erase-remove drops every copy of the pointer, so one leave undoes even a repeated join.
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

template <typename T>
T* first_of_id(const std::vector<T*>& list, uint8_t id) {
    // The first match in join order wins; an empty list or no matching id gives nullptr.
    for (T* item : list) {
        if (item->get_id() == id) {
            return item;
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<DisplayLinks> DisplayLinks::of(ChannelClient& client) {
    // A client's links live as long as a channel of it holds them; a later client at the same address gets
    // new ones.
    static Mutex lock;
    static std::map<ChannelClient*, std::weak_ptr<DisplayLinks>> table;
    Lock guard(lock);
    // Expired entries of other clients are pruned so the table does not grow; the caller's own
    // entry stays to be reused below.
    for (auto it = table.begin(); it != table.end();) {
        it = it->second.expired() && it->first != &client ? table.erase(it) : std::next(it);
    }
    // operator[] inserts an empty weak_ptr for a new client, and locking it yields null, so fresh
    // links are made.
    std::shared_ptr<DisplayLinks> links = table[&client].lock();
    if (!links) {
        links = std::make_shared<DisplayLinks>();
        table[&client] = links;
    }
    return links;
}

void DisplayLinks::join(DisplayChannel& display) {
    // shared_from_this needs these links to be owned by a shared_ptr already, as `of` makes them.
    display.set_links(shared_from_this());
    Lock lock(_lock);
    _displays.push_back(&display);
}

void DisplayLinks::join(CursorChannel& cursor) {
    cursor.set_links(shared_from_this());
    Lock lock(_lock);
    _cursors.push_back(&cursor);
}

void DisplayLinks::join(InputsChannel& inputs) {
    inputs.set_links(shared_from_this());
    Lock lock(_lock);
    _inputs.push_back(&inputs);
}

void DisplayLinks::leave(DisplayChannel& display) {
    Lock lock(_lock);
    remove_from(_displays, &display);
}

void DisplayLinks::leave(CursorChannel& cursor) {
    Lock lock(_lock);
    remove_from(_cursors, &cursor);
}

void DisplayLinks::leave(InputsChannel& inputs) {
    Lock lock(_lock);
    remove_from(_inputs, &inputs);
}

void DisplayLinks::with_cursor(uint8_t id, const std::function<void(CursorChannel&)>& use) {
    Lock lock(_lock);
    if (CursorChannel* cursor = first_of_id(_cursors, id)) {
        use(*cursor);
    }
}

void DisplayLinks::with_inputs(const std::function<void(InputsChannel&)>& use) {
    Lock lock(_lock);
    if (!_inputs.empty()) {
        // Only the earliest-joined inputs channel is used; later ones wait until it leaves.
        use(*_inputs.front());
    }
}

void DisplayLinks::with_display(uint8_t id, const std::function<void(CursorDisplay&)>& use) {
    Lock lock(_lock);
    if (DisplayChannel* display = first_of_id(_displays, id)) {
        use(*display);
    }
}
