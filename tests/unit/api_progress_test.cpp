// Progress signing: the checks in their order and at their limits, and the
// digest and signature against values computed by hand with openssl over
// the exact canonical bytes.

#include <gtest/gtest.h>

#include "api/progress.hpp"
#include "util/digest.hpp"

namespace velmora::api::progress {
namespace {

ProgressPayload payload(std::string anonymous_id = "abc") {
    return ProgressPayload{1, std::move(anonymous_id), {}, {}, std::nullopt};
}

std::string refusal(const ProgressPayload& p) {
    auto r = sign_progress(p, std::nullopt);
    return r ? std::string("<signed>") : r.error();
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

const util::UtcTime kSigningTime = util::UtcTime(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250));

TEST(ProgressSigning, DigestAndSignatureOfTheCanonicalBytes) {
    // printf '%s' '<canonical text>' | openssl dgst -sha256, then the hex
    // digest | openssl dgst -sha256 -hmac 'test-secret'.
    auto unsigned_export = sign_progress(payload(), std::nullopt);
    ASSERT_TRUE(unsigned_export.has_value());
    EXPECT_EQ(unsigned_export->digest, "d04cccbf35256a65ed5010cb3b4bae0421639c54e5f64a036db5fcb1ccf50b7e");
    EXPECT_FALSE(unsigned_export->signature);
    EXPECT_FALSE(unsigned_export->signed_at);
    EXPECT_EQ(sign_progress(payload(), std::string())->signature, std::nullopt); // an empty secret signs nothing

    int clock_reads = 0;
    auto signed_export = sign_progress(payload(), std::string("test-secret"), [&] {
        ++clock_reads;
        return kSigningTime;
    });
    ASSERT_TRUE(signed_export.has_value());
    EXPECT_EQ(signed_export->digest, unsigned_export->digest);
    EXPECT_EQ(signed_export->signature, "bfc7b1c7e969b2777e329cf2f13fc031d6400a058926178a492740e42f96a3ac");
    EXPECT_EQ(signed_export->signed_at, "2026-01-01T00:00:00.250+00:00");
    EXPECT_EQ(clock_reads, 1);
    EXPECT_EQ(domain::progress::signed_progress_to_json(*signed_export),
              R"({"payload":{"schema_version":1,"anonymous_id":"abc","completed_career_worlds":[],)"
              R"("visited_professions":[],"exported_at":null},"digest":"d04cccbf35256a65ed5010cb3b4bae0421639c54e5f64)"
              R"(a036db5fcb1ccf50b7e","signature":"bfc7b1c7e969b2777e329cf2f13fc031d6400a058926178a492740e42f96a3ac",)"
              R"("signed_at":"2026-01-01T00:00:00.250+00:00"})");

    // Escapes, non-ASCII text, a kept blank and a UTF-8 secret: the 158
    // bytes {"schema_version":1,"anonymous_id":" Jörg \"x\"\\/\t\u001f",...}.
    ProgressPayload p{1, " J\xc3\xb6rg \"x\"\\/\t\x1f", {"a--b", "abc-"}, {"a--b"}, "gestern"};
    ASSERT_EQ(domain::progress::progress_payload_to_json(p).size(), 158u);
    auto escaped = sign_progress(p, std::string("geheim-\xc3\x9f"), [] { return kSigningTime; });
    ASSERT_TRUE(escaped.has_value()) << escaped.error();
    EXPECT_EQ(escaped->digest, "50fef9cbb656256266ba6bf402fa7fccf9a2f722b6e7926d4f3d48cb4ad9adb8");
    EXPECT_EQ(escaped->signature, "4c943b685ab417fe7e7bc88b9cad3448a28cdae5cce8d881819210523a054342");
    EXPECT_EQ(escaped->payload, p);

    // printf '' | openssl dgst -sha256 -hmac '': an empty key is a key.
    EXPECT_EQ(util::hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ProgressSigning, ChecksInTheirOrder) {
    auto p = payload("   ");
    p.schema_version = 2;
    p.completed_career_worlds.assign(2001, "x");
    EXPECT_EQ(refusal(p), "unsupported schema_version 2"); // before everything else
    p.schema_version = 0;
    EXPECT_EQ(refusal(p), "unsupported schema_version 0");
    p.schema_version = 1;
    EXPECT_EQ(refusal(p), "anonymous_id is required");
    EXPECT_EQ(refusal(payload("\u3000\t\u00a0")), "anonymous_id is required"); // Unicode white space

    // 64 characters with umlauts (128 bytes) pass, 65 do not; the length
    // counts the id untrimmed.
    EXPECT_EQ(refusal(payload(repeat("\xc3\xa4", 64))), "<signed>");
    EXPECT_EQ(refusal(payload(repeat("\xc3\xa4", 65))), "anonymous_id too long");
    EXPECT_EQ(refusal(payload(" " + repeat("a", 63) + " ")), "anonymous_id too long");
    EXPECT_EQ(refusal(payload(" " + repeat("a", 62) + " ")), "<signed>");

    // The list sizes come before any entry is looked at.
    auto lists = payload();
    lists.visited_professions.assign(2000, "-bad");
    lists.completed_career_worlds.assign(2000, "ok");
    lists.exported_at = repeat("x", 41);
    EXPECT_EQ(refusal(lists), "exported_at too long");
    lists.exported_at = repeat("\xc3\xbc", 40); // any text of 40 characters
    EXPECT_EQ(refusal(lists), "invalid slug: -bad");
    lists.visited_professions.push_back("ok");
    EXPECT_EQ(refusal(lists), "too many progress entries");
    lists.visited_professions.assign(2000, "ok");
    EXPECT_EQ(refusal(lists), "<signed>");

    // Slugs: completed career worlds first, each entry in order.
    struct Case {
        std::vector<std::string> worlds, professions;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"a--b", "abc-", "0x", "a", "a"}, {"k9"}, "<signed>"},
        {{"ok", "-abc"}, {"Abc"}, "invalid slug: -abc"},
        {{}, {"Abc"}, "invalid slug: Abc"},
        {{""}, {}, "invalid slug: "},
        {{"a b"}, {}, "invalid slug: a b"},
        {{"\xc3\xa4rger"}, {}, "invalid slug: \xc3\xa4rger"},
        {{repeat("a", 80)}, {repeat("b", 81)}, "slug too long"},
        {{repeat("A", 81)}, {}, "slug too long"}, // length before shape
        {{"ok", "Bad"}, {repeat("b", 81)}, "invalid slug: Bad"},
    };
    for (const auto& c : cases) {
        auto x = payload();
        x.completed_career_worlds = c.worlds;
        x.visited_professions = c.professions;
        EXPECT_EQ(refusal(x), c.text);
    }
}

} // namespace
} // namespace velmora::api::progress
