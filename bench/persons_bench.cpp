// Persons pipeline costs on the server's side. A full rebuild of 1,000
// videos with a classifier that answers at once with one face per video (so
// only the server's own work is timed: the per-video reload, fold, cache
// writes, checkpoint saves, crop folder moves, publish and the final
// pruning), reported per video. Then the same per-video work of a rebuild
// that already holds 1,000 and 5,000 running (and published) persons, timed
// from one classifier call to the next, which should not grow with them,
// with the bytes the process writes in that time (load does not change it).
// Then whole-checkpoint save and load at 1,000, 5,000 and 10,000 running
// persons of 512 dimensions, with the stored size.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "bench_util.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/persons_pipeline.hpp"
#include "store/row_reader.hpp"
#include "store/schema.hpp"

using namespace selvane;
using namespace selvane::bench;
using namespace selvane::persons;

namespace {

[[noreturn]] void die(const Error& e) { fatal("persons_bench", e); }

template <class T>
T must(Result<T> r) {
    if (!r) die(r.error());
    return std::move(*r);
}

void must(Status s) {
    if (!s) die(s.error());
}

std::vector<double> randomUnit(std::mt19937& rng, int n) {
    std::normal_distribution<double> d;
    std::vector<double> v(static_cast<size_t>(n));
    double norm = 0;
    for (auto& x : v) {
        x = d(rng);
        norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

// The bytes this process has handed to write calls so far (wchar of /proc/self/io).
int64_t bytesWritten() {
    std::ifstream in("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// One face per video, at a random direction, crop file written as the script would.
class NoOpClassifier : public FaceClassifier {
public:
    std::mt19937 rng{7};
    std::vector<Clock::time_point> calls;  // when each call began
    std::vector<int64_t> written;          // bytesWritten() as each call began
    Result<FaceClassificationResponse> classifyLibrary(const Context&, const FaceClassificationRequest& req,
                                                       const FaceProgressFn&) override {
        written.push_back(bytesWritten());
        calls.push_back(Clock::now());
        FaceClassificationResponse r;
        for (const auto& v : req.videos) {
            std::string rel = req.facesRelativeDir + "/" + v.videoCode + "/" + v.videoCode + "_ts_0.00_face_0.jpg";
            std::filesystem::create_directories(std::filesystem::path(req.thumbnailsRoot) / req.facesRelativeDir /
                                                v.videoCode);
            std::ofstream(std::filesystem::path(req.thumbnailsRoot) / rel) << "x";
            auto emb = randomUnit(rng, 512);
            r.faces.push_back({v.videoCode, 0, 0, rel, 0.9, 0.5, 0, 0, 64, emb, "person_0"});
            r.persons.push_back({"person_0", rel, emb, 1, 1, 1, 0.5});
        }
        return r;
    }
};

void rebuildBench(const WorkDir& work) {
    auto db = must(store::openDatabase((work.path / "rebuild.db").string()));
    std::string thumbs = (work.path / "thumbs").string();
    std::filesystem::create_directories(thumbs);
    const int videos = 1000;
    {
        auto c = must(db->conn());
        c.sql().exec("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('/lib', 1, 't', 't')");
        for (int i = 0; i < videos; ++i)
            c.sql().exec(fmt::format(
                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, thumbnail_dir, "
                "file_created_at, mod_time, duration_seconds, created_at, updated_at, last_seen_at) VALUES ('s{0}', "
                "'V{0:05}', 'v{0}.mp4', '/lib/v{0}.mp4', '/lib', 1, 'th', 't', 't', 60, 't', 't', 't')",
                i));
        c.sql().exec("INSERT INTO scan_jobs (library_path, task_kind, status, message, created_at, started_at, updated_at) "
                     "VALUES ('/lib', 'persons', 'running', 'm', 't', 't', 't')");
    }
    PersonsDeps deps;
    deps.db = db.get();
    deps.thumbsDir = thumbs;
    deps.classifier = std::make_shared<NoOpClassifier>();
    PersonsPipeline pipeline(deps);
    auto t0 = Clock::now();
    auto r = pipeline.rebuildLibraryPersonsWithContext(Context::background(), 1, "/lib", nullptr, nullptr);
    double ms = msSince(t0);
    if (!r) die(r.error());
    fmt::print("persons full rebuild, {} videos, no-op classifier: {:.0f} ms total, {:.2f} ms per video, {} persons\n",
               videos, ms, ms / videos, r->persons);
    db->close();
}

void addVideos(store::Conn& c, int from, int to) {
    c.sql().exec("BEGIN");
    for (int i = from; i < to; ++i)
        c.sql().exec(fmt::format(
            "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, thumbnail_dir, "
            "file_created_at, mod_time, duration_seconds, created_at, updated_at, last_seen_at) VALUES ('s{0}', "
            "'V{0:05}', 'v{0}.mp4', '/lib/v{0}.mp4', '/lib', 1, 'th', 't', 't', 60, 't', 't', 't')",
            i));
    c.sql().exec("COMMIT");
}

// A rebuild resumed with `held` videos done and as many running persons
// (each also published with one face), then `more` videos to go: the median
// time from one classifier call to the next is the server's cost of a video,
// given with the median bytes written in between.
struct PerVideo {
    double ms = 0;
    double bytes = 0;
};

PerVideo perVideoWithPersons(const WorkDir& work, int held, int more) {
    auto db = must(store::openDatabase((work.path / fmt::format("held-{}.db", held)).string()));
    std::string thumbs = (work.path / fmt::format("thumbs-{}", held)).string();
    std::filesystem::create_directories(thumbs);
    std::mt19937 rng(11);
    {
        auto c = must(db->conn());
        c.sql().exec("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('/lib', 1, 't', 't')");
        addVideos(c, 0, held + more);
        c.sql().exec("INSERT INTO scan_jobs (library_path, task_kind, status, message, created_at, started_at, updated_at) "
                     "VALUES ('/lib', 'persons', 'running', 'm', 't', 't', 't')");
        c.sql().exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
            "INSERT INTO persons (library_path, person_key, auto_label, face_count, video_count, created_at, updated_at) "
            "SELECT '/lib', 'person_' || i, 'p', 1, 1, 't', 't' FROM n",
            held));
        c.sql().exec(
            "INSERT INTO faces (person_id, library_path, video_unique_code, face_index, crop_path, created_at, updated_at) "
            "SELECT id, '/lib', printf('V%05d', CAST(substr(person_key, 8) AS INTEGER)), 0, 'c', 't', 't' FROM persons");
    }
    PersonCheckpointRecord rec;
    rec.jobID = 1;
    rec.libraryPath = "/lib";
    rec.workRelativeDir = faceLibraryJobRelativeDir("/lib", 1);
    rec.updatedAt = Time::now();
    rec.state.nextPersonIndex = held;
    std::string current = faceLibraryCurrentRelativeDir("/lib");
    for (int i = 0; i < held; ++i) {
        std::string code = fmt::format("V{:05}", i);
        rec.processedVideos.push_back(code);
        PersonCheckpointPerson p;
        p.embeddingCenter = randomUnit(rng, 512);
        p.centerWeight = 1;
        p.faceCount = 1;
        p.videoCodes = {code};
        p.qualitySum = 0.5;
        p.coverCropPath = fmt::format("{0}/{1}/{1}_ts_0.00_face_0.jpg", current, code);
        p.coverQuality = 0.5;
        rec.state.persons[fmt::format("person_{}", i)] = std::move(p);
    }
    must(upsertPersonCheckpoint(*db, rec));

    PersonsDeps deps;
    deps.db = db.get();
    deps.thumbsDir = thumbs;
    auto classifier = std::make_shared<NoOpClassifier>();
    deps.classifier = classifier;
    PersonsPipeline pipeline(deps);
    auto r = pipeline.rebuildLibraryPersonsWithContext(Context::background(), 1, "/lib", nullptr, nullptr);
    if (!r) die(r.error());
    if (classifier->calls.size() != static_cast<size_t>(more)) die(Error("rebuild did not resume where it stood"));
    std::vector<double> gaps, bytes;
    for (size_t i = 1; i < classifier->calls.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(classifier->calls[i] - classifier->calls[i - 1]).count());
        bytes.push_back(static_cast<double>(classifier->written[i] - classifier->written[i - 1]));
    }
    db->close();
    return {median(gaps), median(bytes)};
}

void heldPersonsBench(const WorkDir& work) {
    PerVideo small = perVideoWithPersons(work, 1000, 41);
    PerVideo large = perVideoWithPersons(work, 5000, 41);
    fmt::print("persons rebuild per video with running persons held: 1,000 {:.2f} ms, 5,000 {:.2f} ms "
               "(median of 40), ratio {:.2f}; written per video {:.0f} KB and {:.0f} KB\n",
               small.ms, large.ms, large.ms / small.ms, small.bytes / 1024, large.bytes / 1024);
}

void checkpointBench(const WorkDir& work) {
    auto db = must(store::openDatabase((work.path / "checkpoint.db").string()));
    {
        auto c = must(db->conn());
        c.sql().exec("INSERT INTO scan_jobs (library_path, task_kind, status, message, created_at, started_at, updated_at) "
                     "VALUES ('/lib', 'persons', 'running', 'm', 't', 't', 't')");
    }
    std::mt19937 rng(3);
    for (int n : {1000, 5000, 10000}) {
        PersonCheckpointRecord rec;
        rec.jobID = 1;
        rec.libraryPath = "/lib";
        rec.workRelativeDir = "faces/x/job-1";
        for (int i = 0; i < n; ++i) {
            PersonCheckpointPerson p;
            p.embeddingCenter = randomUnit(rng, 512);
            p.centerWeight = 3;
            p.faceCount = 3;
            p.videoCodes = {fmt::format("V{:05}", i)};
            p.coverCropPath = fmt::format("faces/x/current/V{0:05}/V{0:05}_ts_0.00_face_0.jpg", i);
            p.coverQuality = 0.5;
            rec.state.persons[fmt::format("person_{}", i)] = std::move(p);
        }
        std::vector<double> saves, loads;
        for (int run = 0; run < 3; ++run) {
            rec.updatedAt = Time::now();
            auto t0 = Clock::now();
            must(upsertPersonCheckpoint(*db, rec));
            saves.push_back(msSince(t0));
            t0 = Clock::now();
            auto back = must(loadPersonCheckpoint(*db, 1));
            loads.push_back(msSince(t0));
            if (!back || back->state.persons.size() != static_cast<size_t>(n)) die(Error("checkpoint lost persons"));
        }
        auto c = must(db->conn());
        int64_t bytes = must(store::oneInt64(c, "SELECT length(persons_state_json) FROM persons_job_checkpoints", {}, "size"));
        fmt::print("persons checkpoint, {:>5} persons x 512: save {:.0f} ms, load {:.0f} ms (median of 3), {:.1f} MB\n",
                   n, median(saves), median(loads), static_cast<double>(bytes) / 1e6);
    }
    db->close();
}

}  // namespace

// With arguments, only the parts named ("rebuild", "held", "checkpoint"),
// so a profiler can be pointed at one of them.
int main(int argc, char** argv) {
    WorkDir work("selvane-persons-bench");
    auto wanted = [&](std::string_view part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (part == argv[i]) return true;
        return false;
    };
    if (wanted("rebuild")) rebuildBench(work);
    if (wanted("held")) heldPersonsBench(work);
    if (wanted("checkpoint")) checkpointBench(work);
    return 0;
}
