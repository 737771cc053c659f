#pragma once
// Request bodies of the login and code-redemption routes. Values are taken
// exactly as sent; trimming, normalising and length rules belong to the
// routes.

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

} // namespace velmora::api::auth

template <> struct velmora::json::Record<velmora::api::auth::LoginBody> {
    using R = velmora::api::auth::LoginBody;
    static constexpr std::string_view name = "LoginBody";
    static constexpr auto fields = std::make_tuple(
        json::field("username", &R::username, json::required, json::never_written),
        json::field("password", &R::password, json::required, json::never_written),
        json::field("remember_me", &R::remember_me, json::default_to(false), json::never_written));
};

template <> struct velmora::json::Record<velmora::api::auth::RedeemBody> {
    using R = velmora::api::auth::RedeemBody;
    static constexpr std::string_view name = "RedeemBody";
    static constexpr auto fields = std::make_tuple(
        json::field("code", &R::code, json::required, json::never_written),
        json::field("nickname", &R::nickname, json::required, json::never_written),
        json::field("avatar_id", &R::avatar_id, json::default_to("a"), json::never_written));
};
