#include "app/core_component.h"

#include "runtime/log.h"

#include <cstring>
#include <mutex>

namespace {

typedef int (*DisableWindowLockScreenProc)(int flag);
typedef int (*ShowTipInfoProc)(const char* text, uint32_t length);

}  // namespace

bool DisableWindowLockScreen(int flag) {
    HMODULE module = LoadCoreComModule();
    if (!module) {
        LOG_ERROR("load voranthcore failed.");
        return false;
    }
    DisableWindowLockScreenProc proc =
        (DisableWindowLockScreenProc)(void*)GetProcAddress(module, "DisableWindowLockScreen");
    if (!proc) {
        LOG_ERROR("get voranthcore functions DisableWindowLockScreen failed.");
        FreeLibrary(module);
        return false;
    }
    if (!proc(flag)) {
        LOG_ERROR("DisableWindowLockScreen failed.");
        FreeLibrary(module);
        return false;
    }
    FreeLibrary(module);
    return true;
}

bool ShowCoreTip(const char* gbk_text, uint32_t length) {
    // Loaded once and kept, as the 3D plug-in's wrapper keeps it.
    static HMODULE module = nullptr;
    static ShowTipInfoProc show = nullptr;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (!show) {
        if (!module) {
            module = LoadCoreComModule();
        }
        if (!module) {
            LOG_ERROR("LoadModuleByProgId of voranthecore fail.");
            return false;
        }
        show = (ShowTipInfoProc)(void*)GetProcAddress(module, "CSCM_ShowTipInfo");
        if (!show) {
            LOG_ERROR("Get proc address of CSCM_ShowTipInfo fail.");
            return false;
        }
    }
    show(gbk_text, length);
    return true;
}
