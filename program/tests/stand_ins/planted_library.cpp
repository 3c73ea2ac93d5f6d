// A library under the camera library's file name ("libusbredir2.so") that notes each load: its constructor
// appends the file it was loaded from to the file KTW_PLANTED_MARKER names. The library-search tests leave it
// where a bare name must not find it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void note_load() {
    const char* marker = getenv("KTW_PLANTED_MARKER");
    if (!marker) {
        return;
    }
    Dl_info info{};
    const char* file =
        dladdr(reinterpret_cast<void*>(&note_load), &info) && info.dli_fname ? info.dli_fname : "?";
    int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, file, strlen(file));
    written = write(fd, "\n", 1);
    (void)written;
    close(fd);
}

}  // namespace
