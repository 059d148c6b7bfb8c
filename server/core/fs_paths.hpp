// File-system path primitives every module may use: POSIX lexical path
// rules, mkdir -p, the data-directory rule and whole-file reads. No dependency on the
// application, the stores or HTTP.
//
// Paths follow POSIX lexical rules: a backslash is an ordinary character
// and nothing lexical consults the disk.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace selvane {

// Lexical clean: runs of "/" become one, "." elements go, ".." removes the
// element before it (kept at the front of a relative path, dropped after
// the root), no trailing "/" except for the root itself. "" gives ".".
std::string cleanPath(std::string_view path);
// base joined with elem, cleaned. An absolute elem never replaces the base:
// joinPath("/v", "/x") is "/v/x". Empty parts are ignored.
std::string joinPath(std::string_view base, std::string_view elem);
bool isAbsolutePath(std::string_view path);
// The non-empty elements of a path other than "." (views into path).
std::vector<std::string_view> pathElements(std::string_view path);

// Creates path and its missing parents with the given permission bits.
// Errors read "mkdir <path>: <reason>".
Status mkdirAll(std::string_view path, mode_t perm);

// The trimmed SELVANE_DATA_DIR when not blank (used as given), else the user
// configuration directory ($XDG_CONFIG_HOME, else $HOME/.config) plus
// "selvane". A missing folder is created owner-only (0700); the process
// entry calls this once, through resolveDataPaths.
Result<std::string> resolveDataDir();

// The whole file; errors read "open <path>: ..." / "read <path>: ..." and a
// missing file matches kErrNotExist.
Result<std::string> readFile(const std::string& path);
// The entry names of a folder in byte order, "." and ".." left out; errors
// read "open <dir>: ..." / "readdir <dir>: ..." and carry errno.
Result<std::vector<std::string>> readDirNames(const std::string& dir);
// Writes all of data to fd, retrying short writes; the error carries errno.
Status writeAll(int fd, std::string_view data);

}  // namespace selvane
