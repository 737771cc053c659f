// Secrets sealed at rest: what goes in comes out with the same key only,
// and any change to the stored text is noticed.

#include <gtest/gtest.h>

#include <vector>

#include "util/secret_box.hpp"

using velmora::util::SecretBox;

TEST(SecretBox, RoundTripWithTheSameKeyOnly) {
    auto box = SecretBox::derive("server secret", "purpose a");
    ASSERT_TRUE(box);
    for (std::string plain : std::vector<std::string>{"", "sk-proj-0123456789", std::string(5000, 'k'),
                                                      std::string("a\0b", 3), "schlüssel"}) {
        auto sealed = box->seal(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_TRUE(sealed->starts_with("enc:v1:"));
        EXPECT_TRUE(SecretBox::is_sealed(*sealed));
        if (plain.size() > 3) {
            EXPECT_EQ(sealed->find(plain), std::string::npos);
        }
        auto opened = box->open(*sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
        // Again with a box derived afresh from the same secret.
        EXPECT_EQ(SecretBox::derive("server secret", "purpose a")->open(*sealed), plain);
        EXPECT_FALSE(SecretBox::derive("other secret", "purpose a")->open(*sealed));
        EXPECT_FALSE(SecretBox::derive("server secret", "purpose b")->open(*sealed));
    }
    // A fresh nonce each time.
    EXPECT_NE(*box->seal("same"), *box->seal("same"));
}

TEST(SecretBox, AlteredOrForeignTextDoesNotOpen) {
    auto box = SecretBox::derive("server secret", "purpose a");
    std::string sealed = *box->seal("sk-live-key");
    for (std::size_t i = SecretBox::prefix.size(); i < sealed.size(); ++i) {
        std::string changed = sealed;
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(box->open(changed)) << i;
    }
    for (std::string text : std::vector<std::string>{"sk-live-key", "enc:v1:", "enc:v1:%%%%", "enc:v1:AAAA",
                                                     "enc:v2:" + sealed.substr(7), sealed.substr(0, sealed.size() - 4)})
        EXPECT_FALSE(box->open(text)) << text;
    EXPECT_FALSE(SecretBox::is_sealed("sk-live-key"));
}
