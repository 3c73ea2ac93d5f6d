/*
 * Sends one ICMP echo to a host and reports its round trip in milliseconds. resolve turns the host
 * text into an IPv4 address. get_icmp_ping then loads Iphlpapi.dll on each call, looks up its
 * three ICMP functions and opens an ICMP handle. It sends a 32-byte echo that waits at most 200
 * ms. The handle and library are released on every path after they are obtained, and the output
 * gets PING_FAILED_MS whenever no successful reply arrives.
 */
#include "platform/platform.h"

#include "runtime/log.h"
#include "winapi/icmpapi.h"
#include "winapi/winsock2.h"
#include "winapi/ws2tcpip.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Written to the output on each failure path where the pointer is non-null, so a caller that
// ignores the returned bool still reads a large delay instead of an unset value.
const double PING_FAILED_MS = 100000;
const WORD ECHO_DATA_SIZE = 32;
const DWORD ECHO_TIMEOUT_MS = 200;

// A dotted address, else the first IPv4 address of the name. getaddrinfo, unlike gethostbyname, may be called
// from any thread: the probe runs on a timer-queue thread.
bool resolve(const char* host, IPAddr* address) {
    IPAddr dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        *address = dotted;
        return true;
    }
    ADDRINFOA hints = {};
    // IPv4 only, because IPAddr holds a single four-byte address.
    hints.ai_family = AF_INET;
    ADDRINFOA* found = NULL;
    if (getaddrinfo(host, NULL, &hints, &found) != 0 || !found) {
        return false;
    }
    bool ok = false;
    // The loop stops at the first usable entry; later addresses of the name are ignored.
    for (ADDRINFOA* entry = found; entry && !ok; entry = entry->ai_next) {
        // The length check comes before the cast so a short address record is never read as a
        // sockaddr_in.
        if (entry->ai_family == AF_INET && entry->ai_addr && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = ((const sockaddr_in*)entry->ai_addr)->sin_addr.s_addr;
            ok = true;
        }
    }
    // The list is freed whether or not a usable entry was found.
    freeaddrinfo(found);
    return ok;
}

}  // namespace

// Returns true only when a reply came back with IP_SUCCESS.
bool Platform::get_icmp_ping(const char* host, double* round_trip_ms) {
    double round_trip = PING_FAILED_MS;
    bool ok = false;
    if (!host || !round_trip_ms) {
        LOG_WARN("invalid param");
        if (round_trip_ms) {
            *round_trip_ms = round_trip;
        }
        return false;
    }
    IPAddr address = 0;
    if (!resolve(host, &address)) {
        LOG_WARN("can not parse host %s", host);
        *round_trip_ms = round_trip;
        return false;
    }
    // Loaded and freed within each call, so no library reference is held between probes.
    HMODULE iphlpapi = LoadLibraryA("Iphlpapi.dll");
    if (!iphlpapi) {
        LOG_WARN("load iphlpapi failed %d", (int)GetLastError());
        *round_trip_ms = round_trip;
        return false;
    }
    typedef HANDLE(WINAPI * IcmpCreateFileProc)();
    typedef BOOL(WINAPI * IcmpCloseHandleProc)(HANDLE);
    typedef DWORD(WINAPI * IcmpSendEchoProc)(HANDLE, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION, LPVOID,
                                             DWORD, DWORD);
    IcmpCreateFileProc create_file = (IcmpCreateFileProc)(void*)GetProcAddress(iphlpapi, "IcmpCreateFile");
    IcmpCloseHandleProc close_handle =
        (IcmpCloseHandleProc)(void*)GetProcAddress(iphlpapi, "IcmpCloseHandle");
    IcmpSendEchoProc send_echo = (IcmpSendEchoProc)(void*)GetProcAddress(iphlpapi, "IcmpSendEcho");
    if (!create_file || !close_handle || !send_echo) {
        LOG_WARN("get proc address icmp failed %d", (int)GetLastError());
        FreeLibrary(iphlpapi);
        *round_trip_ms = round_trip;
        return false;
    }
    HANDLE icmp = create_file();
    if (icmp == INVALID_HANDLE_VALUE) {
        LOG_WARN("ICMP ERROR status %d lerr %d", -1, (int)GetLastError());
        FreeLibrary(iphlpapi);
        *round_trip_ms = round_trip;
        return false;
    }
    char request[ECHO_DATA_SIZE];
    memset(request, 'E', sizeof(request));
    // Room for the reply record, the echoed data and an ICMP error, whatever the record's size in this build.
    std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + ECHO_DATA_SIZE + 8);
    DWORD replies = send_echo(icmp, address, request, ECHO_DATA_SIZE, NULL, reply.data(), (DWORD)reply.size(),
                              ECHO_TIMEOUT_MS);
    const ICMP_ECHO_REPLY* echo = (const ICMP_ECHO_REPLY*)reply.data();
    if (replies == 0 || echo->Status != IP_SUCCESS) {
        DWORD error = GetLastError();
        // Shared by every thread that probes; exchange lets only the first access-denied failure
        // print the long warning.
        static std::atomic<bool> refusal_told{false};
        if (replies == 0 && error == ERROR_ACCESS_DENIED && !refusal_told.exchange(true)) {
            LOG_WARN(
                "ICMP echo not permitted: neither an unprivileged ping socket (net.ipv4.ping_group_range) "
                "nor a "
                "raw socket (CAP_NET_RAW) is allowed, every echo fails");
        }
        SetLastError(error);
        LOG_WARN("ICMP ERROR status %d lerr %d", (int)echo->Status, (int)error);
    } else {
        round_trip = echo->RoundTripTime;
        // A reply that reports 0 ms is replaced by a value below one millisecond, e.g. rand() %
        // 1000 = 437 gives 0.437.
        if (round_trip == 0) {
            round_trip = (rand() % 1000) / 1000.0;
        }
        ok = true;
    }
    // The handle is closed before the library is freed, because close_handle points into that
    // library.
    close_handle(icmp);
    FreeLibrary(iphlpapi);
    *round_trip_ms = round_trip;
    return ok;
}
