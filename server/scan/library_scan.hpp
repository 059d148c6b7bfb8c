// The runner of library scan jobs, plugged into the task runtime as the
// "scan" kind. The walk, probing and thumbnails are not built yet: until they
// are, a scan publishes its status and ends failed before its walk, which
// leaves the library's last scan time as it was.
#pragma once

#include "scan/task_runtime.hpp"

namespace selvane::scan {

void scanLibrary(TaskRuntime& rt, const TaskRun& run, store::ScanJobRecord job);

}  // namespace selvane::scan
