// checkLibraryRootBeforeScan; see library_root_check.hpp.
#include "scan/library_root_check.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "store/library_access.hpp"
#include "store/library_store.hpp"

namespace selvane::scan {

bool isInDataFolder(std::string_view realPath, std::string_view dataDir) {
    // When realpath fails, the normalized but unresolved text is compared, so a data folder that
    // cannot be resolved is still matched by name.
    std::string dir = normalizeLibraryRootPath(dataDir);
    if (dir.empty()) return false;
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf)) dir = normalizeLibraryRootPath(buf);
    return isSameOrNestedLibraryPath(realPath, dir);
}

std::optional<std::pair<dev_t, ino_t>> dataFolderIdentity(const std::string& dataDir) {
    struct stat st {};
    // stat follows links, so the pair names the folder a link leads to.
    if (dataDir.empty() || ::stat(dataDir.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

Status checkLibraryRootBeforeScan(store::Db& db, const std::string& root, const std::string& dataDir) {
    auto real = resolveLibraryRootPath(root);
    // The real path is named in the reason only when it differs from the stored root, that is,
    // when the root leads through a link.
    auto refuse = [&](std::string_view reason) {
        if (real && *real != root) {
            return fail(fmt::format("library root {} refused, it leads to {}: {}", root, *real, reason));
        }
        return fail(fmt::format("library root {} refused: {}", root, reason));
    };
    if (!real) {
        // A resolution failure carrying a system errno passes; one without an errno is refused
        // with its message.
        if (real.error().sysErrno() != 0) return ok();
        return refuse(real.error().message());
    }
    if (isInDataFolder(*real, dataDir)) return refuse(store::kLibraryAccessDeniedMessage);

    std::string context = fmt::format("check library root {}", root);
    store::LibraryOwner owner;
    store::LibraryOwner atReal;
    std::optional<store::OverlappingLibrary> overlap;
    {
        auto c = db.conn();
        if (!c) return fail(wrap(context, c.error()));
        auto o = store::lookupLibraryOwnerID(*c, root);
        if (!o) return fail(wrap(context, o.error()));
        owner = *o;
        // A root with no row, or with an owner id of 0 or below, passes without the ownership
        // checks.
        if (!owner.found || owner.userID <= 0) return ok();
        // Only a root that is a link needs this second lookup: a library stored under its target
        // must belong to the same user.
        if (*real != root) {
            auto r = store::lookupLibraryOwnerID(*c, *real);
            if (!r) return fail(wrap(context, r.error()));
            atReal = *r;
        }
        // Overlap is searched from the real path, so a link into or around another user's library
        // is caught.
        auto found = store::findOverlappingLibraryPathForOtherUser(*c, *real, owner.userID);
        if (!found) return fail(wrap(context, found.error()));
        overlap = *found;
    }
    if (atReal.found && atReal.userID != owner.userID) {
        return refuse(store::otherLibraryOwnerMessage(db, *real, atReal.userID));
    }
    if (overlap) return refuse(store::overlappingLibraryOwnerMessage(db, overlap->ownerUserID, overlap->existingPath));
    return ok();
}

}  // namespace selvane::scan
