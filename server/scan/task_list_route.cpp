// The task list route; see task_list_route.hpp.
#include "scan/task_list_route.hpp"

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "scan/duplicate_scan.hpp"
#include "scan/task_list.hpp"
#include "scan/task_runtime.hpp"

namespace selvane::scan {

void handleScanJobs(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // The first value of each key is trimmed, so a key that is sent but blank (for example
    // `pageSize=%20`) counts as absent and does not switch the list to its paged form.
    ScanJobsQuery query{trim(r.query("libraryPath")), trim(r.query("taskKind")), trim(r.query("taskTab")),
                        trim(r.query("page")), trim(r.query("pageSize"))};
    query.paged = !query.libraryPath.empty() || !query.taskKind.empty() || !query.taskTab.empty() ||
                  !query.page.empty() || !query.pageSize.empty();
    TaskListInputs inputs;
    api::RequestScope scope(app, r);
    inputs.userID = scope.userID();
    // Without a duplicate service the list shows no duplicate scans. Without a task runtime the
    // checkpoint loader stays unset, so paused persons jobs are listed with their stored progress.
    if (app.duplicates) inputs.duplicates = app.duplicates->currentDuplicateVideoScanStatuses();
    if (app.tasks) inputs.loadPersonCheckpointCounts = app.tasks->options().loadPersonCheckpointCounts;
    auto c = scope.lease();
    // A failed connection lease answers 500 with the lease error's text before any store is read.
    if (!c) return writeError(w, 500, c.error());
    auto reply = buildScanJobsResponse(*c, query, inputs);
    if (!reply) return writeError(w, 500, reply.error());
    writeJSON(w, 200, reply->toJSON());
}

}  // namespace selvane::scan
