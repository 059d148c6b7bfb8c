// What every kind of a library's background work (task jobs, duplicate
// scans, 360p copies, clips, merges, subtitles) offers the three places that
// treat all kinds alike: a library's deletion holds and stops each kind, the
// start-up restores each, the shutdown stops each. Each of those is one loop
// over the kinds, so a new kind joins all three by implementing this.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/keyed_runs.hpp"
#include "core/library_paths.hpp"

namespace selvane {

class LibraryWork {
public:
    virtual ~LibraryWork() = default;

    // While the hold lives, every start of this kind for the library is
    // refused with the kind's own answer. Taken before stopLibrary, kept
    // until the library's rows and folders are gone.
    KeyedRuns::Hold holdLibrary(std::string_view libraryPath) {
        return libraryRuns().hold(normalizeLibraryRootPath(libraryPath));
    }
    // Stops the library's runs, each recorded as stopped, and waits for
    // their end; an error when one does not end in time.
    virtual Status stopLibrary(std::string_view libraryPath) = 0;
    // Start-up, before requests are served: takes up the work an earlier
    // process left unfinished.
    virtual Status restoreInterrupted() = 0;
    // Shutdown: runs end or are left so that the next start resumes them.
    virtual void shutdown() = 0;

protected:
    // The kind's runs, keyed by normalised library root path.
    virtual KeyedRuns& libraryRuns() = 0;
};

}  // namespace selvane
