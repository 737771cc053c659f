#pragma once
// One staff account as the user administration reads it from storage and
// shows it.

#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace velmora::records {

struct UserView {
    std::string user_id;
    std::string username;
    std::string role; // the primary role: "admin", "teacher" or "student"
    bool blocked = false;
    std::string created_at;
    std::string last_login_at;

    friend bool operator==(const UserView&, const UserView&) = default;
};

} // namespace velmora::records

template <> struct velmora::json::Record<velmora::records::UserView> {
    using R = velmora::records::UserView;
    static constexpr std::string_view name = "UserView";
    static constexpr auto fields =
        std::make_tuple(json::field("user_id", &R::user_id), json::field("username", &R::username),
                        json::field("role", &R::role), json::field("blocked", &R::blocked),
                        json::field("created_at", &R::created_at), json::field("last_login_at", &R::last_login_at));
};
