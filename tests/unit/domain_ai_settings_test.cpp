// The AI settings: their derivation from the AI variables and the stored
// row with its sealed provider key.

#include <gtest/gtest.h>

#include "db/orientation.hpp"
#include "db_test_support.hpp"
#include "domain/ai_settings.hpp"
#include "domain/ai_settings_store.hpp"

using namespace velmora::domain::ai_settings;
using velmora::db::Db;
using velmora::db::testing::for_each_backend;

namespace {

// One row of the derivation table. The inputs stay raw pointers so that a null (unset) and "" (set
// but empty) remain different cases. The system prompt in expected is filler, since the loop
// compares that field with "" directly.
struct EnvCase {
    const char* name;
    const char* provider;
    const char* base_url;
    const char* model;
    const char* key;
    velmora::records::AiSettings expected;
};

// The null check has to come first, because building a std::string from a null pointer is
// undefined.
std::optional<std::string> var(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

// nullptr: the variable is unset.
velmora::records::AiSettings ai_settings_from_values(const char* provider, const char* base_url, const char* model,
                                                     const char* key) {
    return ai_settings_from_variables(AiVariables{var(provider), var(base_url), var(model), var(key)});
}

// Reads the key column through the database layer without any vault, so a test sees the text
// exactly as stored, sealed or not. The result has two layers, the load itself and the row within
// it; if either is empty the answer is "<no row>".
std::string stored_key(const Db& db) {
    auto row = velmora::db::orientation::load_ai_settings(db);
    return row && *row ? (*row)->api_key : "<no row>";
}

} // namespace

TEST(AiSettingsFromEnv, DefaultsAndTheEnabledFlag) {
    const char* hosted = kHostedBaseUrl;
    const char* local = kOllamaBaseUrl;
    // The provider is lowered before it picks the default base URL, but it is not trimmed: "
    // ollama" fails to match "ollama", gets the hosted URL and still counts as a provider. The
    // flag needs a provider other than noop and a key that is not blank, so ollama without a key
    // is off. A blank key is kept as it came, here "  \t", and only the flag shows it does not
    // count.
    const EnvCase cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr, {"noop", hosted, "gpt-4o-mini", "", "", false}},
        {"ollama in capitals", "OLLAMA", nullptr, nullptr, nullptr, {"ollama", local, "gpt-4o-mini", "", "", false}},
        {"ollama with key", "ollama", nullptr, "llama3", "x", {"ollama", local, "llama3", "x", "", true}},
        {"Noop with key", "Noop", nullptr, nullptr, "sk", {"noop", hosted, "gpt-4o-mini", "sk", "", false}},
        {"leading blank stays", " ollama", nullptr, nullptr, "sk", {" ollama", hosted, "gpt-4o-mini", "sk", "", true}},
        {"blank key", "openai", nullptr, nullptr, "  \t", {"openai", hosted, "gpt-4o-mini", "  \t", "", false}},
        {"empty texts are not unset", "OpenAI", "", "", "sk", {"openai", "", "", "sk", "", true}},
        {"only ASCII lowered", "ÖPENAI", "http://x/v1", "m", "sk", {"Öpenai", "http://x/v1", "m", "sk", "", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::records::AiSettings s = ai_settings_from_values(c.provider, c.base_url, c.model, c.key);
        EXPECT_EQ(s.provider, c.expected.provider);
        EXPECT_EQ(s.base_url, c.expected.base_url);
        EXPECT_EQ(s.model, c.expected.model);
        EXPECT_EQ(s.api_key, c.expected.api_key);
        // None of the four variables carries a prompt, so it must be empty in every case.
        EXPECT_EQ(s.system_prompt, "");
        EXPECT_EQ(s.enabled, c.expected.enabled);
    }
}

TEST(ApiKeyVault, SealsNonBlankKeysOnlyWithASecret) {
    ApiKeyVault plain(std::nullopt);
    ApiKeyVault sealing(std::string("server-secret"));
    EXPECT_FALSE(plain.seals());
    EXPECT_TRUE(sealing.seals());
    EXPECT_EQ(*plain.to_stored("sk-1"), "sk-1");
    // Blank keys pass through unchanged even with a secret: "\t\n" comes back as the same two
    // characters, without a prefix.
    for (std::string blank : {"", "  ", "\t\n"}) EXPECT_EQ(*sealing.to_stored(blank), blank);
    auto sealed = sealing.to_stored("sk-1");
    ASSERT_TRUE(sealed);
    // Only the prefix is pinned here, not the bytes after it; the round trip below covers those.
    EXPECT_TRUE(sealed->starts_with("enc:v1:"));
    EXPECT_EQ(sealing.from_stored(*sealed), "sk-1");
    // Plain text stored before sealing was turned on reads as it is.
    EXPECT_EQ(sealing.from_stored("sk-old"), "sk-old");
    // Sealed under another secret, or read without any: no key.
    EXPECT_EQ(ApiKeyVault(std::string("other")).from_stored(*sealed), "");
    EXPECT_EQ(plain.from_stored(*sealed), "");
}

TEST(AiSettingsStore, RowWinsOverTheEnvironmentAndKeepsTheKeySealed) {
    for_each_backend([](Db& db) {
        ApiKeyVault vault(std::string("server-secret"));
        // The key differs from the one stored later, so the api_key of an answer tells which
        // source it came from.
        const velmora::records::AiSettings from_env = ai_settings_from_values("openai", nullptr, nullptr, "sk-env");
        // No row: the environment's settings, nothing written.
        auto none = current_ai_settings(db, vault, from_env);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->api_key, "sk-env");
        EXPECT_EQ(stored_key(db), "<no row>");

        // The blanks around the prompt are deliberate: they must survive the round trip untrimmed.
        velmora::records::AiSettings s{"openai", "https://api.example/v1", "gpt-x", "sk-geheim", "  Sei ALVO. ", true};
        ASSERT_TRUE(upsert_ai_settings(db, s, vault, "2026-01-01T00:00:00+00:00"));
        // Read past the vault, because current_ai_settings would open the key and hide whether it
        // was stored sealed.
        const std::string raw = stored_key(db);
        EXPECT_TRUE(raw.starts_with("enc:v1:")) << raw;
        EXPECT_EQ(raw.find("sk-geheim"), std::string::npos);
        auto back = current_ai_settings(db, vault, from_env);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->api_key, "sk-geheim");
        EXPECT_EQ(back->system_prompt, "  Sei ALVO. ");
        EXPECT_EQ(back->provider, "openai");
        EXPECT_TRUE(back->enabled);

        // The secret changed: the key is gone, the rest stays.
        ApiKeyVault changed(std::string("new-secret"));
        // The row still wins as a whole. An unreadable key becomes "" and is not filled in with
        // "sk-env" from the environment, and the model stays "gpt-x" instead of the default.
        auto lost = current_ai_settings(db, changed, from_env);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->api_key, "");
        EXPECT_EQ(lost->model, "gpt-x");

        // Without a secret keys are stored as they are.
        ApiKeyVault plain(std::nullopt);
        // Overwrites the sealed row from above with the same settings, this time through a vault
        // without a secret.
        ASSERT_TRUE(upsert_ai_settings(db, s, plain, "2026-01-01T00:00:01+00:00"));
        EXPECT_EQ(stored_key(db), "sk-geheim");
        // The vault with a secret reads the plain key too, so rows from before sealing stay
        // usable.
        EXPECT_EQ(current_ai_settings(db, vault, from_env)->api_key, "sk-geheim");
    });
}

TEST(AiSettingsStore, SeedWritesOnlyAMissingRow) {
    for_each_backend([](Db& db) {
        ApiKeyVault vault(std::nullopt);
        const velmora::records::AiSettings from_env = ai_settings_from_values(nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(seed_ai_settings(db, vault, from_env));
        auto seeded = velmora::db::orientation::load_ai_settings(db);
        // The first check is for the load, the second for the row; both must hold before the row
        // is read.
        ASSERT_TRUE(seeded && *seeded);
        EXPECT_EQ((*seeded)->system_prompt, "");

        // Differs from the seed in provider and base URL, so an overwrite by the second seeding
        // would show as "noop" and the hosted URL.
        velmora::records::AiSettings mine{"ollama", "http://llm.lan/v1", "llama3", "", "", true};
        ASSERT_TRUE(upsert_ai_settings(db, mine, vault, "2026-01-01T00:00:00+00:00"));
        // Seeding over an existing row must report success and change nothing.
        ASSERT_TRUE(seed_ai_settings(db, vault, from_env));
        auto kept = current_ai_settings(db, vault, from_env);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->provider, "ollama");
        EXPECT_EQ(kept->base_url, "http://llm.lan/v1");
    });
}
