// Face folders and crop moves; see face_dirs.hpp.
#include "persons/face_dirs.hpp"

#include <openssl/sha.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "persons/checkpoint_store.hpp"
#include "persons/person_merge.hpp"

namespace selvane::persons {

namespace fs = std::filesystem;

namespace {

// Builds an Error from the error code's message, keeps its numeric value as the errno, and wraps
// it in the caller's step name so a failure says which step failed.
Error fsError(std::string_view context, const std::error_code& ec) {
    Error e(ec.message());
    e.setErrno(ec.value());
    return wrap(context, e);
}

// Turns a folder relative to the thumbnails directory into a full path; every directory function
// below resolves its relative arguments through this.
std::string full(const std::string& thumbsDir, std::string_view rel) { return joinPath(thumbsDir, rel); }

}  // namespace

// Hashes the path bytes exactly as given, so paths that differ only in a trailing slash or in
// letter case get different folders. Only the first 6 digest bytes are hex-encoded, which gives
// the 12-character folder name.
std::string faceLibraryHash(std::string_view libraryPath) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(libraryPath.data()), libraryPath.size(), d);
    return hexEncode(d, 6);
}

// The current and job folders below are built on this, so all of a library's folders share one
// hash.
std::string faceLibraryBaseRelativeDir(std::string_view libraryPath) { return "faces/" + faceLibraryHash(libraryPath); }
std::string faceLibraryCurrentRelativeDir(std::string_view libraryPath) {
    return faceLibraryBaseRelativeDir(libraryPath) + "/current";
}
// For example, job 42 gives "faces/<hash>/job-42", beside "faces/<hash>/current".
std::string faceLibraryJobRelativeDir(std::string_view libraryPath, int64_t jobID) {
    return fmt::format("{}/job-{}", faceLibraryBaseRelativeDir(libraryPath), jobID);
}
// Same hash as the current layout but under "faces2/", so the old base of a library can be found
// from its path alone.
std::string legacyFaceLibraryBaseRelativeDir(std::string_view libraryPath) {
    return "faces2/" + faceLibraryHash(libraryPath);
}

std::string thumbnailURLForRelativePath(std::string_view path) {
    std::string p = trim(path);
    if (p.empty()) return "";
    return "/thumbnails/" + replaceAll(p, "\\", "/");
}

// Replaces current/<code> with work/<code> for one video, and does nothing for a blank code. The
// old target is removed before the rename so the rename never lands on a previous folder. When
// this succeeds, current/<code> always exists. If the job wrote no folder for the video, the
// target is a new empty folder, so the previous crops are dropped either way.
Status promoteFaceLibraryVideoDir(const std::string& thumbsDir, const std::string& currentDir,
                                  const std::string& workDir, std::string_view videoCode) {
    std::string code = trim(videoCode);
    if (code.empty()) return ok();
    fs::path target = full(thumbsDir, joinPath(currentDir, code));
    fs::path source = full(thumbsDir, joinPath(workDir, code));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fsError("create face current video parent dir", ec));
    fs::remove_all(target, ec);
    if (ec) return fail(fsError("remove previous face current video dir", ec));
    // symlink_status reports a missing source as a not-found error, which only means there is
    // nothing to move. Any other error stops the promotion after the old target is already gone.
    bool exists = fs::exists(fs::symlink_status(source, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsError("inspect face work video dir", ec));
    if (!exists) {
        ec.clear();
        fs::create_directory(target, ec);
        if (ec) return fail(fsError("activate face video dir", ec));
        return ok();
    }
    fs::rename(source, target, ec);
    if (ec) return fail(fsError("activate face video dir", ec));
    return ok();
}

// Moves every file under work into the same relative place under current, then deletes work with
// its emptied subfolders. The files are listed first, so the walk never sees entries moved out
// from under it. A moved file replaces a current file of the same name. If a move fails, the files
// already moved stay in current and the rest stay in work.
Status mergeFaceLibraryJobDir(const std::string& thumbsDir, const std::string& currentDir,
                              const std::string& workDir) {
    fs::path current = full(thumbsDir, currentDir);
    fs::path work = full(thumbsDir, workDir);
    std::error_code ec;
    fs::create_directories(current, ec);
    if (ec) return fail(fsError("create incremental face current dir", ec));
    bool exists = fs::exists(fs::symlink_status(work, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsError("inspect incremental face work dir", ec));
    if (!exists) return ok();
    std::vector<fs::path> files;
    // The error-code overloads end the loop on the first error instead of throwing. Folders are
    // skipped, because create_directories rebuilds the ones each file needs.
    for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) files.push_back(it->path());
    }
    if (ec) return fail(fsError("walk incremental face work dir", ec));
    for (const auto& f : files) {
        // For example, work ".../job-7" and file ".../job-7/ab/x.jpg" give "ab/x.jpg", which moves
        // to current/ab/x.jpg.
        fs::path rel = f.lexically_relative(work);
        if (rel.empty()) return fail(wrap("build incremental face relative path", Error("empty relative path")));
        fs::path target = current / rel;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(fsError("create incremental face target dir", ec));
        fs::rename(f, target, ec);
        if (ec) return fail(fsError("move incremental face crop", ec));
    }
    fs::remove_all(work, ec);
    if (ec) return fail(fsError("remove incremental face work dir", ec));
    return ok();
}

// Whether the work folder exists picks the case. If it exists, its crops are merged into current.
// If not, only current is created when missing, so a job with no crops still leaves a current
// folder for URLs to point into.
Status activateFaceLibraryJobDir(const std::string& thumbsDir, const std::string& currentDir,
                                 const std::string& workDir) {
    std::error_code ec;
    fs::path work = full(thumbsDir, workDir);
    auto st = fs::symlink_status(work, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsError("inspect face work dir", ec));
    if (fs::exists(st)) return mergeFaceLibraryJobDir(thumbsDir, currentDir, workDir);
    fs::path current = full(thumbsDir, currentDir);
    ec.clear();
    auto cst = fs::symlink_status(current, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsError("inspect face current dir", ec));
    if (!fs::exists(cst)) {
        ec.clear();
        fs::create_directories(current, ec);
        if (ec) return fail(fsError("create face current dir", ec));
    }
    return ok();
}

// Both prefixes are cleaned and end in "/". This keeps code "ab" from matching "ab2/...": with
// workDir "faces/h/job-3", "faces/h/job-3/ab/x.jpg" becomes "faces/h/current/ab/x.jpg". A matched
// path comes back cleaned. Any other path comes back exactly as given, untrimmed.
std::string rewriteVideoPrefix(std::string_view path, std::string_view workDir, std::string_view currentDir,
                               std::string_view code) {
    std::string c = trim(code);
    if (c.empty()) return std::string(path);
    std::string oldPrefix = cleanSlashPath(joinPath(trim(workDir), c)) + "/";
    std::string newPrefix = cleanSlashPath(joinPath(trim(currentDir), c)) + "/";
    std::string t = trim(path);
    if (t.empty()) return std::string(path);
    std::string cleaned = cleanSlashPath(t);
    if (!startsWith(cleaned, oldPrefix)) return std::string(path);
    return newPrefix + cleaned.substr(oldPrefix.size());
}

// Only faces whose trimmed video code equals the code are rewritten. Faces of other videos keep
// their paths even if those lie under the same work folder.
void rewriteFacePathsForCurrentVideo(std::vector<AnalyzedFace>& faces, std::string_view workDir,
                                     std::string_view currentDir, std::string_view code) {
    std::string c = trim(code);
    if (c.empty()) return;
    for (auto& f : faces)
        if (trim(f.videoCode) == c) f.cropPath = rewriteVideoPrefix(f.cropPath, workDir, currentDir, c);
}

// Rows carry no video code, so both cover paths of every row go through the prefix test. Only
// paths under work/<code>/ change.
void rewritePersonRowsForCurrentVideo(std::vector<PersonClusterRecord>& rows, std::string_view workDir,
                                      std::string_view currentDir, std::string_view code) {
    if (isBlank(code)) return;
    for (auto& r : rows) {
        r.coverCropPath = rewriteVideoPrefix(r.coverCropPath, workDir, currentDir, code);
        r.manualCoverCropPath = rewriteVideoPrefix(r.manualCoverCropPath, workDir, currentDir, code);
    }
}

void rewriteCheckpointPathsForCurrentVideo(PersonCheckpointState& state, const std::set<std::string>& keys,
                                           std::string_view workDir, std::string_view currentDir, std::string_view code,
                                           std::set<std::string>* touched) {
    if (isBlank(code)) return;
    std::string c = trim(code);
    // A path without the code as a segment has nothing to rewrite.
    bool quick = c.find('/') == std::string::npos;
    for (const auto& key : keys) {
        auto it = state.persons.find(key);
        if (it == state.persons.end()) continue;
        auto& p = it->second;
        // The substring skip is only taken for codes without '/', since cleaning the path can
        // change how a code with slashes is spelled. Any path that could match still contains the
        // code literally, so skipping it changes nothing.
        if (quick && p.coverCropPath.find(c) == std::string::npos && p.manualCoverPath.find(c) == std::string::npos)
            continue;
        std::string cover = rewriteVideoPrefix(p.coverCropPath, workDir, currentDir, code);
        std::string manual = rewriteVideoPrefix(p.manualCoverPath, workDir, currentDir, code);
        // A key is reported only when a path actually changed, so persons whose covers lie in
        // other videos are not marked.
        if (touched && (cover != p.coverCropPath || manual != p.manualCoverPath)) touched->insert(key);
        p.coverCropPath = std::move(cover);
        p.manualCoverPath = std::move(manual);
    }
}

void rewriteCachedFacesForCurrentVideo(std::vector<CachedAnalyzedFace>& faces, std::string_view workDir,
                                       std::string_view currentDir, std::string_view code) {
    std::string c = trim(code);
    if (c.empty()) return;
    for (auto& f : faces)
        if (trim(f.videoCode) == c) f.cropPath = rewriteVideoPrefix(f.cropPath, workDir, currentDir, c);
}

}  // namespace selvane::persons
