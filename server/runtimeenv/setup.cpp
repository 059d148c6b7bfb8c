#include "runtimeenv/setup.hpp"

namespace selvane::runtimeenv {

// Placeholder until the runtime copy lands.
Status PrepareBundledRuntimeEnv() { return ok(); }

}  // namespace selvane::runtimeenv
