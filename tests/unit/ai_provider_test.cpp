// The advice provider: which provider the settings give, the exact request a
// chat completion sends, and every way a call can fail.

#include <gtest/gtest.h>

#include <stdexcept>

#include "../e2e/support/fake_provider.hpp"
#include "ai/provider.hpp"
#include "http/client.hpp"

using namespace velmora::ai;
using fake::FakeProvider;
using fake::Reply;
using velmora::records::AiSettings;

namespace {

// The last three texts are model and key after the base URL, all of the same type, so a swapped
// pair would compile. Fields of the record not named here keep their defaults.
AiSettings settings(std::string provider, std::string base_url, std::string model, std::string key, bool enabled) {
    AiSettings s;
    s.provider = std::move(provider);
    s.base_url = std::move(base_url);
    s.model = std::move(model);
    s.api_key = std::move(key);
    s.enabled = enabled;
    return s;
}

// The third role is padded on purpose: the request test expects " user " in the body unchanged.
// The system text is optional, so that a test can tell an empty one from none.
ChatRequest hello(std::optional<std::string> system = "Sei nett.") {
    return ChatRequest{{{"user", "Hallo"}, {"assistant", "Hi!"}, {" user ", "Welche Berufe?"}}, std::move(system)};
}

// Throws if the client cannot be opened, as ASSERT is not possible in a function with a return
// value; the test framework reports the exception as a failure. The timeout belongs to the client,
// which is moved into the provider.
OpenAiCompatibleProvider provider_at(std::string base_url, std::string key,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    velmora::http::ClientOptions options;
    options.timeout = timeout;
    auto client = velmora::http::HttpClient::open(options);
    if (!client) throw std::runtime_error(client.error());
    return OpenAiCompatibleProvider("openai", "gpt-test", std::move(base_url), std::move(key), std::move(*client));
}

// The base URL ends in two slashes, so the tests using this helper also show that they are cut
// before "/chat/completions" is added.
OpenAiCompatibleProvider provider_for(const FakeProvider& server, std::string key = "sk-test",
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return provider_at(server.base_url("/v1//"), std::move(key), timeout);
}

} // namespace

// A null base in a row means that the placeholder provider "noop" is expected instead of a real
// one.
TEST(BuildAiProvider, PicksByEnabledFlagAndId) {
    struct Case {
        AiSettings s;
        const char* name;
        const char* model;
        const char* base;
    };
    // The id is trimmed and lower-cased, and a blank model or base URL gets a default: "ollama"
    // has a local one, "openrouter" takes the same one as "openai". A model that is not blank
    // stays as it is, as " m " shows. "/" is not blank, so no default steps in, and cutting the
    // slash leaves an empty base. A cleared flag or an unknown id gives "noop".
    const Case cases[] = {
        {settings("  OpenAI ", "", "", "k", true), "openai", "gpt-4o-mini", "https://api.openai.com/v1"},
        {settings("ollama", " ", "llama3", "", true), "ollama", "llama3", "http://127.0.0.1:11434/v1"},
        {settings("openrouter", "", "  ", "k", true), "openrouter", "gpt-4o-mini", "https://api.openai.com/v1"},
        {settings("openai_compatible", "http://llm.schule.lan:8000/v1///", " m ", "k", true), "openai_compatible",
         " m ", "http://llm.schule.lan:8000/v1"},
        {settings("openai", "/", "m", "k", true), "openai", "m", ""},
        {settings("openai", "https://x/v1", "m", "k", false), "noop", "none", nullptr},
        {settings("noop", "", "", "k", true), "noop", "none", nullptr},
        {settings("anthropic", "", "", "k", true), "noop", "none", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s.provider);
        auto built = build_ai_provider(c.s);
        ASSERT_TRUE(built) << built.error();
        const auto& p = *built;
        EXPECT_EQ(p->name(), c.name);
        EXPECT_EQ(p->model(), c.model);
        // The base URL can be read only from the concrete type. The cast gives null for the
        // placeholder, which tells the two kinds apart.
        auto* real = dynamic_cast<const OpenAiCompatibleProvider*>(p.get());
        EXPECT_EQ(real != nullptr, c.base != nullptr);
        if (real) {
            EXPECT_EQ(real->base_url(), c.base);
        }
    }
    // The placeholder answers a call with NotConfigured instead of sending something.
    auto noop = (*build_ai_provider(settings("noop", "", "", "", false)))->complete(hello());
    ASSERT_FALSE(noop);
    EXPECT_EQ(noop.error().kind, AiError::Kind::NotConfigured);
}

TEST(ChatCompletion, SendsTheRequestByteForByte) {
    FakeProvider server;
    server.script({Reply::completion("Mechatroniker passt gut: [mechatroniker]")});
    auto p = provider_for(server);
    auto reply = p.complete(hello());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->content, "Mechatroniker passt gut: [mechatroniker]");
    EXPECT_EQ(reply->provider, "openai");
    EXPECT_EQ(reply->model, "gpt-test");

    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    // Object keys come in alphabetical order, so content stands before role and messages before
    // model. The system text becomes the first message, and the padded role goes out untrimmed.
    const std::string body =
        R"({"messages":[{"content":"Sei nett.","role":"system"},{"content":"Hallo","role":"user"},)"
        R"({"content":"Hi!","role":"assistant"},{"content":"Welche Berufe?","role":" user "}],)"
        R"("model":"gpt-test","temperature":0.4})";
    // The raw comparison fixes header order and line ends as well. The length is counted in bytes,
    // and the path shows the base "/v1//" joined with a single slash.
    EXPECT_EQ(got[0].raw,
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nAuthorization: Bearer sk-test\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

// An empty system text is still sent as a message; only nullopt leaves it out.
TEST(ChatCompletion, SystemMessageOnlyWhenGivenEvenIfEmpty) {
    FakeProvider server;
    auto p = provider_for(server);
    ASSERT_TRUE(p.complete(hello("")));
    // Quote, backslash and newline must be escaped, while "<", "/", ">" and "ü" go out as they
    // are.
    ASSERT_TRUE(p.complete(ChatRequest{{{"user", "x\"\\\n</>ü"}}, std::nullopt}));
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].body.starts_with(R"({"messages":[{"content":"","role":"system"},)")) << got[0].body;
    EXPECT_EQ(got[1].body,
              R"({"messages":[{"content":"x\"\\\n</>ü","role":"user"}],"model":"gpt-test","temperature":0.4})");
}

// All rows go through one provider, so a failed call must leave it usable for the next.
TEST(ChatCompletion, FailuresAndTheirTexts) {
    FakeProvider server;
    auto p = provider_for(server, "sk-geheim-123");
    struct Case {
        Reply reply;
        std::string message;
    };
    // The status text is derived from the number and not taken from the server: "Go Away" with 401
    // becomes "401 Unauthorized", and 418 has no known text. The key is replaced where the server
    // echoes it, because these messages can be shown or logged. The invalid byte 0xff becomes
    // U+FFFD, so the message stays valid UTF-8. With status 200, content that is missing, null, a
    // number or empty counts as an empty completion, while a body that is not JSON is a decoding
    // error.
    const Case cases[] = {
        {Reply::status(401, "Go Away", "{\"error\":\"Incorrect API key provided: sk-geheim-123\"}"),
         "401 Unauthorized: {\"error\":\"Incorrect API key provided: [redacted]\"}"},
        {Reply::status(429, "", "slow down", "text/plain"), "429 Too Many Requests: slow down"},
        {Reply::status(418, "I'm a teapot", "short and stout", "text/plain"),
         "418 <unknown status code>: short and stout"},
        {Reply::status(500, "Oops", std::string("bad \xff bytes"), "text/plain"),
         "500 Internal Server Error: bad \xef\xbf\xbd bytes"},
        {Reply::status(200, "OK", "not json"), "error decoding response body: expected ident at line 1 column 2"},
        {Reply::status(200, "OK", R"({"choices":[]})"), "empty completion"},
        {Reply::status(200, "OK", R"({"id":"x"})"), "empty completion"},
        {Reply::status(200, "OK", R"({"choices":[{"message":{"content":null}}]})"), "empty completion"},
        {Reply::status(200, "OK", R"({"choices":[{"message":{"content":7}}]})"), "empty completion"},
        {Reply::status(200, "OK", R"({"choices":[{"message":{"content":""}}]})"), "empty completion"},
        {Reply::status(200, "OK", R"({"choices":[{"message":{}}]})"), "empty completion"},
        {Reply::close(), "connection closed before a response arrived"},
    };
    // Scripts one reply just before the call that takes it, which keeps row and reply in step.
    for (const auto& c : cases) {
        server.script({c.reply});
        auto r = p.complete(hello());
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, AiError::Kind::Upstream) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    // A blank answer is still an answer; so is an object keyed "0".
    server.script(
        {Reply::completion("  "), Reply::status(200, "OK", R"({"choices":{"0":{"message":{"content":"ok"}}}})")});
    // Blanks come back untrimmed. This call also follows the row in which the server closed the
    // connection, so the client has to recover from that.
    EXPECT_EQ(p.complete(hello())->content, "  ");
    EXPECT_EQ(p.complete(hello())->content, "ok");
}

TEST(ChatCompletion, RefusedBeforeAnythingIsSent) {
    FakeProvider server;
    struct Case {
        std::string base;
        std::string key;
        AiError::Kind kind;
        std::string message;
    };
    const std::string url = server.base_url();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // A key of blanks counts as not configured and has no message. A key with a line break or
    // control byte is refused whole, since it would otherwise add header lines of its own to the
    // request. The URL rows are refused for the scheme, for a user name, for forbidden bytes and
    // for a missing scheme.
    const Case cases[] = {
        {url, "", AiError::Kind::NotConfigured, ""},
        {url, " \t\n", AiError::Kind::NotConfigured, ""},
        {url, "sk-1\r\nX-Evil: 1", AiError::Kind::Upstream,
         "the value of header Authorization holds a byte that cannot be sent"},
        {url, "sk-\x01", AiError::Kind::Upstream, "the value of header Authorization holds a byte that cannot be sent"},
        {"ftp://" + host + "/v1", "k", AiError::Kind::Upstream, "invalid URL: URL scheme is neither http nor https"},
        {"http://admin:pw@" + host + "/v1", "k", AiError::Kind::Upstream,
         "invalid URL: URL carries a user name or password"},
        {url + "\r\nHost: evil", "k", AiError::Kind::Upstream,
         "invalid URL: URL holds a control byte, a blank or a non-ASCII byte"},
        {"/", "k", AiError::Kind::Upstream, "invalid URL: URL has no scheme"},
    };
    for (const auto& c : cases) {
        auto p = provider_at(c.base, c.key);
        auto r = p.complete(hello());
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Not one connection was opened over all rows, so the refusals happen before connecting and
    // not merely before sending.
    EXPECT_EQ(server.connection_count(), 0);
}

// The server accepts the request and never answers, so only the client's deadline can end the
// call. The 250 ms given at construction must come back in the message, which shows that the
// default of 10 seconds was not used.
TEST(ChatCompletion, DeadlineIsAConstructionParameter) {
    FakeProvider server;
    server.set_default(Reply::stall());
    auto p = provider_for(server, "sk-test", std::chrono::milliseconds(250));
    auto r = p.complete(hello());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiError::Kind::Upstream);
    EXPECT_EQ(r.error().message, "the request timed out after 250 ms");
}
