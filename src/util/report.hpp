#pragma once
// A start-up error: a chain of messages, the outermost context first and the
// root cause last. Each start-up step wraps the error of the step below it
// with one context message.

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {

class Report {
public:
    explicit Report(std::string message) { chain_.push_back(std::move(message)); }
    // A message with the causes below it (outer to inner), e.g. an error
    // value's display text followed by its own cause chain.
    Report(std::string message, std::vector<std::string> causes) {
        chain_.push_back(std::move(message));
        for (auto& c : causes) chain_.push_back(std::move(c));
    }
    static Report from_chain(std::vector<std::string> chain) {
        Report r("");
        r.chain_ = std::move(chain);
        if (r.chain_.empty()) r.chain_.push_back("");
        return r;
    }

    // This error wrapped in one more context message.
    Report context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& message() const { return chain_.front(); }

    // The report written to standard error for a failed run:
    // "Error: <outer>", then "Caused by:" and the causes (see report.cpp).
    std::string render() const;

private:
    std::vector<std::string> chain_;
};

// An operating-system error in the form the reports and error texts use:
// the system's message followed by the error number, e.g.
// "No such file or directory (os error 2)". Other categories give their
// message alone.
std::string os_error_text(const std::error_code& ec);

} // namespace velmora
