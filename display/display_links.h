// DisplayLinks: the display, cursor and inputs channels of one client, linked where the factories make them.
// A display channel works with the cursor channel of its id (which hands it the shapes in client mouse mode)
// and with the client's first inputs channel (where the pointer over the display goes); the cursor channel
// with the first display channel of its id. Whichever of them is made first, the link forms when the other
// one joins; a channel leaves as it goes, so the others never reach it afterwards.
//
// Any thread: the factories join the channels on the main channel's thread while the application's thread
// uses the links on connects and disconnects. The other channel is only used under the links' lock.
#pragma once

#include "runtime/threads.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ChannelClient;
class CursorChannel;
class CursorDisplay;
class DisplayChannel;
class InputsChannel;

class DisplayLinks : public std::enable_shared_from_this<DisplayLinks> {
public:
    // The links of a client's channels, made on first use. Any thread.
    static std::shared_ptr<DisplayLinks> of(ChannelClient& client);

    // A channel just made joins the client's others; it keeps the links and leaves them as it goes.
    void join(DisplayChannel& display);
    void join(CursorChannel& cursor);
    void join(InputsChannel& inputs);
    void leave(DisplayChannel& display);
    void leave(CursorChannel& cursor);
    void leave(InputsChannel& inputs);

    // Under the links' lock, the callback gets the linked channel; nothing happens when there is none.
    void with_cursor(uint8_t id, const std::function<void(CursorChannel&)>& use);
    void with_inputs(const std::function<void(InputsChannel&)>& use);
    void with_display(uint8_t id, const std::function<void(CursorDisplay&)>& use);

private:
    Mutex _lock;
    // In the order they joined.
    std::vector<DisplayChannel*> _displays;
    std::vector<CursorChannel*> _cursors;
    std::vector<InputsChannel*> _inputs;
};
