/*
 * Plain structs carry class and invite-code data between JSON and the rules, and a Record
 * specialisation for each pairs its members with their JSON keys. Bodies travel inward, and the
 * operations judge their values after loading the class. Views travel outward, filled by position
 * in groups.cpp, so a new member needs its place in the struct, its Record entry and a value in
 * each of those initialisers.
 */
#pragma once
// The request bodies and answers of the class and invite-code routes.
// Texts reach the rules as sent: trimming, lengths, kinds and bounds are
// the class and invite-code rules' (domain/groups.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace velmora::domain::groups {

struct CreateGroupBody {
    std::string name;
};

// Every member may be absent; an empty object is a valid body.
struct CreateInviteBody {
    std::optional<std::string> expires_at; // not parsed while reading
    // A value below 1 is refused, and so is any value for an individual code: 5 with kind
    // "individual" fails, while leaving it out stores 1.
    std::optional<std::int64_t> max_uses;
    // Absent or blank reads as "shared", which is refused while the class has a class code.
    std::optional<std::string> kind;
    std::optional<std::string> label;
};

struct BatchInviteBody {
    // The default 0 lies outside the accepted 1 to 60, so create_invite_batch refuses it.
    std::int64_t count = 0;
    // Matched to codes by position: with count 3 and two labels the third code gets an empty
    // label, while three labels for count 2 are refused.
    std::optional<std::vector<std::string>> labels; // nothing counts as an empty list
};

struct PatchInviteBody {
    std::string label; // required; the empty text is a valid label
};

struct GroupView {
    std::string id;
    std::string name;
    std::string created_by;
    std::string created_at;
    // Comes from the class's invite code, not its own row, so the operations find or make that
    // code before building the view.
    std::string class_code;
    friend bool operator==(const GroupView&, const GroupView&) = default;
};

// Neighbouring members share the type std::string, so swapping two of them would still compile and
// put values under the wrong keys.
struct InviteView {
    std::string code;
    std::string group_id;
    std::string created_by;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> max_uses;
    std::int64_t use_count = 0;
    // revoke_invite sets this on the view itself, because its row was read before the update.
    bool revoked = false;
    std::string kind; // "shared" or "individual"
    std::string label;
    std::string bound_nickname;
    std::string bound_avatar_id;
    // Not a stored column: view_of leaves it false and invite_view fills it from the session
    // lookup.
    bool online = false; // the session last issued for this code is still live
    friend bool operator==(const InviteView&, const InviteView&) = default;
};

} // namespace velmora::domain::groups

namespace velmora::json {

template <> struct Record<domain::groups::CreateGroupBody> {
    using R = domain::groups::CreateGroupBody;
    static constexpr std::string_view name = "CreateGroupBody";
    static constexpr auto fields = std::make_tuple(field("name", &R::name, required, never_written));
};
template <> struct Record<domain::groups::CreateInviteBody> {
    using R = domain::groups::CreateInviteBody;
    static constexpr std::string_view name = "CreateInviteBody";
    static constexpr auto fields = std::make_tuple(field("expires_at", &R::expires_at, nothing, never_written),
                                                   field("max_uses", &R::max_uses, nothing, never_written),
                                                   field("kind", &R::kind, default_nothing, never_written),
                                                   field("label", &R::label, default_nothing, never_written));
};
template <> struct Record<domain::groups::BatchInviteBody> {
    using R = domain::groups::BatchInviteBody;
    static constexpr std::string_view name = "BatchInviteBody";
    static constexpr auto fields = std::make_tuple(field("count", &R::count, required, never_written),
                                                   field("labels", &R::labels, default_nothing, never_written));
};
template <> struct Record<domain::groups::PatchInviteBody> {
    using R = domain::groups::PatchInviteBody;
    static constexpr std::string_view name = "PatchInviteBody";
    static constexpr auto fields = std::make_tuple(field("label", &R::label, required, never_written));
};
template <> struct Record<domain::groups::GroupView> {
    using R = domain::groups::GroupView;
    static constexpr std::string_view name = "GroupView";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("name", &R::name), field("created_by", &R::created_by),
                        field("created_at", &R::created_at), field("class_code", &R::class_code));
};
template <> struct Record<domain::groups::InviteView> {
    using R = domain::groups::InviteView;
    static constexpr std::string_view name = "InviteView";
    // Only expires_at and max_uses can be absent here, hence their extra markers.
    static constexpr auto fields = std::make_tuple(
        field("code", &R::code), field("group_id", &R::group_id), field("created_by", &R::created_by),
        field("created_at", &R::created_at), field("expires_at", &R::expires_at, nothing, null_when_nothing),
        field("max_uses", &R::max_uses, nothing, null_when_nothing), field("use_count", &R::use_count),
        field("revoked", &R::revoked), field("kind", &R::kind), field("label", &R::label),
        field("bound_nickname", &R::bound_nickname), field("bound_avatar_id", &R::bound_avatar_id),
        field("online", &R::online));
};

} // namespace velmora::json
