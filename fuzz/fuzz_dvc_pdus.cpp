// The dynamic-channel manager fed arbitrary guest PDUs, with the stand-in plug-ins behind it (the echo as
// libktwclip, the one closing its channel inside its receive call as libktwdisk, built beside this target
// under the folder named as ProgramFiles). Input: agent message payloads, each a u16 little-endian length
// and that many bytes (fewer at the end of the input). Every channel is closed again after each input.
#include <cstdint>
#include <cstdlib>

#include "devices/usbredirhost/usb_trace.h"
#include "dvc/plugin.h"
#include "platform/session_block.h"
#include "runtime/log.h"

namespace {

class NullHost : public DvcHost {
public:
    void send_agent_raw_message(uint32_t, uint32_t size, const uint8_t* data, uint32_t channel_id) override {
        // What the main channel client does before posting.
        FlowCtrlConsumeTokens(channel_id, uint64_t(size) + 20);
        volatile uint8_t sink = size ? data[size - 1] : 0;
        (void)sink;
    }
    ProcessLoop& application_loop() override { return loop; }
    bool is_debug_mode() override { return false; }

    ProcessLoop loop{nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NullHost& host = *new NullHost;  // never destroyed: the flow control's timer is armed on its loop
    static DVC_MANAGER* manager = [] {
        log_set_threshold(unsigned(-1));
        usb_trace_set_output(false);
        setenv("ProgramFiles", DVC_PLUGIN_ROOT, 1);
        SessionBlock::set_u32(SessionBlock::COMPONENT_CONFIG + 4, 1);  // libktwclip
        SessionBlock::set_u32(SessionBlock::DISK_MAP_CONFIG, 1);       // libktwdisk
        SessionBlock::set_u32(SessionBlock::CLIP_RATE, 1 << 30);       // a bucket that never runs dry
        if (!DvcManager::Init(&host) || DvcManager::current_manager()->plugin_count != 2) {
            abort();  // the stand-ins must be in their folder
        }
        return DvcManager::current_manager();
    }();

    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = size_t(data[at]) | size_t(data[at + 1]) << 8;
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        DvcManager::on_agent_data(data + at, uint32_t(length));
        at += length;
    }
    manager->terminate(manager);
    return 0;
}
