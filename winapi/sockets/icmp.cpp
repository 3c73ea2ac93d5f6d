// IcmpCreateFile, IcmpCloseHandle and IcmpSendEcho over an unprivileged ICMP socket where the system allows
// one (net.ipv4.ping_group_range), else over a raw ICMP socket where the process may open one (CAP_NET_RAW).
// Only when neither is allowed does an echo fail with ERROR_ACCESS_DENIED.
#include "winapi/icmpapi.h"

#include "kernel/event_fd.h"
#include "sockets/icmp_reply.h"
#include "kernel/kernel_object.h"
#include "kernel/tick_clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace winapi_internal {

namespace {

class IcmpObject : public KernelObject {};

constexpr size_t icmp_header_size = 8;
constexpr uint8_t icmp_echo_reply_type = 0;
constexpr uint8_t icmp_echo_request_type = 8;
constexpr WORD max_request_size = 65500;

// Shared by every handle and thread; the atomic post-increment in IcmpSendEcho gives each echo its
// own sequence number, starting at 1 and wrapping within uint16_t after 65535.
std::atomic<uint16_t> next_sequence{1};
// Read at every IcmpSendEcho; it is set only through icmp_use_raw_only_for_testing.
std::atomic<bool> raw_only{false};

// The identifier of this process's raw echoes; an unprivileged socket gets one from the system.
uint16_t raw_identifier() {
    // A function-local static is computed once, on the first call, so every raw echo of the
    // process and every reply filter use the same identifier.
    static const uint16_t identifier = uint16_t(getpid() ^ 0x4B54);
    return identifier;
}

// Sums the bytes as big-endian 16-bit words, with an odd last byte taken as a high byte, then
// folds the carries and returns the one's complement. It runs over the packet while the checksum
// bytes 2-3 are still zero. Example: 08 00 00 00 00 01 sums to 0x0801 and gives 0xF7FE.
uint16_t checksum(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    }
    if (size & 1) {
        sum += uint32_t(bytes[size - 1] << 8);
    }
    // One fold can carry again, so it repeats. Example: 0x1FFFF folds to 0x10000, then to 0x0001.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint16_t(~sum);
}

// Only these errors move IcmpSendEcho from the unprivileged socket to a raw one; any other failure
// to open is reported as it is.
bool access_refused(int error) {
    return error == EACCES || error == EPERM;
}

uint64_t now_ms() {
    return monotonic_ns() / 1000000;
}

DWORD echo_error_from_errno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EHOSTUNREACH:
        case ECONNREFUSED:
            return IP_DEST_HOST_UNREACHABLE;
        case ENETUNREACH:
            return IP_DEST_NET_UNREACHABLE;
        default:
            return IP_GENERAL_FAILURE;
    }
}

// The IP_* statuses lie at or above IP_STATUS_BASE, and only those are written to reply->Status. A
// Win32 code such as ERROR_ACCESS_DENIED goes only to the last error. The 0 it returns is
// IcmpSendEcho's count of replies.
DWORD fail(PICMP_ECHO_REPLY reply, DWORD error) {
    if (error >= IP_STATUS_BASE) {
        reply->Status = error;
    }
    SetLastError(error);
    return 0;
}

}  // namespace

// The identifier is not checked here: the unprivileged socket receives only its own identifier,
// and strip_raw_echo filters raw datagrams. Type, code 0 and the big-endian sequence in bytes 6-7
// must match what IcmpSendEcho wrote.
bool take_echo_reply(const uint8_t* packet, size_t size, uint16_t sequence, IPAddr source,
                     ULONG round_trip_ms, void* reply_buffer, DWORD reply_size) {
    if (size < icmp_header_size || packet[0] != icmp_echo_reply_type || packet[1] != 0 ||
        (uint16_t)(packet[6] << 8 | packet[7]) != sequence) {
        return false;  // not the answer to this echo
    }
    PICMP_ECHO_REPLY reply = (PICMP_ECHO_REPLY)reply_buffer;
    // The data is clipped to the room after the record. Example: with room for 32 bytes, a 48-byte
    // datagram copies 40 - 8 = 32 bytes.
    size_t data_size = std::min<size_t>(size - icmp_header_size, reply_size - sizeof(ICMP_ECHO_REPLY));
    reply->Address = source;
    reply->Status = IP_SUCCESS;
    reply->RoundTripTime = round_trip_ms;
    reply->DataSize = (USHORT)data_size;
    // Data points into the caller's own buffer, just after the record.
    reply->Data = (uint8_t*)reply_buffer + sizeof(ICMP_ECHO_REPLY);
    std::memcpy(reply->Data, packet + icmp_header_size, data_size);
    return true;
}

void icmp_use_raw_only_for_testing(bool on) {
    raw_only = on;
}

bool strip_raw_echo(uint16_t identifier, const uint8_t** packet, size_t* size) {
    // The high nibble of the first byte is the IP version, and the low nibble is the header length
    // in 32-bit words. Example: 0x45 gives 20 bytes and 0x4F gives 60. Outputs change only when
    // true is returned.
    if (*size < 20 || ((*packet)[0] >> 4) != 4) {
        return false;
    }
    const size_t header = size_t((*packet)[0] & 0x0F) * 4;
    if (header < 20 || *size < header + icmp_header_size) {
        return false;
    }
    const uint8_t* icmp = *packet + header;
    if ((uint16_t)(icmp[4] << 8 | icmp[5]) != identifier) {
        return false;  // another program's echo
    }
    *packet = icmp;
    *size -= header;
    return true;
}

}  // namespace winapi_internal

using namespace winapi_internal;

HANDLE WINAPI IcmpCreateFile() {
    HANDLE handle = handle_insert(std::make_shared<IcmpObject>());
    // handle_insert returns null on failure, and callers test for INVALID_HANDLE_VALUE.
    return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL WINAPI IcmpCloseHandle(HANDLE icmpHandle) {
    if (!handle_lookup_as<IcmpObject>(icmpHandle)) {
        return FALSE;
    }
    return CloseHandle(icmpHandle);
}

DWORD WINAPI IcmpSendEcho(HANDLE icmpHandle, IPAddr destinationAddress, LPVOID requestData, WORD requestSize,
                          PIP_OPTION_INFORMATION requestOptions, LPVOID replyBuffer, DWORD replySize,
                          DWORD timeout) {
    if (!handle_lookup_as<IcmpObject>(icmpHandle)) {
        return 0;
    }
    if (!replyBuffer || (!requestData && requestSize > 0) || requestSize > max_request_size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The buffer must hold the record plus as many bytes as are sent, so an echo of the same data
    // always fits in full.
    if ((uint64_t)replySize < sizeof(ICMP_ECHO_REPLY) + requestSize) {
        SetLastError(IP_BUF_TOO_SMALL);
        return 0;
    }
    PICMP_ECHO_REPLY reply = (PICMP_ECHO_REPLY)replyBuffer;
    // Zeroing first means any failure leaves a record that holds only the destination and, from
    // fail, an IP status.
    std::memset(reply, 0, sizeof *reply);
    reply->Address = destinationAddress;

    // -1 makes the socket invalid, so raw_only goes straight to the raw branch below.
    UniqueFd socket(raw_only ? -1 : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    bool raw = false;
    if (!socket.valid() && (raw_only || access_refused(errno))) {
        socket = UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        raw = true;
    }
    if (!socket.valid()) {
        return fail(reply, echo_error_from_errno(errno));
    }
    // The system fills in the identifier and the checksum of an unprivileged echo, and hands this socket only
    // the replies that carry its identifier. A raw socket sees every ICMP packet the host receives, each
    // behind its IP header: the echo carries our identifier and checksum, and replies are matched on both
    // identifier and sequence.
    uint16_t sequence = next_sequence++;
    // The buffer is zero-filled, so the identifier and checksum start at 0. The system fills them
    // in on the unprivileged path.
    std::vector<uint8_t> packet(icmp_header_size + requestSize, 0);
    packet[0] = icmp_echo_request_type;
    packet[6] = (uint8_t)(sequence >> 8);
    packet[7] = (uint8_t)sequence;
    if (requestSize > 0) {
        std::memcpy(packet.data() + icmp_header_size, requestData, requestSize);
    }
    if (raw) {
        packet[4] = (uint8_t)(raw_identifier() >> 8);
        packet[5] = (uint8_t)raw_identifier();
        uint16_t sum = checksum(packet.data(), packet.size());
        packet[2] = (uint8_t)(sum >> 8);
        packet[3] = (uint8_t)sum;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = destinationAddress;
    // Taken before sendto, so both the round trip and the timeout count from just before the send.
    const uint64_t sent_at = now_ms();
    if (::sendto(socket.get(), packet.data(), packet.size(), 0, (const sockaddr*)&destination,
                 sizeof destination) < 0) {
        return fail(reply, echo_error_from_errno(errno));
    }

    // Room for the largest IP header in front of the largest echo.
    std::vector<uint8_t> received(60 + icmp_header_size + max_request_size);
    for (;;) {
        // Time counts from sent_at across iterations, so unrelated packets do not extend the wait.
        // A timeout of 0 fails at once without polling.
        uint64_t elapsed = now_ms() - sent_at;
        if (elapsed >= timeout) {
            return fail(reply, IP_REQ_TIMED_OUT);
        }
        pollfd ready{socket.get(), POLLIN, 0};
        // Capping at 2^30 ms keeps the int cast positive for large DWORD timeouts; the remaining
        // time is recomputed after each wakeup.
        int polled = ::poll(&ready, 1, (int)std::min<uint64_t>(timeout - elapsed, 1u << 30));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return fail(reply, polled == 0 ? IP_REQ_TIMED_OUT : IP_GENERAL_FAILURE);
        }
        sockaddr_in source{};
        socklen_t source_size = sizeof source;
        ssize_t n =
            ::recvfrom(socket.get(), received.data(), received.size(), 0, (sockaddr*)&source, &source_size);
        if (n < 0) {
            // Readiness can vanish between poll and recvfrom, so EAGAIN simply loops back to the
            // time check.
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail(reply, echo_error_from_errno(errno));
        }
        const uint8_t* echo = received.data();
        size_t size = (size_t)n;
        // Raw datagrams that are malformed or carry another identifier are dropped, and the wait
        // goes on.
        if (raw && !strip_raw_echo(raw_identifier(), &echo, &size)) {
            continue;
        }
        if (take_echo_reply(echo, size, sequence, source.sin_addr.s_addr, (ULONG)(now_ms() - sent_at),
                            replyBuffer, replySize)) {
            // One reply was stored.
            return 1;
        }
    }
}
