// The framing checks around the request parser that need no socket: the
// Content-Length of a head.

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
