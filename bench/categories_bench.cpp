// Name category timings: classifying 50,000 synthetic video paths; grouping
// 500 and 2,000 title labels with 384-dimension vectors from a fixed
// embedder, the incremental clustering set against the direct method
// (recomputing every group score after each merge), with equality of their
// groups checked and the peak memory read; and /api/categories/state with a
// selected category of 5,000 videos (ten thumbnails each).
#include <fmt/format.h>
#include <sys/resource.h>

#include <random>

#include "app/app.hpp"
#include "bench_util.hpp"
#include "http/request.hpp"
#include "store/schema.hpp"
#include "tags/category_routes.hpp"
#include "tags/title_grouping.hpp"

using namespace selvane;
using namespace selvane::bench;

namespace {

// Every failure ends the run through fatal, which prints the error under this program's name and
// exits with status 1.
[[noreturn]] void die(const Error& e) { fatal("categories_bench", e); }

// Reads the process's high-water resident size from getrusage, which Linux reports in KiB. It
// never falls, so a later reading minus an earlier one shows only growth past the earlier peak,
// and is zero when a run stays under it.
long peakRssKiB() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// All 50,000 names and paths are built before the clock starts, so only classifyVideoNameCategory
// is timed. Shows cycle by i % 6 and name shapes by i % 4, and odd i get a show and season folder:
// i = 1 gives "/lib/House of Cards/Season 2/[House of Cards][01][1080p].mkv".
void classifyPaths() {
    const char* shows[] = {"复仇者联盟", "House of Cards", "纸牌屋", "Friends", "Inception", "哪吒之魔童降世"};
    std::vector<std::pair<std::string, std::string>> paths;
    for (int i = 0; i < 50000; ++i) {
        std::string show = shows[i % 6];
        std::string name;
        switch (i % 4) {
            case 0: name = fmt::format("{}{}.mp4", show, i % 3 + 1); break;
            case 1: name = fmt::format("[{}][{:02}][1080p].mkv", show, i % 24); break;
            case 2: name = fmt::format("{}.{}.1080p.BluRay.x264-{}.mkv", show, 1990 + i % 30, i); break;
            default: name = fmt::format("S01E{:02} 中文字幕.mp4", i % 24); break;
        }
        std::string rel = i % 2 ? fmt::format("{}/Season {}/{}", show, i % 5 + 1, name) : name;
        paths.emplace_back(name, "/lib/" + rel);
    }
    auto t0 = Clock::now();
    size_t fallback = 0;
    for (const auto& [name, path] : paths) {
        // A result whose first element is "#" is counted as a fallback.
        if (tags::classifyVideoNameCategory(name, path, "/lib").first == "#") ++fallback;
    }
    double ms = msSince(t0);
    fmt::print("classify 50000 paths: {:.0f} ms ({:.1f} us/path, {} fallback)\n", ms, ms * 1000 / 50000, fallback);
    fflush(stdout);
}

// Labels in families: a Latin title, its lower-case spelling, a sequel with a
// shared stem, a CJK title and its longer cut; vectors close within a family.
void groupLabels(size_t count, bool compareDirect) {
    // The seed is fixed, so each run and both clustering methods see the same labels, vectors and
    // counts.
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0, 1);
    tags::LabelCounts counts;
    ai::TextEmbeddings vectors;
    std::vector<std::string> labels;
    std::vector<double> base(384);
    // There are five members per family, so 500 labels make 100 families and 2,000 make 400. The
    // inner break stops partway through a family when count is not a multiple of five.
    for (size_t family = 0; labels.size() < count; ++family) {
        for (auto& x : base) x = noise(rng);
        std::string latin = fmt::format("Title{} Story", family);
        std::string cjk = fmt::format("电影{}号故事", family);
        std::vector<std::string> members = {latin, fmt::format("title{} story", family),
                                            fmt::format("Title{} Story Returns", family), cjk, cjk + "加长"};
        for (const auto& m : members) {
            if (labels.size() >= count) break;
            std::vector<double> v(384);
            // Each member is its family's base vector plus noise of standard deviation 0.3, so
            // members lie near each other and families lie apart.
            for (size_t i = 0; i < v.size(); ++i) v[i] = base[i] + 0.3 * noise(rng);
            vectors[m] = std::move(v);
            counts[m] = static_cast<int64_t>(1 + rng() % 5);
            labels.push_back(m);
        }
    }
    // Seeding runs before the clock starts and before the first RSS reading, so neither the timing
    // nor the memory figure includes it.
    auto seeds = tags::seedSemanticTitleGroups(labels);
    long before = peakRssKiB();
    auto t0 = Clock::now();
    auto fast = tags::clusterSemanticTitleLabels(seeds, counts, vectors, tags::kSemanticTitleThreshold);
    double fastMs = msSince(t0);
    long afterFast = peakRssKiB();
    if (!compareDirect) {
        fmt::print("group {} labels x384: incremental {:.0f} ms, {} groups, peak RSS {} KiB (+{} KiB); direct "
                   "method skipped (SELVANE_BENCH_DIRECT=1 runs it)\n",
                   count, fastMs, fast.size(), afterFast, afterFast - before);
        fflush(stdout);
        return;
    }
    t0 = Clock::now();
    // This runs on the same seeds, counts, vectors and threshold, so fast == direct compares the
    // two methods' groups. No RSS is read after it, so the printed memory is the incremental run's
    // alone.
    auto direct = tags::clusterSemanticTitleLabelsDirect(seeds, counts, vectors, tags::kSemanticTitleThreshold);
    double directMs = msSince(t0);
    fmt::print("group {} labels x384: incremental {:.0f} ms, direct {:.0f} ms, {} groups, identical: {}, "
               "peak RSS {} KiB (+{} KiB over the incremental run)\n",
               count, fastMs, directMs, fast.size(), fast == direct ? "yes" : "NO", afterFast, afterFast - before);
    fflush(stdout);
}

void categoriesState() {
    WorkDir dir("selvane-categories-bench");
    // The database lives in a WorkDir, which is removed when the function returns unless
    // SELVANE_BENCH_KEEP is set.
    auto db = store::openDatabase((dir.path / "library.db").string());
    if (!db) die(db.error());
    auto c = (*db)->conn();
    if (!c) die(c.error());
    // All rows go in one transaction. Category 1 ('Big') gets all 5,000 videos as members, while
    // categories 2 to 40 carry a count of 1 and no member rows.
    auto filled = store::withTx(*c, [&](store::Conn& tx) -> Status {
        return store::sqlGuard("fill", [&] {
            tx.sql().exec("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('/lib', 0, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
            tx.sql().exec("INSERT INTO video_name_categories (id, library_path, category_key, label, video_count, "
                          "created_at, updated_at) VALUES (1, '/lib', 'Big', 'Big', 5000, 'c', 'u')");
            for (int k = 2; k <= 40; ++k) {
                tx.sql().exec(fmt::format("INSERT INTO video_name_categories (id, library_path, category_key, label, "
                                          "video_count, created_at, updated_at) VALUES ({0}, '/lib', 'c{0}', 'c{0}', 1, "
                                          "'c', 'u')", k));
            }
            // The three statements are prepared once and reset before each rebind, and they write
            // the 5,000 videos, 5,000 memberships and 50,000 thumbnails.
            SQLite::Statement v(tx.sql(),
                                "INSERT INTO videos (id, stable_id, unique_code, file_name, current_path, library_path, "
                                "file_size, file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, "
                                "updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, '/lib', 100, 'c', 'm', 60, 'd', 'c', "
                                "'2024-01-01T00:00:00Z', 's')");
            SQLite::Statement m(tx.sql(), "INSERT INTO video_name_category_members (category_id, video_unique_code, "
                                          "created_at, updated_at) VALUES (1, ?, 'c', 'u')");
            SQLite::Statement t(tx.sql(), "INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, "
                                          "created_at, updated_at) VALUES (?, ?, 1, ?, 'c', 'u')");
            for (int i = 1; i <= 5000; ++i) {
                // Member rows link by this code, which is upper-case hex padded to twelve digits:
                // i = 255 gives VID-0000000000FF.
                std::string code = fmt::format("VID-{:012X}", i);
                v.reset();
                v.bind(1, i);
                v.bind(2, fmt::format("{:064x}", i));
                v.bind(3, code);
                v.bind(4, fmt::format("Big {}.mp4", i));
                v.bind(5, fmt::format("/lib/Big/{}.mp4", i));
                v.exec();
                m.reset();
                m.bind(1, code);
                m.exec();
                for (int s = 1; s <= 10; ++s) {
                    t.reset();
                    t.bind(1, i);
                    t.bind(2, s);
                    t.bind(3, fmt::format("t/{}/{}.jpg", i, s));
                    t.exec();
                }
            }
        });
    });
    if (!filled) die(filled.error());
    app::App app;
    app.db = *db;
    std::vector<double> times;
    size_t bytes = 0;
    // Five identical requests are made and every timing is kept; the reported body size is the
    // last response's.
    for (int run = 0; run < 5; ++run) {
        auto r = http::Request::make("GET", "/api/categories/state?libraryPath=/lib&category=Big");
        http::RecordedResponse w;
        auto t0 = Clock::now();
        tags::handleCategoriesState(app, r, w);
        times.push_back(msSince(t0));
        if (w.code != 200) die(Error(fmt::format("status {}: {}", w.code, w.body)));
        bytes = w.body.size();
    }
    // A percentile at 1.0 clamps to the last sorted index, so it is the largest of the five
    // timings.
    fmt::print("/api/categories/state, selected category of 5000 videos: median {:.0f} ms, max {:.0f} ms, {} KiB\n",
               median(times), percentile(times, 1.0), bytes / 1024);
    (*db)->close();
}

}  // namespace

int main() {
    classifyPaths();
    // The direct method rescans every label pair after each merge: minutes
    // at 2,000 labels, so that comparison runs on request only.
    bool direct2000 = getenv("SELVANE_BENCH_DIRECT") != nullptr;
    groupLabels(500, true);
    // Any value of SELVANE_BENCH_DIRECT, even an empty one, turns on the 2,000-label comparison,
    // since only its presence is checked.
    groupLabels(2000, direct2000);
    categoriesState();
    return 0;
}
