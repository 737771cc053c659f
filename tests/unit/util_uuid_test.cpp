/*
 * Checks UUID conversion between 16 bytes and text both ways, the marking of bytes as version 4,
 * and the refusal of malformed text.
 */
#include <gtest/gtest.h>

#include "util/uuid.hpp"

using namespace velmora::util;

TEST(Uuid, TextAndBack) {
    UuidBytes b{};
    // 17 is 0x11, so byte i prints as its hex digit doubled, which would expose swapped bytes.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 17);
    const std::string text = uuid_text(b);
    EXPECT_EQ(text, "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(parse_uuid(text), b);
    EXPECT_EQ(parse_uuid("00112233-4455-6677-8899-AABBCCDDEEFF"), b);
    auto v4 = uuid_text(as_uuid_v4(b));
    // Characters 14 and 19 open the third and fourth groups and hold the version and the variant.
    EXPECT_EQ(v4[14], '4');
    EXPECT_TRUE(v4[19] == '8' || v4[19] == '9' || v4[19] == 'a' || v4[19] == 'b') << v4;
    for (const char* bad : {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeeffa",
                            "001122334-455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeefg",
                            "00112233_4455_6677_8899_aabbccddeeff"})
        EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
}
