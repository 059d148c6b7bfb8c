// Stage table and resume-file reading and writing.
#include "ai/package_job.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "ai/archive_extract.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtimeenv/file_ops.hpp"

namespace selvane::ai {

namespace {

// One row of the progress table: the job status it belongs to, the label shown, its 1-based
// position and its share of the overall percent.
struct Stage {
    std::string_view status;
    const char* label;
    int index;
    double weight;
};

// The weights add up to 100, so each stage owns a span of the overall percent: downloading 0 to
// 72, verifying 72 to 75, extracting 75 to 95, installing 95 to 100.
constexpr Stage kStages[] = {
    {"downloading", "下载", 1, 72},
    {"verifying", "校验", 2, 3},
    {"extracting", "解压", 3, 20},
    {"installing", "安装", 4, 5},
};

// Indented by two spaces, as the file is meant to be read by people too.
void pretty(std::string& out, const json::value& v, int depth) {
    // Keys are indented one level deeper than their object; the closing brace lines up with the
    // depth at which the object started.
    std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
    if (v.is_object()) {
        auto& o = v.as_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (auto& kv : o) {
            if (!first) out += ",\n";
            first = false;
            out += pad + json::serialize(json::value(kv.key())) + ": ";
            pretty(out, kv.value(), depth + 1);
        }
        out += "\n" + std::string(static_cast<size_t>(depth) * 2, ' ') + "}";
        return;
    }
    // Arrays and scalars are written compactly on one line; only objects are broken across lines.
    out += json::serialize(v);
}

Result<ModelPackageResumeState> decodeResume(std::string_view text) {
    auto v = parseJSON(text);
    if (!v) return fail(v.error());
    auto f = JsonFields::of(*v);
    if (!f) return fail(f.error());
    ModelPackageResumeState r;
    std::string started, updated;
    int64_t stageIndex = 0, stageCount = 0;
    // Fields are read in turn, and the first that fails, such as a value of the wrong type, makes
    // the whole file fail to decode.
    for (auto st : {f->get("target", r.target), f->get("status", r.status), f->get("message", r.message),
                    f->get("downloadedBytes", r.downloadedBytes), f->get("totalBytes", r.totalBytes),
                    f->get("stageLabel", r.stageLabel), f->get("stageIndex", stageIndex),
                    f->get("stageCount", stageCount), f->get("stageProgress", r.stageProgress),
                    f->get("overallProgress", r.overallProgress), f->get("packageUrl", r.packageUrl),
                    f->get("expectedSha256", r.expectedSha256), f->get("signature", r.signature),
                    f->get("expectedKeyId", r.expectedKeyId), f->get("downloadPath", r.downloadPath),
                    f->get("startedAt", started), f->get("updatedAt", updated)})
        if (!st) return fail(st.error());
    // The stage numbers are read as 64-bit values and narrowed to int.
    r.stageIndex = static_cast<int>(stageIndex);
    r.stageCount = static_cast<int>(stageCount);
    auto parseTime = [](const std::string& t) -> Result<Time> {
        // An empty time string gives a default Time rather than an error; any other text must
        // parse as RFC 3339.
        if (t.empty()) return Time();
        auto p = Time::parse(t);
        if (!p) return fail("parsing time \"" + t + "\": invalid RFC 3339 time");
        return *p;
    };
    auto s = parseTime(started);
    if (!s) return fail(s.error());
    auto u = parseTime(updated);
    if (!u) return fail(u.error());
    r.startedAt = *s;
    r.updatedAt = *u;
    return r;
}

}  // namespace

void applyModelPackageStageProgress(ModelPackageJobState& job, std::string_view status, double percent) {
    double p = std::clamp(percent, 0.0, 100.0);
    // There are always four stages, whatever the status.
    job.stageCount = 4;
    // Success has no row in the table: it jumps to the last stage, with 100 on both counters.
    if (status == "succeeded") {
        job.stageLabel = "完成";
        job.stageIndex = 4;
        job.stageProgress = 100;
        job.overallProgress = 100;
        return;
    }
    double before = 0;
    // before sums the weights of the rows ahead of the match; extracting at 50 percent gives 72 +
    // 3 + 20 × 50 / 100 = 85 overall.
    for (auto& s : kStages) {
        if (s.status == status) {
            job.stageLabel = s.label;
            job.stageIndex = s.index;
            job.stageProgress = p;
            job.overallProgress = std::clamp(before + s.weight * p / 100, 0.0, 100.0);
            return;
        }
        // A status that matches no row, not only failed or canceled, ends the loop with the label,
        // index and both progress values as they were.
        before += s.weight;
    }
}

json::object ModelPackageResumeState::toJSON() const {
    json::object o;
    o["target"] = target;
    o["status"] = status;
    o["message"] = message;
    o["downloadedBytes"] = downloadedBytes;
    o["totalBytes"] = totalBytes;
    // stageLabel, signature and expectedKeyId are left out when empty; every other field is always
    // written.
    putOmitEmpty(o, "stageLabel", stageLabel);
    o["stageIndex"] = stageIndex;
    o["stageCount"] = stageCount;
    o["stageProgress"] = stageProgress;
    o["overallProgress"] = overallProgress;
    o["packageUrl"] = packageUrl;
    o["expectedSha256"] = expectedSha256;
    putOmitEmpty(o, "signature", signature);
    putOmitEmpty(o, "expectedKeyId", expectedKeyId);
    o["downloadPath"] = downloadPath;
    // Times are stored in UTC.
    o["startedAt"] = timeJSON(startedAt.utc());
    o["updatedAt"] = timeJSON(updatedAt.utc());
    return o;
}

std::string modelPackageTempDir(const DataPaths& paths) { return joinPath(paths.root, ".model-manager/tmp"); }

std::string modelPackageDownloadPath(const std::string& folder, const ModelPackageInfo& pkg) {
    // The target is put in front of the archive name, so two targets whose archives share a name
    // get separate download files.
    return joinPath(folder, pkg.target + "-" + modelPackageArchiveName(pkg.url));
}

std::string modelPackageResumePath(const DataPaths& paths, std::string_view target) {
    // The target is trimmed and lower-cased, so " Runtime" and "runtime" share one resume file.
    return joinPath(paths.root, ".model-manager/resume/" + toLower(trim(target)) + ".json");
}

std::optional<ModelPackageResumeState> buildModelPackageResumeState(const ModelPackageJobState& job) {
    // There is nothing to resume unless a job is running and has both its target and its package
    // address.
    if (!job.running || isBlank(job.target) || isBlank(job.packageURL)) return std::nullopt;
    ModelPackageResumeState r;
    r.target = job.target;
    r.status = job.status;
    r.message = job.message;
    r.downloadedBytes = job.downloadedBytes;
    r.totalBytes = job.totalBytes;
    r.stageLabel = job.stageLabel;
    r.stageIndex = job.stageIndex;
    r.stageCount = job.stageCount;
    r.stageProgress = job.stageProgress;
    r.overallProgress = job.overallProgress;
    r.packageUrl = job.packageURL;
    r.expectedSha256 = job.expectedSha256;
    r.signature = job.signature;
    r.expectedKeyId = job.expectedKeyID;
    r.downloadPath = job.downloadPath;
    // A job without a start or update time is stored with a default Time.
    r.startedAt = job.startedAt.value_or(Time());
    r.updatedAt = job.updatedAt.value_or(Time());
    return r;
}

Status writeModelPackageResumeState(const DataPaths& paths, const ModelPackageResumeState& record) {
    // A blank target has no file name, so the write is skipped and reported as success.
    if (isBlank(record.target)) return ok();
    std::string path = modelPackageResumePath(paths, record.target);
    if (auto s = mkdirAll(runtimeenv::dirName(path), 0755); !s)
        return fail(wrap("create model package resume dir", s.error()));
    std::string text;
    pretty(text, record.toJSON(), 0);
    text += "\n";
    // The text is written to a side file and renamed over the real one, so a reader sees the old
    // content or the new, never a half-written file.
    std::string tmp = path + ".tmp";
    if (auto s = runtimeenv::writeFile(tmp, text, 0644); !s) return fail(wrap("write model package resume state", s.error()));
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(wrap("rename model package resume state", sysError("rename " + tmp, errno)));
    return ok();
}

Status removeModelPackageResumeState(const DataPaths& paths, std::string_view target) {
    if (isBlank(target)) return ok();
    std::string path = modelPackageResumePath(paths, target);
    // A file that is already gone counts as removed, so a second call for the same target also
    // succeeds.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + path, errno));
    return ok();
}

namespace {

// A damaged resume file must not keep the server from starting: it is moved
// out of the listing (its name no longer ends in .json) and kept for a look.
void setAside(const std::string& path, const Error& cause) {
    // The nanosecond suffix keeps names apart when the same path is set aside more than once.
    std::string aside = fmt::format("{}.unreadable-{}", path, Time::now().unixNanos());
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        // If the rename fails, the file stays in place and will be read, and fail, again on the
        // next listing.
        logf("set aside model package resume file {}: {}", path, sysError("rename", errno).message());
        return;
    }
    logf("model package resume file {} was set aside as {}: {}", path, aside, cause.message());
}

}  // namespace

Result<std::vector<ModelPackageResumeState>> listModelPackageResumeStates(const DataPaths& paths) {
    std::string dir = joinPath(paths.root, ".model-manager/resume");
    std::vector<ModelPackageResumeState> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // No resume folder yet means no jobs to resume, not an error.
        if (errno == ENOENT) return out;
        return fail(wrap("read model package resume dir", sysError("open " + dir, errno)));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
    // Names are sorted before reading so the result does not depend on directory order; the stable
    // sort below keeps that name order among equal update times.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        std::string p = joinPath(dir, n);
        // Only entries ending in .json, in any letter case, are read; this also passes over "."
        // and "..", and folders with such a name are skipped.
        if (!toLower(n).ends_with(".json") || runtimeenv::isDirectory(p)) continue;
        auto text = readFile(p);
        if (!text) {
            setAside(p, wrap("read model package resume state", text.error()));
            continue;
        }
        auto r = decodeResume(*text);
        if (!r) {
            setAside(p, wrap("decode model package resume state", r.error()));
            continue;
        }
        out.push_back(std::move(*r));
    }
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.updatedAt > b.updatedAt; });
    return out;
}

}  // namespace selvane::ai
