// The checks an add gives a library root, given again before every scan
// walks it. A root is stored as text, and the folder it names can be swapped
// on disk after the add, for a link to another user's library or to the data
// folder; so the real path the root leads to now must not be the data folder
// or inside it, nor another user's library or inside or around one. A root
// that was a link from the start and still leads to a folder its owner may
// have passes, as it passed its add.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "store/db.hpp"

namespace selvane::scan {

// realPath (a real path) is the data folder or lies inside it: the server's
// own files (database, thumbnails, every user's clips, merges and copies),
// which no library may hold. dataDir may be relative or lead through a link;
// it is resolved here. A blank dataDir holds nothing.
bool isInDataFolder(std::string_view realPath, std::string_view dataDir);

// The data folder's device and inode, by which a walk knows it wherever it
// meets it, through a link too; nullopt when there is none to find.
std::optional<std::pair<dev_t, ino_t>> dataFolderIdentity(const std::string& dataDir);

// Fails with "library root <root> refused: <reason>", or "library root
// <root> refused, it leads to <real>: <reason>" when the root is a link, the
// reason being the add route's text for the same folder. A store failure
// fails with "check library root <root>: <cause>". A root that cannot be
// resolved, or has no owner, passes: the walk and the library touch report
// those as they always have.
Status checkLibraryRootBeforeScan(store::Db& db, const std::string& root, const std::string& dataDir);

}  // namespace selvane::scan
