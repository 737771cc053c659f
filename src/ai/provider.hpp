#pragma once
// The advice back end: a no-op provider when advice is off and an
// OpenAI-compatible chat-completions provider otherwise. Providers are
// immutable once built and shared by every request that uses them.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/ai_advice.hpp"
#include "domain/ai_settings.hpp"
#include "util/thread_starter.hpp"

namespace velmora::http {
class HttpClient;
}

namespace velmora::ai {

using domain::ai_advice::ChatMessage;

struct ChatRequest {
    std::vector<ChatMessage> messages;  // in the order the client sent them
    std::optional<std::string> system;  // the system prompt, sent first
};

struct ChatReply {
    std::string content;
    std::string provider;
    std::string model;
};

struct AiError {
    enum class Kind { NotConfigured, BadRequest, Upstream };
    Kind kind;
    std::string message;  // empty for NotConfigured

    static AiError not_configured() { return {Kind::NotConfigured, {}}; }
    static AiError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
    static AiError upstream(std::string m) { return {Kind::Upstream, std::move(m)}; }
};

class AiProvider {
public:
    virtual ~AiProvider() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    // One chat completion; blocks the calling thread until the answer, a
    // failure, the provider's deadline or the end that a stop set.
    [[nodiscard]] virtual std::expected<ChatReply, AiError> complete(ChatRequest request) const = 0;
    // The process is stopping: from `at` on, the calls still under way fail
    // as Upstream, as when the service fails, and so do later ones, at
    // once. Returns at once; safe from any thread.
    virtual void end_calls_at(std::chrono::steady_clock::time_point at) const = 0;
};

class NoopProvider final : public AiProvider {
public:
    std::string name() const override { return "noop"; }
    std::string model() const override { return "none"; }
    [[nodiscard]] std::expected<ChatReply, AiError> complete(ChatRequest) const override {
        return std::unexpected(AiError::not_configured());
    }
    void end_calls_at(std::chrono::steady_clock::time_point) const override {}
};

class OpenAiCompatibleProvider final : public AiProvider {
public:
    // Trailing slashes of the base URL are dropped. The client (whose
    // deadline is the calls') is kept for every call, so connections to the
    // service stay open.
    OpenAiCompatibleProvider(std::string name, std::string model, std::string base_url, std::string api_key,
                             std::unique_ptr<http::HttpClient> client);
    ~OpenAiCompatibleProvider() override;

    std::string name() const override { return name_; }
    std::string model() const override { return model_; }
    const std::string& base_url() const { return base_url_; }
    [[nodiscard]] std::expected<ChatReply, AiError> complete(ChatRequest request) const override;
    void end_calls_at(std::chrono::steady_clock::time_point at) const override;

private:
    std::string name_;
    std::string model_;
    std::string base_url_;
    std::string api_key_;
    std::unique_ptr<http::HttpClient> client_;
};

// The deadline of one provider call: look-up, connect, handshake, request
// and answer together.
inline constexpr std::chrono::seconds provider_timeout{30};

// Picks the provider for the settings (an unknown id or disabled advice
// gives the no-op provider) and builds it, its HTTP client's threads
// started through `start_thread` (empty: std::thread's own). Fails only when
// the system refuses one of those threads, with the reason.
[[nodiscard]] std::expected<std::shared_ptr<const AiProvider>, std::string> build_ai_provider(
    const records::AiSettings& settings, const util::ThreadStarter::Start& start_thread = {});

// The JSON body of a chat-completions request: keys in ascending order,
// the system message first when there is one.
std::string chat_completion_body(const ChatRequest& request, const std::string& model);

} // namespace velmora::ai
