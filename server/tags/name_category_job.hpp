// The name-category rebuild of a library and its task job ("name_categories"
// on the task runtime): read the present videos with their classifier
// labels, merge the labels into categories, and replace the library's stored
// categories in one transaction. The job mirrors the two progress steps into
// its row and the current task status and writes the outcome; it has no
// checkpoint, so a job restored after a restart runs from the beginning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/model_manager.hpp"
#include "ai/text_embedder.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"
#include "tags/title_grouping.hpp"

namespace selvane::tags {

using CategoryProgress = std::function<void(int64_t done, int64_t total, const std::string& message)>;

struct NameCategoryRebuildCounts {
    int64_t categories = 0;
    int64_t videos = 0;
};

// Checks the context before reading, before grouping and before saving; a
// failed or cancelled rebuild leaves the stored categories as they were.
Result<NameCategoryRebuildCounts> rebuildLibraryNameCategories(const Context& ctx, store::Db& db,
                                                               const TitleGroupingServices& services,
                                                               std::string_view libraryPath,
                                                               const CategoryProgress& progress);

// The grouping's view of the server: the embedder, and the title feature's
// readiness when that embedder runs on the managed runtime.
TitleGroupingServices titleGroupingServices(const std::shared_ptr<ai::TextSemanticEmbedder>& embedder,
                                            const std::shared_ptr<ai::ModelManager>& models);

using NameCategoryRebuild = std::function<Result<NameCategoryRebuildCounts>(
    const Context& ctx, const std::string& libraryPath, const CategoryProgress& progress)>;

// Runs one tracked job to its end and untracks it.
void rebuildNameCategoriesTask(scan::TaskRuntime& rt, const scan::TaskRun& run, store::ScanJobRecord job,
                               const NameCategoryRebuild& rebuild);
scan::TaskRunner makeNameCategoriesRunner(NameCategoryRebuild rebuild);
// The runner over the server's database, embedder and model manager.
scan::TaskRunner makeNameCategoriesRunner(store::Db& db, std::shared_ptr<ai::TextSemanticEmbedder> embedder,
                                          std::shared_ptr<ai::ModelManager> models);

// A manual rebuild of the library (normalised path); a busy library is
// refused with its conflict message. Needs the kind's runner on rt.
Result<scan::ScanStatus> startNameCategoriesRebuild(scan::TaskRuntime& rt, std::string_view libraryPath);

}  // namespace selvane::tags
