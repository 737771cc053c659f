#pragma once
// Request bodies of the user administration (an account is written as
// records/users.hpp has it). Rules on the values (trimming, lengths,
// allowed roles) belong to the administration, not to these records.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace velmora::api::users {

struct CreateUserBody {
    std::string username;
    std::string password;
    std::string role;
};

struct SetRoleBody {
    std::string role;
};

struct SetBlockedBody {
    bool blocked = false;
};

} // namespace velmora::api::users

template <> struct velmora::json::Record<velmora::api::users::CreateUserBody> {
    using R = velmora::api::users::CreateUserBody;
    static constexpr std::string_view name = "CreateUserBody";
    static constexpr auto fields =
        std::make_tuple(json::field("username", &R::username, json::required, json::never_written),
                        json::field("password", &R::password, json::required, json::never_written),
                        json::field("role", &R::role, json::required, json::never_written));
};

template <> struct velmora::json::Record<velmora::api::users::SetRoleBody> {
    using R = velmora::api::users::SetRoleBody;
    static constexpr std::string_view name = "SetRoleBody";
    static constexpr auto fields = std::make_tuple(json::field("role", &R::role, json::required, json::never_written));
};

template <> struct velmora::json::Record<velmora::api::users::SetBlockedBody> {
    using R = velmora::api::users::SetBlockedBody;
    static constexpr std::string_view name = "SetBlockedBody";
    static constexpr auto fields =
        std::make_tuple(json::field("blocked", &R::blocked, json::required, json::never_written));
};
