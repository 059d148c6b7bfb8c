// Persons API reads on a large library: the persons page for each list order
// (the counts, one page of 24 and its JSON, as the state route runs them) on
// 5,000 persons and 200,000 faces; the running view built from a checkpoint
// of 5,000 persons with 512-value centres; the detail of a person with
// 50,000 faces in its three modes. Reported as median and p95 in ms; pages
// also as read right after a play and after a face changed.
#include <fmt/format.h>

#include <filesystem>
#include <random>

#include "bench_util.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/person_detail.hpp"
#include "persons/person_rows.hpp"
#include "persons/running_persons.hpp"
#include "store/schema.hpp"

using namespace selvane;
using namespace selvane::bench;
using namespace selvane::persons;

namespace {

// Any failed call ends the run through fatal, tagged with this bench's name.
[[noreturn]] void die(const Error& e) { fatal("persons_api_bench", e); }

// This returns the held value, moved out, or ends the run with the error.
template <class T>
T must(Result<T> r) {
    if (!r) die(r.error());
    return std::move(*r);
}

// This is the Status form of must, with no value to return.
void must(Status s) {
    if (!s) die(s.error());
}

// With these numbers each ordinary person gets (200,000 − 50,000) / 4,999 = 30 faces, so the faces
// actually stored total 50,000 + 4,999 × 30 = 199,970.
constexpr int kPersons = 5000;
constexpr int kFaces = 200000;
constexpr int kVideos = 4000;
constexpr int kBigFaces = 50000;
const std::string kLib = "/lib";

// The name is left-aligned in 44 columns so the report lines up.
void report(const std::string& name, std::vector<double> times) {
    fmt::print("{:<44} median {:8.2f} ms   p95 {:8.2f} ms   ({} runs)\n", name, median(times),
               percentile(times, 0.95), times.size());
}

// This runs fn the given number of times and returns each run's wall time in ms.
template <class F>
std::vector<double> timed(int runs, F&& fn) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        fn();
        out.push_back(msSince(t0));
    }
    return out;
}

// The fixed seeds make every run fill the same data. The whole fill is one transaction, and
// ANALYZE afterwards gives the planner statistics for the timed queries.
void fill(store::Db& db) {
    auto c = must(db.conn());
    std::mt19937 rng(11);
    c.sql().exec("BEGIN");
    c.sql().exec("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('/lib', 1, 't', 't')");
    {
        SQLite::Statement v(c.sql(),
                            "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, "
                            "file_size, thumbnail_dir, file_created_at, mod_time, duration_seconds, created_at, "
                            "updated_at, last_seen_at) VALUES (?, ?, ?, ?, '/lib', 1, 'd', 't', 't', 1, 't', 't', 't')");
        for (int i = 0; i < kVideos; ++i) {
            v.bind(1, fmt::format("{:064x}", i));
            v.bind(2, fmt::format("VID-{:012X}", i));
            v.bind(3, fmt::format("v{}.mp4", i));
            v.bind(4, fmt::format("/lib/v{}.mp4", i));
            v.exec();
            v.reset();
        }
        // A quarter of the videos were played, with stamps of varying fraction digits.
        SQLite::Statement h(c.sql(),
                            "INSERT INTO video_playback_history (video_unique_code, first_played_at, last_played_at, "
                            "created_at, updated_at) VALUES (?, ?, ?, 't', 't')");
        // Videos 0, 4, 8 and so on get a history row. For i = 124 the stamp is
        // "2024-05-13T10:04:02.124Z", and i = 4 gives fraction ".4", so fraction lengths run from
        // one to three digits.
        for (int i = 0; i < kVideos; i += 4) {
            std::string at = fmt::format("2024-05-{:02}T10:{:02}:{:02}.{}Z", 1 + i % 28, i % 60, (i / 60) % 60, i % 1000);
            h.bind(1, fmt::format("VID-{:012X}", i));
            h.bind(2, at);
            h.bind(3, at);
            h.exec();
            h.reset();
        }
    }
    // Quality scores for persons and faces alike are drawn uniformly from 0.2 to 0.9.
    std::uniform_real_distribution<double> q(0.2, 0.9);
    SQLite::Statement p(c.sql(),
                        "INSERT INTO persons (library_path, person_key, auto_label, cover_face_path, face_count, "
                        "video_count, avg_quality, created_at, updated_at) VALUES ('/lib', ?, ?, ?, ?, ?, ?, 't', "
                        "'2024-01-01T00:00:00Z')");
    SQLite::Statement f(c.sql(),
                        "INSERT INTO faces (person_id, library_path, video_unique_code, sample_time_seconds, "
                        "face_index, crop_path, detection_score, quality_score, created_at, updated_at) VALUES "
                        "(?, '/lib', ?, ?, ?, ?, 0.9, ?, 't', 't')");
    int64_t faceNo = 0;
    // Faces cycle over videosSpan consecutive videos from videoBase, wrapping at kVideos. The
    // running faceNo keeps each sample time and crop path distinct across all persons.
    auto addFaces = [&](int64_t person, int count, int videoBase, int videosSpan) {
        for (int j = 0; j < count; ++j) {
            int video = (videoBase + j % videosSpan) % kVideos;
            f.bind(1, person);
            f.bind(2, fmt::format("VID-{:012X}", video));
            f.bind(3, static_cast<double>(faceNo));
            f.bind(4, 0);
            f.bind(5, fmt::format("faces/x/{}/{}.jpg", video, faceNo));
            f.bind(6, q(rng));
            f.exec();
            f.reset();
            ++faceNo;
        }
    };
    int perPerson = (kFaces - kBigFaces) / (kPersons - 1);
    for (int i = 0; i < kPersons; ++i) {
        // Person 0 is the large one, with 50,000 faces over 2,000 videos. The others get 30 faces
        // over 1 to 12 videos.
        bool big = i == 0;
        int faces = big ? kBigFaces : perPerson;
        int span = big ? 2000 : 1 + i % 12;
        p.bind(1, fmt::format("person_{}", i));
        p.bind(2, fmt::format("人物 {}", i + 1));
        p.bind(3, fmt::format("faces/x/{}.jpg", i));
        p.bind(4, faces);
        // video_count is set to the span of videos the faces are spread over.
        p.bind(5, span);
        p.bind(6, q(rng));
        p.exec();
        p.reset();
        // The person row just inserted supplies the person_id, so person 0, the first row in an
        // empty table, gets id 1, the id the detail bench reads.
        addFaces(c.sql().getLastInsertRowid(), faces, i * 7, span);
    }
    c.sql().exec("COMMIT");
    c.sql().exec("ANALYZE");
}

// The recent-play order worked out in the store, checked against the plain
// statement that aggregates every face with its play in SQLite.
void checkRecentPlayOrder(store::Db& db) {
    // For each direction, the store's recent-play page is compared with a plain SQL ordering. That
    // ordering puts never-played persons last, then sorts by latest play day, then by more faces,
    // then by id in the same direction, among visible persons with at least 2 faces.
    for (const char* direction : {"DESC", "ASC"}) {
        auto c = must(db.conn());
        std::vector<int64_t> want;
        SQLite::Statement st(
            c.sql(),
            fmt::format("SELECT p.id FROM persons p LEFT JOIN (SELECT f.person_id AS person_id, "
                        "MAX(julianday(h.last_played_at)) AS played_day FROM faces f JOIN video_playback_history h ON "
                        "h.video_unique_code = f.video_unique_code WHERE f.person_id IS NOT NULL GROUP BY f.person_id) lp"
                        " ON lp.person_id = p.id WHERE {} AND p.face_count >= 2 ORDER BY CASE WHEN lp.played_day IS NULL"
                        " THEN 1 ELSE 0 END ASC, lp.played_day {}, p.face_count DESC, p.id {}",
                        kVisiblePersonsCondition, direction, direction));
        // The visibility condition's placeholder takes the library path.
        st.bind(1, std::string(kLib));
        while (st.executeStep()) want.push_back(st.getColumn(0).getInt64());
        std::vector<int64_t> got;
        // The store call uses the same minimum of 2 faces, with 0 for both page arguments.
        for (const auto& p : must(listPersonsPage(c, kLib, "recent-play", direction, 2, 0, 0))) got.push_back(p.id);
        // Any difference in ids or their order exits with status 1 before any timing.
        if (got != want) {
            fmt::print("recent-play order {} differs from the plain statement\n", direction);
            std::exit(1);
        }
    }
}

void pageBench(store::Db& db) {
    // The order check runs first, so timings are only reported for a recent-play order that
    // matched.
    checkRecentPlayOrder(db);
    for (const char* sort : {"videos", "faces", "recent-play"}) {
        for (const char* direction : {"desc", "asc"}) {
            int page = 0;
            // Each read does what the state route does: both counts, one page of 24, then its JSON
            // text. The page counter cycles the offset from 0 up to 49 × 24 = 1,176.
            auto read = [&] {
                auto c = must(db.conn());
                must(countPersons(c, kLib, 2));
                must(countPublishedRunningPersons(c, kLib, 2));
                auto persons = must(listPersonsPage(c, kLib, sort, direction, 2, 24, (page++ % 50) * 24));
                json::array out;
                for (const auto& p : persons) out.push_back(p.toJSON());
                (void)jsonText(out);
            };
            // Forty repeated reads give the warm figures.
            auto times = timed(40, read);
            report(fmt::format("persons page {} {}", sort, direction), times);
            // Each page right after a play, and right after a face changed.
            for (const char* what : {"play", "face change"}) {
                std::vector<double> cold;
                for (int i = 0; i < 20; ++i) {
                    {
                        auto c = must(db.conn());
                        // The update alternates between two values (seconds 00/01, or quality
                        // 0.5/0.6), so every pass really changes a row before the timed read.
                        c.sql().exec(std::string(what) == "play"
                                         ? fmt::format("UPDATE video_playback_history SET last_played_at = "
                                                       "'2024-06-01T00:00:{:02}Z' WHERE id = 1",
                                                       i % 2)
                                         : fmt::format("UPDATE faces SET quality_score = 0.{} WHERE id = 1", 5 + i % 2));
                    }
                    // Only the read is timed. The update's connection was released when its block
                    // closed.
                    auto t0 = Clock::now();
                    read();
                    cold.push_back(msSince(t0));
                }
                report(fmt::format("  first after a {}", what), cold);
            }
        }
    }
}

// A running persons job with a 5,000-person checkpoint is stored, each person having a random
// 512-value centre and 8 video codes. The load, list, first-page and JSON path is then timed for
// two orders.
void runningBench(store::Db& db, const std::string& thumbs) {
    std::mt19937 rng(5);
    std::normal_distribution<double> d;
    int64_t job = 0;
    {
        auto c = must(db.conn());
        c.sql().exec("INSERT INTO scan_jobs (task_kind, library_path, status, created_at, started_at, updated_at, "
                     "message) VALUES ('persons', '/lib', 'running', 't', 't', 't', 'm')");
        job = c.sql().getLastInsertRowid();
    }
    PersonCheckpointRecord rec;
    rec.jobID = job;
    rec.libraryPath = kLib;
    rec.processedVideos = {"VID-000000000001"};
    for (int i = 0; i < kPersons; ++i) {
        PersonCheckpointPerson p;
        p.embeddingCenter.resize(512);
        for (auto& x : p.embeddingCenter) x = d(rng);
        p.centerWeight = 10;
        p.faceCount = 40;
        // Person i takes codes (i × 3 + v) mod 4,000 for v from 0 to 7, so neighbouring persons
        // share videos.
        for (int v = 0; v < 8; ++v) p.videoCodes.push_back(fmt::format("VID-{:012X}", (i * 3 + v) % kVideos));
        p.qualitySum = 24;
        p.coverCropPath = fmt::format("faces/x/job-{}/VID-{:012X}/c{}.jpg", job, i % kVideos, i);
        rec.state.persons[fmt::format("person_{}", i)] = std::move(p);
    }
    rec.updatedAt = Time::now();
    must(upsertPersonCheckpoint(db, rec));
    for (const char* sort : {"videos", "recent-play"}) {
        auto times = timed(10, [&] {
            auto c = must(db.conn());
            auto cp = must(loadLatestRunningPersonsCheckpoint(c, kLib));
            auto all = must(listRunningPersons(c, thumbs, kLib, cp->checkpoint, sort, "desc", 2));
            // The full running list is built before the first page of 24 is cut from it.
            auto page = pageRunningPersons(all, 24, 0);
            json::array out;
            for (const auto& p : page) out.push_back(p.toJSON());
            (void)jsonText(out);
        });
        report(fmt::format("running view {} (5,000 persons)", sort), times);
    }
    auto c = must(db.conn());
    // The job is marked completed once the timings are done.
    c.sql().exec(fmt::format("UPDATE scan_jobs SET status = 'completed' WHERE id = {}", job));
}

void detailBench(store::Db& db) {
    struct Mode {
        const char* name;
        bool faces;
        int64_t pageSize;
    };
    // Three detail modes are run, 20 times each: every face unpaged, faces paged at 12 videos, and
    // videos only paged at 12.
    for (const Mode& m : {Mode{"faces, no paging", true, 0}, Mode{"faces, 12 videos a page", true, 12},
                          Mode{"videos only, 12 a page", false, 12}}) {
        auto times = timed(20, [&] {
            auto c = must(db.conn());
            // Person id 1 is the filled person with 50,000 faces.
            auto d = must(loadPublishedPersonDetail(c, 1, m.faces, 1, m.pageSize));
            (void)jsonText(personDetailJSON(d, 1, m.pageSize));
        });
        report(fmt::format("detail 50,000 faces: {}", m.name), times);
    }
}

}  // namespace

// The fill is timed on its own. The page, detail and running-view benches follow in that order on
// the same database.
int main() {
    WorkDir work("persons-api-bench");
    auto db = must(store::openDatabase((work.path / "library.db").string()));
    std::string thumbs = (work.path / "thumbs").string();
    // The thumbnails directory is created up front because the running-view listing is given this
    // path.
    std::filesystem::create_directories(thumbs);
    auto t0 = Clock::now();
    fill(*db);
    fmt::print("filled {} persons, {} faces in {:.0f} ms\n", kPersons, kFaces, msSince(t0));
    pageBench(*db);
    detailBench(*db);
    runningBench(*db, thumbs);
    db->close();
    return 0;
}
