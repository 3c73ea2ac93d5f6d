// A foreign-menu client as another program of the user writes it from README: it finds the session's pipe (a
// Unix stream socket in the runtime folder, named by a hash of the pipe's name), sends its init record and
// reads what the session tells it. Each message goes as its length, then its bytes. Its sockets are plain
// POSIX ones, kept out of the Windows layer's headers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace session_process {

class ForeignMenuClient {
public:
    ForeignMenuClient() = default;
    ForeignMenuClient(const ForeignMenuClient&) = delete;
    ForeignMenuClient& operator=(const ForeignMenuClient&) = delete;
    ~ForeignMenuClient();

    // Connects to the pipe of the session `session_pid` whose runtime folder is given, and sends the init
    // record with the title; false when either fails.
    bool connect(const std::string& runtime_folder, pid_t session_pid, const std::string& title);
    // The id of the next message the session sends; 0 when none comes within timeout_ms (or the pipe closed).
    uint32_t next(uint32_t timeout_ms);

private:
    int socket_ = -1;
    std::vector<uint8_t> received_;
};

}  // namespace session_process
