// The shared AI state: the cap on provider calls, and settings saves that
// leave the stored row and the running state agreeing.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ai/state.hpp"
#include "db/orientation.hpp"
#include "db_test_support.hpp"

using namespace velmora::ai;
using velmora::domain::ai_advice::UpdateAiSettingsBody;
using velmora::records::AiSettings;

namespace {
AiSettings off() { return AiSettings{"noop", "", "", "", "", false}; }
} // namespace

TEST(AiState, ProviderCallsAreCapped) {
    auto lock = new_ai_state(off(), std::nullopt);
    std::vector<SharedAiState::CallSlot> slots;
    for (std::size_t i = 0; i < max_provider_calls; ++i) {
        auto slot = lock->try_begin_call();
        ASSERT_TRUE(slot) << i;
        slots.push_back(std::move(*slot));
    }
    EXPECT_FALSE(lock->try_begin_call());
    slots.pop_back();
    EXPECT_TRUE(lock->try_begin_call());
}

TEST(AiState, AvailableOnlyWhenOnWithARealProvider) {
    auto lock = new_ai_state(off(), std::nullopt);
    EXPECT_FALSE(ai_available(*lock));
    apply_ai_settings(*lock, AiSettings{"noop", "", "", "k", "", true});
    EXPECT_FALSE(ai_available(*lock));
    apply_ai_settings(*lock, AiSettings{"ollama", "", "", "", "", true});
    EXPECT_TRUE(ai_available(*lock));
    EXPECT_EQ(lock->provider()->name(), "ollama");
    EXPECT_EQ(lock->settings().provider, "ollama");
    apply_ai_settings(*lock, AiSettings{"ollama", "", "", "k", "", false});
    EXPECT_FALSE(ai_available(*lock));
}

TEST(AiState, ConcurrentSavesLeaveRowAndStateAgreeing) {
    velmora::db::testing::for_each_backend([](velmora::db::Db& db) {
        auto lock = new_ai_state(off(), std::string("secret"));
        // A blank provider is refused before anything is read or written.
        UpdateAiSettingsBody blank{true, "  ", "", "", "", std::nullopt, false};
        auto refused = save_ai_settings(db, *lock, blank);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "provider required");
        EXPECT_FALSE(*velmora::db::orientation::load_ai_settings(db));

        std::vector<std::thread> admins;
        for (int i = 0; i < 8; ++i)
            admins.emplace_back([&, i] {
                for (int k = 0; k < 5; ++k) {
                    UpdateAiSettingsBody body{true, "ollama",     "",   "model-" + std::to_string(i),
                                              "",   std::nullopt, false};
                    ASSERT_TRUE(save_ai_settings(db, *lock, body));
                }
            });
        for (auto& t : admins) t.join();
        auto row = velmora::db::orientation::load_ai_settings(db);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->model, lock->settings().model);
        EXPECT_EQ(lock->provider()->model(), lock->settings().model);
    });
}
