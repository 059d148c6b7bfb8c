// Video and play reads keyed by video code; see video_code_reads.hpp.
#include "store/video_code_reads.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/query_cache.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::store {

namespace {

// Bounds the number of placeholders in each statement. For example, 1,000 distinct codes run as
// three queries of 400, 400 and 200.
constexpr size_t kCodesPerQuery = 400;

// Runs one query per 400 codes; sql holds `{}` for the placeholders.
template <class F>
Status eachCodeChunk(Conn& c, const std::vector<std::string>& codes, std::string_view sql, const RowContexts& ctx,
                     F&& onRow) {
    // Duplicates and blanks are removed before chunking, so no code is asked twice across chunks.
    // An empty list runs no query and returns ok.
    auto list = distinctVideoCodes(codes);
    for (size_t i = 0; i < list.size(); i += kCodesPerQuery) {
        size_t end = std::min(list.size(), i + kCodesPerQuery);
        std::string marks;
        SqlArgs args;
        for (size_t j = i; j < end; ++j) {
            // Builds "?, ?, ?" for this chunk only, with one bound argument per mark.
            marks += marks.empty() ? "?" : ", ?";
            args.emplace_back(list[j]);
        }
        // fmt::runtime is needed because sql is a runtime string with a single {} slot for the
        // marks.
        auto s = eachRow(c, fmt::format(fmt::runtime(sql), marks), args, ctx, onRow);
        // The first failing chunk stops the loop. Rows from earlier chunks have already reached
        // onRow, but the callers then return the failure and drop their partial maps.
        if (!s) return s;
    }
    return ok();
}

}  // namespace

std::vector<std::string> distinctVideoCodes(const std::vector<std::string>& codes) {
    // The set only detects repeats; the vector keeps the first-seen order.
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& code : codes) {
        std::string t = trim(code);
        if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
    }
    return out;
}

Result<std::map<std::string, VideoPlace>> loadVideoPlacesByCodes(Conn& c, const std::vector<std::string>& codes) {
    std::map<std::string, VideoPlace> out;
    auto s = eachCodeChunk(c, codes, "SELECT unique_code, file_name, current_path FROM videos WHERE unique_code IN ({})",
                           {"query persons videos", "scan persons videos", "iterate persons videos"},
                           [&](SQLite::Statement& st) -> Status {
                               out[colText(st, 0)] = {colText(st, 1), colText(st, 2)};
                               return ok();
                           });
    if (!s) return fail(s.error());
    return out;
}

Result<std::map<std::string, Time>> loadPlaybackHistoryByVideoCodes(Conn& c, const std::vector<std::string>& codes) {
    std::map<std::string, Time> out;
    auto s = eachCodeChunk(c, codes,
                           "SELECT video_unique_code, last_played_at FROM video_playback_history "
                           "WHERE video_unique_code IN ({})",
                           {"query persons playback history", "scan persons playback history",
                            "iterate persons playback history"},
                           [&](SQLite::Statement& st) -> Status {
                               // A play whose stored time does not parse is skipped, so its code
                               // is absent from the map rather than mapped to zero.
                               if (auto t = Time::parse(colText(st, 1))) out[colText(st, 0)] = *t;
                               return ok();
                           });
    if (!s) return fail(s.error());
    return out;
}

Result<std::shared_ptr<const LastPlays>> lastPlays(Conn& c) {
    // The scan context is empty because the row callback never fails.
    static const RowContexts kContexts{"query persons by recent play", "", "iterate persons by recent play"};
    const std::string sql =
        "SELECT video_unique_code, julianday(last_played_at), last_played_at FROM video_playback_history"
        " WHERE julianday(last_played_at) IS NOT NULL";
    // The cached value is keyed by name and SQL and depends on video_playback_history, so a change
    // to that table rebuilds it.
    return keptResult<LastPlays>(c, {"video_playback_history"}, queryCacheKey("last plays", sql, {}),
                                 [&]() -> Result<LastPlays> {
                                     LastPlays plays;
                                     auto s = eachRow(c, sql, {}, kContexts, [&](SQLite::Statement& st) -> Status {
                                         LastPlay p{st.getColumn(1).getDouble(), st.getColumn(2).getString()};
                                         // When a code appears more than once, the larger day
                                         // wins; for days 2460000.5 and 2460001.0 the second is
                                         // kept. On equal days the first row stays.
                                         auto [it, added] = plays.try_emplace(st.getColumn(0).getString(), p);
                                         if (!added && p.day > it->second.day) it->second = std::move(p);
                                         return ok();
                                     });
                                     if (!s) return fail(s.error());
                                     return plays;
                                 });
}

Result<std::vector<PresentVideo>> listPresentVideosByName(Conn& c, std::string_view libraryPath,
                                                          const RowContexts& ctx) {
    std::vector<PresentVideo> out;
    // Built once per process. The quarantine exclusion is appended before ORDER BY so that the
    // order clause stays last.
    static const std::string sql =
        appendVideoQuarantineExclusion(
            "SELECT unique_code, file_name, current_path, library_path, file_size, duration_seconds, bit_rate, "
            "updated_at FROM videos WHERE library_path = ? AND missing = 0",
            "videos") +
        " ORDER BY file_name COLLATE NOCASE ASC, id ASC";
    // libraryPath is bound as given, without trimming.
    auto s = eachRow(c, sql, {std::string(libraryPath)}, ctx, [&](SQLite::Statement& st) -> Status {
        PresentVideo v;
        v.uniqueCode = colText(st, 0);
        v.fileName = colText(st, 1);
        v.currentPath = colText(st, 2);
        v.libraryPath = colText(st, 3);
        v.fileSize = st.getColumn(4).getInt64();
        // A NULL duration reads as 0.
        v.durationSeconds = st.getColumn(5).isNull() ? 0.0 : st.getColumn(5).getDouble();
        v.bitRate = st.getColumn(6).getInt64();
        v.updatedAt = Time::parseOrZero(colText(st, 7));
        out.push_back(std::move(v));
        return ok();
    });
    if (!s) return fail(s.error());
    return out;
}

std::string leftJoinVideoByCode(std::string_view alias, std::string_view codeExpr) {
    // The alias fills both {0} slots. The code expression is placed into the SQL text as written,
    // not bound as an argument.
    return fmt::format(" LEFT JOIN videos {0} ON {0}.unique_code = {1}", alias, codeExpr);
}

std::string joinVideoByCode(std::string_view alias, std::string_view codeExpr) {
    return fmt::format(" JOIN videos {0} ON {0}.unique_code = {1}", alias, codeExpr);
}

std::string latestPlayOfVideosIn(std::string_view codes) {
    // Ordering by julianday compares the stored texts as times rather than as strings. Unreadable
    // times give NULL, which sorts last in descending order, so a readable time is preferred when
    // one exists.
    return fmt::format("(SELECT h.last_played_at FROM video_playback_history h WHERE h.video_unique_code IN ({}) "
                       "ORDER BY julianday(h.last_played_at) DESC LIMIT 1)",
                       codes);
}

}  // namespace selvane::store
