// The process environment as one guarded store. Changes made at run time
// (the managed FFmpeg folder put on PATH) go through here, never setenv
// from a background thread; children get envSnapshot() explicitly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvane {

std::optional<std::string> envLookup(std::string_view name);
std::string envGet(std::string_view name);  // "" when unset
void envSet(std::string_view name, std::string_view value);
void envUnset(std::string_view name);
// "NAME=value" entries, in a stable order.
std::vector<std::string> envSnapshot();

}  // namespace selvane
