// Called once at process start, before any thread opens descriptors. No
// code here waits with select(), so descriptors past 1,024 are safe.
#include "core/open_file_limit.hpp"

#include <sys/resource.h>

namespace selvane {

void raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace selvane
