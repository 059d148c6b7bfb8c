// The kinds of a library's work; see library_work_kinds.hpp.
#include "library/library_work_kinds.hpp"

#include "app/app.hpp"
#include "media/clip_jobs.hpp"
#include "media/merge_video_jobs.hpp"
#include "media/playback_cache.hpp"
#include "scan/duplicate_scan.hpp"
#include "scan/task_runtime.hpp"
#include "subtitles/subtitle_jobs.hpp"

namespace selvane::library {

// Lists the six kinds from the application object in restore order; the erase that follows drops
// each null pointer, so callers see only the kinds this application object actually holds,
// possibly fewer than six.
std::vector<LibraryWork*> libraryWorkKinds(app::App& app) {
    std::vector<LibraryWork*> kinds{app.tasks.get(),  app.playback.get(), app.subtitles.get(),
                                    app.clips.get(),  app.merges.get(),   app.duplicates.get()};
    std::erase(kinds, nullptr);
    return kinds;
}

}  // namespace selvane::library
