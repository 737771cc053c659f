#pragma once
// Classes and their invite codes: the shared rules (code allocation, the one
// class code per class, who may work on a class, the normalisation of typed
// codes, kinds and labels, the answer view of a code) and the operations of
// the class and invite-code routes built on them.
//
// A class always has exactly one unrevoked shared code, its class code
// ("Klassencode"): the partial unique index idx_invite_codes_one_shared_per_group
// refuses a second one, ensure_class_code makes one only when none exists,
// and every operation that withdraws a class code makes the next one itself.
//
// Statements run one after the other on pooled connections, never inside a
// transaction: the allocator relies on a failed insert leaving the
// connection usable for the next attempt, which a PostgreSQL transaction
// would not (after the first error every later statement in it fails).
// That is why the operations take the pool (`db::Db`) and not an executor.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/error.hpp"
#include "db/error.hpp"
#include "db/groups.hpp"
#include "db/invite_codes.hpp"
#include "domain/group_records.hpp"
#include "domain/rule_error.hpp"

namespace velmora::db {
class Db;
}
namespace velmora::auth {
class AuthService;
}

namespace velmora::domain::groups {

using db::GroupRow;
using db::InviteCodeRow;

enum class GroupErrorKind { Forbidden, BadRequest, NotFound, Db, Auth };

class GroupError : public TextDbOrAuthError<GroupErrorKind, GroupErrorKind::Db, GroupErrorKind::Auth> {
public:
    using TextDbOrAuthError::TextDbOrAuthError;

    static GroupError forbidden(std::string t) { return GroupError(Kind::Forbidden, std::move(t)); }
    static GroupError bad_request(std::string t) { return GroupError(Kind::BadRequest, std::move(t)); }
    static GroupError not_found(std::string t) { return GroupError(Kind::NotFound, std::move(t)); }
};

inline constexpr std::string_view could_not_allocate_text = "could not allocate invite code";

// Who acts: the staff session's user id and its primary role ("admin" or
// "teacher"), as the staff guard gives them.
struct Caller {
    std::string_view user_id;
    std::string_view role;
};

// ---------------------------------------------------------------- the rules

// A code as people type it, in the stored form: every Unicode white-space
// character and every hyphen removed, ASCII letters upper-cased, everything
// else kept. No length check; the result may be empty. Redemption and the
// code routes share this rule.
[[nodiscard]] std::string normalize_code(std::string_view typed);

// "shared" (also for nothing or a blank text) or "individual", in any ASCII
// letter case and with blanks around; anything else is refused.
[[nodiscard]] std::expected<std::string, GroupError> parse_invite_kind(std::optional<std::string_view> kind);

// The label to store: trimmed, at most 40 characters, empty for nothing.
[[nodiscard]] std::expected<std::string, GroupError> normalize_label(std::optional<std::string_view> label);

// The answer form of a stored code; `online` asks the session store whether
// the code's session token is live (an empty token is not looked up).
[[nodiscard]] InviteView invite_view(InviteCodeRow row, auth::AuthService& auth);

// Draws codes for the allocator; the default is auth::generate_join_code.
using CodeSource = std::function<std::expected<std::string, std::string>()>;

// Stores a new code with a freshly drawn text and gives the text. Up to 8
// draws: a unique violation (the code exists, or the class has a class code
// already) draws again, any other failure ends at once; after 8 violations
// BadRequest "could not allocate invite code". The kind stored is
// "individual" for exactly that text, "shared" otherwise; the label is
// trimmed; the other values are stored as given.
[[nodiscard]] std::expected<std::string, GroupError> insert_invite_code(
    const db::Db& db, std::string_view group_id, std::string_view created_by, std::string_view created_at,
    std::string_view kind, std::string_view label, std::optional<std::string_view> expires_at,
    std::optional<std::int64_t> max_uses, const CodeSource& next_code = {});

// A new class code: shared, no label, no expiry, no use limit.
[[nodiscard]] std::expected<std::string, GroupError> create_class_code(const db::Db& db, std::string_view group_id,
                                                                       std::string_view created_by,
                                                                       std::string_view created_at);

// The class's class code, made now (recorded as made by `created_by`) when it
// has none. When another request stores the class's code while this one
// tries, the index refuses every attempt; the code the other request stored
// is then the answer.
[[nodiscard]] std::expected<std::string, GroupError> ensure_class_code(const db::Db& db, std::string_view group_id,
                                                                       std::string_view created_by);

// Admins work on every class, every other account on the classes it
// created, whatever its role. The class routes, the room admission and the
// room sockets an account keeps once its role changes all go by this rule.
[[nodiscard]] bool works_on_every_class(std::string_view role);
[[nodiscard]] bool may_work_on(const GroupRow& group, std::string_view user_id, std::string_view role);

// The class, when the caller may work on it (may_work_on). NotFound "group
// not found" for a blank or unknown id, Forbidden "not your group"
// otherwise.
[[nodiscard]] std::expected<GroupRow, GroupError> load_group_for(const db::Db& db, std::string_view user_id,
                                                                 std::string_view role, std::string_view group_id);

// ------------------------------------------------------------ the operations

// The caller's classes (an admin's: all), newest first, each with its class
// code; a class without one gets one, recorded as made by its creator.
[[nodiscard]] std::expected<std::vector<GroupView>, GroupError> list_groups(const db::Db& db, Caller caller);

// A new class owned by the caller, with its first class code made at the
// same instant. When only the class code fails, the class stays stored.
[[nodiscard]] std::expected<GroupView, GroupError> create_group(const db::Db& db, Caller caller, std::string_view name);

// Revokes the class's class code (ending a session it names) and makes a new
// one by the caller.
[[nodiscard]] std::expected<GroupView, GroupError> regenerate_class_code(const db::Db& db, auth::AuthService& auth,
                                                                         Caller caller, std::string_view group_id);

// Every code of the class, newest first, after making sure it has a class
// code (recorded as made by the class's creator).
[[nodiscard]] std::expected<std::vector<InviteView>, GroupError> list_invite_codes(const db::Db& db,
                                                                                   auth::AuthService& auth,
                                                                                   Caller caller,
                                                                                   std::string_view group_id);

// One new code: a class code while the class has none, or a seat code.
[[nodiscard]] std::expected<InviteView, GroupError> create_invite_code(const db::Db& db, Caller caller,
                                                                       std::string_view group_id,
                                                                       const CreateInviteBody& body);

// `count` seat codes with one shared creation time, labelled by position.
// A failure part-way keeps the codes stored before it.
[[nodiscard]] std::expected<std::vector<InviteView>, GroupError> create_invite_batch(const db::Db& db, Caller caller,
                                                                                     std::string_view group_id,
                                                                                     const BatchInviteBody& body);

// Withdraws a code for good; the seat's pupil is signed out, and a withdrawn
// class code is replaced at once. The answer is the code as read, revoked.
[[nodiscard]] std::expected<InviteView, GroupError> revoke_invite(const db::Db& db, auth::AuthService& auth,
                                                                  Caller caller, std::string_view typed_code);

// Changes a code's label and answers the code as stored afterwards.
[[nodiscard]] std::expected<InviteView, GroupError> patch_invite(const db::Db& db, auth::AuthService& auth,
                                                                 Caller caller, std::string_view typed_code,
                                                                 std::string_view label);

} // namespace velmora::domain::groups
