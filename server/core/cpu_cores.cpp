// usableCpuCores; see cpu_cores.hpp.
#include "core/cpu_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace selvane {

int usableCpuCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts only the CPUs in the affinity mask; if that call fails, the machine-wide count is
    // used, which may be 0, hence the floor of 1.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace selvane
