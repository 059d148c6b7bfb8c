// JSON forms of the pipeline's records; see face_records.hpp.
#include "persons/face_records.hpp"

#include <cmath>

#include <boost/json/serialize.hpp>

namespace selvane::persons {

namespace {

// A missing key or null gives 0. Double, int64 and uint64 values are all read as double. Any other
// kind, such as a string or bool, throws, and guarded turns that into a failed Result naming the
// field.
double num(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    const auto& v = it->value();
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_null()) return 0;
    throw std::runtime_error("json: cannot unmarshal " + std::string(json::to_string(v.kind())) + " into number field " + std::string(key));
}

// Truncates toward zero through num, so 3.9 gives 3 and -2.5 gives -2.
int64_t integer(const json::object& o, std::string_view key) {
    double d = num(o, key);
    return static_cast<int64_t>(d);
}

// A missing key or null gives "". A number or any other non-string throws rather than being
// converted.
std::string str(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return "";
    if (!it->value().is_string())
        throw std::runtime_error("json: cannot unmarshal into string field " + std::string(key));
    return std::string(it->value().get_string());
}

// Null gives an empty vector. A non-array value makes as_array throw, and a non-numeric element
// throws here; guarded catches both.
std::vector<double> vec(const json::value& v) {
    std::vector<double> out;
    if (v.is_null()) return out;
    for (const auto& e : v.as_array()) {
        if (e.is_double()) out.push_back(e.get_double());
        else if (e.is_int64()) out.push_back(static_cast<double>(e.get_int64()));
        else if (e.is_uint64()) out.push_back(static_cast<double>(e.get_uint64()));
        else throw std::runtime_error("json: cannot unmarshal into number");
    }
    return out;
}

// A missing key gives an empty vector, which matches faceJSON leaving out an empty embedding.
std::vector<double> vecField(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? std::vector<double>() : vec(it->value());
}

// Each element must be a string, since as_string throws otherwise.
std::vector<std::string> strings(const json::value& v) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
    return out;
}

// Returns null for a missing or null field so callers skip the loop. A field present with any
// other kind throws in as_array.
const json::array* arrayField(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return nullptr;
    return &it->value().as_array();
}

// Brace order must follow the struct's members: code, name, current path, duration.
FaceClassificationVideoInput decodeVideo(const json::object& o) {
    return {str(o, "videoCode"), str(o, "videoName"), str(o, "currentPath"), num(o, "durationSeconds")};
}

// Fields that are absent keep the struct defaults of zero or empty. The same decoder reads the
// script's faces and cached faces, so personKey survives in both.
FaceClassificationFace decodeFace(const json::object& o) {
    FaceClassificationFace f;
    f.videoCode = str(o, "videoCode");
    f.sampleTimeSeconds = num(o, "sampleTimeSeconds");
    f.faceIndex = integer(o, "faceIndex");
    f.cropPath = str(o, "cropPath");
    f.detectionScore = num(o, "detectionScore");
    f.qualityScore = num(o, "qualityScore");
    f.boundingBoxX = integer(o, "boundingBoxX");
    f.boundingBoxY = integer(o, "boundingBoxY");
    f.boundingBoxSize = integer(o, "boundingBoxSize");
    f.embedding = vecField(o, "embedding");
    f.personKey = str(o, "personKey");
    return f;
}

PersonCheckpointPerson decodeCheckpointPerson(const json::object& po) {
    PersonCheckpointPerson p;
    p.embeddingCenter = vecField(po, "embeddingCenter");
    p.centerWeight = num(po, "centerWeight");
    p.faceCount = integer(po, "faceCount");
    if (auto vc = po.find("videoCodes"); vc != po.end()) p.videoCodes = strings(vc->value());
    p.qualitySum = num(po, "qualitySum");
    p.displayName = str(po, "displayName");
    p.coverCropPath = str(po, "coverCropPath");
    p.manualCoverPath = str(po, "manualCoverPath");
    // Only an absent key gives -1, the struct default that means no cover is chosen. A key present
    // with null reads as 0 through num.
    p.coverQuality = po.contains("coverQuality") ? num(po, "coverQuality") : -1;
    return p;
}

// Parses first and returns a parse failure unchanged. Any exception thrown while decoding,
// including a wrong kind in as_object or as_array, becomes a failed Result with that message. The
// Result type is deduced from what the lambda returns.
template <class F>
auto guarded(std::string_view text, F&& fn) -> Result<decltype(fn(std::declval<const json::value&>()))> {
    auto v = parseJSON(text);
    if (!v) return fail(v.error());
    try {
        return fn(*v);
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
}

// JSON has no NaN or infinity, so such values are written as 0 and are read back as 0.
double finite(double d) { return std::isfinite(d) ? d : 0; }

}  // namespace

json::value floatVectorJSON(const std::vector<double>& v) {
    json::array a;
    a.reserve(v.size());
    for (double d : v) a.emplace_back(finite(d));
    return a;
}

std::string jsonText(const json::value& v) { return json::serialize(v); }

// Uses the same keys decodeVideo reads, so a target video saved in a checkpoint decodes to the
// same values.
json::value videoInputJSON(const FaceClassificationVideoInput& v) {
    json::object o;
    o["videoCode"] = v.videoCode;
    o["videoName"] = v.videoName;
    o["currentPath"] = v.currentPath;
    o["durationSeconds"] = finite(v.durationSeconds);
    return o;
}

// The settings are written as given. The script replaces a 0, empty or missing setting with its
// own default, so zero here means the script's default, not zero.
json::value requestJSON(const FaceClassificationRequest& r) {
    json::object o;
    o["libraryPath"] = r.libraryPath;
    o["thumbnailsRoot"] = r.thumbnailsRoot;
    o["facesRelativeDir"] = r.facesRelativeDir;
    o["model"] = r.model;
    o["provider"] = r.provider;
    o["sampleIntervalSeconds"] = r.sampleIntervalSeconds;
    o["detectionThreshold"] = r.detectionThreshold;
    o["dbscanEps"] = r.dbscanEps;
    o["dbscanMinSamples"] = r.dbscanMinSamples;
    o["mergeThreshold"] = r.mergeThreshold;
    o["maxSamplesPerVideo"] = r.maxSamplesPerVideo;
    json::array videos;
    for (const auto& v : r.videos) videos.push_back(videoInputJSON(v));
    o["videos"] = std::move(videos);
    return o;
}

// The embedding is left out when empty. Decoding a missing key gives an empty vector, so the round
// trip keeps the value.
json::value faceJSON(const FaceClassificationFace& f) {
    json::object o;
    o["videoCode"] = f.videoCode;
    o["sampleTimeSeconds"] = finite(f.sampleTimeSeconds);
    o["faceIndex"] = f.faceIndex;
    o["cropPath"] = f.cropPath;
    o["detectionScore"] = finite(f.detectionScore);
    o["qualityScore"] = finite(f.qualityScore);
    o["boundingBoxX"] = f.boundingBoxX;
    o["boundingBoxY"] = f.boundingBoxY;
    o["boundingBoxSize"] = f.boundingBoxSize;
    if (!f.embedding.empty()) o["embedding"] = floatVectorJSON(f.embedding);
    o["personKey"] = f.personKey;
    return o;
}

json::value checkpointPersonJSON(const PersonCheckpointPerson& p) {
    json::object po;
    po["embeddingCenter"] = floatVectorJSON(p.embeddingCenter);
    po["centerWeight"] = finite(p.centerWeight);
    po["faceCount"] = p.faceCount;
    json::array codes;
    for (const auto& c : p.videoCodes) codes.emplace_back(c);
    // The video codes are always written as an array, even when empty. A missing key on decode
    // would also give an empty list.
    po["videoCodes"] = std::move(codes);
    po["qualitySum"] = finite(p.qualitySum);
    po["displayName"] = p.displayName;
    po["coverCropPath"] = p.coverCropPath;
    po["manualCoverPath"] = p.manualCoverPath;
    // The largest finite value marks a manual cover and stays finite in JSON.
    po["coverQuality"] = finite(p.coverQuality);
    return po;
}

// The persons come out in key order because the state keeps them in a std::map. The three optional
// lists are written only when non-empty, and the decoder treats a missing key as an empty list, so
// the round trip gives equal states.
json::value stateJSON(const PersonCheckpointState& s) {
    json::object o;
    o["nextPersonIndex"] = s.nextPersonIndex;
    json::object persons;
    for (const auto& [key, p] : s.persons) persons[key] = checkpointPersonJSON(p);
    o["persons"] = std::move(persons);
    if (!s.mergeRedirects.empty()) {
        json::array a;
        for (const auto& r : s.mergeRedirects) {
            json::object ro;
            ro["sourceCenter"] = floatVectorJSON(r.sourceCenter);
            ro["targetKey"] = r.targetKey;
            a.push_back(std::move(ro));
        }
        o["mergeRedirects"] = std::move(a);
    }
    if (!s.targetVideos.empty()) {
        json::array a;
        for (const auto& v : s.targetVideos) a.push_back(videoInputJSON(v));
        o["targetVideos"] = std::move(a);
    }
    if (!s.removedVideoCodes.empty()) {
        json::array a;
        for (const auto& c : s.removedVideoCodes) a.emplace_back(c);
        o["removedVideoCodes"] = std::move(a);
    }
    return o;
}

// A missing or null faces or persons field gives an empty list. Each element must be an object, or
// the whole decode fails through guarded.
Result<FaceClassificationResponse> decodeFaceClassificationResponse(std::string_view text) {
    return guarded(text, [](const json::value& v) {
        const auto& o = v.as_object();
        FaceClassificationResponse r;
        r.videoCount = integer(o, "videoCount");
        if (auto* a = arrayField(o, "faces"))
            for (const auto& f : *a) r.faces.push_back(decodeFace(f.as_object()));
        if (auto* a = arrayField(o, "persons")) {
            for (const auto& e : *a) {
                const auto& po = e.as_object();
                FaceClassificationPerson p;
                p.personKey = str(po, "personKey");
                p.coverCropPath = str(po, "coverCropPath");
                p.embeddingCenter = vecField(po, "embeddingCenter");
                p.centerWeight = num(po, "centerWeight");
                p.faceCount = integer(po, "faceCount");
                p.videoCount = integer(po, "videoCount");
                p.averageQuality = num(po, "averageQuality");
                r.persons.push_back(std::move(p));
            }
        }
        return r;
    });
}

Result<PersonCheckpointState> decodePersonCheckpointState(std::string_view text) {
    return guarded(text, [](const json::value& v) {
        const auto& o = v.as_object();
        PersonCheckpointState s;
        s.nextPersonIndex = integer(o, "nextPersonIndex");
        // A null persons value is treated like a missing one. Otherwise every value must be an
        // object keyed by the person's key.
        if (auto it = o.find("persons"); it != o.end() && !it->value().is_null()) {
            for (const auto& [key, pv] : it->value().as_object())
                s.persons[std::string(key)] = decodeCheckpointPerson(pv.as_object());
        }
        if (auto* a = arrayField(o, "mergeRedirects")) {
            for (const auto& e : *a) {
                const auto& ro = e.as_object();
                s.mergeRedirects.push_back({vecField(ro, "sourceCenter"), str(ro, "targetKey")});
            }
        }
        if (auto* a = arrayField(o, "targetVideos"))
            for (const auto& e : *a) s.targetVideos.push_back(decodeVideo(e.as_object()));
        if (auto it = o.find("removedVideoCodes"); it != o.end()) s.removedVideoCodes = strings(it->value());
        return s;
    });
}

Result<PersonCheckpointPerson> decodePersonCheckpointPerson(std::string_view text) {
    return guarded(text, [](const json::value& v) { return decodeCheckpointPerson(v.as_object()); });
}

// A top-level null gives no faces. Otherwise the text must be an array of face objects.
Result<std::vector<CachedAnalyzedFace>> decodeCachedFaces(std::string_view text) {
    return guarded(text, [](const json::value& v) {
        std::vector<CachedAnalyzedFace> out;
        if (v.is_null()) return out;
        for (const auto& e : v.as_array()) out.push_back(decodeFace(e.as_object()));
        return out;
    });
}

// Null gives an empty list. Otherwise the text must be an array whose elements are all strings.
Result<std::vector<std::string>> decodeStringArray(std::string_view text) {
    return guarded(text, [](const json::value& v) { return strings(v); });
}

// An empty vector is stored as "" rather than "[]", and decodeFloatVectorJSON maps "" back to an
// empty vector.
std::string encodeFloatVectorJSON(const std::vector<double>& v) {
    if (v.empty()) return "";
    return jsonText(floatVectorJSON(v));
}

// Empty text is never parsed. "null" and "[]" also decode to an empty vector through vec.
Result<std::vector<double>> decodeFloatVectorJSON(std::string_view text) {
    if (text.empty()) return std::vector<double>();
    return guarded(text, [](const json::value& v) { return vec(v); });
}

}  // namespace selvane::persons
