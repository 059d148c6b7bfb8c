// Stand-ins for the assets routes that the assets page and image player
// tests share: stills of one library, /api/assets/state served 60 a page
// with pages clamped as the server does, the deletion route, and pictures
// under /thumbnails/ made with FFmpeg.
import { mkdirSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { makeVideo } from "./harness.mjs";

export const LIB = "/v/assets";

// A small picture in the given format.
function picture(dir, name, size = "64x36") {
  const file = path.join(dir, name);
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `color=c=0x2f6fde:s=${size}`, "-frames:v", "1", file]);
  if (r.status !== 0) throw new Error(`ffmpeg ${name}: ${r.stderr}`);
  return readFileSync(file);
}

// The media the stand-ins serve: png and gif pictures, a 640x360 png, a clip.
export function makeMedia(dir) {
  mkdirSync(dir, { recursive: true });
  return {
    png: picture(dir, "p.png"),
    gif: picture(dir, "g.gif"),
    wide: picture(dir, "wide.png", "640x360"),
    clip: readFileSync(makeVideo(path.join(dir, "c.mp4"), 1)),
  };
}

export function still(i, extra = {}) {
  return {
    assetType: "capture", videoCode: `VID-${String(i % 7 + 1).padStart(12, "0")}`, fileName: `video-${i}.mp4`, libraryPath: LIB,
    videoUpdatedAt: "2026-02-01T00:00:00Z", url: `/thumbnails/captures/s${i}.png`, previewUrl: `/thumbnails/captures/s${i}-preview.jpg`,
    captureSecond: 12 + i, width: 1280, height: 720, createdAt: `2026-02-02T00:00:${String(i % 60).padStart(2, "0")}Z`, ...extra,
  };
}

// Serves the assets of `store` (kind -> list; deletions remove from it);
// every address under /thumbnails/ answers from `pictures` (a path ending
// -> bytes; default: the media's png, gif and clip) or 404.
export async function stubAssets(page, store, media, { pictures, size = 60 } = {}) {
  const served = pictures || { ".png": media.png, ".jpg": media.png, ".gif": media.gif, ".mp4": media.clip };
  const seen = { gets: [], deletes: [] };
  await page.route((url) => url.pathname === "/api/assets/state", (route) => {
    const q = new URL(route.request().url()).searchParams;
    seen.gets.push(q);
    const kind = ["gif", "clip"].includes(q.get("kind")) ? q.get("kind") : "capture";
    const all = store[kind] || [];
    const totalPages = Math.ceil(all.length / size);
    const pageNo = Math.min(Math.max(1, Number(q.get("page")) || 1), Math.max(1, totalPages));
    const reply = {
      selectedLibraryPath: LIB, assetType: kind, libraries: [{ rootPath: LIB, displayName: "素材库" }],
      assetPage: pageNo, assetPageSize: size, assetTotalCount: all.length, assetTotalPages: totalPages,
      assets: all.slice((pageNo - 1) * size, pageNo * size),
    };
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
  });
  await page.route((url) => url.pathname === "/api/videos/asset/delete", (route) => {
    const body = JSON.parse(route.request().postData());
    seen.deletes.push(body);
    const list = store[body.assetType];
    const at = list.findIndex((a) => a.url === body.url && a.videoCode === body.videoCode);
    if (at >= 0) list.splice(at, 1);
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ message: "已删除" }) });
  });
  await page.route((url) => url.pathname.startsWith("/thumbnails/"), (route) => {
    const pathname = new URL(route.request().url()).pathname;
    const ending = Object.keys(served).find((e) => pathname.endsWith(e));
    if (!ending) return route.fulfill({ status: 404, body: "" });
    const type = { ".gif": "image/gif", ".mp4": "video/mp4" }[path.extname(pathname)] || "image/png";
    return route.fulfill({ status: 200, contentType: type, body: served[ending] });
  });
  return seen;
}
