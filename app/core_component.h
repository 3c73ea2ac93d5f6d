// Control of the maker's core component through its exports. Finding and loading it, and the text helpers
// of the tunnel's connection block, live in the transport below (the tunnel needs them too).
#pragma once

#include "transport/tunnel/core_component_loader.h"

#include "winapi/windows.h"

// Forbids (1) or allows (0) the local lock screen through the core component.
bool DisableWindowLockScreen(int flag);

// Shows a tip through the core component's CSCM_ShowTipInfo (the text in GBK, without its NUL); false,
// logged, when the component or the export is missing.
bool ShowCoreTip(const char* gbk_text, uint32_t length);
