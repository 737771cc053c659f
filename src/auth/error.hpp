#pragma once
// The error of the session store, the join tickets and code redemption.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::auth {

// The answer to a sign-in that a rate limit refuses, whichever window it was.
inline constexpr std::string_view too_many_attempts_text =
    "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";

class AuthError {
public:
    // NoRoom: the session store has no room left for another pupil.
    // RateLimited: the window of the account or code that a sign-in found is
    // used up.
    enum class Kind { InvalidSession, InvalidNickname, InvalidAvatar, NoRoom, RateLimited, BadRequest, Internal };

    static AuthError invalid_session() { return AuthError(Kind::InvalidSession, {}); }
    static AuthError invalid_nickname() { return AuthError(Kind::InvalidNickname, {}); }
    static AuthError invalid_avatar() { return AuthError(Kind::InvalidAvatar, {}); }
    static AuthError no_room() { return AuthError(Kind::NoRoom, {}); }
    static AuthError rate_limited() { return AuthError(Kind::RateLimited, {}); }
    static AuthError bad_request(std::string text) { return AuthError(Kind::BadRequest, std::move(text)); }
    static AuthError internal(std::string text) { return AuthError(Kind::Internal, std::move(text)); }

    Kind kind() const noexcept { return kind_; }

    // The display text: fixed German sentences for what pupils meet, the
    // carried text otherwise.
    std::string message() const {
        switch (kind_) {
        case Kind::InvalidSession: return "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
        case Kind::InvalidNickname: return "Bitte einen Spitznamen mit 1 bis 24 Zeichen wählen.";
        case Kind::InvalidAvatar: return "Diese Spielfigur gibt es nicht.";
        case Kind::NoRoom:
            return "Der Server nimmt gerade keine weiteren Anmeldungen an. Bitte in ein paar Minuten erneut versuchen.";
        case Kind::RateLimited: return std::string(too_many_attempts_text);
        case Kind::BadRequest:
        case Kind::Internal: return text_;
        }
        return text_;
    }

    // No variant wraps a further error.
    std::vector<std::string> causes() const { return {}; }

private:
    AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

} // namespace velmora::auth
