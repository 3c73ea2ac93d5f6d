#include "winapi/icmpapi.h"
#include "sockets/icmp_reply.h"
#include "winapi/windows.h"

#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr IPAddr loopback = 0x0100007F;  // 127.0.0.1 in network order

// Over whichever socket the system allows, then over a raw socket only (what a root process such as CI's
// falls back to where unprivileged ping sockets are refused). Skipped only where neither may be opened.
TEST(IcmpTest, EchoToLoopbackReturnsTheDataAndARoundTrip) {
    for (bool raw_only : {false, true}) {
        SCOPED_TRACE(raw_only ? "raw socket" : "any socket");
        winapi_internal::icmp_use_raw_only_for_testing(raw_only);
        HANDLE icmp = IcmpCreateFile();
        ASSERT_NE(icmp, INVALID_HANDLE_VALUE);
        char request[32];
        std::memset(request, raw_only ? 'R' : 'E', sizeof request);
        std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof request + 8);
        DWORD count = IcmpSendEcho(icmp, loopback, request, sizeof request, nullptr, reply.data(),
                                   (DWORD)reply.size(), 2000);
        DWORD error = GetLastError();
        winapi_internal::icmp_use_raw_only_for_testing(false);
        EXPECT_TRUE(IcmpCloseHandle(icmp));
        if (count == 0 && error == ERROR_ACCESS_DENIED) {
            ASSERT_NE(geteuid(), 0u) << "root may open raw sockets";
            GTEST_SKIP()
                << "this user may open neither ping sockets (net.ipv4.ping_group_range) nor raw ones";
        }
        ASSERT_EQ(count, 1u) << error;
        const ICMP_ECHO_REPLY* echo = (const ICMP_ECHO_REPLY*)reply.data();
        EXPECT_EQ(echo->Status, (ULONG)IP_SUCCESS);
        EXPECT_EQ(echo->Address, loopback);
        ASSERT_EQ(echo->DataSize, sizeof request);
        EXPECT_EQ(echo->Data, reply.data() + sizeof(ICMP_ECHO_REPLY));
        EXPECT_EQ(std::memcmp(echo->Data, request, sizeof request), 0);
    }
}

// A raw socket hands over every ICMP packet behind its IP header: only well-formed ones with our identifier
// get through, stripped of the header.
TEST(IcmpTest, RawDatagramsAreStrippedAndMatchedOnTheIdentifier) {
    std::vector<uint8_t> packet(20 + 8 + 4, 0);
    packet[0] = 0x45;
    packet[20 + 4] = 0x12;
    packet[20 + 5] = 0x34;
    struct Case {
        const char* name;
        uint8_t first;
        size_t size;
        uint16_t identifier;
        bool kept;
    } cases[] = {
        {"whole", 0x45, packet.size(), 0x1234, true},
        {"another identifier", 0x45, packet.size(), 0x1235, false},
        {"IPv6", 0x65, packet.size(), 0x1234, false},
        {"header length below 20", 0x44, packet.size(), 0x1234, false},
        {"header longer than the datagram", 0x4F, packet.size(), 0x1234, false},
        {"echo header cut", 0x45, 20 + 7, 0x1234, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        packet[0] = c.first;
        const uint8_t* echo = packet.data();
        size_t size = c.size;
        EXPECT_EQ(winapi_internal::strip_raw_echo(c.identifier, &echo, &size), c.kept);
        EXPECT_EQ(echo, c.kept ? packet.data() + 20 : packet.data());
        EXPECT_EQ(size, c.kept ? c.size - 20 : c.size);
    }
}

TEST(IcmpTest, RefusedRequestsSendNothing) {
    HANDLE icmp = IcmpCreateFile();
    ASSERT_NE(icmp, INVALID_HANDLE_VALUE);
    char request[32] = {};
    // Record and data must fit; the record is larger in a 64-bit program than in a 32-bit one.
    std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof request - 1);
    EXPECT_EQ(IcmpSendEcho(icmp, loopback, request, sizeof request, nullptr, reply.data(),
                           (DWORD)reply.size(), 200),
              0u);
    EXPECT_EQ(GetLastError(), (DWORD)IP_BUF_TOO_SMALL);
    EXPECT_EQ(IcmpSendEcho(icmp, loopback, nullptr, 4, nullptr, reply.data(), (DWORD)reply.size(), 200), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(IcmpCloseHandle(icmp));

    EXPECT_EQ(IcmpSendEcho(icmp, loopback, request, sizeof request, nullptr, reply.data(),
                           (DWORD)reply.size(), 200),
              0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(IcmpCloseHandle(event)) << "only ICMP handles";
    CloseHandle(event);
}

}  // namespace
