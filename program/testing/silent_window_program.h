// Another program of the user's on the Windows layer that takes every request for its windows and answers
// none, as one frozen or starved of the processor does: its window socket in the runtime folder, held by
// the test, under the id of a process that lives and is not stopped (a `sleep`). A program's look for a
// window by its title asks it too, and gives up on it only after the layer's time-out. Its sockets are plain
// POSIX ones, kept out of the Windows layer's headers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace session_process {

class SilentWindowProgram {
public:
    explicit SilentWindowProgram(const std::string& runtime_folder);
    SilentWindowProgram(const SilentWindowProgram&) = delete;
    SilentWindowProgram& operator=(const SilentWindowProgram&) = delete;
    ~SilentWindowProgram();

    bool listening() const { return socket_ >= 0; }
    // Whether a program gave up on a request it made since the last let_go(), unanswered: it closed it.
    bool given_up();
    // Ends every request taken or waiting, unanswered: their askers see the end at once.
    void let_go();

private:
    void take_requests();

    pid_t pid_ = -1;
    std::string path_;
    int socket_ = -1;
    std::vector<int> requests_;
};

}  // namespace session_process
