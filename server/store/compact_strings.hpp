#pragma once

#include <string>
#include <vector>

namespace selvane::store {

// Each text trimmed, blanks dropped, and a text equal to the one kept just
// before it dropped. Order stays; meant for lists already sorted.
std::vector<std::string> compactSortedStrings(const std::vector<std::string>& items);

}  // namespace selvane::store
