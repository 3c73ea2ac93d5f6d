/*
 * Creates and vets the per-user runtime folder. runtime_folder picks $XDG_RUNTIME_DIR/ktwsession
 * or /tmp/ktwsession-<uid> and hands it to make_private_folder. That function creates the folder,
 * or accepts an entry already there only if it is a real folder owned by the effective user, and
 * narrows its mode to 0700. Both functions report failure with the last error set.
 */
#include "kernel/runtime_folder.h"

#include "kernel/event_fd.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi_internal {

bool make_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(kernel_error_from_errno(errno));
        return false;
    }
    // /tmp is shared: someone else may have put a link or their own folder here first.
    struct stat info;
    // lstat, not stat, so a symbolic link is seen as a link and refused below rather than
    // followed.
    if (::lstat(path.c_str(), &info) != 0) {
        SetLastError(kernel_error_from_errno(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Only group or other permission bits trigger chmod: a mode of 0755 has 055 set and becomes
    // 0700, while 0700 is left alone.
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        SetLastError(kernel_error_from_errno(errno));
        return false;
    }
    return true;
}

std::string runtime_folder() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (base && base[0] == '/') {
        folder = std::string(base) + "/ktwsession";
    } else {
        folder = "/tmp/ktwsession-" + std::to_string(::geteuid());
    }
    return make_private_folder(folder) ? folder : std::string();
}

}  // namespace winapi_internal
