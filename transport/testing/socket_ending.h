// The TCP side of how a scripted server ends a connection, on the connection's descriptor (a SOCKET is one):
// what the Winsock layer does not offer, as the system's own calls. Kept apart from the Winsock headers,
// whose names and numbers differ from the system's.
#pragma once

namespace socket_ending {

// Holds the bytes sent from now on back until the sending side is shut down, so that they leave in one
// segment with the FIN (TCP_CORK).
bool hold_bytes(int fd);
// The sending side shut down: the FIN, joined to bytes still held.
bool shut_sending(int fd);
// A close of the descriptor after this resets the connection instead of ending it (a zero linger).
bool reset_on_close(int fd);

}  // namespace socket_ending
