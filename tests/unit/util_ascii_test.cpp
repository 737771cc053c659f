/*
 * Checks that the ASCII helpers work on single bytes with no regard for locale or UTF-8: bytes
 * above 0x7F pass through folding unchanged, and are refused as header text and as digits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ascii.hpp"

namespace ascii = velmora::util::ascii;

TEST(Ascii, FoldingTouchesOnlyTheAsciiLetters) {
    EXPECT_EQ(ascii::lower("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
    EXPECT_EQ(ascii::upper("abc-xyz \xC3\xA4@["), "ABC-XYZ \xC3\xA4@[");
    EXPECT_TRUE(ascii::iequals("Transfer-Encoding", "tRANSFER-eNCODING"));
    EXPECT_FALSE(ascii::iequals("chunked", "chunke"));
    // "@" and "`" sit next to the letters; "\xC3\x84" and "\xC3\xA4" differ.
    EXPECT_FALSE(ascii::iequals("@", "`"));
    // 0x84 and 0xA4 differ by 0x20, just as "A" and "a" do, so a comparison that only ignored that
    // bit would call them equal.
    EXPECT_FALSE(ascii::iequals("\xC3\x84", "\xC3\xA4"));
}

TEST(Ascii, TrimRemovesOnlyTheGivenBytes) {
    EXPECT_EQ(ascii::trim(" \t bytes=0-1 \t"), "bytes=0-1");
    EXPECT_EQ(ascii::trim("\r\ninfo\n"), "\r\ninfo\n");
    EXPECT_EQ(ascii::trim("\r\ninfo\n ", " \t\n\r"), "info");
    EXPECT_EQ(ascii::trim(" \t "), "");
    // The explicit length keeps the NULs in the view; built from the literal alone it would end at
    // the first one and be empty.
    EXPECT_EQ(ascii::trim(std::string_view("\0a\0", 3)), std::string_view("\0a\0", 3));
}

TEST(Ascii, PlainHeaderTextIsTabAndPrintableAscii) {
    EXPECT_TRUE(ascii::is_plain_header_text(""));
    EXPECT_TRUE(ascii::is_plain_header_text("Bearer abc\t~ "));
    for (std::string_view bad : {std::string_view("a\nb"), std::string_view("\x7F"), std::string_view("\xC3\xA4"),
                                 std::string_view("a\0b", 3)})
        EXPECT_FALSE(ascii::is_plain_header_text(bad)) << bad;
}

TEST(Ascii, DecimalDigitsWithinSixtyFourBits) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    // 2^64 - 1 is the last value that fits, and one more gives nothing. Both have 20 digits, so
    // counting digits could not tell them apart.
    const std::vector<Case> cases = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"\xD9\xA1", std::nullopt}, // an Arabic-Indic digit one
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::parse_decimal(c.text), c.value) << "'" << c.text << "'";
}
