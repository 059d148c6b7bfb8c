// The published person detail: ten faces per video, the video page order,
// the three modes, and the bounded face buffer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persons/person_detail.hpp"
#include "store/database_fixture.hpp"

namespace selvane::persons {
namespace {

using store::testing::q;

// One library, /lib, and one person whose stored counts (28 faces, 2 videos) match what
// twoVideos() inserts.
class PersonDetailTest : public store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        library(lib, 1);
        person = insert("persons", {{"library_path", q(lib)}, {"person_key", q("person_0")}, {"face_count", "28"},
                                    {"video_count", "2"}, {"avg_quality", "0.5"}});
    }

    int64_t face(const std::string& code, int index, double quality, double sample = 1, double detection = 0.9) {
        // The crop path faces/x/<code>/<index>.jpg is what the thumbnail URLs checked below are
        // built from.
        return insert("faces", {{"person_id", std::to_string(person)},
                                {"library_path", q(lib)},
                                {"video_unique_code", q(code)},
                                {"face_index", std::to_string(index)},
                                {"sample_time_seconds", fmt::format("{}", sample)},
                                {"quality_score", fmt::format("{}", quality)},
                                {"detection_score", fmt::format("{}", detection)},
                                {"crop_path", q(fmt::format("faces/x/{}/{}.jpg", code, index))}});
    }

    // 25 faces in VID-A (qualities 0.00..0.24) and 3 in VID-B (0.5).
    void twoVideos() {
        addVideo("VID-A", "a.mp4");
        addVideo("VID-B", "b.mp4");
        // A face's quality is 0.01*i and its sample time is 30-i, so better faces in A are sampled
        // earlier. The three B faces all have quality 0.5 at sample times 0, 1 and 2.
        for (int i = 0; i < 25; ++i) face("VID-A", i, 0.01 * i, 30 - i);
        for (int i = 0; i < 3; ++i) face("VID-B", i, 0.5, i);
    }

    std::string lib = "/lib";
    int64_t person = 0;
};

TEST_F(PersonDetailTest, TenBestFacesPerVideoInEveryMode) {
    // A page size of 0 gives the unpaged list sorted best first: the B faces (0.5) come before A's
    // best (0.24). A is cut to its ten best, 0.24 down to 0.15, so 10 + 3 = 13 faces, and
    // faceTotal counts the returned faces.
    twoVideos();
    // Faces without paging: the best ten of A and all of B, best first.
    auto all = loadPublishedPersonDetail(c(), person, true, 1, 0);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_TRUE(all->faces);
    ASSERT_EQ(all->faces->size(), 13u);
    EXPECT_EQ(all->faces->front().videoCode, "VID-B");
    EXPECT_DOUBLE_EQ(all->faces->back().qualityScore, 0.15);
    EXPECT_TRUE(all->videos.empty());
    EXPECT_EQ(all->faceTotal, 13);
    EXPECT_EQ(all->videoTotal, 2);

    // Paged: the same faces grouped by video, A (25 faces) first, each video by sample time.
    auto paged = loadPublishedPersonDetail(c(), person, true, 1, 12);
    // Page size 12 fits both videos on one page. A comes first because it has 25 faces to B's 3.
    // A's ten faces (i = 15..24) come out by rising sample time, 6..15. faceTotal here is the
    // page's face sum, 25 + 3.
    ASSERT_TRUE(paged);
    ASSERT_TRUE(paged->faces);
    ASSERT_EQ(paged->faces->size(), 13u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ((*paged->faces)[i].videoCode, "VID-A") << i;
    EXPECT_LT((*paged->faces)[0].sampleTimeSeconds, (*paged->faces)[1].sampleTimeSeconds);
    EXPECT_EQ(paged->faceTotal, 28);
    EXPECT_EQ(paged->videoTotal, 2);
    ASSERT_EQ(paged->videos.size(), 2u);
    EXPECT_EQ(paged->videos[0].uniqueCode, "VID-A");
    EXPECT_EQ(paged->videos[0].faceCount, 25);
    EXPECT_EQ(paged->videos[0].faceURLs.size(), 10u);
    // The video thumbnail is A's best face, index 24 with quality 0.24.
    EXPECT_EQ(paged->videos[0].thumbnailURL, "/thumbnails/faces/x/VID-A/24.jpg");
    EXPECT_EQ(paged->videos[0].fileName, "a.mp4");

    // Without faces: the page and the page's face sum; faces stay unset.
    auto videosOnly = loadPublishedPersonDetail(c(), person, false, 1, 1);
    // Page size 1 holds only A, so the page face sum is 25. Without faces the list is unset rather
    // than empty.
    ASSERT_TRUE(videosOnly);
    EXPECT_FALSE(videosOnly->faces);
    ASSERT_EQ(videosOnly->videos.size(), 1u);
    EXPECT_EQ(videosOnly->faceTotal, 25);
    auto json = personDetailJSON(*videosOnly, 1, 1).as_object();
    EXPECT_TRUE(json.at("faces").is_null());
    // Two videos at one per page give two pages.
    EXPECT_EQ(json.at("videoTotalPages").as_int64(), 2);

    // Past the last page: no videos, no faces, the total unchanged.
    auto beyond = loadPublishedPersonDetail(c(), person, true, 3, 12);
    // Page 3 is past the only page. Faces come back as a present but empty list, while the total
    // still counts both videos.
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->videos.empty());
    ASSERT_TRUE(beyond->faces);
    EXPECT_TRUE(beyond->faces->empty());
    EXPECT_EQ(beyond->videoTotal, 2);
}

TEST_F(PersonDetailTest, VideosWithEqualCountsAndQualityOrderByNameIgnoringCaseThenCode) {
    addVideo("VID-C", "b.mp4");
    addVideo("VID-A", "B.mp4");
    addVideo("VID-B", "a.mp4");
    for (const char* code : {"VID-C", "VID-A", "VID-B"}) face(code, 0, 0.5);
    // With equal counts and quality, videos order by file name ignoring case: a.mp4 comes first,
    // then B.mp4 and b.mp4 tie and fall back to code order, VID-A before VID-C. The negative last
    // argument still returns all three.
    auto page = listPersonVideosPage(c(), person, 10, -3);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> codes;
    for (const auto& v : page->videos) codes.push_back(v.uniqueCode);
    EXPECT_EQ(codes, (std::vector<std::string>{"VID-B", "VID-A", "VID-C"}));
    EXPECT_EQ(page->faceSum, 3);

    // Grouping the flat face list gives the same first video as the SQL page.
    auto grouped = buildPersonVideoRecordsFromFaces(*listPersonFaces(c(), person));
    ASSERT_EQ(grouped.size(), 3u);
    EXPECT_EQ(grouped[0].uniqueCode, "VID-B");
}

TEST_F(PersonDetailTest, FaceRecordsCarrySlotAndOmitAZeroSampleTime) {
    addVideo("VID-A", "a.mp4");
    // A sample time of 0 is left out of the JSON, while its thumbnailSlot still reads 0.
    face("VID-A", 0, 0.9, 0);
    face("VID-A", 1, 0.8, 12.75);
    auto faces = listPersonFaces(c(), person);
    ASSERT_TRUE(faces);
    ASSERT_EQ(faces->size(), 2u);
    auto zero = (*faces)[0].toJSON().as_object();
    EXPECT_FALSE(zero.contains("sampleTimeSeconds"));
    EXPECT_EQ(zero.at("thumbnailSlot").as_int64(), 0);
    auto later = (*faces)[1].toJSON().as_object();
    // The slot is the whole-second part of 12.75.
    EXPECT_EQ(later.at("thumbnailSlot").as_int64(), 12);
    EXPECT_DOUBLE_EQ(later.at("sampleTimeSeconds").as_double(), 12.75);
    EXPECT_EQ(later.at("videoName").as_string(), "a.mp4");
}

TEST_F(PersonDetailTest, VideoCodesAreTrimmedAndAnEmptyListReadsNothing) {
    addVideo("VID-A", "a.mp4");
    face("VID-A", 0, 0.9);
    // Blank codes trim to nothing, so no rows are read.
    auto none = listPersonFacesForVideoCodes(c(), person, {" ", ""});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // " VID-A " and "VID-A" are the same code after trimming, so the face is read once.
    auto one = listPersonFacesForVideoCodes(c(), person, {" VID-A ", "VID-A"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    auto missing = loadPublishedPersonDetail(c(), person + 50, true, 1, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), fmt::format("person not found: {}", person + 50));
}

// Builds a face with only the fields the buffer sorts on.
PersonFaceRecord scored(int64_t id, double quality, double detection = 0) {
    PersonFaceRecord f;
    f.id = id;
    f.qualityScore = quality;
    f.detectionScore = detection;
    return f;
}

TEST(PersonFaceBuffer, HoldsLimitPlusSlackBeforeItCuts) {
    std::vector<PersonFaceRecord> faces;
    // Twenty faces with limit 10 stay untrimmed, which is the slack the test name refers to.
    for (int i = 0; i < 20; ++i) appendBoundedPersonFace(faces, 10, scored(i + 1, 0.01 * i));
    EXPECT_EQ(faces.size(), 20u);
    // The 21st append cuts to the best 10: id 21 (0.5), then ids 20 down to 12 (0.19..0.11).
    appendBoundedPersonFace(faces, 10, scored(21, 0.5));
    ASSERT_EQ(faces.size(), 10u);
    EXPECT_EQ(faces.front().id, 21);
    EXPECT_EQ(faces.back().id, 12);  // quality 0.11: the tenth best

    std::vector<PersonFaceRecord> none;
    // A limit of 0 keeps nothing.
    appendBoundedPersonFace(none, 0, scored(1, 0.5));
    EXPECT_TRUE(none.empty());

    // All three have quality 0.5, so the higher detection score ranks first (id 2). Ids 1 and 3
    // tie again and the smaller id is kept.
    std::vector<PersonFaceRecord> ties{scored(3, 0.5, 0.5), scored(2, 0.5, 0.9), scored(1, 0.5, 0.5)};
    trimPersonFacesByQuality(ties, 2);
    ASSERT_EQ(ties.size(), 2u);
    EXPECT_EQ(ties[0].id, 2);
    EXPECT_EQ(ties[1].id, 1);
}

}  // namespace
}  // namespace selvane::persons
