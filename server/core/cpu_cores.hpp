// The processor count that sizes work spread over the cores: the CPUs this
// process may run on (its affinity mask), not every CPU the machine has, so
// a server pinned to a few cores does not start work for the others.
#pragma once

namespace selvane {

// At least 1.
int usableCpuCores();

}  // namespace selvane
