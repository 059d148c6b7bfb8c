// The process's descriptor budget. Every client connection holds a
// descriptor, and the usual soft limit of 1,024 would let a few hundred idle
// clients lock everyone else out; the hard limit is what the system allows.
#pragma once

namespace selvane {

// Raises the soft RLIMIT_NOFILE to the hard limit; best effort (a limit
// that cannot be raised stays as it was).
void raiseOpenFileLimit();

}  // namespace selvane
