/*
 * Renders a DbError as text in two forms, one worded for people and one that names the error's
 * kind, both built from the kind and its stored text.
 */
#include "db/error.hpp"

namespace velmora::db {

std::string DbError::message() const {
    switch (kind_) {
    case Kind::UnsupportedScheme: return "unsupported DATABASE_URL scheme: " + text_;
    case Kind::MissingUrl: return "DATABASE_URL is missing or empty";
    case Kind::Driver:
    case Kind::Migrate:
    case Kind::Json:
    case Kind::Message: return text_;
    }
    return text_;
}

std::string DbError::debug() const {
    // Only the double quote and the backslash gain a backslash, so a"b becomes "a\"b"; other
    // characters, line breaks included, pass unchanged.
    auto quoted = [this] {
        std::string out = "\"";
        for (char c : text_) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    switch (kind_) {
    case Kind::UnsupportedScheme: return "UnsupportedScheme(" + quoted() + ")";
    case Kind::MissingUrl: return "MissingUrl";
    case Kind::Driver: return "Driver(" + text_ + ")";
    case Kind::Migrate: return "Migrate(" + text_ + ")";
    case Kind::Json: return "Json(" + text_ + ")";
    case Kind::Message: return "Message(" + quoted() + ")";
    }
    // Reached only when kind_ matches no case above.
    return text_;
}

} // namespace velmora::db
