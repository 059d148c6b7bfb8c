// The first call of each executable: the process state every later step
// relies on. Descriptors 0-2 that are closed are opened on /dev/null, so a
// file opened later never takes one of those numbers (a log file that
// became descriptor 2 would get every line twice, once as standard error).
// The file mode mask becomes 077, so whatever the process creates in its
// data directory is the owner's alone, whatever mode a call asks for.
#pragma once

namespace selvane {

void prepareProcessStart();

}  // namespace selvane
