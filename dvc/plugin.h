// DvcManager: the host side of the dynamic channels. At every connection it builds the plug-ins' context from
// the session's settings, sets up the flow control of the plug-ins' channels, creates the manager with the
// host's call-backs and loads the plug-in libraries the session's settings ask for; at disconnection it ends
// them again. Init and Uninit run on the main thread.
#pragma once

#include "dvc/dvc_plugin_api.h"
#include "dvc/flow_ctrl.h"
#include "runtime/process_loop.h"

#include <cstdint>
#include <memory>
#include <string>

// What the dynamic channels use of the main channel client (RedClient).
class DvcHost {
public:
    virtual ~DvcHost() {}
    // Posts one agent message of the type carrying the bytes; channel_id names the dynamic channel it belongs
    // to (its token bucket is charged). Any thread; may wait on the bucket.
    virtual void send_agent_raw_message(uint32_t type, uint32_t size, const uint8_t* data,
                                        uint32_t channel_id) = 0;
    // The application's main loop, where the flow-control timer runs.
    virtual ProcessLoop& application_loop() = 0;
    virtual bool is_debug_mode() = 0;
};

class DvcManager {
public:
    // The plug-in libraries by type, tried in the order 1, 4, 5, 6, 7.
    static const char* const PLUGIN_FILES[8];
    // Where they are looked for, expanded from the environment ("\" is this platform's "/").
    static const char* const PLUGIN_FOLDER;

    // True when a manager exists afterwards. Plug-ins that fail to load do not change the result.
    static bool Init(DvcHost* client);
    // Ends the manager and the flow control of the connection: the plug-ins' exit event is set, waiting
    // senders are released, every channel is closed, the listeners' exit call-backs run and the libraries
    // are freed.
    static void Uninit();
    // Uninit when client is the client of the current connection (the client is going away).
    static void Uninit(DvcHost* client);

    // The path of a plug-in file: the folder expanded, the file appended, at most 259 characters.
    static std::string QmtBuildPluginPath(const char* file);
    // Loads one plug-in into the manager of the handle (see the plug-in header for what it must do).
    static void qmt_dvc_load_plugin(QMT_HANDLE* handle, const char* path, DVC_PLUGIN_ARGS* args);

    // An agent message of type 15 from the guest: its PDU to the manager. Main channel thread.
    static void on_agent_data(const uint8_t* data, uint32_t size);

    // The current manager, or null (what the get-manager call-back answers).
    static DVC_MANAGER* current_manager();
    // The plug-ins' context of the connection, or null. Main thread.
    static QELTC_CONTEXT* context();
    // The flow control of the connection's dynamic channels, or null when no rate is set.
    static std::shared_ptr<CFlowCtrlMgr> flow_control();
};

// The flow-lookup call-back: the bucket of the dynamic-channel flow control whose name equals the channel's
// name without regard to case, or null.
extern "C" int DvcLookupTokenBucket(FLOW_CTRL_TOKEN_BUCKET** out, const char* channel_name);

// Charges bytes to the token bucket of the dynamic channel with that id. Returns at once without a flow
// control manager, without such a channel or without a bucket; otherwise may wait (see CFlowMgrBase).
CFlowMgrBase::ChargeResult FlowCtrlConsumeTokens(uint32_t channel_id, uint64_t bytes);
