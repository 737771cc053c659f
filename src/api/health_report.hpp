#pragma once
// The written form of the health answer: status, backend and uptime always;
// the two staff-only counters left out entirely (never null) when absent.

#include <string_view>
#include <tuple>

#include "api/health.hpp"
#include "json/record.hpp"

template <> struct velmora::json::Record<velmora::api::health::HealthReport> {
    using R = velmora::api::health::HealthReport;
    static constexpr std::string_view name = "HealthReport";
    static constexpr auto fields = std::make_tuple(
        json::field("status", &R::status), json::field("backend", &R::backend),
        json::field("uptime_secs", &R::uptime_secs),
        json::field("sessions", &R::sessions, json::default_nothing, json::omitted_when_nothing),
        json::field("presence_players", &R::presence_players, json::default_nothing, json::omitted_when_nothing));
};
