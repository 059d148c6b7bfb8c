// The persons shown with a video: published persons, else the running job's.
#include <gtest/gtest.h>

#include "persons/running_checkpoint_lookup.hpp"
#include "persons/video_persons.hpp"
#include "published_persons_fixture.hpp"

namespace selvane::persons {
namespace {

using store::testing::q;
using testing::PublishedPersonsTest;

std::vector<std::string> labels(const std::vector<VideoPersonPreviewRecord>& persons) {
    std::vector<std::string> out;
    for (const auto& p : persons) out.push_back(fmt::format("{}:{}", p.label, p.faceCountInVideo));
    return out;
}

TEST_F(PublishedPersonsTest, PublishedPersonsOfAVideoSkipMixedOnesAndFollowTheirOrder) {
    // Stored counts decide the mixed rule: (40,16,0.30) has a ratio of 2.5 and
    // stays; (40,20,0.30) has 2.0 and is left out.
    int64_t kept = person("person_0", {{"display_name", q(" Eve ")}, {"face_count", "40"}, {"video_count", "16"},
                                       {"avg_quality", "0.30"}, {"cover_face_path", q("c.jpg")}});
    int64_t mixed = person("person_1", {{"face_count", "40"}, {"video_count", "20"}, {"avg_quality", "0.30"}});
    int64_t small = person("person_2", {{"auto_label", q(" ")}, {"face_count", "1"}, {"video_count", "1"}});
    face(kept, "v1", "k1.jpg", 0.2);
    face(kept, "v1", "k2.jpg", 0.7);
    exec("UPDATE faces SET sample_time_seconds = 12.5 WHERE crop_path = 'k2.jpg'");
    face(mixed, "v1", "m1.jpg", 0.9);
    face(mixed, "v1", "m2.jpg", 0.9);
    face(mixed, "v1", "m3.jpg", 0.9);
    face(small, "v1", "s1.jpg", 0.9);
    face(kept, "v2", "other-video.jpg", 0.99);

    auto listed = listVideoPersons(*db, thumbs, lib, "v1", 0);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(labels(*listed), (std::vector<std::string>{"Eve:2", fmt::format("人物 #{}:1", small)}));
    const auto& eve = listed->at(0);
    EXPECT_EQ(eve.personID, kept);
    EXPECT_EQ(eve.faceURL, "/thumbnails/k2.jpg");
    EXPECT_EQ(eve.coverFaceURL, "/thumbnails/c.jpg");
    EXPECT_DOUBLE_EQ(eve.sampleTimeSeconds, 12.5);
    EXPECT_EQ(eve.videoCount, 16);

    auto atLeastTwo = listVideoPersons(*db, thumbs, lib, "v1", 2);
    ASSERT_TRUE(atLeastTwo);
    EXPECT_EQ(labels(*atLeastTwo), (std::vector<std::string>{"Eve:2"}));
}

TEST_F(PublishedPersonsTest, RunningPersonsOfAVideoComeFromTheJobCacheOnlyWithoutPublishedOnes) {
    PersonCheckpointState state;
    state.persons["person_0"] = runningPerson({1, 0}, 3, {"v1", "v2"}, 1.5);
    state.persons["person_1"] = runningPerson({0, 1}, 1, {"v1"}, 0.5, "Fay");
    int64_t jobID = runningCheckpoint(state);
    addVideo("v1", "v1.mp4");
    auto cached = [](const std::string& key, const std::string& crop, double quality, double t) {
        CachedAnalyzedFace f;
        f.videoCode = "v1";
        f.personKey = key;
        f.cropPath = crop;
        f.qualityScore = quality;
        f.sampleTimeSeconds = t;
        return f;
    };
    ASSERT_TRUE(upsertPersonVideoCache(*db, jobID, lib, "video", "v1",
                                       {cached("person_1", "f.jpg", 0.5, 1), cached("person_0", "a.jpg", 0.5, 2),
                                        cached("person_0", "b.jpg", 0.5, 3), cached("person_9", "x.jpg", 0.9, 4)},
                                       Time::now()));

    auto listed = listVideoPersons(*db, thumbs, lib, "v1", 1);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(labels(*listed), (std::vector<std::string>{"人物 1:2", "Fay:1"}));
    // Equal quality keeps the first face's crop and time.
    EXPECT_EQ(listed->at(0).faceURL, "/thumbnails/a.jpg");
    EXPECT_DOUBLE_EQ(listed->at(0).sampleTimeSeconds, 2);
    EXPECT_EQ(listed->at(0).personID, temporaryPersonID("person_0"));
    EXPECT_EQ(listed->at(0).videoCount, 2);

    // Once the video has a published person, the running ones are not shown.
    int64_t published = person("person_5", {{"face_count", "1"}, {"video_count", "1"}});
    face(published, "v1", "p.jpg", 0.5);
    auto after = listVideoPersons(*db, thumbs, lib, "v1", 1);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->at(0).personID, published);
}

TEST_F(PublishedPersonsTest, AVideoWithNobodyListsNobody) {
    addVideo("v1", "v1.mp4");
    auto listed = listVideoPersons(*db, thumbs, lib, "v1", 1);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(json::serialize(VideoPersonPreviewRecord{}.toJSON()),
              R"({"personId":0,"label":"","videoCount":0,"faceCountInVideo":0})");
}

TEST(TemporaryPersonID, IgnoresSurroundingBlanksAndStaysNegative) {
    EXPECT_EQ(temporaryPersonID(" person_0 "), temporaryPersonID("person_0"));
    EXPECT_EQ(temporaryPersonID(""), -2166136262);
    EXPECT_LT(temporaryPersonID("person_0"), 0);
}

}  // namespace
}  // namespace selvane::persons
