/*
 * Feeds a request body through the multipart parser as it arrives and turns the way it ended into
 * one outcome for the caller's `done`. read_form settles boundary and limit and hands a sink to
 * the response; the sink takes the bytes in write and answers in finish.
 */
#include "api/multipart_form.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace velmora::api::multipart_form {
namespace {

// Feeds the parser with the body as the server hands it on.
class FormSink final : public http::BodySink {
public:
    FormSink(http::MultipartParser parser, std::function<http::Response(FormRead)> done)
        : parser_(std::move(parser)), done_(std::move(done)) {}

    http::Flow write(std::string_view bytes) override {
        if (auto fed = parser_.feed(bytes); !fed) {
            // Kept so that finish reports this error and not a body failure that follows it.
            outcome_ = std::unexpected(std::move(fed.error()));
            return http::Flow::stop;
        }
        if (parser_.complete() || parser_.stopped()) {
            // A form stopped by a callback counts as read too; the callback's owner must remember
            // why it stopped, as read_form_into does with `refusal`.
            outcome_ = FormRead{};
            return http::Flow::stop;
        }
        return http::Flow::proceed;
    }

    http::Response finish(std::optional<http::BodyError> failure) override {
        if (!outcome_) {
            if (failure) {
                auto kind = failure->kind == http::BodyError::Kind::TooLarge ? http::MultipartError::Kind::BodyTooLarge
                                                                             : http::MultipartError::Kind::BodyRead;
                outcome_ = std::unexpected(parser_.interrupt(kind, failure->message));
            } else {
                // The body ended without a failure, so the parser judges whether the form was
                // whole.
                outcome_ = parser_.finish();
            }
        }
        // Moves the outcome out, so finish may run only once.
        return done_(std::move(*outcome_));
    }

private:
    http::MultipartParser parser_;
    std::function<http::Response(FormRead)> done_;
    std::optional<FormRead> outcome_;
};

} // namespace

http::Response read_form(http::Request& req, http::MultipartCallbacks callbacks,
                         std::function<http::Response(FormRead)> done) {
    auto boundary = http::parse_boundary(req.header("content-type").value_or(""));
    if (!boundary) return done(std::unexpected(std::move(boundary.error())));

    http::MultipartLimits limits;
    limits.body_limit = req.effective_body_limit();
    http::MultipartParser parser(std::move(*boundary), limits, std::move(callbacks));
    return http::Response::after_body(std::make_shared<FormSink>(std::move(parser), std::move(done)));
}

} // namespace velmora::api::multipart_form
