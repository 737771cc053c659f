/*
 * Maps the errors of professions, career worlds and booth media to HTTP errors, with one switch
 * for each error type. A wrapped database or store error is handed on to the shared mappings, so
 * its status and text are decided in one place. The pointer to a wrapped error is followed only
 * under the kind that belongs to it.
 */
#include "api/catalogue_errors.hpp"

namespace velmora::api {

ApiError profession_error_response(const domain::professions::ProfessionError& error) {
    using Kind = domain::professions::ProfessionError::Kind;
    // There is no default label, so compilers that check enum switches can report a kind left out;
    // a value outside the enum ends in the 500 below.
    switch (error.kind()) {
    case Kind::NotFound: return ApiError::not_found(error.message());
    case Kind::BadRequest: return ApiError::bad_request(error.text());
    case Kind::Db: return db_error_response(*error.db_error());
    }
    return ApiError::internal(error.message());
}

ApiError career_world_error_response(const domain::career_worlds::CareerWorldError& error) {
    using Kind = domain::career_worlds::CareerWorldError::Kind;
    switch (error.kind()) {
    case Kind::NotFound: return ApiError::not_found(error.message());
    case Kind::Validation: return ApiError::bad_request(error.text());
    case Kind::Db: return db_error_response(*error.db_error());
    case Kind::Content: return content_store_error_response(*error.content_error());
    }
    return ApiError::internal(error.message());
}

ApiError booth_media_error_response(const domain::booth_media::BoothMediaError& error) {
    using Kind = domain::booth_media::BoothMediaError::Kind;
    switch (error.kind()) {
    case Kind::UnknownProfession:
    case Kind::NoImage: return ApiError::not_found(error.message());
    case Kind::BadRequest: return ApiError::bad_request(error.text());
    case Kind::Db: return db_error_response(*error.db_error());
    case Kind::Store: return content_store_error_response(*error.store_error());
    }
    return ApiError::internal(error.message());
}

} // namespace velmora::api
