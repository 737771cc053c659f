// Unicode helpers: validation, scalar counts, trimming Unicode white space
// and lower-casing beyond ASCII.

#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace u = velmora::util::unicode;

namespace {

TEST(Unicode, Validation) {
    // A lone lead byte (\xc3) and a stray continuation byte (\x80) fail as well as the forms
    // marked below.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"abc", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},
        {"\xc0\xaf", false} /* overlong */,
        {"\xed\xa0\x80", false} /* surrogate */,
        {"\xf4\x90\x80\x80", false} /* above U+10FFFF */,
        {"\xff", false},
        {"a\x80", false},
    };
    for (auto& [s, ok] : cases) EXPECT_EQ(u::is_valid_utf8(s), ok) << s;
    // The bad byte becomes U+FFFD, three bytes long, and its neighbours stay.
    EXPECT_EQ(u::to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Unicode, CountTrimLower) {
    EXPECT_EQ(u::char_count("Müller"), 6u);
    // Scalars are counted, not visible characters: e plus a combining accent is two.
    EXPECT_EQ(u::char_count("e\xcc\x81"), 2u);
    // U+3000 and U+00A0 count as white space.
    EXPECT_EQ(u::trim("\xe3\x80\x80 \t Max\xc2\xa0\n"), "Max");
    EXPECT_EQ(u::trim(" \xe2\x80\x83 "), "");
    EXPECT_EQ(u::trim("a b"), "a b");
    // ß is already lower case and stays.
    EXPECT_EQ(u::to_lower("ÄÖÜ Straße ABC"), "äöü straße abc");
}

} // namespace
