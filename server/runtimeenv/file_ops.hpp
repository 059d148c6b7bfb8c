// Small path and file helpers of the runtime environment (POSIX paths).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs_paths.hpp"

namespace selvane::runtimeenv {

// Lexical path rules and mkdir -p come from core.
using selvane::cleanPath;
using selvane::joinPath;
using selvane::mkdirAll;
using selvane::readFile;

std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
// Last element after trailing separators are dropped ("." for "").
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);
inline bool isAbsPath(std::string_view p) { return selvane::isAbsolutePath(p); }
// Absolute and cleaned, against the working directory.
Result<std::string> absPath(std::string_view p);

// stat() follows links.
bool isRegularOrOtherFile(const std::string& p);  // exists and is not a folder
bool isDirectory(const std::string& p);

// rm -rf; a missing path is no error.
Status removeAll(const std::string& p);
// Creates or truncates the file with the mode and writes data.
Status writeFile(const std::string& p, std::string_view data, mode_t mode);

}  // namespace selvane::runtimeenv
