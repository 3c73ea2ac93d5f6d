// CEGUIResourceProvider: hands CEGUI the dialog layer's embedded files by name (gui/embedded_files.h);
// nothing is read from disk. Main thread, inside CEGUI calls.
#pragma once

#include <CEGUI/ResourceProvider.h>

class CEGUIResourceProvider : public CEGUI::ResourceProvider {
public:
    // The name is compared byte for byte (UTF-8, case-sensitive) with the embedded names; the resource group
    // is ignored. The container gets its own copy of the bytes, which CEGUI frees with the container (or
    // unloadRawDataContainer does). Any other name throws CEGUI::GenericException "failed".
    void loadRawDataContainer(const CEGUI::String& filename, CEGUI::RawDataContainer& output,
                              const CEGUI::String& resourceGroup) override;
    // Frees the copy; the container then holds no data and size 0.
    void unloadRawDataContainer(CEGUI::RawDataContainer& data) override;
    // The embedded names that match the wildcard pattern.
    size_t getResourceGroupFileNames(std::vector<CEGUI::String>& out_vec, const CEGUI::String& file_pattern,
                                     const CEGUI::String& resource_group) override;
};
