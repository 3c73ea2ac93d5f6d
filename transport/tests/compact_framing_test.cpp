// The type codes of compact headers.
#include <gtest/gtest.h>

#include "transport/channel/compact_framing.h"

namespace {

TEST(CompactCodes, MapToMessageTypes) {
    struct Case {
        uint8_t code;
        uint16_t type;
    };
    // Each pair is a code and the message type it must map to; codes such as 10, 31, 68, 0x7F and
    // 0x80 expect 0.
    const Case cases[] = {{0, 0},         {1, 1},         {9, 9},    {10, 0},   {31, 0},     {32, 101},
                          {39, 108},      {40, 122},      {44, 126}, {45, 302}, {0x2F, 304}, {62, 319},
                          {63, 360},      {0x40, 361},    {66, 363}, {67, 800}, {68, 0},     {0x7F, 0},
                          {0xAD, 0x812E}, {0x81, 0x8001}, {0x80, 0}};
    for (const Case& c : cases) {
        // The int cast makes the failure message print the code as a number, since a uint8_t
        // streams as a character.
        EXPECT_EQ(c.type, CompactFraming::message_type(c.code)) << "code " << int(c.code);
    }
}

}  // namespace
