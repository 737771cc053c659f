// The shared AI state: the cap on provider calls, settings saves that leave
// the stored row and the running state agreeing, and a stop that ends the
// calls of every provider in use.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../e2e/support/fake_provider.hpp"
#include "ai/state.hpp"
#include "db/orientation.hpp"
#include "db_test_support.hpp"
#include "support/refusing_start.hpp"

using namespace velmora::ai;
using fake::FakeProvider;
using fake::Reply;
using velmora::domain::ai_advice::UpdateAiSettingsBody;
using velmora::records::AiSettings;

namespace {
AiSettings off() { return AiSettings{"noop", "", "", "", "", false}; }

std::shared_ptr<SharedAiState> new_state(const std::optional<std::string>& secret = std::nullopt,
                                         velmora::util::ThreadStarter::Start start = {}) {
    auto made = new_ai_state(off(), secret, std::move(start));
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
}
} // namespace

TEST(AiState, ProviderCallsAreCapped) {
    auto lock = new_state();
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
    auto lock = new_state();
    EXPECT_FALSE(ai_available(*lock));
    ASSERT_TRUE(apply_ai_settings(*lock, AiSettings{"noop", "", "", "k", "", true}));
    EXPECT_FALSE(ai_available(*lock));
    ASSERT_TRUE(apply_ai_settings(*lock, AiSettings{"ollama", "", "", "", "", true}));
    EXPECT_TRUE(ai_available(*lock));
    EXPECT_EQ(lock->provider()->name(), "ollama");
    EXPECT_EQ(lock->settings().provider, "ollama");
    ASSERT_TRUE(apply_ai_settings(*lock, AiSettings{"ollama", "", "", "k", "", false}));
    EXPECT_FALSE(ai_available(*lock));
}

TEST(AiState, ConcurrentSavesLeaveRowAndStateAgreeing) {
    velmora::db::testing::for_each_backend([](velmora::db::Db& db) {
        auto lock = new_state(std::string("secret"));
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

// A save whose provider cannot be built, the system refusing its client's
// threads, is made not at all: the row and the state in force stay as they
// were, and the next save once a thread can start is made whole.
TEST(AiState, ASaveWhoseProviderGetsNoThreadChangesNothing) {
    velmora::db::testing::for_each_backend([](velmora::db::Db& db) {
        std::atomic<bool> refusing{false};
        auto ai = new_state(std::nullopt, velmora::test_support::refusing_while(refusing));
        auto with_model = [](std::string model) {
            return UpdateAiSettingsBody{true, "ollama", "", std::move(model), "", std::nullopt, false};
        };
        ASSERT_TRUE(save_ai_settings(db, *ai, with_model("vorher")));

        refusing = true;
        auto refused = save_ai_settings(db, *ai, with_model("nachher"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), velmora::domain::ai_settings::AiSettingsError::Kind::Unavailable);
        EXPECT_EQ(refused.error().message(),
                  "cannot start the HTTP client's look-up thread: Resource temporarily unavailable");
        auto row = velmora::db::orientation::load_ai_settings(db);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->model, "vorher");
        EXPECT_EQ(ai->settings().model, "vorher");
        EXPECT_EQ(ai->provider()->model(), "vorher");
        EXPECT_TRUE(ai_available(*ai));
        // As at a start: the stored settings cannot be put in force either.
        auto loaded = load_ai_state(db, *ai);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), velmora::domain::ai_settings::AiSettingsError::Kind::Unavailable);
        EXPECT_EQ(ai->provider()->model(), "vorher");

        refusing = false;
        ASSERT_TRUE(save_ai_settings(db, *ai, with_model("nachher")));
        EXPECT_EQ((*velmora::db::orientation::load_ai_settings(db))->model, "nachher");
        EXPECT_EQ(ai->provider()->model(), "nachher");
    });
}

TEST(AiState, AStopEndsTheCallsOfEveryProviderInUse) {
    FakeProvider service;
    service.set_default(Reply::stall());
    const AiSettings on{"openai", service.base_url(), "m", "sk-test", "", true};
    const ChatRequest question{{{"user", "Hallo"}}, std::nullopt};
    auto ai = new_state();
    ASSERT_TRUE(apply_ai_settings(*ai, on));
    // A request holds the provider it calls; a save replaces it meanwhile.
    const auto held = ai->provider();
    std::optional<std::expected<ChatReply, AiError>> got;
    std::thread call([&] { got = held->complete(question); });
    ASSERT_TRUE(service.wait_requests(1));
    EXPECT_TRUE(apply_ai_settings(*ai, on));
    ai->stop_calls(std::chrono::milliseconds(300));
    call.join();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().kind, AiError::Kind::Upstream);
    EXPECT_EQ(got->error().message, "the request was broken off: the server is stopping");
    // A provider that a save installs after the end sends nothing.
    ASSERT_TRUE(apply_ai_settings(*ai, on));
    auto late = ai->provider()->complete(question);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "the request was not sent: the server is stopping");
    EXPECT_EQ(service.request_count(), 1u);
}
