// Pinned and automatic person covers, and the repair of covers whose crop
// files are gone.
#include <gtest/gtest.h>

#include "persons/person_covers.hpp"
#include "published_persons_fixture.hpp"

namespace selvane::persons {
namespace {

using store::testing::q;
using testing::PublishedPersonsTest;

// Joins the automatic cover and the pinned cover with '|'. An unpinned person therefore reads as
// "path|", and a person with neither path reads as "|".
std::string coverRow(store::Db& db, int64_t id) {
    return store::testing::one(
        db, fmt::format("SELECT cover_face_path || '|' || manual_cover_face_path FROM persons WHERE id = {}", id));
}

// The face belongs to b, so pinning it for a fails. The error names both ids, and a keeps its
// stored a.jpg cover with no pin.
TEST_F(PublishedPersonsTest, PinningAFaceOfAnotherPersonFailsAndChangesNothing) {
    int64_t a = person("person_0", {{"cover_face_path", q("a.jpg")}});
    int64_t b = person("person_1");
    face(a, "v1", "a.jpg", 0.9);
    int64_t foreign = face(b, "v1", "b.jpg", 0.9);
    auto s = setPersonManualCoverFace(*db, a, foreign);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("set manual person cover for {}/{}: face not found", a, foreign));
    EXPECT_EQ(coverRow(*db, a), "a.jpg|");
}

// best.jpg (0.9) would be the automatic pick. Pinning the 0.2 face writes low.jpg into both
// columns. Clearing the pin picks the cover again from the faces, which gives best.jpg.
TEST_F(PublishedPersonsTest, PinThenReturnToTheAutomaticCover) {
    int64_t a = person("person_0");
    face(a, "v1", "best.jpg", 0.9);
    int64_t low = face(a, "v1", "low.jpg", 0.2);
    ASSERT_TRUE(setPersonManualCoverFace(*db, a, low));
    EXPECT_EQ(coverRow(*db, a), "low.jpg|low.jpg");
    ASSERT_TRUE(clearPersonManualCoverFace(*db, a));
    EXPECT_EQ(coverRow(*db, a), "best.jpg|");
}

// With no faces there is nothing to fall back to, so clearing empties both columns. An unknown id
// is reported as "person not found" rather than treated as done.
TEST_F(PublishedPersonsTest, ReturningToTheAutomaticCoverWithoutFacesLeavesBothPathsEmpty) {
    int64_t a = person("person_0", {{"cover_face_path", q("x.jpg")}, {"manual_cover_face_path", q("x.jpg")}});
    ASSERT_TRUE(clearPersonManualCoverFace(*db, a));
    EXPECT_EQ(coverRow(*db, a), "|");
    auto missing = clearPersonManualCoverFace(*db, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "clear manual person cover for 999: person not found");
}

TEST_F(PublishedPersonsTest, StoredCoverRepairFollowsTheFilesOnDisk) {
    struct Case {
        std::string name;
        std::string cover, manual;            // stored
        // Faces get qualities 0.9, 0.8, 0.7 in list order.
        std::vector<std::pair<std::string, bool>> faces;  // crop, on disk (quality falls in list order)
        std::string wantCover;
        bool wantManual;
    };
    // In the first case the pinned file is gone and so is the better gone.jpg (0.9), so the 0.8
    // second.jpg becomes the cover and the pin is dropped. In the "pin on disk stays" and
    // "existing automatic cover stays" cases, a stored cover whose file exists wins over a better
    // face.
    std::vector<Case> cases = {
        {"deleted pin falls to the best existing crop", "pin.jpg", "pin.jpg",
         {{"gone.jpg", false}, {"pin.jpg", false}, {"second.jpg", true}}, "second.jpg", false },
        {"pin on disk stays", "pin.jpg", "pin.jpg", {{"best.jpg", true}, {"pin.jpg", true}}, "pin.jpg", true},
        // The pin goes; the stored cover stays while its file exists.
        {"pin no longer the person's", "other.jpg", "other.jpg", {{"own.jpg", true}}, "other.jpg", false},
        {"existing automatic cover stays", "low.jpg", "", {{"best.jpg", true}, {"low.jpg", true}}, "low.jpg",
         false},
        {"all crops missing", "a.jpg", "", {{"a.jpg", false}, {"b.jpg", false}}, "", false},
    };
    for (const auto& c : cases) {
        // Each case keeps its crops in a folder of its own.
        auto at = [&](const std::string& crop) { return crop.empty() ? "" : c.name + "/" + crop; };
        // Empty stored paths stay empty through at() instead of becoming "name/".
        int64_t id = person(c.name, {{"cover_face_path", q(at(c.cover))}, {"manual_cover_face_path", q(at(c.manual))}});
        double quality = 0.9;
        for (const auto& [crop, onDisk] : c.faces) {
            // onDisk decides whether the crop file for this face exists.
            face(id, "v1", at(crop), quality, 0.9, onDisk);
            quality -= 0.1;
        }
        // other.jpg is not one of the person's faces, so its file is made here. The stored cover
        // then exists on disk, while the pin is dropped because the face is not the person's.
        if (c.cover == "other.jpg") cropFile(at("other.jpg"));
        auto r = repairStoredPersonCover(*db, thumbs, id);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->cover, at(c.wantCover)) << c.name;
        EXPECT_EQ(r->manualKept, c.wantManual) << c.name;
        // The stored row must match the result: the cover is repeated in the pin column only when
        // the pin was kept.
        EXPECT_EQ(coverRow(*db, id), at(c.wantCover) + "|" + (c.wantManual ? at(c.wantCover) : "")) << c.name;
    }
}

TEST_F(PublishedPersonsTest, RecordRepairShowsTheBestExistingCropOnceThePinnedFileIsGone) {
    int64_t id = person("person_0", {{"cover_face_path", q("p/pin.jpg")}, {"manual_cover_face_path", q("p/pin.jpg")}});
    face(id, "v1", "p/pin.jpg", 0.9, 0.9, false);
    face(id, "v1", "p/next.jpg", 0.5);
    PersonRecord rec;
    rec.id = id;
    rec.coverFaceURL = "/thumbnails/p/pin.jpg";
    rec.manualCoverLocked = true;
    PersonRecord shown = repairPersonCover(db.get(), thumbs, rec);
    EXPECT_EQ(shown.coverFaceURL, "/thumbnails/p/next.jpg");
    EXPECT_FALSE(shown.manualCoverLocked);
    EXPECT_EQ(coverRow(*db, id), "p/next.jpg|");

    // Unknown ids and missing databases leave the record alone.
    PersonRecord unknown = rec;
    unknown.id = 999;
    // An id with no row, and a null database, both return the record's URL as it was.
    EXPECT_EQ(repairPersonCover(db.get(), thumbs, unknown).coverFaceURL, rec.coverFaceURL);
    EXPECT_EQ(repairPersonCover(nullptr, thumbs, rec).coverFaceURL, rec.coverFaceURL);
}

}  // namespace
}  // namespace selvane::persons
