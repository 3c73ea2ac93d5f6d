// Stand-in dynamic-channel plug-ins, one source built three ways:
//   STAND_IN_KIND_echo          listeners "ECHO" and "KTW_DYNVC_KTWCLIP": every message comes back whole; the
//                               message "CONFIG" is answered with the plug-in's configuration block (u32
//                               words)
//   STAND_IN_KIND_self_close    listener "SELFCLOSE": closes its channel inside its receive call and fails it
//   STAND_IN_KIND_failing_init  registers "FAILINIT", then fails its init
// Each instance is freed by its close call-back, so a second close or a use after it shows in the sanitizer
// build.
#include "dvc/dvc_plugin_api.h"

#include <cstring>
#include <vector>

namespace {

struct Instance {
    DVC_INSTANCE base;  // first: the manager sees this record
    uint32_t channel_id;
};

std::vector<uint8_t> g_config;  // the configuration block of the last init

[[maybe_unused]] int echo_recv(DVC_INSTANCE* instance, const uint8_t* bytes, uint32_t length) {
    if (length == 6 && memcmp(bytes, "CONFIG", 6) == 0) {
        return instance->send(instance, 0, 0, g_config.data(), uint32_t(g_config.size()));
    }
    if (length == 0) {
        return 0;
    }
    return instance->send(instance, 0, 0, bytes, length);
}

[[maybe_unused]] int self_close_recv(DVC_INSTANCE* instance, const uint8_t*, uint32_t) {
    qmt_dvc_close_channel(instance);
    return 7;  // and a failure, which must not close it a second time
}

void close_instance(DVC_INSTANCE* instance) {
    Instance* own = reinterpret_cast<Instance*>(instance);
    memset(own, 0xEE, sizeof(*own));
    delete own;
}

int create(DVC_LISTENER* listener, uint32_t channel_id, DVC_INSTANCE** out) {
    Instance* instance = new Instance();
    instance->channel_id = channel_id;
#if defined(STAND_IN_KIND_self_close)
    instance->base.recv_callback = self_close_recv;
#else
    instance->base.recv_callback = echo_recv;
#endif
    instance->base.close_callback = close_instance;
    *out = &instance->base;
    return 1;
}

DVC_LISTENER make_listener(const char* name) {
    DVC_LISTENER listener;
    memset(&listener, 0, sizeof(listener));
    listener.name = name;
    listener.create = create;
    return listener;
}

#if defined(STAND_IN_KIND_echo)
DVC_LISTENER g_listeners[2] = {make_listener("ECHO"), make_listener("KTW_DYNVC_KTWCLIP")};
#elif defined(STAND_IN_KIND_self_close)
DVC_LISTENER g_listeners[1] = {make_listener("SELFCLOSE")};
#else
DVC_LISTENER g_listeners[1] = {make_listener("FAILINIT")};
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int dvc_plugin_init(DVC_MANAGER* manager,
                                                                      DVC_PLUGIN_ARGS* args) {
    if (!manager || !args || !args->config) {
        return 0;
    }
    // The block's length follows from its type: 5 words, 2 for type 6, 6 for type 7.
    const uint32_t type = args->config[0];
    const size_t words = type == 6 ? 2 : type == 7 ? 6 : 5;
    g_config.assign(reinterpret_cast<const uint8_t*>(args->config),
                    reinterpret_cast<const uint8_t*>(args->config) + words * 4);
    for (DVC_LISTENER& listener : g_listeners) {
        if (manager->listener_count >= DVC_MAX_LISTENERS) {
            return 0;
        }
        manager->listeners[manager->listener_count++] = &listener;
    }
#if defined(STAND_IN_KIND_failing_init)
    return 0;
#else
    return 1;
#endif
}
