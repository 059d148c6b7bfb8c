/*
 * One pass copies trimmed, non-blank texts and skips any that repeat the text just kept.
 */
#include "store/compact_strings.hpp"

#include "core/text.hpp"

namespace selvane::store {

std::vector<std::string> compactSortedStrings(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        std::string t = trim(item);
        if (t.empty()) continue;
        // The check uses the trimmed texts: {"a", " a ", "b", "a"} gives {"a", "b", "a"}.
        if (!out.empty() && out.back() == t) continue;
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace selvane::store
