// The kinds of a library's background work the server runs, as the one
// interface they share: task jobs, 360p copies, subtitle jobs, clips,
// merges and duplicate scans, in the order the start-up restores them. A
// library deletion holds and stops them, and the shutdown stops them, in
// the same order; a kind the application object lacks is left out.
#pragma once

#include <vector>

#include "app/app_fwd.hpp"
#include "core/library_work.hpp"

namespace selvane::library {

std::vector<LibraryWork*> libraryWorkKinds(app::App& app);

}  // namespace selvane::library
