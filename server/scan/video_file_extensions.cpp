/*
 * Lower-cases the extension of a path's last element and checks it against one fixed list of
 * twelve video extensions, so every caller compares the same normalised form.
 */
#include "scan/video_file_extensions.hpp"

#include <algorithm>
#include <array>

namespace selvane::scan {

namespace {
constexpr std::array<std::string_view, 12> kVideoFileExtensions = {
    ".mp4", ".mkv", ".avi", ".rmvb", ".mov", ".wmv",
    ".flv", ".m4v", ".webm", ".ts", ".mpeg", ".mpg"};
}  // namespace

std::string lowerFileExtension(std::string_view path) {
  // Only '/' separates elements, so a dot in a folder name never counts: for "a.b/c" the name is
  // "c" and the result is empty.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    // ASCII letters only; a name such as ".MP4" gives ".mp4", because the dot may be its first
    // character.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool isVideoFileExtension(std::string_view ext) {
  return std::find(kVideoFileExtensions.begin(), kVideoFileExtensions.end(), ext) !=
         kVideoFileExtensions.end();
}

}  // namespace selvane::scan
