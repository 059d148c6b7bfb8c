// A depth-first walk of a folder tree in a fixed order: the root first, a
// folder before its contents, the entries of a folder in ascending byte order
// of their names, links below the root never followed into folders (the
// root itself may be a link). The visitor sees every
// entry once with its lstat information; a folder that cannot be listed (the
// root included) is reported once more with the error, and the walk goes on
// with what it could list.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace selvane::scan {

enum class WalkAction { Continue, SkipDir, Stop };

// info is null when the entry could not be examined (then err is set).
using WalkVisitor = std::function<WalkAction(const std::string& path, const struct stat* info,
                                             const std::optional<Error>& err)>;

// True when the visitor stopped the walk.
bool walkTree(const std::string& root, const WalkVisitor& visit);

}  // namespace selvane::scan
