// The framing checks around the request parser that need no socket: the
// Content-Length of a head, and what a chunked body's parser is left
// waiting on.

#include <gtest/gtest.h>

#include <string>

#include "http/request_head.hpp"

using namespace velmora::http;

// The check returns an empty optional when it has nothing against the head. Blanks and tabs around
// the digits pass; a sign, a gap between digits, a list, a hex prefix, an empty value or a folded
// second line is refused.
TEST(RequestHead, ContentLengthIsOneNumberBetweenOptionalWhiteSpace) {
    struct Case {
        std::string field; // the line after "Host: x\r\n", CRLF and all
        bool refused;
    };
    const Case cases[] = {
        {"Content-Length: 12\r\n", false},
        {"Content-Length:12\r\n", false},
        {"content-length:  12\r\n", false},
        {"Content-Length:\t12\r\n", false},
        {"Content-Length: \t \t 12 \t \r\n", false},
        {"Content-Length: 12\n", false},
        {"Content-Length: 0\r\n", false},
        {"Content-Length: +12\r\n", true},
        {"Content-Length:  +12\r\n", true},
        {"Content-Length: -1\r\n", true},
        {"Content-Length: 1 2\r\n", true},
        {"Content-Length: 1\t2\r\n", true},
        {"Content-Length: 12, 12\r\n", true},
        {"Content-Length: 0x5\r\n", true},
        {"Content-Length: 12;\r\n", true},
        {"Content-Length:\r\n", true},
        {"Content-Length: \t \r\n", true},
        {"Content-Length: 1\r\n\t2\r\n", true},
        {"Content-Length: 1\r\n 2\r\n", true},
        // A field of another name is none of this check's business.
        {"X-Content-Length: +1\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The field brings its own line end, so the last CRLF here is the blank line that closes
        // the head. A case of two lines, such as "1\r\n\t2\r\n", thus becomes a folded value
        // inside the same head.
        const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n";
        auto refusal = content_length_refusal(head);
        ASSERT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_EQ(refusal->status, 400u);
            EXPECT_EQ(refusal->text, "Bad Request: Content-Length is not a plain number");
        }
    }
}

// A result of none means that more bytes could still complete the line; bare_line_feed means that
// an LF came without a CR before it, so waiting would not help. Trailer lines and the blank line
// after the 0 chunk follow the same rule.
TEST(RequestHead, AChunkLineEndedByABareLineFeedIsNotWaitedOn) {
    struct Case {
        std::string waiting;
        ChunkFault fault;
    };
    // This is 102 characters against the limit of 64 passed below: the first 64 alone are within
    // it, the whole is too long, and with an LF at its end the line is named for the LF and not
    // for its length.
    const std::string long_line = "5;" + std::string(100, 'a');
    const Case cases[] = {
        {"", ChunkFault::none},
        {"c", ChunkFault::none},
        {"c\r", ChunkFault::none},
        {"\r\nc;name=value\r", ChunkFault::none},
        {"0\r\nTrailer: x\r\n", ChunkFault::none},
        {"0\r\nTrailer: x\r\n\r", ChunkFault::none},
        {"c\n{\"a\":1}", ChunkFault::bare_line_feed},
        {"\n", ChunkFault::bare_line_feed},
        {"\nc\r\n", ChunkFault::bare_line_feed},
        {"\r\nc\n", ChunkFault::bare_line_feed},
        {"c;name=\"a\nb", ChunkFault::bare_line_feed},
        {"0\n\n", ChunkFault::bare_line_feed},
        {"0\r\n\n", ChunkFault::bare_line_feed},
        {"0\r\nTrailer: x\n", ChunkFault::bare_line_feed},
        {"0\r\nTrailer: x\r\n\n", ChunkFault::bare_line_feed},
        {long_line.substr(0, 64), ChunkFault::none},
        {long_line, ChunkFault::too_long},
        {long_line + "\n", ChunkFault::bare_line_feed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.waiting));
        EXPECT_EQ(chunk_wait_fault(c.waiting, 64), c.fault);
    }
}

// What counts is the end of the refused line, after a CRLF that may stand in front of it. In
// "zz\r\n{\n}\r\n" that line is "zz" and ends properly, so the later LF is not blamed.
TEST(RequestHead, AChunkLineTheParserRefusedIsNamedForItsBareLineFeed) {
    struct Case {
        std::string unparsed; // from the line the parser refused
        ChunkFault fault;
    };
    const Case cases[] = {
        {"c\n{\"a\":1}\r\n0\r\n\r\n", ChunkFault::bare_line_feed},
        {"\r\nc\n{\"a\":1}\r\n", ChunkFault::bare_line_feed},
        {"\n0\r\n\r\n", ChunkFault::bare_line_feed},
        {"zz\r\n{\n}\r\n", ChunkFault::none}, // the LF is in what would be data
        {"\r\nzz\r\n", ChunkFault::none},
        {"X\r\n", ChunkFault::none},
        {"", ChunkFault::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.unparsed));
        EXPECT_EQ(chunk_refusal_fault(c.unparsed), c.fault);
    }
}

TEST(RequestHead, ChunkExtensionsHoldNoControlCharacter) {
    // The parser takes any byte in a quoted value; these are what it hands
    // over once the line has ended at its CRLF.
    struct Case {
        std::string extensions;
        ChunkFault fault;
    };
    // A tab and the bytes of a UTF-8 letter pass, an LF has its own fault, and NUL, 0x1b and 0x7f
    // count as control characters. The NUL case gives its length, 11, because a string made from
    // the bare literal would stop at the NUL.
    const Case cases[] = {
        {"", ChunkFault::none},
        {";name", ChunkFault::none},
        {"; name = value ;x", ChunkFault::none},
        {";name=\"a \\\" b\tc\"", ChunkFault::none},
        {";name=\"\xc3\xa4\"", ChunkFault::none},
        {";name=\"a\nb\"", ChunkFault::bare_line_feed},
        {";name=\"\nContent-Length: 5\"", ChunkFault::bare_line_feed},
        {std::string(";name=\"a\0b\"", 11), ChunkFault::control_character},
        {";name=\"a\x7f\"", ChunkFault::control_character},
        {";name=\"a\x1b\"", ChunkFault::control_character},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extensions));
        EXPECT_EQ(chunk_extensions_fault(c.extensions), c.fault);
    }
}
