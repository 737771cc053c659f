// The framing checks around the request parser that need no socket: the
// Content-Length of a head, and what a chunked body's parser is left
// waiting on.

#include <gtest/gtest.h>

#include <string>

#include "http/request_head.hpp"

using namespace velmora::http;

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
        const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n";
        auto refusal = content_length_refusal(head);
        ASSERT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_EQ(refusal->status, 400u);
            EXPECT_EQ(refusal->text, "Bad Request: Content-Length is not a plain number");
        }
    }
}

TEST(RequestHead, AChunkLineEndedByABareLineFeedIsNotWaitedOn) {
    struct Case {
        std::string waiting;
        ChunkWait wait;
    };
    const std::string long_line = "5;" + std::string(100, 'a');
    const Case cases[] = {
        {"", ChunkWait::more},
        {"c", ChunkWait::more},
        {"c\r", ChunkWait::more},
        {"\r\nc;name=value\r", ChunkWait::more},
        {"0\r\nTrailer: x\r\n", ChunkWait::more},
        {"0\r\nTrailer: x\r\n\r", ChunkWait::more},
        {"c\n{\"a\":1}", ChunkWait::bare_line_feed},
        {"\n", ChunkWait::bare_line_feed},
        {"\nc\r\n", ChunkWait::bare_line_feed},
        {"\r\nc\n", ChunkWait::bare_line_feed},
        {"0\n\n", ChunkWait::bare_line_feed},
        {"0\r\n\n", ChunkWait::bare_line_feed},
        {"0\r\nTrailer: x\n", ChunkWait::bare_line_feed},
        {"0\r\nTrailer: x\r\n\n", ChunkWait::bare_line_feed},
        {long_line.substr(0, 64), ChunkWait::more},
        {long_line, ChunkWait::too_long},
        {long_line + "\n", ChunkWait::bare_line_feed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.waiting));
        EXPECT_EQ(chunk_wait(c.waiting, 64), c.wait);
    }
}
