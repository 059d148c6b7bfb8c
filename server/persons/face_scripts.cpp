// The face analysis scripts the server writes into the face runtime folder
// before every run: classify.py, the program, and sampling.py, the module it
// imports for its sample times. They are kept as text here so a run never
// trusts files left from an earlier one.
#include "persons/face_classifier.hpp"

namespace selvane::persons {

namespace {

// A duration that is missing, unreadable or 0 or less gives the single sample [0.0]. The interval
// is at least 1 second and is 10 when unset. Videos shorter than 100 seconds use duration/12
// clamped to 3..8, but never more than the base interval: 60 seconds gives interval 5 and samples
// 0, 5, ..., 60, which is 13 samples. When the count exceeds a positive cap, the samples are
// replaced by cap evenly spaced times over [0, duration-0.001]. For example, cap 3 gives 0,
// 29.9995 and 59.999. A cap of 0 means no cap.
constexpr std::string_view kSamplingScript = R"PY(# Sample times of one video for the face script.


def build_sample_timestamps(duration_seconds, sample_interval_seconds, max_samples_per_video):
    try:
        duration = float(duration_seconds or 0)
    except (TypeError, ValueError):
        duration = 0.0
    if duration <= 0:
        return [0.0]
    interval_value = sample_interval_seconds
    if not interval_value:
        interval_value = 10
    base = max(1.0, float(interval_value))
    interval = base
    if duration < 100:
        interval = min(base, max(3.0, min(8.0, duration / 12.0)))
    times = []
    i = 0
    while True:
        t = i * interval
        if t > duration + 0.0001:
            break
        times.append(float(t))
        i += 1
    cap = max(0, int(max_samples_per_video or 0))
    if cap > 0 and len(times) > cap:
        end = max(0.0, duration - 0.001)
        if cap == 1:
            times = [0.0]
        else:
            times = [i * end / (cap - 1) for i in range(cap)]
    if not times:
        times = [0.0]
    return times
)PY";

// For each video, the script reads sampled frames and keeps faces that reach the detection
// threshold and have a non-empty clamped box. Each crop is written under faces_root/<code>/, and
// cropPath joins the relative faces folder, the code and the file name with "/". The faces of one
// video are grouped by cosine DBSCAN, and each noise face forms its own group. A group joins the
// person whose centre is nearest, if that distance is below mergeThreshold, or else starts
// person_<n>. Centres are face-weighted means, and the cover is the person's best-quality face.
// Persons are sorted by face count, then quality sum (both descending), then creation order.
constexpr std::string_view kClassifyScript = R"PY(#!/usr/bin/env python3
# Finds the faces of the requested videos, saves a crop of each accepted face,
# clusters each video's faces and merges the clusters into persons, then
# writes one response file. Progress lines go to standard output.
import argparse
import json
import math
import os
import sys

import cv2
import numpy as np
from sklearn.cluster import DBSCAN

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sampling import build_sample_timestamps  # noqa: E402


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def clamp01(v):
    return max(0.0, min(1.0, float(v)))


def setting(req, key, default):
    v = req.get(key)
    if v is None or v == "" or v == 0:
        return default
    return v


def max_samples_setting(req):
    v = req.get("maxSamplesPerVideo")
    if v is None or (isinstance(v, str) and not v.strip()):
        return 1200
    return max(0, int(v))


def build_analyser(model, provider):
    import insightface
    from insightface.app import FaceAnalysis

    providers = ["CPUExecutionProvider"]
    if provider == "cuda":
        providers = ["CUDAExecutionProvider", "CPUExecutionProvider"]
    root = os.environ.get("INSIGHTFACE_HOME") or os.path.join(os.path.expanduser("~"), ".insightface")
    app = FaceAnalysis(name=model, root=root, providers=providers)
    app.prepare(ctx_id=0, det_size=(640, 640))
    return app


def ratio(a, b):
    a = max(abs(a), 0.000001)
    b = max(abs(b), 0.000001)
    return min(a, b) / max(a, b)


def dist(p, q):
    return math.hypot(p[0] - q[0], p[1] - q[1])


def size_score(ratio_value):
    if ratio_value <= 0.0025:
        return 0.22
    if ratio_value < 0.015:
        return 0.22 + 0.78 * (ratio_value - 0.0025) / 0.0125
    if ratio_value <= 0.09:
        return 1.0
    if ratio_value < 0.28:
        return 1.0 - 0.78 * (ratio_value - 0.09) / 0.19
    return 0.22


def frontal_score(kps):
    if kps is None:
        return 0.38
    le, re, nose, lm, rm = kps
    eye_span = dist(le, re)
    mouth_span = dist(lm, rm)
    base = max(eye_span, mouth_span, 0.000001)
    eye_mid = ((le[0] + re[0]) / 2.0, (le[1] + re[1]) / 2.0)
    mouth_mid = ((lm[0] + rm[0]) / 2.0, (lm[1] + rm[1]) / 2.0)
    face_mid_x = (eye_mid[0] + mouth_mid[0]) / 2.0
    eye_level = clamp01(1 - abs(le[1] - re[1]) / (0.35 * base))
    centring = clamp01(1 - abs(nose[0] - face_mid_x) / (0.45 * base))
    eye_balance = ratio(dist(nose, le), dist(nose, re))
    mouth_balance = ratio(dist(nose, lm), dist(nose, rm))
    vertical_span = max(mouth_mid[1] - eye_mid[1], 0.000001)
    v = (nose[1] - eye_mid[1]) / vertical_span
    layout = clamp01(1 - abs(v - 0.5) / 0.5)
    return clamp01(0.2 * eye_level + 0.3 * centring + 0.2 * eye_balance + 0.2 * mouth_balance + 0.1 * layout)


def edge_penalty(left, top, right, bottom, width, height, size):
    margins = [max(0, left), max(0, top), max(0, width - right), max(0, height - bottom)]
    margins = [m / max(1, size) for m in margins]
    low = sum(1 for m in margins if m < 0.06)
    severe = sum(1 for m in margins if m < 0.02)
    penalty = 0.0
    if low >= 1:
        penalty += 0.03
    if low >= 2:
        penalty += 0.04
    if severe >= 1:
        penalty += 0.02
    if severe >= 2:
        penalty += 0.03
    return min(0.12, penalty)


def overlay_penalty(grey, kps_rel):
    h, w = grey.shape[:2]
    if h < 24 or w < 24:
        return 0.0
    gx = cv2.Sobel(grey, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(grey, cv2.CV_32F, 0, 1, ksize=3)
    magnitude = cv2.magnitude(gx, gy)
    mask = (grey >= 215) & (magnitude >= 55)
    if kps_rel is not None:
        le, re = kps_rel[0], kps_rel[1]
        eye_line = max(le[1], re[1])
        region_bottom = int(min(max(max(0.28 * h, eye_line + 0.14 * h), 1), h))
        band_top = int(min(max(min(le[1], re[1]) - 0.10 * h, 0), h))
        band_bottom = int(min(max(max(le[1], re[1]) + 0.12 * h, band_top + 1), h))
    else:
        region_bottom = max(1, int(0.42 * h))
        band_top = 0
        band_bottom = min(h, max(1, int(0.24 * h)))
    region = mask[:region_bottom, :]
    if region.size == 0:
        return 0.0
    corner_w = max(1, int(0.45 * w))
    left = region[:, :corner_w]
    right = region[:, w - corner_w:]
    corner = max(float(left.mean()) if left.size else 0.0, float(right.mean()) if right.size else 0.0)
    overall = float(region.mean())
    band = mask[band_top:band_bottom, :]
    eye_band = float(band.mean()) if band.size else 0.0
    penalty = (clamp01((overall - 0.010) / 0.050) * 0.05
               + clamp01((corner - 0.015) / 0.070) * 0.08
               + clamp01((eye_band - 0.012) / 0.045) * 0.05)
    return min(0.14, penalty)


def quality_score(frame, crop, left, top, right, bottom, size, kps):
    height, width = frame.shape[:2]
    area_ratio = min(1.0, max(1, size * size) / max(1, width * height))
    s_size = size_score(area_ratio)
    grey = cv2.cvtColor(crop, cv2.COLOR_BGR2GRAY) if crop.ndim == 3 else crop
    variance = float(cv2.Laplacian(grey, cv2.CV_64F).var())
    s = clamp01(math.log(1 + max(0.0, variance)) / 7)
    mean = float(grey.mean())
    std = float(grey.std())
    exposure = clamp01(0.75 * clamp01(1 - abs(mean - 145) / 145) + 0.25 * clamp01(std / 60))
    frontal = frontal_score(kps)
    edge = edge_penalty(left, top, right, bottom, width, height, size)
    kps_rel = None
    if kps is not None:
        kps_rel = [(p[0] - left, p[1] - top) for p in kps]
    overlay = overlay_penalty(grey, kps_rel)
    if s >= 0.72:
        blur = 0.0
    elif s >= 0.55:
        blur = (0.72 - s) / 0.17 * 0.08
    else:
        blur = 0.08 + (0.55 - s) / 0.55 * 0.14
    if s < 0.42:
        cap = 0.38 + 0.38 * s
    elif s < 0.62:
        cap = 0.54 + (s - 0.42) / 0.20 * 0.20
    elif s < 0.78:
        cap = 0.74 + (s - 0.62) / 0.16 * 0.18
    else:
        cap = 1.0
    base = 0.15 * s_size + 0.45 * s + 0.25 * frontal + 0.15 * exposure
    return clamp01(min(base, cap) - edge - overlay - blur)


def cosine_distance(a, b):
    if a is None or b is None or len(a) == 0 or len(b) == 0 or len(a) != len(b):
        return 1.0
    na = float(np.linalg.norm(a))
    nb = float(np.linalg.norm(b))
    if na == 0 or nb == 0:
        return 1.0
    sim = float(np.dot(a, b) / (na * nb))
    return 1.0 - max(-1.0, min(1.0, sim))


class PersonState:
    def __init__(self, merge_threshold):
        self.merge_threshold = merge_threshold
        self.next_index = 0
        self.persons = []
        self.faces = []

    def merge_group(self, group):
        centroid = np.mean(np.stack([f["_embedding"] for f in group]), axis=0).astype(np.float32)
        best = None
        best_distance = None
        for person in self.persons:
            d = cosine_distance(person["center"], centroid)
            if d < self.merge_threshold and (best_distance is None or d < best_distance):
                best = person
                best_distance = d
        if best is None:
            best = {
                "key": "person_%d" % self.next_index,
                "center": centroid,
                "weight": 0.0,
                "faceCount": 0,
                "videos": set(),
                "qualitySum": 0.0,
                "cover": "",
                "coverQuality": -1.0,
                "order": len(self.persons),
            }
            self.next_index += 1
            self.persons.append(best)
        n = len(group)
        if best["weight"] <= 0 or best["center"] is None or len(best["center"]) == 0:
            best["center"] = centroid
        else:
            best["center"] = (best["center"] * best["weight"] + centroid * n) / (best["weight"] + n)
        best["weight"] += n
        for face in group:
            out = {k: v for k, v in face.items() if not k.startswith("_")}
            out["personKey"] = best["key"]
            self.faces.append(out)
            best["faceCount"] += 1
            best["videos"].add(face["videoCode"])
            best["qualitySum"] += face["qualityScore"]
            if face["qualityScore"] > best["coverQuality"]:
                best["cover"] = face["cropPath"]
                best["coverQuality"] = face["qualityScore"]

    def persons_json(self):
        ordered = sorted(self.persons, key=lambda p: (-p["faceCount"], -p["qualitySum"], p["order"]))
        out = []
        for p in ordered:
            out.append({
                "personKey": p["key"],
                "coverCropPath": p["cover"],
                "embeddingCenter": [float(x) for x in p["center"]],
                "centerWeight": float(p["weight"]),
                "faceCount": p["faceCount"],
                "videoCount": len(p["videos"]),
                "averageQuality": (p["qualitySum"] / p["faceCount"]) if p["faceCount"] else 0.0,
            })
        return out


def process_video(index, video, settings, analyser, state, faces_root, faces_rel):
    path = str(video.get("currentPath") or "").strip()
    code = str(video.get("videoCode") or "").strip()
    if not path or not code or not os.path.exists(path):
        return
    reader = cv2.VideoCapture(path)
    if not reader.isOpened():
        return
    try:
        duration = float(video.get("durationSeconds") or 0)
        if duration <= 0:
            fps = float(reader.get(cv2.CAP_PROP_FPS) or 0)
            frames = float(reader.get(cv2.CAP_PROP_FRAME_COUNT) or 0)
            duration = frames / fps if fps > 0 and frames > 0 else 0.0
        times = build_sample_timestamps(duration, settings["interval"], settings["maxSamples"])
        kept = []
        total = len(times)
        for number, t in enumerate(times, start=1):
            reader.set(cv2.CAP_PROP_POS_MSEC, t * 1000.0)
            ok, frame = reader.read()
            if not ok or frame is None:
                continue
            kept.extend(detect_faces(frame, t, code, settings, analyser, faces_root, faces_rel))
            if number == 1 or number == total or number % 10 == 0:
                emit("PROGRESS 0 0 VIDEOS 0 0 THUMBS %d %d 抽帧 %d/%d" % (number, total, number, total))
    finally:
        reader.release()
    cluster_faces(kept, settings, state)


def detect_faces(frame, t, code, settings, analyser, faces_root, faces_rel):
    height, width = frame.shape[:2]
    accepted = []
    index = 0
    for face in analyser.get(frame):
        score = float(getattr(face, "det_score", 0.0) or 0.0)
        if score < settings["threshold"]:
            continue
        bbox = getattr(face, "bbox", None)
        embedding = getattr(face, "normed_embedding", None)
        if bbox is None or embedding is None:
            continue
        left = int(min(max(math.floor(bbox[0]), 0), width))
        top = int(min(max(math.floor(bbox[1]), 0), height))
        right = int(min(max(math.ceil(bbox[2]), 0), width))
        bottom = int(min(max(math.ceil(bbox[3]), 0), height))
        if right <= left or bottom <= top:
            continue
        crop = frame[top:bottom, left:right]
        if crop.size == 0:
            continue
        size = max(1, min(right - left, bottom - top))
        kps = None
        landmarks = getattr(face, "kps", None)
        if landmarks is not None and len(landmarks) >= 5:
            kps = [(float(p[0]), float(p[1])) for p in landmarks[:5]]
        quality = quality_score(frame, crop, left, top, right, bottom, size, kps)
        name = "%s_ts_%.2f_face_%d.jpg" % (code, t, index)
        video_dir = os.path.join(faces_root, code)
        os.makedirs(video_dir, exist_ok=True)
        full = os.path.join(video_dir, name)
        if not cv2.imwrite(full, crop):
            raise RuntimeError("failed to save face crop: " + full)
        accepted.append({
            "videoCode": code,
            "sampleTimeSeconds": float(t),
            "faceIndex": index,
            "cropPath": "/".join([faces_rel, code, name]),
            "detectionScore": score,
            "qualityScore": float(quality),
            "boundingBoxX": left,
            "boundingBoxY": top,
            "boundingBoxSize": int(size),
            "embedding": [float(x) for x in np.asarray(embedding, dtype=np.float32)],
            "_embedding": np.asarray(embedding, dtype=np.float32),
        })
        index += 1
    return accepted


def cluster_faces(kept, settings, state):
    m = max(1, settings["minSamples"])
    if not kept:
        return
    if len(kept) < m:
        for face in kept:
            state.merge_group([face])
        return
    matrix = np.stack([f["_embedding"] for f in kept])
    labels = DBSCAN(eps=settings["eps"], min_samples=m, metric="cosine").fit_predict(matrix)
    for label in sorted(set(int(x) for x in labels if x >= 0)):
        state.merge_group([f for f, l in zip(kept, labels) if int(l) == label])
    for face, label in zip(kept, labels):
        if int(label) < 0:
            state.merge_group([face])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    with open(args.input, "r", encoding="utf-8") as handle:
        req = json.load(handle)
    settings = {
        "model": str(setting(req, "model", "buffalo_l")).strip() or "buffalo_l",
        "provider": str(setting(req, "provider", "cpu")).strip().lower(),
        "interval": max(1, int(setting(req, "sampleIntervalSeconds", 10))),
        "threshold": float(setting(req, "detectionThreshold", 0.8)),
        "eps": float(setting(req, "dbscanEps", 0.5)),
        "minSamples": max(1, int(setting(req, "dbscanMinSamples", 1))),
        "mergeThreshold": float(setting(req, "mergeThreshold", 0.45)),
        "maxSamples": max_samples_setting(req),
    }
    analyser = build_analyser(settings["model"], settings["provider"])
    state = PersonState(settings["mergeThreshold"])
    thumbs = str(req.get("thumbnailsRoot") or "").strip()
    faces_rel = str(req.get("facesRelativeDir") or "").strip().strip("/").strip()
    if not thumbs:
        raise SystemExit("missing thumbnailsRoot")
    if not faces_rel:
        raise SystemExit("missing facesRelativeDir")
    faces_root = os.path.join(os.path.expanduser(thumbs), faces_rel)
    os.makedirs(faces_root, exist_ok=True)
    videos = req.get("videos") or []
    for number, video in enumerate(videos, start=1):
        process_video(number, video, settings, analyser, state, faces_root, faces_rel)
        code = str(video.get("videoCode") or "").strip() or "unknown"
        emit("PROGRESS %d %d VIDEOS %d %d THUMBS 0 0 视频完成 %s" % (number, len(videos), number, len(videos), code))
    response = {"videoCount": len(videos), "faces": state.faces, "persons": state.persons_json()}
    out_dir = os.path.dirname(os.path.abspath(args.output))
    os.makedirs(out_dir, exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as handle:
        json.dump(response, handle, ensure_ascii=False)


if __name__ == "__main__":
    main()
)PY";

}  // namespace

// The view refers to a constexpr literal with static storage, so it stays valid after return. The
// script adds its own folder to the import path and imports sampling from there, so both texts
// must be written into the same folder.
std::string_view faceClassifyScript() { return kClassifyScript; }
// The script passes this function its interval, already raised to at least 1, and its sample cap,
// which defaults to 1200 when missing or blank.
std::string_view faceSamplingScript() { return kSamplingScript; }

}  // namespace selvane::persons
