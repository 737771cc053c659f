#include "domain/groups.hpp"

#include <utility>

#include "auth/random.hpp"
#include "auth/service.hpp"
#include "db/db.hpp"
#include "db/news.hpp"
#include "domain/stored_text.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/time.hpp"

namespace velmora::domain::groups {

namespace unicode = velmora::util::unicode;

namespace {

constexpr std::size_t max_label_chars = 40;
constexpr std::size_t max_group_name_chars = 80;
constexpr int allocation_attempts = 8;
// How often ensuring a class code tries to make one while concurrent
// requests keep making and withdrawing the class's code.
constexpr int ensure_rounds = 3;
constexpr std::int64_t max_batch = 60;

constexpr std::string_view shared_kind = "shared";
constexpr std::string_view individual_kind = "individual";

GroupError no_such_code() { return GroupError::not_found("invite code not found"); }

// The random source failing is the server's fault, like a database failure.
GroupError random_failure(std::string text) { return GroupError(auth::AuthError::internal(std::move(text))); }

// The stored columns as they are answered; `online` is the caller's.
InviteView view_of(InviteCodeRow row) {
    return InviteView{std::move(row.code),
                      std::move(row.group_id),
                      std::move(row.created_by),
                      std::move(row.created_at),
                      std::move(row.expires_at),
                      row.max_uses,
                      row.use_count,
                      row.revoked,
                      std::move(row.kind),
                      std::move(row.label),
                      std::move(row.bound_nickname),
                      std::move(row.bound_avatar_id),
                      false};
}

GroupView group_view(GroupRow group, std::string class_code) {
    return GroupView{std::move(group.id), std::move(group.name), std::move(group.created_by),
                     std::move(group.created_at), std::move(class_code)};
}

// The code named by a typed text, read under its lock by the caller.
[[nodiscard]] std::expected<InviteCodeRow, GroupError> existing_code(const db::Db& db, std::string_view code) {
    // No stored code holds U+0000; PostgreSQL would find the one cut at it.
    if (names_nothing_stored(code)) return std::unexpected(no_such_code());
    auto found = db::invite_by_code(db, code);
    if (!found) return std::unexpected(GroupError(std::move(found.error())));
    if (!*found) return std::unexpected(no_such_code());
    return std::move(**found);
}

// Ends the session of a withdrawn code here and, through the database, on
// whichever server it was made. The row is already updated: should the
// news not go out, the other servers see the row when they next compare.
void end_session_everywhere(const db::Db& db, auth::AuthService& auth, const std::string& token) {
    auth.revoke_session(token);
    (void)db::announce(db, {db::News::Kind::SessionEnded, auth::token_digest(token)});
}

} // namespace

// ----------------------------------------------------------------- the rules

std::string normalize_code(std::string_view typed) {
    std::string out;
    out.reserve(typed.size());
    for (std::size_t i = 0; i < typed.size();) {
        const std::size_t start = i;
        // A byte that is no UTF-8 reads as U+FFFD and is kept as it is.
        char32_t cp = unicode::next_scalar(typed, i);
        if (!unicode::is_unicode_whitespace(cp) && cp != U'-') out.append(typed.substr(start, i - start));
    }
    return util::ascii::upper(out);
}

std::expected<std::string, GroupError> parse_invite_kind(std::optional<std::string_view> kind) {
    if (!kind) return std::string(shared_kind);
    std::string_view trimmed = unicode::trim(*kind);
    if (trimmed.empty()) return std::string(shared_kind);
    std::string lower = util::ascii::lower(trimmed);
    if (lower == individual_kind || lower == shared_kind) return lower;
    return std::unexpected(GroupError::bad_request("kind must be 'shared' or 'individual'"));
}

std::expected<std::string, GroupError> normalize_label(std::optional<std::string_view> label) {
    std::string_view trimmed = label ? unicode::trim(*label) : std::string_view();
    if (unicode::char_count(trimmed) > max_label_chars)
        return std::unexpected(GroupError::bad_request("label must be at most 40 characters"));
    return std::string(trimmed);
}

InviteView invite_view(InviteCodeRow row, auth::AuthService& auth) {
    // A lookup that fails for any reason counts as offline.
    bool online = !row.active_token.empty() && auth.session_lookup(row.active_token).has_value();
    InviteView view = view_of(std::move(row));
    view.online = online;
    return view;
}

std::expected<std::string, GroupError> insert_invite_code(const db::Db& db, std::string_view group_id,
                                                          std::string_view created_by, std::string_view created_at,
                                                          std::string_view kind, std::string_view label,
                                                          std::optional<std::string_view> expires_at,
                                                          std::optional<std::int64_t> max_uses,
                                                          const CodeSource& next_code) {
    db::NewInviteCode row{.group_id = std::string(group_id),
                          .created_by = std::string(created_by),
                          .created_at = std::string(created_at),
                          .expires_at = expires_at ? std::optional<std::string>(*expires_at) : std::nullopt,
                          .max_uses = max_uses,
                          .kind = std::string(kind == individual_kind ? individual_kind : shared_kind),
                          .label = std::string(unicode::trim(label))};
    for (int attempt = 0; attempt < allocation_attempts; ++attempt) {
        auto code = next_code ? next_code() : auth::generate_join_code();
        if (!code) return std::unexpected(random_failure(std::move(code.error())));
        row.code = std::move(*code);
        auto stored = db::insert_invite_row(db, row);
        if (stored) return std::move(row.code);
        // A taken code, or a class code for a class that has one: draw again.
        if (!stored.error().is_unique_violation()) return std::unexpected(GroupError(std::move(stored.error())));
    }
    return std::unexpected(GroupError::bad_request(std::string(could_not_allocate_text)));
}

std::expected<std::string, GroupError> create_class_code(const db::Db& db, std::string_view group_id,
                                                         std::string_view created_by, std::string_view created_at) {
    return insert_invite_code(db, group_id, created_by, created_at, shared_kind, "", std::nullopt, std::nullopt);
}

std::expected<std::string, GroupError> ensure_class_code(const db::Db& db, std::string_view group_id,
                                                         std::string_view created_by) {
    auto current = db::current_class_code(db, group_id);
    if (!current) return std::unexpected(GroupError(std::move(current.error())));
    if (*current) return std::move((*current)->code);
    for (int round = 1;; ++round) {
        auto made = create_class_code(db, group_id, created_by, util::now_rfc3339());
        if (made || made.error().kind() != GroupError::Kind::BadRequest) return made;
        // Every attempt met the one-class-code index: a concurrent request
        // stored the class's code in between, and that code serves this
        // caller as well.
        auto winner = db::current_class_code(db, group_id);
        if (!winner) return std::unexpected(GroupError(std::move(winner.error())));
        if (*winner) return std::move((*winner)->code);
        // A regeneration or revocation withdrew that code again before it
        // could be read; the class may be without one now, so try again.
        if (round == ensure_rounds) return made;
    }
}

bool works_on_every_class(std::string_view role) { return role == "admin"; }

bool may_work_on(const GroupRow& group, std::string_view user_id, std::string_view role) {
    return works_on_every_class(role) || group.created_by == user_id;
}

std::expected<GroupRow, GroupError> load_group_for(const db::Db& db, std::string_view user_id, std::string_view role,
                                                   std::string_view group_id) {
    if (names_nothing_stored(group_id)) return std::unexpected(GroupError::not_found("group not found"));
    auto found = db::group_by_id(db, group_id);
    if (!found) return std::unexpected(GroupError(std::move(found.error())));
    if (!*found) return std::unexpected(GroupError::not_found("group not found"));
    if (may_work_on(**found, user_id, role)) return std::move(**found);
    return std::unexpected(GroupError::forbidden("not your group"));
}

// ------------------------------------------------------------ the operations

std::expected<std::vector<GroupView>, GroupError> list_groups(const db::Db& db, Caller caller) {
    auto rows = works_on_every_class(caller.role) ? db::all_groups(db) : db::groups_created_by(db, caller.user_id);
    if (!rows) return std::unexpected(GroupError(std::move(rows.error())));
    std::vector<GroupView> views;
    views.reserve(rows->size());
    for (GroupRow& group : *rows) {
        // Made for the class's creator, whoever lists.
        auto code = ensure_class_code(db, group.id, group.created_by);
        if (!code) return std::unexpected(std::move(code.error()));
        views.push_back(group_view(std::move(group), std::move(*code)));
    }
    return views;
}

std::expected<GroupView, GroupError> create_group(const db::Db& db, Caller caller, std::string_view name) {
    if (auto refusal = nul_refusal("name", name)) return std::unexpected(GroupError::bad_request(std::move(*refusal)));
    std::string_view trimmed = unicode::trim(name);
    if (trimmed.empty() || unicode::char_count(trimmed) > max_group_name_chars)
        return std::unexpected(GroupError::bad_request("group name must be 1–80 characters"));
    auto id = auth::new_uuid_v4();
    if (!id) return std::unexpected(random_failure(std::move(id.error())));
    GroupRow group{std::move(*id), std::string(trimmed), std::string(caller.user_id), util::now_rfc3339()};
    if (auto stored = db::insert_group(db, group); !stored)
        return std::unexpected(GroupError(std::move(stored.error())));
    // The class and its first class code share one creation time.
    auto code = create_class_code(db, group.id, caller.user_id, group.created_at);
    if (!code) return std::unexpected(std::move(code.error()));
    return group_view(std::move(group), std::move(*code));
}

std::expected<GroupView, GroupError> regenerate_class_code(const db::Db& db, auth::AuthService& auth, Caller caller,
                                                           std::string_view group_id) {
    auto group = load_group_for(db, caller.user_id, caller.role, group_id);
    if (!group) return std::unexpected(std::move(group.error()));
    auto current = db::current_class_code(db, group->id);
    if (!current) return std::unexpected(GroupError(std::move(current.error())));
    if (*current) {
        const InviteCodeRow& old = **current;
        auth::CodeLocks::Held held(auth.code_locks, old.code);
        // The row first: when the update fails, nobody has been signed out.
        if (auto r = db::revoke_invite_code(db, old.code); !r) return std::unexpected(GroupError(std::move(r.error())));
        if (!old.active_token.empty()) end_session_everywhere(db, auth, old.active_token);
    }
    // A concurrent request that made the class code meanwhile wins: this one
    // then answers "could not allocate invite code".
    auto code = create_class_code(db, group->id, caller.user_id, util::now_rfc3339());
    if (!code) return std::unexpected(std::move(code.error()));
    return group_view(std::move(*group), std::move(*code));
}

std::expected<std::vector<InviteView>, GroupError> list_invite_codes(const db::Db& db, auth::AuthService& auth,
                                                                     Caller caller, std::string_view group_id) {
    auto group = load_group_for(db, caller.user_id, caller.role, group_id);
    if (!group) return std::unexpected(std::move(group.error()));
    if (auto code = ensure_class_code(db, group->id, group->created_by); !code)
        return std::unexpected(std::move(code.error()));
    auto rows = db::invite_codes_of_group(db, group->id);
    if (!rows) return std::unexpected(GroupError(std::move(rows.error())));
    std::vector<InviteView> views;
    views.reserve(rows->size());
    for (InviteCodeRow& row : *rows) views.push_back(invite_view(std::move(row), auth));
    return views;
}

std::expected<InviteView, GroupError> create_invite_code(const db::Db& db, Caller caller, std::string_view group_id,
                                                         const CreateInviteBody& body) {
    auto group = load_group_for(db, caller.user_id, caller.role, group_id);
    if (!group) return std::unexpected(std::move(group.error()));
    if (auto refusal = nul_refusal_in(body)) return std::unexpected(GroupError::bad_request(std::move(*refusal)));
    auto kind = parse_invite_kind(body.kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto label = normalize_label(body.label);
    if (!label) return std::unexpected(std::move(label.error()));
    const bool individual = *kind == individual_kind;
    if (body.max_uses && *body.max_uses < 1) return std::unexpected(GroupError::bad_request("max_uses must be >= 1"));
    if (body.max_uses && individual)
        return std::unexpected(GroupError::bad_request("individual codes do not use max_uses"));
    if (!individual) {
        auto current = db::current_class_code(db, group->id);
        if (!current) return std::unexpected(GroupError(std::move(current.error())));
        if (*current)
            return std::unexpected(GroupError::bad_request("class already has a Klassencode; use regenerate"));
    }
    // A seat holds one pupil at a time; its use limit of 1 is a record, not a check.
    std::optional<std::int64_t> max_uses = individual ? std::optional<std::int64_t>(1) : body.max_uses;
    std::string created_at = util::now_rfc3339();
    std::optional<std::string_view> expires_at;
    if (body.expires_at) expires_at = *body.expires_at;
    auto code = insert_invite_code(db, group->id, caller.user_id, created_at, *kind, *label, expires_at, max_uses);
    if (!code) return std::unexpected(std::move(code.error()));
    // The values just stored, not read back.
    return InviteView{std::move(*code),
                      std::move(group->id),
                      std::string(caller.user_id),
                      std::move(created_at),
                      body.expires_at,
                      max_uses,
                      0,
                      false,
                      std::move(*kind),
                      std::move(*label),
                      "",
                      "",
                      false};
}

std::expected<std::vector<InviteView>, GroupError> create_invite_batch(const db::Db& db, Caller caller,
                                                                       std::string_view group_id,
                                                                       const BatchInviteBody& body) {
    auto group = load_group_for(db, caller.user_id, caller.role, group_id);
    if (!group) return std::unexpected(std::move(group.error()));
    if (auto refusal = nul_refusal_in(body)) return std::unexpected(GroupError::bad_request(std::move(*refusal)));
    // Before the body's other checks: a refused batch may still leave the
    // class code it made.
    if (auto code = ensure_class_code(db, group->id, caller.user_id); !code)
        return std::unexpected(std::move(code.error()));
    if (body.count < 1 || body.count > max_batch)
        return std::unexpected(GroupError::bad_request("count must be 1–" + std::to_string(max_batch)));
    const std::size_t count = static_cast<std::size_t>(body.count);
    static const std::vector<std::string> no_labels;
    const std::vector<std::string>& labels = body.labels ? *body.labels : no_labels;
    if (labels.size() > count) return std::unexpected(GroupError::bad_request("labels length must not exceed count"));

    const std::string created_at = util::now_rfc3339(); // one instant for the whole batch
    std::vector<InviteView> views;
    views.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each label is judged only when its turn comes; the codes stored
        // before a refusal stay.
        auto label = normalize_label(i < labels.size() ? std::optional<std::string_view>(labels[i]) : std::nullopt);
        if (!label) return std::unexpected(std::move(label.error()));
        auto code =
            insert_invite_code(db, group->id, caller.user_id, created_at, individual_kind, *label, std::nullopt, 1);
        if (!code) return std::unexpected(std::move(code.error()));
        views.push_back(InviteView{std::move(*code), group->id, std::string(caller.user_id), created_at, std::nullopt,
                                   1, 0, false, std::string(individual_kind), std::move(*label), "", "", false});
    }
    return views;
}

std::expected<InviteView, GroupError> revoke_invite(const db::Db& db, auth::AuthService& auth, Caller caller,
                                                    std::string_view typed_code) {
    const std::string code = normalize_code(typed_code);
    InviteCodeRow row;
    {
        // No redemption of this code runs between the read and the end of
        // its session, so the session read is the one to end.
        auth::CodeLocks::Held held(auth.code_locks, code);
        auto found = existing_code(db, code);
        if (!found) return std::unexpected(std::move(found.error()));
        row = std::move(*found);
        if (auto group = load_group_for(db, caller.user_id, caller.role, row.group_id); !group)
            return std::unexpected(std::move(group.error()));
        // The row first: when the update fails, nobody has been signed out.
        if (auto r = db::revoke_invite_code(db, row.code); !r) return std::unexpected(GroupError(std::move(r.error())));
        if (!row.active_token.empty()) end_session_everywhere(db, auth, row.active_token);
    }
    // A withdrawn class code is replaced at once; a repeated revocation finds
    // the replacement and makes none.
    if (row.kind == shared_kind) {
        if (auto next = ensure_class_code(db, row.group_id, row.created_by); !next)
            return std::unexpected(std::move(next.error()));
    }
    InviteView view = view_of(std::move(row));
    view.revoked = true;
    view.online = false;
    return view;
}

std::expected<InviteView, GroupError> patch_invite(const db::Db& db, auth::AuthService& auth, Caller caller,
                                                   std::string_view typed_code, std::string_view label) {
    auto row = existing_code(db, normalize_code(typed_code));
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto group = load_group_for(db, caller.user_id, caller.role, row->group_id); !group)
        return std::unexpected(std::move(group.error()));
    if (auto refusal = nul_refusal("label", label))
        return std::unexpected(GroupError::bad_request(std::move(*refusal)));
    auto normalized = normalize_label(label);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    if (auto r = db::update_invite_label(db, row->code, *normalized); !r)
        return std::unexpected(GroupError(std::move(r.error())));
    auto stored = existing_code(db, row->code);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return invite_view(std::move(*stored), auth);
}

} // namespace velmora::domain::groups
