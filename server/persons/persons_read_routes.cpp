// The reading persons routes; see persons_read_routes.hpp.
#include "persons/persons_read_routes.hpp"

#include <algorithm>

#include "ai/model_manager.hpp"
#include "ai/readiness.hpp"
#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "persons/person_covers.hpp"
#include "persons/person_rows.hpp"
#include "persons/person_search.hpp"
#include "persons/running_persons.hpp"
#include "scan/task_runtime.hpp"
#include "scan/task_status.hpp"
#include "store/task_job_store.hpp"

namespace selvane::persons {

namespace {

// Search returns 30 matches when no limit is asked and at most 100 whatever is asked: limit=500
// gives min(500, 100) = 100.
constexpr int64_t kSearchDefaultLimit = 30;
constexpr int64_t kSearchMaxLimit = 100;
constexpr int64_t kDetailMaxPageSize = 100;

json::array personsJSON(const std::vector<PersonRecord>& persons) {
    json::array out;
    for (const auto& p : persons) out.push_back(p.toJSON());
    return out;
}

}  // namespace

// Answers the persons page with the selected library, the persons job's status, the AI readiness
// and one page of persons. The page comes from the published rows, or from the job's checkpoint
// while a job runs and has published none of its running persons.
void handlePersonsState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    api::RequestScope scope(app, r);
    auto choice = scope.selectedStateLibrary();
    if (!choice) return http::writeError(w, 500, choice.error());
    const std::string& selected = choice->selected;

    scan::ScanStatus status;
    // Without a task runtime the status stays default-constructed, though a running job found
    // below still replaces it.
    if (app.tasks) {
        auto current = app.tasks->currentStatusForTaskKindAndLibrary(store::kTaskKindPersons, selected);
        if (!current) return http::writeError(w, 500, current.error());
        status = std::move(*current);
    }

    std::string sort = normalizePersonSort(r.query("sort"));
    std::string direction = normalizePersonSortDirection(r.query("direction"));
    int64_t minFaceCount = parsePositiveInt(r.query("minFaceCount"), 2);
    int64_t page = parsePositiveInt(r.query("page"), 1);

    std::vector<PersonRecord> persons;
    int64_t total = 0;
    int64_t totalPages = 0;
    {
        auto c = scope.lease();
        if (!c) return http::writeError(w, 500, c.error());
        auto job = loadLatestRunningPersonsJob(*c, selected);
        if (!job) return http::writeError(w, 500, job.error());
        // A running persons job read from the store wins over the runtime's status. It is tagged
        // as a persons video task so the page reads it like one.
        if (*job) {
            status = scan::snapshot(**job);
            status.taskKind = std::string(store::kTaskKindPersons);
            status.taskMode = std::string(store::kTaskModeVideo);
        }
        auto published = countPersons(*c, selected, minFaceCount);
        if (!published) return http::writeError(w, 500, published.error());
        // keyed stays 0 when no job runs. With a job, it counts the running persons already
        // published at this minFaceCount.
        int64_t keyed = 0;
        if (*job) {
            auto n = countPublishedRunningPersons(*c, selected, minFaceCount);
            if (!n) return http::writeError(w, 500, n.error());
            keyed = *n;
        }

        // The running view is decoded once; its pages are cut from one list.
        std::optional<std::vector<PersonRecord>> running;
        // While a job runs and none of its persons is published yet, the page lists the
        // checkpoint's running persons. A job without a checkpoint yet leaves that list empty, so
        // total is 0. Otherwise the published count is the total.
        if (*job && keyed == 0) {
            auto cp = loadLatestRunningPersonsCheckpoint(*c, selected);
            if (!cp) return http::writeError(w, 500, cp.error());
            running.emplace();
            if (*cp) {
                auto listed = listRunningPersons(*c, app.paths.thumbnails, selected, (*cp)->checkpoint, sort,
                                                 direction, minFaceCount);
                if (!listed) return http::writeError(w, 500, listed.error());
                running = std::move(*listed);
            }
            total = static_cast<int64_t>(running->size());
        } else {
            total = *published;
        }

        // Ceiling division: 50 persons make (50 + 23) / 24 = 3 pages, and page=5 is clamped to 3
        // with offset 48, leaving 2 persons. With no persons there are 0 pages, page 1 and offset
        // 0.
        totalPages = total < 1 ? 0 : (total + kPersonsPageSize - 1) / kPersonsPageSize;
        page = totalPages == 0 ? 1 : std::min(page, totalPages);
        int64_t offset = totalPages == 0 ? 0 : (page - 1) * kPersonsPageSize;
        // The running list is cut in memory. The published page is queried with the same offset,
        // and each person's cover is repaired before it is shown.
        if (running) {
            persons = pageRunningPersons(*running, kPersonsPageSize, offset);
        } else {
            auto listed = listPersonsPage(*c, selected, sort, direction, minFaceCount, kPersonsPageSize, offset);
            if (!listed) return http::writeError(w, 500, listed.error());
            for (auto& p : *listed) persons.push_back(repairPersonCover(app.db.get(), app.paths.thumbnails, std::move(p)));
        }
    }

    // With no model manager the readiness stays default-constructed.
    ai::AiFeatureReadinessState readiness;
    if (app.models) readiness = app.models->aiReadinessSnapshot();

    json::object o;
    o["status"] = status.toJSON();
    o["aiReadiness"] = readiness.toJSON();
    putOmitEmpty(o, "selectedLibraryPath", selected);
    o["personSort"] = sort;
    o["personSortDirection"] = direction;
    o["minFaceCount"] = minFaceCount;
    o["personPage"] = page;
    o["personPageSize"] = kPersonsPageSize;
    o["personTotalCount"] = total;
    o["personTotalPages"] = totalPages;
    json::array libs;
    for (const auto& lib : choice->libraries) libs.push_back(lib.toJSON());
    o["libraries"] = std::move(libs);
    o["persons"] = personsJSON(persons);
    http::writeJSON(w, 200, o);
}

void handlePersonSearch(app::App& app, http::Request& r, http::ResponseWriter& w) {
    api::RequestScope scope(app, r);
    auto choice = scope.selectedStateLibrary();
    if (!choice) return http::writeError(w, 500, choice.error());
    const std::string& selected = choice->selected;
    // Without a selected library the search is refused with 400 before any query parameter is
    // read.
    if (selected.empty()) return http::writeErrorMessage(w, 400, "请选择视频库");

    // A negative personId searches the running persons with that id. Zero or a positive id
    // searches the published persons, and an unparsable id falls back to 0.
    int64_t personID = parseInt64WithFallback(r.query("personId"), 0);
    std::string keyword = trim(r.query("keyword"));
    int64_t limit = std::min(parsePositiveInt(r.query("limit"), kSearchDefaultLimit), kSearchMaxLimit);
    // An empty keyword is answered with an empty match list at once, without leasing a connection.
    if (keyword.empty()) return http::writeJSON(w, 200, personSearchResponseJSON("", PersonSearchMatches{}, limit));

    auto c = scope.lease();
    if (!c) return http::writeError(w, 500, c.error());
    auto found = personID < 0 ? searchRunningPersons(*c, selected, personID, keyword, limit)
                              : searchPersons(*c, selected, personID > 0 ? personID : 0, keyword, limit);
    if (!found) return http::writeError(w, 500, found.error());
    http::writeJSON(w, 200, personSearchResponseJSON(keyword, *found, limit));
}

Result<std::string> resolveRunningPersonDetailLibraryPath(const api::RequestScope& scope,
                                                          std::string_view libraryPath) {
    std::string given = trim(libraryPath);
    if (!given.empty()) return given;
    // The lease lives only in this block, so it ends before ownsLibrary runs.
    std::optional<store::ScanJobRecord> job;
    {
        auto c = scope.lease();
        if (!c) return fail(c.error());
        auto latest = store::loadLatestRunningTaskJobByKind(*c, store::kTaskKindPersons);
        if (!latest) return fail(latest.error());
        job = std::move(*latest);
    }
    // No running persons job and a job of a library the user does not own give the same not-found
    // text.
    if (!job) return fail(std::string(kPersonNotFoundMessage));
    auto owned = scope.ownsLibrary(job->libraryPath);
    if (!owned) return fail(owned.error());
    if (!*owned) return fail(std::string(kPersonNotFoundMessage));
    return job->libraryPath;
}

Result<PersonDetail> loadPersonDetailForRequest(app::App& app, const http::Request& r, int64_t personID,
                                                std::string_view libraryPath, bool includeFaces, int64_t page,
                                                int64_t pageSize) {
    if (!app.db) return fail("sql: database is closed");
    api::RequestScope scope(app, r);
    // A negative id is a running person. The library's ownership is checked here too, because the
    // resolver returns a path given in the request without any check.
    if (personID < 0) {
        auto library = resolveRunningPersonDetailLibraryPath(scope, libraryPath);
        if (!library) return fail(library.error());
        auto owned = scope.ownsLibrary(*library);
        if (!owned) return fail(owned.error());
        if (!*owned) return fail(std::string(kPersonNotFoundMessage));
        int64_t publishedID = 0;
        {
            auto c = scope.lease();
            if (!c) return fail(c.error());
            // If the job has published this temporary id's person, the published person is opened
            // instead. A result of 0 or less means the person is still only in the checkpoint, and
            // it is read paged from there.
            auto twin = findPublishedPersonIDByTemporaryRunningID(*c, *library, personID);
            if (!twin) return fail(twin.error());
            publishedID = *twin;
        }
        if (publishedID <= 0)
            return loadRunningPersonDetailPaged(*app.db, app.paths.thumbnails, *library, personID, page, pageSize,
                                                includeFaces);
        personID = publishedID;
    }
    // From here the id is a published one, either as asked or as found above, and it must belong
    // to the request's user.
    auto owned = scope.ownsPerson(personID);
    if (!owned) return fail(owned.error());
    if (!*owned) return fail(std::string(kPersonNotFoundMessage));
    // The lambda bounds the lease to the load, so the lease is gone before the cover repair, which
    // uses app.db.
    Result<PersonDetail> detail = [&]() -> Result<PersonDetail> {
        auto c = scope.lease();
        if (!c) return fail(c.error());
        return loadPublishedPersonDetail(*c, personID, includeFaces, page, pageSize);
    }();
    // Only a loaded detail gets its cover repaired; a failure passes through unchanged.
    if (detail) detail->person = repairPersonCover(app.db.get(), app.paths.thumbnails, std::move(detail->person));
    return detail;
}

void handlePersonDetail(app::App& app, http::Request& r, http::ResponseWriter& w) {
    int64_t personID = parseInt64WithFallback(r.query("personId"), 0);
    // A missing, zero or unparsable personId is refused with 400, since 0 is the fallback.
    if (personID == 0) return http::writeErrorMessage(w, 400, "请选择人物");
    std::string libraryPath = trim(r.query("libraryPath"));
    // Faces are included unless the trimmed parameter is exactly "0", so an absent parameter means
    // included.
    bool includeFaces = trim(r.query("includeFaces")) != "0";
    int64_t pageSize = std::min(parsePositiveInt(r.query("pageSize"), 0), kDetailMaxPageSize);
    int64_t page = parsePositiveInt(r.query("page"), 1);
    auto detail = loadPersonDetailForRequest(app, r, personID, libraryPath, includeFaces, page, pageSize);
    // Every failure, database errors included, is answered as a 404 with its text.
    if (!detail) return http::writeError(w, 404, detail.error());
    http::writeJSON(w, 200, personDetailJSON(*detail, page, pageSize));
}

}  // namespace selvane::persons
