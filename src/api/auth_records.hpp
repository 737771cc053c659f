#pragma once
// Request bodies and answers of the sign-in routes. Body values are taken
// exactly as sent; trimming, normalising and length rules belong to the
// account rules. The answers keep their keys in ascending byte order, the
// order clients have always been sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace velmora::api::auth {

struct LoginBody {
    std::string username;
    std::string password;
    bool remember_me = false;
};

struct RedeemBody {
    std::string code;
    std::string nickname;
    std::string avatar_id = "a";
};

// The answer of a staff login; `kind` is "staff".
struct LoginAnswer {
    std::uint64_t expires_in_secs = 0;
    std::string kind;
    bool remember_me = false;
    std::string role;
    std::string token;
    std::string user_id;
    std::string username;
};

// The answer of a redemption; `kind` and `role` are "student".
struct RedeemAnswer {
    std::string avatar_id;
    std::string group_id;
    std::string kind;
    std::string role;
    std::string token;
    std::string username;
};

// The answer of the current-user route: the session as stored; `kind` is
// "student" or "staff", `group_id` null for staff.
struct MeAnswer {
    std::string avatar_id;
    std::optional<std::string> group_id;
    std::string kind;
    std::string role;
    std::string user_id;
    std::string username;
};

// The answer of a logout, always {"ok":true}.
struct OkAnswer {
    bool ok = true;
};

} // namespace velmora::api::auth

template <> struct velmora::json::Record<velmora::api::auth::LoginBody> {
    using R = velmora::api::auth::LoginBody;
    static constexpr std::string_view name = "LoginBody";
    static constexpr auto fields =
        std::make_tuple(json::field("username", &R::username, json::required, json::never_written),
                        json::field("password", &R::password, json::required, json::never_written),
                        json::field("remember_me", &R::remember_me, json::default_to(false), json::never_written));
};

template <> struct velmora::json::Record<velmora::api::auth::RedeemBody> {
    using R = velmora::api::auth::RedeemBody;
    static constexpr std::string_view name = "RedeemBody";
    static constexpr auto fields =
        std::make_tuple(json::field("code", &R::code, json::required, json::never_written),
                        json::field("nickname", &R::nickname, json::required, json::never_written),
                        json::field("avatar_id", &R::avatar_id, json::default_to("a"), json::never_written));
};

template <> struct velmora::json::Record<velmora::api::auth::LoginAnswer> {
    using R = velmora::api::auth::LoginAnswer;
    static constexpr std::string_view name = "LoginAnswer";
    static constexpr auto fields = std::make_tuple(
        json::field("expires_in_secs", &R::expires_in_secs), json::field("kind", &R::kind),
        json::field("remember_me", &R::remember_me), json::field("role", &R::role), json::field("token", &R::token),
        json::field("user_id", &R::user_id), json::field("username", &R::username));
};

template <> struct velmora::json::Record<velmora::api::auth::RedeemAnswer> {
    using R = velmora::api::auth::RedeemAnswer;
    static constexpr std::string_view name = "RedeemAnswer";
    static constexpr auto fields = std::make_tuple(
        json::field("avatar_id", &R::avatar_id), json::field("group_id", &R::group_id), json::field("kind", &R::kind),
        json::field("role", &R::role), json::field("token", &R::token), json::field("username", &R::username));
};

template <> struct velmora::json::Record<velmora::api::auth::MeAnswer> {
    using R = velmora::api::auth::MeAnswer;
    static constexpr std::string_view name = "MeAnswer";
    static constexpr auto fields = std::make_tuple(
        json::field("avatar_id", &R::avatar_id),
        json::field("group_id", &R::group_id, json::nothing, json::null_when_nothing), json::field("kind", &R::kind),
        json::field("role", &R::role), json::field("user_id", &R::user_id), json::field("username", &R::username));
};

template <> struct velmora::json::Record<velmora::api::auth::OkAnswer> {
    using R = velmora::api::auth::OkAnswer;
    static constexpr std::string_view name = "OkAnswer";
    static constexpr auto fields = std::make_tuple(json::field("ok", &R::ok));
};
