// The statuses and texts the catalogue's domain errors are answered with.

#include <gtest/gtest.h>

#include "api/catalogue_errors.hpp"

namespace {

using namespace velmora;

// Builds domain errors through their factories, runs each through its area's api mapping function
// while the table is initialised, and then compares the resulting status and text row by row.
TEST(CatalogueErrors, EachKindHasItsStatusAndText) {
    struct Case {
        api::ApiError got;
        unsigned status;
        // Only a view: the expected texts are string literals, which outlive the table.
        std::string_view message;
    };
    // Shared by the three db rows, which expect 500 and the driver's text unchanged, with no
    // prefix.
    const auto db_err = db::DbError::driver("disk I/O error");
    // A wrapped content store error keeps its own meaning: not_found gives 404, while the root
    // error in the last row gives 500.
    const auto missing = content_store::ContentStoreError::not_found("bundled:welt");
    // Names are echoed untrimmed: " Tischler" keeps its blank, so two blanks follow the colon in
    // the first row.
    const std::vector<Case> cases = {
        {api::profession_error_response(domain::professions::ProfessionError::not_found(" Tischler")), 404,
         "Diesen Beruf gibt es nicht:  Tischler"},
        {api::profession_error_response(domain::professions::ProfessionError::bad_request("slug is required")), 400,
         "slug is required"},
        {api::profession_error_response(domain::professions::ProfessionError::db(db_err)), 500, "disk I/O error"},
        {api::career_world_error_response(domain::career_worlds::CareerWorldError::not_found("welt")), 404,
         "Diese Tessara gibt es nicht: welt"},
        {api::career_world_error_response(
             domain::career_worlds::CareerWorldError::validation("scene package is empty")),
         400, "scene package is empty"},
        {api::career_world_error_response(domain::career_worlds::CareerWorldError::db(db_err)), 500, "disk I/O error"},
        {api::career_world_error_response(domain::career_worlds::CareerWorldError::content(missing)), 404,
         "scene package not found for hash bundled:welt"},
        {api::booth_media_error_response(domain::booth_media::BoothMediaError::unknown_profession("x")), 404,
         "Diesen Beruf gibt es nicht: x"},
        {api::booth_media_error_response(domain::booth_media::BoothMediaError::no_image()), 404,
         "Zu diesem Beruf ist kein Bild hinterlegt."},
        {api::booth_media_error_response(domain::booth_media::BoothMediaError::bad_request("empty image body")), 400,
         "empty image body"},
        {api::booth_media_error_response(domain::booth_media::BoothMediaError::db(db_err)), 500, "disk I/O error"},
        {api::booth_media_error_response(
             domain::booth_media::BoothMediaError::store(content_store::ContentStoreError::root("/x (denied)"))),
         500, "content store root error: /x (denied)"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch. The streamed text points to the
        // failing row, though "disk I/O error" fits three of them.
        EXPECT_EQ(c.got.status, c.status) << c.message;
        EXPECT_EQ(c.got.message, c.message);
    }
}

} // namespace
