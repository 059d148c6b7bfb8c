// Start-up preparation of the runtime environment.
#pragma once

#include "core/error.hpp"

namespace selvane::runtimeenv {

// Copies a Python runtime found next to the executable into the data
// directory and activates it.
Status PrepareBundledRuntimeEnv();

}  // namespace selvane::runtimeenv
