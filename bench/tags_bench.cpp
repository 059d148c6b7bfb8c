// Tag timings: the first grid page of a library of 50,000 videos carrying
// tags from 2,000 tags (three groups per video), set against the same page
// once every video tag is gone; the tag state read of those 2,000 tags; and
// a reorder of one group's 500 tags, which rewrites all 500 rows in one
// immediate transaction.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "bench_util.hpp"
#include "store/schema.hpp"
#include "store/video_store.hpp"
#include "store/tag_store.hpp"

using namespace selvane;
using namespace selvane::store;
using namespace selvane::bench;

namespace {

// Each video carries up to three tags, so the joined page reads from about 150,000 video tag rows.
constexpr int kVideos = 50000;
constexpr int kGroups = 20;
// Tag ids run from 1 to 2,000: group g owns ids (g - 1) * 100 + 1 through g * 100.
constexpr int kTagsPerGroup = 100;  // 2,000 tags
// The reorder tags get ids 100001 to 100500 in group kGroups + 1, so they never collide with the
// page tags.
constexpr int kReorderTags = 500;

[[noreturn]] void die(const Error& e) { fatal("tags_bench", e); }

// The library, 21 groups, 2,500 tags, 50,000 videos and their tags all go in one transaction.
void fill(Db& db) {
    auto c = db.conn();
    if (!c) die(c.error());
    auto r = withTx(*c, [&](Conn& tx) -> Status {
        return sqlGuard("fill", [&] {
            tx.sql().exec("INSERT INTO libraries (root_path, created_at, updated_at) VALUES ('/lib', 'c', 'u')");
            // The loop runs to kGroups + 1 so that the reorder group exists too.
            for (int g = 1; g <= kGroups + 1; ++g) {
                tx.sql().exec(fmt::format("INSERT INTO tag_groups (id, library_path, name, sort_index, created_at, "
                                          "updated_at) VALUES ({0}, '/lib', 'group {0}', {0}, 'c', 'u')",
                                          g));
            }
            SQLite::Statement t(tx.sql(), "INSERT INTO tags (id, group_id, name, sort_index, created_at, updated_at) "
                                          "VALUES (?, ?, ?, ?, 'c', 'u')");
            auto addTag = [&](int id, int group, int index) {
                t.reset();
                t.bind(1, id);
                t.bind(2, group);
                t.bind(3, fmt::format("tag {}", id));
                t.bind(4, index);
                t.exec();
            };
            for (int g = 1; g <= kGroups; ++g) {
                // Group 3, position 7 gets id 207 and sort_index 7.
                for (int k = 1; k <= kTagsPerGroup; ++k) addTag((g - 1) * kTagsPerGroup + k, g, k);
            }
            // The reorder group sits apart from the 2,000 page tags.
            for (int k = 1; k <= kReorderTags; ++k) addTag(100000 + k, kGroups + 1, k);

            SQLite::Statement v(tx.sql(),
                                "INSERT INTO videos (id, stable_id, unique_code, file_name, current_path, library_path, "
                                "file_size, file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, "
                                "updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, '/lib', 100, ?, ?, 60, 'd', ?, ?, ?)");
            // INSERT OR IGNORE lets a repeated group and tag pick for the same video be skipped
            // when the table rejects it, instead of failing the whole fill.
            SQLite::Statement vt(tx.sql(), "INSERT OR IGNORE INTO video_tags (video_unique_code, group_id, tag_id, "
                                           "created_at, updated_at) VALUES (?, ?, ?, 'c', 'u')");
            // A fixed seed for this xorshift step makes every run build the same dates and tag
            // picks.
            uint64_t x = 88172645463325252ULL;
            auto rnd = [&] {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                return x;
            };
            for (int i = 1; i <= kVideos; ++i) {
                std::string code = fmt::format("VID-{:012X}", i);
                // The years run from 2010 to 2024, and days stop at 28 so that every date is valid
                // in every month.
                std::string when = fmt::format("20{:02d}-{:02d}-{:02d}T00:00:00Z", 10 + rnd() % 15, 1 + rnd() % 12,
                                               1 + rnd() % 28);
                v.reset();
                v.bind(1, i);
                v.bind(2, fmt::format("{:064x}", i));
                v.bind(3, code);
                v.bind(4, fmt::format("video-{}.mp4", i));
                v.bind(5, fmt::format("/lib/video-{}.mp4", i));
                // Parameters 6 to 10 are file_created_at, mod_time, created_at, updated_at and
                // last_seen_at, and all five get the same date.
                for (int k = 6; k <= 10; ++k) v.bind(k, when);
                v.exec();
                // The three draws are independent, so a video can draw the same group twice.
                for (int g = 0; g < 3; ++g) {
                    int group = 1 + static_cast<int>(rnd() % kGroups);
                    vt.reset();
                    vt.bind(1, code);
                    vt.bind(2, group);
                    // The tag id is drawn from inside the chosen group's range; for group 5 that
                    // is 401 to 500.
                    vt.bind(3, (group - 1) * kTagsPerGroup + 1 + static_cast<int>(rnd() % kTagsPerGroup));
                    vt.exec();
                }
            }
        });
    });
    if (!r) die(r.error());
}

// No sample is thrown away here, so callers warm the query themselves before measuring.
template <class F>
double medianMs(int runs, F&& fn) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        fn();
        samples.push_back(msSince(t0));
    }
    return median(samples);
}

}  // namespace

int main() {
    WorkDir dir("selvane-tags-bench");
    auto opened = openDatabase((dir.path / "library.db").string());
    if (!opened) die(opened.error());
    Db& db = **opened;
    fill(db);

    auto c = db.conn();
    if (!c) die(c.error());
    videoListFilter filter;
    filter.libraryPath = "/lib";
    auto page = [&] {
        auto r = listVideos(*c, filter, 20, 0);
        if (!r) die(r.error());
    };
    // This first call warms the query and is not timed.
    page();
    double withTags = medianMs(50, page);
    double state = medianMs(50, [&] {
        auto r = store::listTagGroups(*c, "/lib");
        if (!r) die(r.error());
    });

    // The ids go in descending order, 100500 down to 100001, which is the reverse of their seeded
    // sort_index.
    std::vector<int64_t> ids;
    for (int k = kReorderTags; k >= 1; --k) ids.push_back(100000 + k);
    int round = 0;
    double reorder = medianMs(20, [&] {
        std::vector<int64_t> order = ids;
        // Odd rounds send descending ids and even rounds ascending ones. With an even count of
        // 500, no tag keeps its position between rounds, so each round changes all 500 sort
        // indexes.
        if (++round % 2 == 0) std::reverse(order.begin(), order.end());
        auto s = store::reorderTags(db, kGroups + 1, order, Time::now());
        if (!s) die(s.error());
    });

    // The tags are removed only after the tag state and reorder timings are taken, and the same
    // page is then measured again on the emptied table for the comparison.
    if (auto s = sqlGuard("drop video tags", [&] { c->sql().exec("DELETE FROM video_tags"); }); !s) die(s.error());
    page();
    double withoutTags = medianMs(50, page);

    fmt::print("grid page 1 (20 of {} videos) with tags:    {:.2f} ms median\n", kVideos, withTags);
    fmt::print("grid page 1 (20 of {} videos) without tags: {:.2f} ms median (tags add {:.2f} ms)\n", kVideos,
               withoutTags, withTags - withoutTags);
    // The figures cover 21 groups and 2,500 tags, which include the reorder group.
    fmt::print("tag state read ({} groups, {} tags):          {:.2f} ms median\n", kGroups + 1,
               kGroups * kTagsPerGroup + kReorderTags, state);
    fmt::print("reorder of {} tags:                            {:.2f} ms median\n", kReorderTags, reorder);
    return 0;
}
