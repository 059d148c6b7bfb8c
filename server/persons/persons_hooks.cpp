// The persons statements handed down to lower folders; see persons_hooks.hpp.
#include "persons/persons_hooks.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/row_reader.hpp"

namespace selvane::persons {

Result<std::optional<std::string>> lookupPersonLibraryPath(store::Conn& c, int64_t personID) {
    return store::oneValue<std::string>(c, "SELECT library_path FROM persons WHERE id = ?", {personID},
                                        fmt::format("read library for person {}", personID));
}

Result<bool> libraryHasFaceClassificationState(store::Conn& c, std::string_view libraryPath) {
    // The path is trimmed here, so a whitespace-only path counts as blank and returns false
    // without a query.
    std::string lib = trim(libraryPath);
    if (lib.empty()) return false;
    // One query yields 1 when either table has a row for the library and 0 otherwise; both
    // placeholders take the same trimmed path.
    auto n = store::oneInt64(c,
                             "SELECT (EXISTS (SELECT 1 FROM persons WHERE library_path = ?)"
                             " OR EXISTS (SELECT 1 FROM faces WHERE library_path = ?))",
                             {lib, lib}, fmt::format("check face classification state for {}", lib));
    if (!n) return fail(n.error());
    return *n != 0;
}

Status deleteLibraryPersonsRows(store::Conn& tx, const std::string& libraryPath) {
    struct Delete {
        const char* sql;
        const char* failText;
    };
    // The deletes run in this order, and the first failure returns at once, leaving the earlier
    // deletes on the caller's transaction. The path is used as given, without the trim applied in
    // libraryHasFaceClassificationState.
    static constexpr Delete kDeletes[] = {
        {"DELETE FROM faces WHERE library_path = ?", "delete faces for {}"},
        {"DELETE FROM persons WHERE library_path = ?", "delete persons for {}"},
        {"DELETE FROM persons_video_cache WHERE library_path = ?", "delete persons video cache for {}"},
        {"DELETE FROM persons_job_checkpoints WHERE library_path = ?", "delete persons checkpoints for {}"},
    };
    for (const auto& d : kDeletes) {
        // fmt::runtime is needed because failText is a runtime pointer, not a compile-time format
        // string.
        auto r = store::execChanges(tx, d.sql, {libraryPath}, fmt::format(fmt::runtime(d.failText), libraryPath));
        if (!r) return fail(r.error());
    }
    return ok();
}

Result<std::vector<store::ScanJobRecord>> listRecoverableBusyPersonsJobs(store::Conn& c) {
    // Error text is lowercased and COALESCEd, so a null error never matches and either busy phrase
    // matches in any case. Jobs without a checkpoint row are left out.
    return store::listTaskJobsWhere(c,
                                    "j.task_kind = 'persons' AND j.status = 'failed' "
                                    "AND (instr(lower(COALESCE(j.error_text, '')), 'database is locked') > 0 "
                                    "OR instr(lower(COALESCE(j.error_text, '')), 'sqlite_busy') > 0) "
                                    "AND EXISTS (SELECT 1 FROM persons_job_checkpoints p WHERE p.job_id = j.id)",
                                    "j.updated_at DESC, j.id DESC", "recoverable busy persons jobs");
}

}  // namespace selvane::persons
