/*
 * Serves CEGUI's file requests from the program's embedded files, so nothing is read from disk.
 * Each load hands CEGUI its own heap copy of the bytes, and unloading frees it. Pattern listings
 * are matched against the same embedded names with fnmatch.
 */
#include "gui/resource_provider.h"

#include "gui/embedded_files.h"
#include "runtime/log.h"

#include <CEGUI/Exceptions.h>

#include <fnmatch.h>

#include <cstring>
#include <string>

void CEGUIResourceProvider::loadRawDataContainer(const CEGUI::String& filename,
                                                 CEGUI::RawDataContainer& output,
                                                 const CEGUI::String& resourceGroup) {
    std::string name(filename.c_str());
    LOG_DEBUG("%s", name.c_str());
    // Linear search with an exact, case-sensitive comparison; the first match wins.
    for (const EmbeddedFile& file : embedded_files()) {
        if (name == file.name) {
            // CEGUI frees a container's data with delete[] (its destructor releases it): never our constants.
            CEGUI::uint8* copy = new CEGUI::uint8[file.size];
            memcpy(copy, file.data, file.size);
            // Any data the container already held is released before the new copy is set.
            output.release();
            output.setData(copy);
            output.setSize(file.size);
            LOG_DEBUG("size %d", int(file.size));
            return;
        }
    }
    throw CEGUI::GenericException("failed");
}

void CEGUIResourceProvider::unloadRawDataContainer(CEGUI::RawDataContainer& data) {
    data.release();
    data.setData(nullptr);
    data.setSize(0);
}

// Matches are appended to out_vec without clearing it, and the return value counts only the names
// added by this call; with flags 0, '*' also matches '/'.
size_t CEGUIResourceProvider::getResourceGroupFileNames(std::vector<CEGUI::String>& out_vec,
                                                        const CEGUI::String& file_pattern,
                                                        const CEGUI::String& resource_group) {
    size_t found = 0;
    for (const EmbeddedFile& file : embedded_files()) {
        if (fnmatch(file_pattern.c_str(), file.name, 0) == 0) {
            out_vec.push_back(file.name);
            found++;
        }
    }
    return found;
}
