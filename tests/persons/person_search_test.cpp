// Person search over published rows and over a running checkpoint.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "persons/checkpoint_store.hpp"
#include "persons/person_search.hpp"
#include "persons/running_persons.hpp"
#include "persons_fixture.hpp"

namespace selvane::persons::testing {
namespace {

using store::testing::q;

// Published persons are inserted straight into the persons table. Running persons live only in a
// job checkpoint, which searchRunningPersons reads.
class PersonSearchTest : public PersonsTest {
protected:
    // No person_key is given, so the schema's default applies. Ids come from the table in
    // insertion order, which the exact-id test relies on.
    int64_t published(const std::string& name, const std::string& label, int64_t faces, int64_t videos = 1,
                      double quality = 0.6) {
        return insert("persons", {{"library_path", q(lib)},
                                  {"display_name", q(name)},
                                  {"auto_label", q(label)},
                                  {"face_count", std::to_string(faces)},
                                  {"video_count", std::to_string(videos)},
                                  {"avg_quality", fmt::format("{}", quality)}});
    }

    std::vector<int64_t> ids(const PersonSearchMatches& m) {
        std::vector<int64_t> out;
        for (const auto& r : m.results) out.push_back(r.id);
        return out;
    }

    // Creates a running persons job row and saves a checkpoint whose state holds the given persons
    // by key. A failed save is recorded as a test failure, but the id is still returned.
    int64_t runningJob(std::map<std::string, PersonCheckpointPerson> persons) {
        int64_t id = job();
        PersonCheckpointRecord rec;
        rec.jobID = id;
        rec.libraryPath = lib;
        rec.state.persons = std::move(persons);
        rec.updatedAt = Time::now();
        EXPECT_TRUE(upsertPersonCheckpoint(*db, rec));
        return id;
    }
};

TEST_F(PersonSearchTest, ExactIdComesFirstThenMatchesByFaceCount) {
    // Fill ids up to 12 so one person has exactly that id.
    for (int i = 1; i < 12; ++i) published("", fmt::format("人物 {}", i), 1);
    int64_t twelve = published("", "人物 12", 1);
    // The eleven filler rows must have taken ids 1 to 11, otherwise the exact-id case would test
    // nothing.
    ASSERT_EQ(twelve, 12);
    int64_t named = published("阿12号", "人物 13", 50);
    int64_t labelled = published("", "x12", 9);
    published("无关", "人物 14", 99);

    // The keyword is trimmed to 12. Id 12 comes first even with a single face. Then come named (in
    // the display name, 50 faces) and labelled (in the label, 9 faces). Labels 人物 1 to 人物 11 and
    // 人物 14 do not contain 12.
    auto m = searchPersons(c(), lib, 0, " 12 ", 30);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->total, 3);
    EXPECT_EQ(ids(*m), (std::vector<int64_t>{twelve, named, labelled}));

    // The excluded id drops that person even though its label 人物 12 also contains the keyword.
    auto excluded = searchPersons(c(), lib, twelve, "12", 30);
    ASSERT_TRUE(excluded);
    EXPECT_EQ(ids(*excluded), (std::vector<int64_t>{named, labelled}));

    auto limited = searchPersons(c(), lib, 0, "12", 1);
    ASSERT_TRUE(limited);
    // total counts every match while results are cut to the limit of 1.
    EXPECT_EQ(limited->total, 3);
    EXPECT_EQ(ids(*limited), (std::vector<int64_t>{twelve}));
}

// % and _ are matched as plain characters, not as SQL LIKE wildcards. So _ does not match axb, and
// 0% does not match 1000. The mixed a_b 混合 (30 faces, 15 videos, 0.31) never appears.
TEST_F(PersonSearchTest, WildcardsMatchLiterallyAndMixedPersonsStayHidden) {
    int64_t percent = published("100%", "", 3);
    int64_t underscore = published("a_b", "", 3);
    published("axb", "", 3);
    published("1000", "", 3);
    published("a_b 混合", "", 30, 15, 0.31);  // mixed
    struct Case {
        std::string keyword;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {"%", {percent}},
        {"_", {underscore}},
        {"a_b", {underscore}},
        {"0%", {percent}},
    };
    for (const auto& tc : cases) {
        auto m = searchPersons(c(), lib, 0, tc.keyword, 30);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(ids(*m), tc.want) << tc.keyword;
        EXPECT_EQ(m->total, static_cast<int64_t>(tc.want.size())) << tc.keyword;
    }
    auto label = searchPersons(c(), lib, 0, "100", 30);
    ASSERT_TRUE(label);
    ASSERT_EQ(label->results.size(), 2u);
    // With an empty auto_label the label is the display name, and 100 matches both 100% and 1000.
    EXPECT_EQ(label->results[0].label, "100%");
}

TEST_F(PersonSearchTest, NothingToSearchReadsNothing) {
    published("x", "", 3);
    // Any query would fail now.
    exec("ALTER TABLE persons RENAME TO persons_gone");
    exec("ALTER TABLE scan_jobs RENAME TO scan_jobs_gone");
    // The three ways to have nothing to search are a blank keyword, a blank library and a limit of
    // 0.
    for (auto [library, keyword, limit] : {std::tuple{lib, std::string(" "), int64_t{30}},
                                           std::tuple{std::string(""), std::string("x"), int64_t{30}},
                                           std::tuple{lib, std::string("x"), int64_t{0}}}) {
        auto m = searchPersons(c(), library, 0, keyword, limit);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->total, 0);
        auto r = searchRunningPersons(c(), library, -1, keyword, limit);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->total, 0);
    }
}

// 80 running persons all named Star, with face counts cycling through 0 to 6.
TEST_F(PersonSearchTest, RunningSearchCountsEveryMatchAndKeepsTheFirstByKey) {
    std::map<std::string, PersonCheckpointPerson> persons;
    for (int i = 0; i < 80; ++i) {
        PersonCheckpointPerson p;
        p.faceCount = i % 7;
        p.videoCodes = {"VID-A"};
        p.displayName = "Star";
        persons[fmt::format("person_{}", i)] = p;
    }
    runningJob(persons);
    // The keyword is trimmed and matched without regard to case.
    auto m = searchRunningPersons(c(), lib, 0, " star ", 50);
    ASSERT_TRUE(m) << m.error().message();
    // total reports all 80 matches although only 50 are returned.
    EXPECT_EQ(m->total, 80);
    ASSERT_EQ(m->results.size(), 50u);
    // The first 50 keys in byte order, then by face count.
    std::vector<std::string> keys;
    // std::map iterates keys in byte order: person_0, person_1, person_10, person_11 and so on,
    // not numeric order. The first 50 such keys are the set the results must come from.
    for (const auto& [k, p] : persons) keys.push_back(k);
    std::set<int64_t> firstFifty;
    for (size_t i = 0; i < 50; ++i) firstFifty.insert(temporaryPersonID(keys[i]));
    for (size_t i = 0; i < m->results.size(); ++i) {
        EXPECT_TRUE(firstFifty.count(m->results[i].id)) << m->results[i].id;
        if (i > 0) {
            EXPECT_GE(m->results[i - 1].faceCount, m->results[i].faceCount);
        }
    }
}

TEST_F(PersonSearchTest, RunningKeysMatchByLabelNumberAndKeyNumber) {
    // The duplicate VID-A counts once, so videoCount is 2. avgQuality is qualitySum over
    // faceCount: 1.0 / 2 = 0.5.
    PersonCheckpointPerson four;
    four.faceCount = 2;
    four.videoCodes = {"VID-A", "VID-B", "VID-A"};
    four.qualitySum = 1.0;
    PersonCheckpointPerson mixed;
    mixed.faceCount = 30;
    for (int i = 0; i < 15; ++i) mixed.videoCodes.push_back(fmt::format("VID-{}", i));
    // 30 faces, 15 videos and quality 30 × 0.31 / 30 = 0.31 meet the mixed rule, yet a running
    // search still returns this person.
    mixed.qualitySum = 30 * 0.31;
    mixed.displayName = "混合";
    runningJob({{"person_4", four}, {"person_71", mixed}});
    int64_t id4 = temporaryPersonID("person_4");

    struct Case {
        std::string keyword;
        int64_t excluded;
        std::vector<int64_t> want;
    };
    // person_4 gets the label 人物 5 and is matched both by that number and by its key number 4. The
    // last case takes six digits from inside the temporary id.
    const Case cases[] = {
        {"5", 0, {id4}},                                  // its label 人物 5
        {"4", 0, {id4}},                                  // its key number
        {"人物 5", id4, {}},                              // the open person is left out
        {"混合", 0, {temporaryPersonID("person_71")}},  // mixed is found while running
        {std::to_string(id4).substr(1, 6), 0, {id4}},     // digits of its temporary id
    };
    for (const auto& tc : cases) {
        auto m = searchRunningPersons(c(), lib, tc.excluded, tc.keyword, 30);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(ids(*m), tc.want) << tc.keyword;
    }
    auto m = searchRunningPersons(c(), lib, 0, "4", 30);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->results.size(), 1u);
    EXPECT_EQ(m->results[0].videoCount, 2);
    EXPECT_DOUBLE_EQ(m->results[0].avgQuality, 0.5);
    EXPECT_EQ(m->results[0].label, "人物 5");

    // A keyword of only spaces matches nothing, even against a person whose label fits everything
    // else.
    EXPECT_FALSE(runningPersonMatchesKeyword(id4, "person_4", "", "人物 5", "人物 5", "  "));
}

}  // namespace
}  // namespace selvane::persons::testing
