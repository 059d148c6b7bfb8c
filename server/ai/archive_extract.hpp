// Unpacking zip, tar and gzip-compressed tar archives into one folder, with
// progress and cancellation. Nothing is ever written outside that folder:
// every entry name and link target is confined to it, and links are never
// created as links but copied once all entries are out. Also the recursive
// copy and byte count that link copies and package installation share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/package_download.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace selvane::ai {

// The format comes from the path's ending: .zip, .tar.gz/.tgz or .tar.
Status extractArchiveContext(const Context& ctx, const std::string& archivePath, const std::string& dest,
                             const ByteProgress& progress);
Status extractArchive(const std::string& archivePath, const std::string& dest);

Result<std::string> safeJoinArchivePath(const std::string& dest, std::string_view name);
Result<std::string> safeResolveArchiveLinkTarget(const std::string& dest, const std::string& linkDir,
                                                 std::string_view linkText);
Status materializeArchiveLink(const std::string& target, const std::string& linkPath, mode_t mode);
Status copyDir(const std::string& source, const std::string& dest, int64_t total, const ByteProgress& progress);
Result<int64_t> countDirectoryBytes(const std::string& dir);
// The last element of the address's path, or "package.tar.gz".
std::string modelPackageArchiveName(std::string_view url);

}  // namespace selvane::ai
