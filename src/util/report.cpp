/*
 * Turns a chain of messages into the text of a failed run. render() puts the front message first
 * and lists the rest as causes, numbered from 0 when there are at least two. It relies on the
 * chain never being empty.
 */
#include "util/report.hpp"

#include <cstdio>

namespace velmora {

namespace {
// Continuation lines of a multi-line message keep the cause's indentation.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += indent;
    }
}
} // namespace

std::string Report::render() const {
    std::string out = "Error: ";
    append_indented(out, chain_.front(), "");
    out += '\n';
    if (chain_.size() > 1) {
        out += "\nCaused by:\n";
        const bool numbered = chain_.size() > 2;
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            if (numbered) {
                char num[32];
                // Five columns of number plus ": " make seven characters, which is why
                // continuation lines are indented by seven. The first of several causes starts
                // with "    0: ".
                std::snprintf(num, sizeof num, "%5zu: ", i - 1);
                out += num;
                append_indented(out, chain_[i], std::string(7, ' '));
            } else {
                out += "    ";
                append_indented(out, chain_[i], std::string(4, ' '));
            }
            out += '\n';
        }
    }
    return out;
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

} // namespace velmora
