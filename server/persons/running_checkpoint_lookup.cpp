// The running persons checkpoint lookups; see running_checkpoint_lookup.hpp.
#include "persons/running_checkpoint_lookup.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/person_merge.hpp"
#include "store/row_reader.hpp"

namespace selvane::persons {

namespace {

namespace fs = std::filesystem;

// A checkpoint counts as usable once it records at least one processed video or at least one
// person; an empty one is skipped so that the next candidate job is tried.
bool usable(const PersonCheckpointRecord& rec) { return !rec.processedVideos.empty() || !rec.state.persons.empty(); }

// Takes the first row matching the where clause, newest started_at first and the higher id on a
// tie, with the library path bound as the clause's only parameter. A query error is wrapped as
// "load task job".
Result<std::optional<store::ScanJobRecord>> loadTxJob(store::Conn& c, std::string_view where, const std::string& lib) {
    auto job = store::loadFirstTaskJobWhere(c, where, "started_at DESC, id DESC", {lib});
    if (!job) return fail(wrap("load task job", job.error()));
    return job;
}

// The first pending or running candidate, tried once each, with a checkpoint
// that has a processed video or a person.
Result<std::optional<RunningPersonsCheckpoint>> firstUsable(store::Conn& c,
                                                            const std::vector<store::ScanJobRecord>& candidates) {
    std::optional<RunningPersonsCheckpoint> out;
    std::vector<int64_t> tried;
    for (const auto& job : candidates) {
        // The same job can come back from both queries (a newest "persons" job that is also the
        // newest running one), so each id's checkpoint is loaded at most once.
        if (std::find(tried.begin(), tried.end(), job.id) != tried.end()) continue;
        tried.push_back(job.id);
        // Candidates come from unfiltered queries, so a finished or failed job is dropped here
        // rather than by the caller.
        if (!store::isActiveTaskStatus(job.status)) continue;
        auto rec = loadPersonCheckpointTx(&c, job.id);
        // A read error stops the whole lookup rather than falling through to the next candidate.
        if (!rec) return fail(rec.error());
        // A job with no checkpoint row yet, or with an empty one, is skipped; the next candidate
        // may still qualify.
        if (!*rec || !usable(**rec)) continue;
        out = RunningPersonsCheckpoint{job, std::move(**rec)};
        break;
    }
    return out;
}

}  // namespace

// Gives a running person a stable id that is recomputed from its key on every request. The hash
// runs over the trimmed bytes, so " a" and "a" get the same id.
int64_t temporaryPersonID(std::string_view key) {
    // Standard FNV-1a 32-bit offset basis and prime; the uint32_t arithmetic wraps modulo 2^32 by
    // design.
    uint32_t h = 2166136261u;
    for (unsigned char ch : trimView(key)) {
        h ^= ch;
        h *= 16777619u;
    }
    // Negating and subtracting 1 keeps every id strictly negative, so it can never clash with a
    // positive published id. h = 0 gives -1, and h = 4294967295 gives -4294967296.
    return -static_cast<int64_t>(h) - 1;
}

Result<std::optional<RunningPersonsCheckpoint>> loadLatestRunningPersonsCheckpoint(store::Conn& c,
                                                                                   std::string_view libraryPath) {
    // With an empty normalized path there are no candidates, and firstUsable returns an empty
    // optional.
    std::string lib = normalizeLibraryRootPath(libraryPath);
    std::vector<store::ScanJobRecord> candidates;
    if (lib.empty()) return firstUsable(c, candidates);
    // The newest "persons" job is queued first, so it wins over a scan that carries an incremental
    // refresh whenever both are active and usable.
    auto persons = store::loadLatestTaskJobByKindAndLibrary(c, store::kTaskKindPersons, lib);
    if (!persons) return fail(persons.error());
    if (*persons) candidates.push_back(**persons);
    auto any = store::loadLatestRunningTaskJobByLibrary(c, lib);
    if (!any) return fail(any.error());
    if (*any) candidates.push_back(**any);
    return firstUsable(c, candidates);
}

Result<std::optional<RunningPersonsCheckpoint>> loadLatestRunningPersonsCheckpointTx(store::Conn& tx,
                                                                                     std::string_view libraryPath) {
    // Only trimmed, not normalized, so a row matches only when its library_path equals this exact
    // text.
    std::string lib = trim(libraryPath);
    std::vector<store::ScanJobRecord> candidates;
    if (lib.empty()) return firstUsable(tx, candidates);
    // These two queries mirror the library-level lookups of the non-transaction version, written
    // out as SQL on the transaction's connection.
    auto persons = loadTxJob(tx, "task_kind = 'persons' AND library_path = ?", lib);
    if (!persons) return fail(persons.error());
    if (*persons) candidates.push_back(**persons);
    auto any = loadTxJob(tx, "library_path = ? AND status IN ('pending', 'running')", lib);
    if (!any) return fail(any.error());
    if (*any) candidates.push_back(**any);
    return firstUsable(tx, candidates);
}

Result<std::map<std::string, std::string>> loadPublishedPersonDisplayNamesByLibrary(store::Conn& c,
                                                                                    std::string_view libraryPath) {
    std::map<std::string, std::string> out;
    // A blank path returns an empty map without querying.
    if (isBlank(libraryPath)) return out;
    auto s = store::eachRow(c, "SELECT person_key, display_name FROM persons WHERE library_path = ?",
                            {std::string(libraryPath)},
                            {"query published person display names", "scan published person display name",
                             "iterate published person display names"},
                            [&](SQLite::Statement& st) -> Status {
                                std::string key = trim(store::colText(st, 0)), name = trim(store::colText(st, 1));
                                // Rows with a blank key or a blank name are left out, so a lookup
                                // miss means "no published name". A key that appears twice keeps
                                // the last row read.
                                if (!key.empty() && !name.empty()) out[key] = name;
                                return ok();
                            });
    if (!s) return fail(s.error());
    return out;
}

// Returns a path relative to thumbsDir: the cleaned path when the file exists there, otherwise a
// guess under the library's current face folder.
std::string repairRunningFaceCropPath(std::string_view thumbsDir, std::string_view libraryPath,
                                      std::string_view cropPath) {
    std::string cleaned = cleanSlashPath(trim(cropPath));
    // With no thumbs dir or library, nothing can be checked on disk, so the cleaned path is
    // returned unverified.
    if (isBlank(thumbsDir) || isBlank(libraryPath) || cleaned.empty()) return cleaned;
    std::error_code ec;
    if (fs::exists(fs::path(std::string(thumbsDir)) / cleaned, ec)) return cleaned;
    // Takes the component right after the first "job-…" component as the person folder. For
    // example, "x/job-7/f/a.jpg" gives folder "f" and then tries "<current>/f/a.jpg". A "job-…"
    // component in last position is never used.
    auto parts = split(cleaned, "/");
    std::string folder;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (startsWith(parts[i], "job-")) {
            folder = trim(parts[i + 1]);
            break;
        }
    }
    // "." and ".." are refused so that the guess cannot leave the current face folder.
    if (folder.empty() || folder == "." || folder == "..") return cleaned;
    std::string dir = faceLibraryCurrentRelativeDir(libraryPath) + "/" + folder;
    std::string direct = dir + "/" + fs::path(cleaned).filename().string();
    if (fs::exists(fs::path(std::string(thumbsDir)) / direct, ec)) return direct;
    std::vector<std::string> names;
    // Errors end the scan quietly through ec; a missing folder simply yields no names, and the
    // cleaned path is returned.
    for (fs::directory_iterator it(fs::path(std::string(thumbsDir)) / dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        std::string name = it->path().filename().string();
        if (!isBlank(name)) names.push_back(name);
    }
    if (names.empty()) return cleaned;
    // When the exact file name is gone, the alphabetically first file in the folder stands in for
    // it, so the choice is the same on every call.
    std::sort(names.begin(), names.end());
    return dir + "/" + names.front();
}

}  // namespace selvane::persons
