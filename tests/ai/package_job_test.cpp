// The model package job end to end against a loopback server: download,
// checks, unpacking and installation; its failures; the resume file and the
// restore at start-up; the automatic model cache download.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai/model_manager.hpp"
#include "ai/model_manager_routes.hpp"
#include "ai/package_fixture.hpp"
#include "ai/package_install.hpp"
#include "ai/package_job.hpp"
#include "runtimeenv/install_roots.hpp"

namespace selvane::ai {
namespace {

using namespace selvane::testing;

// Waits for the background job to end; the bound only guards a hang.
ModelPackageJobState waitEnded(ModelManager& mm) {
    // 6000 polls at 10 ms each bound the wait to roughly 60 seconds.
    for (int i = 0; i < 6000; ++i) {
        auto j = mm.modelPackageJobSnapshot();
        if (!j.running) return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ADD_FAILURE records the hang but still returns a snapshot, so the caller's own expectations
    // can report what state the job was stuck in.
    ADD_FAILURE() << "job did not end";
    return mm.modelPackageJobSnapshot();
}

// Bundles a temp data folder, a loopback package server, a signing key whose public half is set in
// the environment, and the archive bytes that the server serves with range support.
struct JobFixture {
    TempDir dir;
    DataPaths paths = dataPathsUnder(dir / "data");
    PackageServer server;
    SigningKey key;
    // env is declared after key, so key is already constructed when its public key is read here.
    EnvGuard env{"SELVANE_MODEL_PACKAGE_PUBLIC_KEY", key.publicBase64()};
    std::string archive;

    JobFixture() {
        // This key id is the prefix that pkg() puts on its signatures, so signed packages name a
        // configured key.
        env.set("SELVANE_MODEL_PACKAGE_KEY_ID", "k7abcde");
        fs::create_directories(paths.root);
        std::string path = dir / "mc.tar.gz";
        // The archive holds a manifest, one insightface model file and a lock file under .locks,
        // which the install must drop.
        writeArchive(path, "tar.gz",
                     {{"model-cache/manifest.txt", "face_model=buffalo_l\n"},
                      {"model-cache/insightface/models/buffalo_l/det.onnx", "onnx"},
                      {"model-cache/huggingface/hub/.locks/x.lock", ""}});
        // The handler captures this and reads archive on each request, so a case that reassigns
        // f.archive changes what is served.
        archive = readAllText(path);
        server.handle([this](const SeenRequest& r) { return rangedFile(r, archive); });
    }
    // Signed with the trusted key unless a signature text is given.
    ModelPackageInfo pkg(std::optional<std::string> signature = std::nullopt) {
        // The default signature is "k7abcde:" plus base64 of a signature over the hex digest text.
        // Any given text, including "", is used unchanged.
        std::string sig = signature ? *signature : "k7abcde:" + base64Std(key.sign(sha256Of(archive)));
        return {"model_cache", "模型缓存", server.url("/v1/mc.tar.gz"), sha256Of(archive), sig, ""};
    }
};

// The success path must end in stage 4 of 4 at 100%, record the downloaded digest, and install
// into a new versioned model-cache folder.
TEST(ModelPackageJob, DownloadsVerifiesUnpacksAndActivatesTheModelCache) {
    JobFixture f;
    auto mm = std::make_shared<ModelManager>(f.paths);
    ASSERT_TRUE(mm->startModelPackageJob(f.pkg()));
    auto j = waitEnded(*mm);
    EXPECT_EQ(j.status, "succeeded") << j.error;
    EXPECT_EQ(j.message, "下载并安装完成");
    EXPECT_EQ(j.stageLabel, "完成");
    EXPECT_EQ(j.stageIndex, 4);
    EXPECT_EQ(j.overallProgress, 100);
    EXPECT_EQ(j.actualSha256, sha256Of(f.archive));
    std::string root = runtimeenv::ManagedModelCacheRoot(f.paths);
    // The pointer must now name a versioned folder under model-cache-installs rather than the
    // default model-cache folder.
    EXPECT_TRUE(root.find("model-cache-installs/model-cache-") != std::string::npos) << root;
    EXPECT_EQ(readAllText(root + "/insightface/models/buffalo_l/det.onnx"), "onnx");
    EXPECT_FALSE(fs::exists(root + "/huggingface/hub/.locks"));
    // Neither the archive, the unpack folder nor the resume file is left.
    EXPECT_TRUE(fs::is_empty(modelPackageTempDir(f.paths)));
    EXPECT_FALSE(fs::exists(modelPackageResumePath(f.paths, "model_cache")));
    auto o = j.toJSON();
    // On success the JSON form carries none of these keys.
    for (auto k : {"packageUrl", "expectedSha256", "signature", "downloadPath", "error"}) EXPECT_FALSE(o.contains(k)) << k;
}

// In each case, wantStage is the stage label the job stopped at. wantActual is true when the whole
// archive arrived, so its digest was computed and the archive was kept on disk.
TEST(ModelPackageJob, FailuresKeepTheStageAndTheArchive) {
    struct Case {
        std::string name;
        std::function<ModelPackageInfo(JobFixture&)> pkg;
        std::string wantError;
        std::string wantStage;
        bool wantActual;
    };
    std::vector<Case> cases = {
        {"digest mismatch",
         [](JobFixture& f) {
             auto s = f.pkg();
             s.sha256 = std::string(64, '0');
             return s;
         },
         "", "校验", true},
        {"bad signature",
         [](JobFixture& f) { return f.pkg(base64Std(f.key.sign("something else"))); }, "签名校验失败", "校验", true},
        {"unsigned", [](JobFixture& f) { return f.pkg(""); }, "安装包缺少签名，拒绝安装", "校验", true},
        {"unknown key id",
         [](JobFixture& f) { return f.pkg("k2:" + base64Std(f.key.sign(sha256Of(f.archive)))); },
         "未配置签名 key id: k2", "校验", true},
        {"signed by another key",
         [](JobFixture& f) { return f.pkg(base64Std(SigningKey().sign(sha256Of(f.archive)))); }, "签名校验失败",
         "校验", true},
        {"plain http to another host",
         [](JobFixture& f) {
             auto s = f.pkg();
             // This keeps the server's port (the text after the last colon of its base address)
             // but uses host 0.0.0.0. That host is not loopback, so plain http is refused before
             // any request is sent.
             s.url = "http://0.0.0.0:" + f.server.url("").substr(f.server.url("").rfind(':') + 1) + "/v1/mc.tar.gz";
             return s;
         },
         "", "下载", false},
        {"not a package",
         [](JobFixture& f) {
             // The archive is replaced before pkg() computes the digest and signature, so the junk
             // passes both checks and only fails at the unpack stage.
             f.archive = "not an archive at all";
             return f.pkg();
         },
         "", "解压", true},
        {"server error", [](JobFixture& f) {
             // With a 500 reply the download stage fails, so no archive is kept and no digest is
             // recorded.
             f.server.handle([](const SeenRequest&) { return CannedReply{500, "x"}; });
             return f.pkg();
         },
         "download package failed: HTTP 500", "下载", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobFixture f;
        auto mm = std::make_shared<ModelManager>(f.paths);
        auto pkg = c.pkg(f);
        // Starting succeeds even for packages that will fail; the failure shows up only in the
        // ended job state.
        ASSERT_TRUE(mm->startModelPackageJob(pkg));
        auto j = waitEnded(*mm);
        EXPECT_EQ(j.status, "failed");
        EXPECT_EQ(j.message, "下载或安装失败");
        if (c.name == "digest mismatch")
            EXPECT_EQ(j.error, "SHA256 校验失败，期望 " + pkg.sha256 + "，实际 " + sha256Of(f.archive));
        else if (!c.wantError.empty())
            EXPECT_EQ(j.error, c.wantError);
        else
            EXPECT_FALSE(j.error.empty());
        EXPECT_EQ(j.stageLabel, c.wantStage);
        // An actual digest is present exactly when the archive was fully downloaded.
        EXPECT_EQ(j.actualSha256.empty(), !c.wantActual);
        EXPECT_EQ(fs::exists(modelPackageDownloadPath(modelPackageTempDir(f.paths), pkg)), c.wantActual);
        // A refused package is never unpacked.
        if (c.wantStage != "解压") {
            // The unpack folder is named "extract-" followed by the target.
            EXPECT_FALSE(fs::exists(modelPackageTempDir(f.paths) + "/extract-model_cache"));
        }
        if (c.name == "plain http to another host") {
            EXPECT_TRUE(f.server.seen().empty());
            EXPECT_EQ(j.error, "package address must use https unless its host is loopback: " + pkg.url);
        }
        // The resume file is removed on failure as well as on success.
        EXPECT_FALSE(fs::exists(modelPackageResumePath(f.paths, "model_cache")));
        // The model cache still resolves to the default data/model-cache folder, so a failed job
        // leaves the pointer unchanged.
        EXPECT_NE(runtimeenv::ManagedModelCacheRoot(f.paths).find("/data/model-cache"), std::string::npos);
    }
}

// The first download request is held open until release is set. This keeps the job in the download
// stage while a second start and a cancel are tried.
TEST(ModelPackageJob, OneJobAtATimeCancelThenRetry) {
    JobFixture f;
    std::promise<void> requested, release;
    // The future is shared so the handler thread can wait on it while the promise stays with the
    // test.
    auto releasedFuture = release.get_future().share();
    std::atomic<bool> first{true};
    f.server.handle([&](const SeenRequest& r) {
        // The exchange makes only the first request block, so the later retry downloads normally.
        if (first.exchange(false)) {
            requested.set_value();
            releasedFuture.wait();
        }
        return rangedFile(r, f.archive);
    });
    auto mm = std::make_shared<ModelManager>(f.paths);
    ASSERT_TRUE(mm->startModelPackageJob(f.pkg()));
    // Waiting here ensures the job is mid-download before the second start is attempted.
    requested.get_future().wait();
    auto second = mm->startModelPackageJob(f.pkg());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "当前已有下载任务在运行，请稍后重试");
    // A resume file exists while the job is running.
    EXPECT_TRUE(fs::exists(modelPackageResumePath(f.paths, "model_cache")));
    EXPECT_TRUE(mm->cancelModelPackageJob());
    // The job ends while the server handler is still blocked, so cancelling does not wait for the
    // pending reply. The release afterwards only lets the handler thread finish.
    auto j = waitEnded(*mm);
    release.set_value();
    EXPECT_EQ(j.status, "canceled");
    EXPECT_EQ(j.message, "任务已取消");
    EXPECT_TRUE(j.error.empty());
    EXPECT_TRUE(j.actualSha256.empty());
    // Once the job has ended there is nothing left to cancel, so a second cancel returns false.
    EXPECT_FALSE(mm->cancelModelPackageJob());
    EXPECT_FALSE(fs::exists(modelPackageResumePath(f.paths, "model_cache")));

    // The canceled job still holds the url and digest, so retry info can be rebuilt from it.
    auto retry = modelPackageRetryInfo(j);
    ASSERT_TRUE(retry) << retry.error().message();
    ASSERT_TRUE(mm->startModelPackageJob(*retry));
    EXPECT_EQ(waitEnded(*mm).status, "succeeded");
}

// The checks run in this order: a running job is rejected; then only a failed or canceled status
// qualifies; then the target must match exactly; then the url and digest must be non-blank.
TEST(ModelPackageJob, RetryPackageRules) {
    auto ended = [](std::string status, std::string target, std::string url, std::string sha) {
        auto j = idleModelPackageJob();
        j.status = std::move(status);
        j.target = std::move(target);
        j.packageURL = std::move(url);
        j.expectedSha256 = std::move(sha);
        return j;
    };
    // The running flag decides this case even though the other fields would pass.
    auto running = ended("downloading", "runtime", "u", "ab");
    running.running = true;
    struct Case {
        ModelPackageJobState job;
        std::string want;
    };
    // "Runtime" fails because the target match is case-sensitive. " " trims to nothing, and "0x"
    // is empty once its prefix is dropped. " u " and "0xAB" normalise to "u" and "ab".
    std::vector<Case> cases = {
        {running, "当前下载任务仍在运行"},
        {idleModelPackageJob(), "当前没有可继续的失败或已取消任务"},
        {ended("succeeded", "runtime", "u", "ab"), "当前没有可继续的失败或已取消任务"},
        {ended("failed", "Runtime", "u", "ab"), "失败任务的下载目标无效"},
        {ended("canceled", "model_cache", " ", "ab"), "失败任务缺少下载地址或 SHA256，无法重试"},
        {ended("failed", "model_cache", "u", "0x"), "失败任务缺少下载地址或 SHA256，无法重试"},
        {ended("canceled", "model_cache", " u ", "0xAB"), ""},
    };
    for (auto& c : cases) {
        auto r = modelPackageRetryInfo(c.job);
        if (c.want.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->url, "u");
            EXPECT_EQ(r->sha256, "ab");
            // The label of the retry info comes out as the job's target.
            EXPECT_EQ(r->label, "model_cache");
        } else {
            ASSERT_FALSE(r) << c.job.status;
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

// Overall progress maps each stage onto a fixed band: download 0–72, verify 72–75, unpack 75–95,
// install 95–100. For example, verifying at 40% gives 72 + 0.4×3 = 73.2, and unpacking at 50%
// gives 75 + 0.5×20 = 85.
TEST(ModelPackageJob, StageProgressWeights) {
    struct Case {
        std::string status;
        double percent;
        double wantOverall;
        std::string wantLabel;
        int wantIndex;
    };
    for (auto& c : std::vector<Case>{{"downloading", 50, 36, "下载", 1},
                                     {"verifying", 40, 73.2, "校验", 2},
                                     {"verifying", 88, 74.64, "校验", 2},
                                     {"extracting", 50, 85, "解压", 3},
                                     {"installing", 0, 95, "安装", 4},
                                     {"installing", 250, 100, "安装", 4},
                                     {"succeeded", 0, 100, "完成", 4}}) {
        auto j = idleModelPackageJob();
        applyModelPackageStageProgress(j, c.status, c.percent);
        EXPECT_NEAR(j.overallProgress, c.wantOverall, 1e-9) << c.status << c.percent;
        EXPECT_EQ(j.stageLabel, c.wantLabel);
        EXPECT_EQ(j.stageIndex, c.wantIndex);
        EXPECT_EQ(j.stageCount, 4);
    }
    auto j = idleModelPackageJob();
    applyModelPackageStageProgress(j, "extracting", 30);
    // A failed status keeps the last stage label and stage progress, so a failed job still reports
    // where it stopped.
    applyModelPackageStageProgress(j, "failed", 0);
    EXPECT_EQ(j.stageLabel, "解压");
    EXPECT_EQ(j.stageProgress, 30);
}

TEST(ModelPackageJob, RestoreResumesTheNewestRecordWithItsArchive) {
    JobFixture f;
    // An earlier process got the whole archive but stopped before unpacking.
    std::string archivePath = modelPackageTempDir(f.paths) + "/model_cache-mc.tar.gz";
    writeAllText(archivePath, f.archive);
    // The older runtime record's last time is far in the past, so it sorts after the newer record
    // and is not the one restored.
    ModelPackageResumeState older{"runtime", "downloading", "", 0, 0, "", 0, 0, 0, 0,
                                  f.server.url("/gone.zip"), "ab", "", "", "", Time::now(), Time::fromUnix(1000)};
    // The newer record's size equals the archive length, so the file already on disk counts as
    // complete and is verified without downloading again.
    ModelPackageResumeState newer{"model_cache", "extracting", "正在解压安装包", 10, static_cast<int64_t>(f.archive.size()),
                                  "解压", 3, 4, 10, 77, f.server.url("/v1/mc.tar.gz"), sha256Of(f.archive), f.pkg().signature, "",
                                  archivePath, Time::now(), Time::now()};
    ASSERT_TRUE(writeModelPackageResumeState(f.paths, older));
    ASSERT_TRUE(writeModelPackageResumeState(f.paths, newer));
    auto list = listModelPackageResumeStates(f.paths);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The list comes back newest first.
    EXPECT_EQ((*list)[0].target, "model_cache");

    auto mm = std::make_shared<ModelManager>(f.paths);
    ASSERT_TRUE(mm->restoreModelPackageJob());
    auto j = waitEnded(*mm);
    EXPECT_EQ(j.status, "succeeded") << j.error;
    // The complete archive of the record's size was taken without a request.
    EXPECT_TRUE(f.server.seen().empty());
    EXPECT_TRUE(looksLikeModelCacheRoot(runtimeenv::ManagedModelCacheRoot(f.paths)));
    EXPECT_FALSE(fs::exists(modelPackageResumePath(f.paths, "model_cache")));
    // Only the resumed record is removed; the runtime record stays on disk.
    EXPECT_TRUE(fs::exists(modelPackageResumePath(f.paths, "runtime")));
}

// Renamed aside files in the resume folder, other than the resume files.
std::vector<std::string> setAsideFiles(const DataPaths& paths) {
    // Collects only the renamed copies, whose names start with "runtime.json.unreadable-", in the
    // folder that holds the resume files.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(modelPackageResumePath(paths, "runtime")).parent_path()))
        if (e.path().filename().string().starts_with("runtime.json.unreadable-")) out.push_back(e.path().string());
    return out;
}

TEST(ModelPackageJob, RestoreSetsAnUnreadableRecordAsideAndDropsAnIncompleteOne) {
    TempDir dir;
    auto paths = dataPathsUnder(dir.path);
    // Unparseable bytes must not make restore fail. The record is renamed aside and no job starts.
    writeAllText(modelPackageResumePath(paths, "runtime"), "\x01\xfe{not json");
    auto mm = std::make_shared<ModelManager>(paths);
    ASSERT_TRUE(mm->restoreModelPackageJob());
    EXPECT_FALSE(mm->modelPackageJobSnapshot().running);
    EXPECT_EQ(mm->modelPackageJobSnapshot().status, "idle");
    EXPECT_FALSE(fs::exists(modelPackageResumePath(paths, "runtime")));
    auto aside = setAsideFiles(paths);
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy keeps the original bytes unchanged.
    EXPECT_EQ(readAllText(aside[0]), "\x01\xfe{not json");
    // A second start leaves the renamed file alone.
    auto again = std::make_shared<ModelManager>(paths);
    ASSERT_TRUE(again->restoreModelPackageJob());
    // A second restore does not pick up the renamed file, so the set-aside list stays the same.
    EXPECT_EQ(setAsideFiles(paths), aside);

    // This record parses but has an empty package url, so it counts as incomplete: it is deleted
    // and no job starts.
    writeAllText(modelPackageResumePath(paths, "runtime"), R"({"target":"runtime","packageUrl":""})");
    ASSERT_TRUE(mm->restoreModelPackageJob());
    EXPECT_FALSE(mm->modelPackageJobSnapshot().running);
    EXPECT_FALSE(fs::exists(modelPackageResumePath(paths, "runtime")));
}

TEST(ModelPackageJob, AutomaticDownloadWaitsForFFmpegAndSkipsAnInstalledCache) {
    JobFixture f;
    // The base url points at the loopback server, so both the manifest and the archive are fetched
    // from it.
    f.env.set("SELVANE_MODEL_PACKAGE_BASE_URL", f.server.url("/pk"));
    auto mm = std::make_shared<ModelManager>(f.paths);
    auto pkg = f.pkg();
    // The package list comes from the service's manifest.
    std::string manifest = R"({"modelCache":{"file":"mc.tar.gz","sha256":")" + pkg.sha256 +
                           R"(","signature":")" + pkg.signature + R"("}})";
    f.server.handle([&](const SeenRequest& r) -> CannedReply {
        if (r.path.ends_with("model-packages-manifest.json")) return {200, manifest};
        if (r.path.ends_with("/mc.tar.gz")) return rangedFile(r, f.archive);
        return {404, ""};
    });
    int polls = 0;
    // The predicate returns true on calls 1 and 2 and false on call 3. Polling, 1 ms apart,
    // therefore stops after exactly three calls, and the call returns only after that.
    mm->autoDownloadModelCacheAfterFFmpeg(Context::background(), [&] { return ++polls < 3; },
                                          std::chrono::milliseconds(1), std::chrono::minutes(1));
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(waitEnded(*mm).status, "succeeded");
    size_t requests = f.server.seen().size();
    // Installed now: the next start-up neither polls nor asks the service.
    mm->autoDownloadModelCacheAfterFFmpeg(Context::background(), [&] { return ++polls < 0; },
                                          std::chrono::milliseconds(1), std::chrono::minutes(1));
    // polls is still 3, so the predicate was never called. The request count is unchanged too: an
    // installed cache skips both the wait and the manifest.
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(f.server.seen().size(), requests);
}

}  // namespace
}  // namespace selvane::ai
