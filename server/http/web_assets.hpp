// The web client tree compiled into the executable (generated at build time).
#pragma once

#include <string_view>
#include <vector>

namespace selvane::http {

struct EmbeddedFile {
    std::string_view path;  // relative, "/" separated, e.g. "m/index.html"
    std::string_view data;
};

const std::vector<EmbeddedFile>& embeddedWebFiles();

}  // namespace selvane::http
