// The model manager page's routes: its state, and the download, retry and
// cancel of the one package job. They return at once; the page polls the
// state route while the job runs in the background.
#pragma once

#include "ai/model_manager.hpp"
#include "app/app_fwd.hpp"
#include "http/request.hpp"

namespace selvane::ai {

// The package a retry repeats: the ended job's own address, digest, signature
// and key id, not the current package list.
Result<ModelPackageInfo> modelPackageRetryInfo(const ModelPackageJobState& job);

void handleModelManagerState(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleModelManagerDownload(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleModelManagerRetry(app::App& app, http::Request& r, http::ResponseWriter& w);
void handleModelManagerCancel(app::App& app, http::Request& r, http::ResponseWriter& w);

}  // namespace selvane::ai
