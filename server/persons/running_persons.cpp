// The running view of persons; see running_persons.hpp.
#include "persons/running_persons.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/face_dirs.hpp"
#include "persons/person_merge.hpp"
#include "store/row_reader.hpp"
#include "store/video_code_reads.hpp"

namespace selvane::persons {

namespace {

// Counts distinct video codes, as store::distinctVideoCodes judges them, rather than raw entries,
// so a video listed twice counts once.
int64_t distinctVideoCount(const PersonCheckpointPerson& p) {
    return static_cast<int64_t>(store::distinctVideoCodes(p.videoCodes).size());
}

// Builds the view record of one checkpoint person. Every field is derived from the checkpoint
// except the published-name fallback.
PersonRecord runningPersonRecord(const std::string& key, const PersonCheckpointPerson& p,
                                 std::string_view libraryPath, std::string_view thumbsDir,
                                 const std::map<std::string, std::string>& publishedNames, const Time& updatedAt) {
    PersonRecord r;
    r.id = temporaryPersonID(key);
    r.libraryPath = std::string(libraryPath);
    r.displayName = trim(p.displayName);
    // The checkpoint's own name wins. A published name for the same trimmed key is used only when
    // the job has none, and the auto label is used when neither exists.
    if (r.displayName.empty()) {
        if (auto it = publishedNames.find(trim(key)); it != publishedNames.end()) r.displayName = it->second;
    }
    r.autoLabel = runningPersonAutoLabel(key);
    r.label = r.displayName.empty() ? r.autoLabel : r.displayName;
    r.faceCount = p.faceCount;
    r.videoCount = distinctVideoCount(p);
    // Zero faces gives an average of 0 instead of dividing by zero.
    r.avgQuality = p.faceCount < 1 ? 0 : p.qualitySum / static_cast<double>(p.faceCount);
    r.coverFaceURL = thumbnailURLForRelativePath(repairRunningFaceCropPath(thumbsDir, libraryPath, p.coverCropPath));
    r.updatedAt = updatedAt;
    // Runs after the counts and the average are filled in, because it is handed the whole record;
    // listRunningPersons and loadRunningPersonDetail then read isMixed to hide the person.
    applyMixedPersonRule(r);
    return r;
}

// The two candidates of a running job, in the order they are tried; the
// second is left out when it is the first again.
template <class LoadKind, class LoadAny>
Result<std::vector<store::ScanJobRecord>> runningCandidates(LoadKind&& byKind, LoadAny&& anyRunning) {
    // Returns at most two active jobs: the newest "persons" job, then the newest running job of
    // any kind when it is a different job. The order decides which one loadLatestRunningPersonsJob
    // reports.
    std::vector<store::ScanJobRecord> out;
    auto a = byKind();
    if (!a) return fail(a.error());
    if (*a && store::isActiveTaskStatus((*a)->status)) out.push_back(**a);
    auto b = anyRunning();
    if (!b) return fail(b.error());
    // Compares ids only when the first lookup found a job, so a lone running scan is still kept
    // when no "persons" job exists.
    if (*b && store::isActiveTaskStatus((*b)->status) && (!*a || (*a)->id != (*b)->id)) out.push_back(**b);
    return out;
}

}  // namespace

Result<std::optional<store::ScanJobRecord>> loadLatestRunningPersonsJob(store::Conn& c, std::string_view libraryPath) {
    // A blank library is treated as "no running job" rather than as an error.
    if (isBlank(libraryPath)) return std::optional<store::ScanJobRecord>();
    auto candidates = runningCandidates(
        [&] { return store::loadLatestTaskJobByKindAndLibrary(c, store::kTaskKindPersons, libraryPath); },
        [&] { return store::loadLatestRunningTaskJobByLibrary(c, libraryPath); });
    if (!candidates) return fail(candidates.error());
    if (candidates->empty()) return std::optional<store::ScanJobRecord>();
    return std::optional<store::ScanJobRecord>(candidates->front());
}

// Runs one published-names query and at most one playback-history query for the whole checkpoint,
// not one per person.
Result<std::vector<PersonRecord>> buildRunningPersonsRecords(store::Conn& c, std::string_view thumbsDir,
                                                             std::string_view libraryPath, bool withLastPlayed,
                                                             const PersonCheckpointRecord& checkpoint) {
    auto names = loadPublishedPersonDisplayNamesByLibrary(c, libraryPath);
    if (!names) return fail(names.error());
    std::map<std::string, Time> played;
    // The playback history is loaded only for the recent-play sort, the one sort that reads
    // lastPlayedAt.
    if (withLastPlayed) {
        std::vector<std::string> codes;
        // Gathers the codes of every person into one list so that a single history query serves
        // them all; duplicate codes are passed through as they are.
        for (const auto& [key, p] : checkpoint.state.persons)
            codes.insert(codes.end(), p.videoCodes.begin(), p.videoCodes.end());
        auto history = store::loadPlaybackHistoryByVideoCodes(c, codes);
        if (!history) return fail(history.error());
        played = std::move(*history);
    }
    std::vector<PersonRecord> out;
    out.reserve(checkpoint.state.persons.size());
    for (const auto& [key, p] : checkpoint.state.persons) {
        PersonRecord r = runningPersonRecord(key, p, libraryPath, thumbsDir, *names, checkpoint.updatedAt);
        if (withLastPlayed) {
            for (const auto& code : p.videoCodes) {
                // Codes are trimmed before the lookup. The newest playback across the person's
                // videos wins, so a person in videos last played at t1 < t2 gets t2.
                auto it = played.find(trim(code));
                if (it != played.end() && (!r.lastPlayedAt || it->second > *r.lastPlayedAt))
                    r.lastPlayedAt = it->second;
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Uses stable_sort, so records that compare equal on every key keep their key order from
// buildRunningPersonsRecords.
void sortRunningPersonsRecords(std::vector<PersonRecord>& records, std::string_view sort, std::string_view direction) {
    std::string s = normalizePersonSort(sort);
    bool asc = normalizePersonSortDirection(direction) == "asc";
    // The direction flips only the keys that go through inDirection. Fixed tie-breaks, such as
    // more faces first and higher quality first, ignore it.
    auto inDirection = [asc](auto a, auto b) { return asc ? a < b : a > b; };
    auto tail = [&](const PersonRecord& a, const PersonRecord& b) {
        // The last tie-breaks: a higher average quality always comes first, then the temporary id
        // in the requested direction.
        if (a.avgQuality != b.avgQuality) return a.avgQuality > b.avgQuality;
        return inDirection(a.id, b.id);
    };
    std::stable_sort(records.begin(), records.end(), [&](const PersonRecord& a, const PersonRecord& b) {
        if (s == kPersonSortRecentPlay) {
            bool pa = a.lastPlayedAt.has_value(), pb = b.lastPlayedAt.has_value();
            // Played persons come before never-played ones in both directions, because this test
            // does not go through inDirection.
            if (pa != pb) return pa;
            if (pa && *a.lastPlayedAt != *b.lastPlayedAt) return inDirection(*a.lastPlayedAt, *b.lastPlayedAt);
            if (a.faceCount != b.faceCount) return a.faceCount > b.faceCount;
            return tail(a, b);
        }
        // Any sort other than faces or recent play orders by video count first and face count
        // second; faces swaps the two. Both keys follow the direction.
        bool byFaces = s == kPersonSortFaces;
        int64_t a1 = byFaces ? a.faceCount : a.videoCount, b1 = byFaces ? b.faceCount : b.videoCount;
        int64_t a2 = byFaces ? a.videoCount : a.faceCount, b2 = byFaces ? b.videoCount : b.faceCount;
        if (a1 != b1) return inDirection(a1, b1);
        if (a2 != b2) return inDirection(a2, b2);
        return tail(a, b);
    });
}

Result<std::vector<PersonRecord>> listRunningPersons(store::Conn& c, std::string_view thumbsDir,
                                                     std::string_view libraryPath,
                                                     const PersonCheckpointRecord& checkpoint, std::string_view sort,
                                                     std::string_view direction, int64_t minFaceCount) {
    bool withLastPlayed = normalizePersonSort(sort) == kPersonSortRecentPlay;
    auto records = buildRunningPersonsRecords(c, thumbsDir, libraryPath, withLastPlayed, checkpoint);
    if (!records) return fail(records.error());
    // A negative minimum is clamped to 0, which keeps every face count, since face counts are not
    // negative.
    int64_t minimum = std::max<int64_t>(minFaceCount, 0);
    // Mixed persons are always removed here, whatever the minimum, so they never reach the page or
    // its total.
    std::erase_if(*records, [&](const PersonRecord& r) { return r.isMixed || r.faceCount < minimum; });
    sortRunningPersonsRecords(*records, sort, direction);
    return records;
}

std::vector<PersonRecord> pageRunningPersons(const std::vector<PersonRecord>& records, int64_t limit,
                                             int64_t offset) {
    // For example, 10 records with limit 4 and offset 8 give records 8 and 9. A negative offset
    // counts as 0.
    if (limit <= 0) return records;
    size_t start = static_cast<size_t>(std::max<int64_t>(offset, 0));
    if (start >= records.size()) return {};
    size_t end = std::min(records.size(), start + static_cast<size_t>(limit));
    return std::vector<PersonRecord>(records.begin() + static_cast<std::ptrdiff_t>(start),
                                     records.begin() + static_cast<std::ptrdiff_t>(end));
}

Result<RunningPersonsPage> listRunningPersonsPage(store::Conn& c, std::string_view thumbsDir,
                                                  std::string_view libraryPath, std::string_view sort,
                                                  std::string_view direction, int64_t minFaceCount, int64_t limit,
                                                  int64_t offset) {
    RunningPersonsPage page;
    auto running = loadLatestRunningPersonsCheckpoint(c, libraryPath);
    if (!running) return fail(running.error());
    // Without a usable running checkpoint the page comes back with found = false and total 0,
    // which lets the caller tell "no running job" from "running job with no visible persons".
    if (!*running) return page;
    auto all = listRunningPersons(c, thumbsDir, libraryPath, (*running)->checkpoint, sort, direction, minFaceCount);
    if (!all) return fail(all.error());
    page.found = true;
    // total counts the filtered and sorted list before paging, so it stays the same across pages.
    page.total = static_cast<int64_t>(all->size());
    page.persons = pageRunningPersons(*all, limit, offset);
    return page;
}

Result<RunningPersonDetail> loadRunningPersonDetail(store::Db& db, std::string_view thumbsDir,
                                                    std::string_view libraryPath, int64_t temporaryID) {
    // The same message is used for no running job, an unknown id and a mixed person, so the caller
    // cannot tell these cases apart.
    auto notFound = [&] { return fail(fmt::format("person not found: {}", temporaryID)); };
    std::optional<RunningPersonsCheckpoint> running;
    std::map<std::string, std::string> names;
    {
        // The connection lives only inside this block; later steps take the Db itself or open a
        // new connection.
        auto c = db.conn();
        if (!c) return fail(c.error());
        auto loaded = loadLatestRunningPersonsCheckpoint(*c, libraryPath);
        if (!loaded) return fail(loaded.error());
        running = std::move(*loaded);
        if (!running) return notFound();
        auto published = loadPublishedPersonDisplayNamesByLibrary(*c, libraryPath);
        if (!published) return fail(published.error());
        names = std::move(*published);
    }
    const auto& persons = running->checkpoint.state.persons;
    // Ids are only hashes of keys, so the person is found by rehashing every key. If two keys
    // collide, the first key in map order wins.
    auto it = std::find_if(persons.begin(), persons.end(),
                           [&](const auto& kv) { return temporaryPersonID(kv.first) == temporaryID; });
    if (it == persons.end()) return notFound();
    const std::string& key = it->first;
    RunningPersonDetail d;
    d.person = runningPersonRecord(key, it->second, libraryPath, thumbsDir, names, running->checkpoint.updatedAt);
    // A mixed person is hidden from the list, so asking for its detail by id is refused the same
    // way.
    if (d.person.isMixed) return notFound();

    // Preview caches are read under the running job's id for just this person's video codes.
    auto caches = listPersonVideoPreviewCachesByVideoCodes(db, running->job.id, it->second.videoCodes);
    if (!caches) return fail(caches.error());
    std::map<std::string, PersonVideoMeta> meta;
    {
        std::vector<std::string> codes;
        for (const auto& cache : *caches) codes.push_back(cache.videoCode);
        auto c = db.conn();
        if (!c) return fail(c.error());
        auto loaded = store::loadVideoPlacesByCodes(*c, codes);
        if (!loaded) return fail(loaded.error());
        meta = std::move(*loaded);
    }
    // Cache faces are matched on the trimmed key, so stray whitespace on either side does not drop
    // a face.
    std::string wanted = trim(key);
    int64_t nextID = 1;
    for (const auto& cache : *caches) {
        std::vector<PersonFaceRecord> kept;
        auto m = meta.find(cache.videoCode);
        for (const auto& f : cache.faces) {
            if (trim(f.personKey) != wanted) continue;
            PersonFaceRecord r;
            r.cropURL = thumbnailURLForRelativePath(repairRunningFaceCropPath(thumbsDir, libraryPath, f.cropPath));
            r.videoCode = cache.videoCode;
            // Falls back to the video code as the name when the video has no place row or a blank
            // file name.
            r.videoName = m != meta.end() && !isBlank(m->second.fileName) ? m->second.fileName : cache.videoCode;
            r.currentPath = m != meta.end() ? m->second.currentPath : std::string();
            r.sampleTimeSeconds = f.sampleTimeSeconds;
            // The slot is the whole second of the sample, truncated toward zero; 12.9 s gives slot
            // 12.
            r.thumbnailSlot = static_cast<int64_t>(std::trunc(f.sampleTimeSeconds));
            r.detectionScore = f.detectionScore;
            r.qualityScore = f.qualityScore;
            r.updatedAt = cache.updatedAt;
            appendBoundedPersonFace(kept, kPersonFacesPerVideo, std::move(r));
        }
        // Each video contributes at most kPersonFacesPerVideo faces, chosen by quality before ids
        // are handed out.
        trimPersonFacesByQuality(kept, kPersonFacesPerVideo);
        for (auto& f : kept) {
            // Ids run from 1 across all videos in cache order. They are assigned before the final
            // quality sort, so after it they no longer follow list order.
            f.id = nextID++;
            d.faces.push_back(std::move(f));
        }
    }
    // The final order is by quality across all videos; stable_sort keeps the cache order among
    // equal faces.
    std::stable_sort(d.faces.begin(), d.faces.end(), comparePersonFacesByQuality);
    return d;
}

Result<PersonDetail> loadRunningPersonDetailPaged(store::Db& db, std::string_view thumbsDir,
                                                  std::string_view libraryPath, int64_t temporaryID, int64_t videoPage,
                                                  int64_t videoPageSize, bool includeFaces) {
    auto running = loadRunningPersonDetail(db, thumbsDir, libraryPath, temporaryID);
    if (!running) return fail(running.error());
    PersonDetail d;
    d.person = std::move(running->person);
    // faceTotal and videoTotal describe every kept face and video, not just the page that is
    // returned.
    auto videos = buildPersonVideoRecordsFromFaces(running->faces);
    d.faceTotal = static_cast<int64_t>(running->faces.size());
    d.videoTotal = static_cast<int64_t>(videos.size());
    if (videoPageSize > 0 && !videos.empty()) {
        // Pages are 1-based, and a page below 1 is read as page 1. For example, page 3 with size
        // 20 starts at video 40; a start past the end leaves videos empty.
        size_t start = static_cast<size_t>((std::max<int64_t>(videoPage, 1) - 1) * videoPageSize);
        if (start < videos.size()) {
            size_t end = std::min(videos.size(), start + static_cast<size_t>(videoPageSize));
            d.videos.assign(videos.begin() + static_cast<std::ptrdiff_t>(start),
                            videos.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    if (includeFaces) d.faces = std::move(running->faces);
    return d;
}

Result<int64_t> findPublishedPersonIDByTemporaryRunningID(store::Conn& c, std::string_view libraryPath,
                                                          int64_t temporaryID) {
    // Temporary ids are always negative, so a non-negative id, or a blank library, can match
    // nothing and returns 0 without querying.
    if (temporaryID >= 0 || isBlank(libraryPath)) return int64_t{0};
    int64_t found = 0;
    auto s = store::eachRow(c,
                            "SELECT id, person_key FROM persons WHERE library_path = ? AND "
                            "COALESCE(person_key, '') <> '' ORDER BY id",
                            {std::string(libraryPath)},
                            {"query published person temporary ids", "scan published person temporary id",
                             "iterate published person temporary ids"},
                            [&](SQLite::Statement& st) -> Status {
                                // Rows come in id order, and only the first match is kept, so the
                                // lowest id wins when keys collide. temporaryPersonID trims the
                                // key itself.
                                if (found == 0 && temporaryPersonID(store::colText(st, 1)) == temporaryID)
                                    found = st.getColumn(0).getInt64();
                                return ok();
                            });
    if (!s) return fail(s.error());
    return found;
}

}  // namespace selvane::persons
