/*
 * Talks to an OpenAI-compatible chat-completions service and turns its reply into a ChatReply or
 * an AiError. build_ai_provider chooses the provider from the settings and gives a real one its
 * own HTTP client. On each call, complete has chat_completion_body write the JSON, posts it with
 * the key and digs the answer text out of the reply. The Record specialisations tell the JSON
 * writer which keys to write.
 */
#include "ai/provider.hpp"

#include "http/client.hpp"
#include "http/status.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "json/writer.hpp"

namespace velmora::ai {

namespace {

// The wire form of the request. Fields are declared in ascending key order,
// which is the order the service sees them in.
struct WireMessage {
    std::string content;
    std::string role;
};
struct CompletionBody {
    std::vector<WireMessage> messages;
    std::string model;
    // Every request carries this value, since chat_completion_body sets only the messages and the
    // model.
    double temperature = 0.4;
};

bool is_blank(std::string_view s) { return util::unicode::trim(s).empty(); }

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search text is found at every position, so the loop below would never end.
    if (what.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The value at a JSON pointer given as its reference tokens: an object is
// entered by key, an array by a decimal index without leading zeros.
const json::Value* at_pointer(const json::Value& root, std::initializer_list<std::string_view> tokens) {
    const json::Value* v = &root;
    for (std::string_view token : tokens) {
        if (v->is_object()) {
            v = v->find(token);
        } else if (v->is_array()) {
            const auto& items = v->as_array();
            // "0" is a valid index, "01" is not.
            if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
            std::size_t index = 0;
            for (char c : token) {
                // Once the index has passed the array's size, a further digit ends the walk, so
                // long digit strings cannot overflow it. With one item, "25" fails at the 5,
                // because 2 is already beyond the end.
                if (c < '0' || c > '9' || index > items.size()) return nullptr;
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            v = index < items.size() ? &items[index] : nullptr;
        } else {
            return nullptr;
        }
        if (!v) return nullptr;
    }
    return v;
}

} // namespace
} // namespace velmora::ai

namespace velmora::json {
// Specialisations must stand in the template's own namespace and before to_json first needs them,
// so velmora::ai is closed above and reopened below.
template <> struct Record<ai::WireMessage> {
    using R = ai::WireMessage;
    static constexpr std::string_view name = "WireMessage";
    static constexpr auto fields = std::make_tuple(field("content", &R::content), field("role", &R::role));
};
template <> struct Record<ai::CompletionBody> {
    using R = ai::CompletionBody;
    static constexpr std::string_view name = "CompletionBody";
    static constexpr auto fields = std::make_tuple(field("messages", &R::messages), field("model", &R::model),
                                                   field("temperature", &R::temperature));
};
} // namespace velmora::json

namespace velmora::ai {

std::string chat_completion_body(const ChatRequest& request, const std::string& model) {
    CompletionBody body;
    body.model = model;
    body.messages.reserve(request.messages.size() + 1);
    // The braces follow the member order of WireMessage, content before role. Both are strings, so
    // swapping them would still compile and send the wrong message.
    if (request.system) body.messages.push_back({*request.system, "system"});
    for (const auto& m : request.messages) body.messages.push_back({m.content, m.role});
    return json::to_json(body);
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string name, std::string model, std::string base_url,
                                                   std::string api_key, std::unique_ptr<http::HttpClient> client)
    : name_(std::move(name)), model_(std::move(model)), base_url_(std::move(base_url)), api_key_(std::move(api_key)),
      client_(std::move(client)) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
OpenAiCompatibleProvider::~OpenAiCompatibleProvider() = default;

// A blank key ends the call as NotConfigured before anything is sent. Every later failure, from
// the connection to an unusable answer, is Upstream.
std::expected<ChatReply, AiError> OpenAiCompatibleProvider::complete(ChatRequest request) const {
    if (is_blank(api_key_)) return std::unexpected(AiError::not_configured());
    auto upstream = [](std::string message) { return std::unexpected(AiError::upstream(std::move(message))); };

    http::Headers fields;
    fields.add("Authorization", "Bearer " + api_key_);
    fields.add("Content-Type", "application/json");
    auto response = client_->post(base_url_ + "/chat/completions", fields, chat_completion_body(request, model_));
    if (!response) return upstream(std::move(response.error().message));

    const unsigned status = response->status;
    if (status < 200 || status > 299) {
        // The failure text goes to the log: the key must not, even when the
        // service echoes it back.
        std::string text = util::unicode::to_valid_utf8(response->body);
        replace_all(text, api_key_, "[redacted]");
        // The key may be stored with blanks around it and come back without them, so the trimmed
        // form is replaced too. It cannot be empty here, as a blank key was refused at the top.
        replace_all(text, util::unicode::trim(api_key_), "[redacted]");
        std::string_view phrase = http::reason_phrase(status);
        return upstream(std::to_string(status) + " " +
                        (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) + ": " + text);
    }

    auto value = json::parse_value(response->body);
    if (!value) return upstream("error decoding response body: " + value.error().text());
    std::string answer;
    // Follows choices[0].message.content. A missing step or a content that is not a string, such
    // as null, leaves the answer empty and is reported below as an empty completion.
    if (const json::Value* content = at_pointer(*value, {"choices", "0", "message", "content"});
        content && content->is_string())
        answer = content->as_string();
    if (answer.empty()) return upstream("empty completion");
    // The reply names the configured model, not one the service may report.
    return ChatReply{std::move(answer), name_, model_};
}

void OpenAiCompatibleProvider::end_calls_at(std::chrono::steady_clock::time_point at) const {
    client_->end_calls_at(at);
}

// Disabled advice and unknown ids return before a client is opened, so those cases start no
// threads and cannot fail.
std::expected<std::shared_ptr<const AiProvider>, std::string> build_ai_provider(
    const records::AiSettings& settings, const util::ThreadStarter::Start& start_thread) {
    using namespace domain::ai_settings;
    if (!settings.enabled) return std::make_shared<NoopProvider>();
    // Trimming and lower-casing make " OpenAI " match "openai"; the provider's name is this
    // cleaned id.
    const std::string id = util::ascii::lower(util::unicode::trim(settings.provider));
    if (id != "openai" && id != "ollama" && id != "openrouter" && id != "openai_compatible")
        return std::make_shared<NoopProvider>();
    // Blank fields fall back to defaults. Only "ollama" has its own base URL; the other three ids
    // share the hosted one.
    std::string base =
        is_blank(settings.base_url) ? std::string(id == "ollama" ? kOllamaBaseUrl : kHostedBaseUrl) : settings.base_url;
    std::string model = is_blank(settings.model) ? std::string(kDefaultModel) : settings.model;
    http::ClientOptions options;
    options.timeout = provider_timeout;
    options.start_thread = start_thread;
    auto client = http::HttpClient::open(std::move(options));
    if (!client) return std::unexpected(std::move(client.error()));
    return std::make_shared<OpenAiCompatibleProvider>(id, std::move(model), std::move(base), settings.api_key,
                                                      std::move(*client));
}

} // namespace velmora::ai
