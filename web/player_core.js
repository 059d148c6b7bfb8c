// The player page's shared state. The player scripts are plain scripts that
// share page-level variables and functions (no module object): this one looks
// up the elements, declares the constants and the state of the one video the
// page shows, and the small helpers every later script uses. Later scripts
// add behaviour; player_boot.js binds the events and starts the page.
"use strict";
// Kept for the player feature scripts (shortcuts, persons, A-B loop, lists).
/* exported normalizeShortcutKeyLabel, getLibraryDisplayName, loadStoredCodeList, saveStoredCodeList,
   normalizeStoredCodeList, playerThumbnailStrip, SEEK_STEP_SECONDS, VOLUME_STEP, showAllVideoPersons,
   formatCompactDuration, formatDurationChinese, formatPlaybackCount */

if (!window.SelvaneWebShared) console.error("player_core.js: SelvaneWebShared is missing");
if (!window.SelvaneDomBuilders) console.error("player_core.js: SelvaneDomBuilders is missing");
var playerShared = window.SelvaneWebShared;
if (!window.SelvanePlayerRules) window.console.error("[player] /player_rules.js did not load");
var normalizeShortcutKeyLabel = playerShared.normalizeShortcutKeyLabel;
var formatDate = playerShared.formatDate;
var formatBytes = playerShared.formatBytes;
var formatBitRate = playerShared.formatBitRate;
var appendVersion = playerShared.appendVersion;
var getLibraryDisplayName = playerShared.getLibraryDisplayName;
var primeSessionToken = playerShared.primeSessionToken;
var buildAuthorizedVideoSourceURL = playerShared.buildAuthorizedVideoSourceURL;
var loadStoredCodeList = playerShared.loadStoredCodeList;
var saveStoredCodeList = playerShared.saveStoredCodeList;
var normalizeStoredCodeList = playerShared.normalizeStoredCodeList;

var byId = window.SelvaneDomBuilders.byId;

var playerFeedback = byId("playerFeedback");
var ffmpegBanner = byId("ffmpegBanner");
var playerStage = byId("playerStage");
var playerVideoAnchor = byId("playerVideoAnchor");
var playerFloatingPlaceholder = byId("playerFloatingPlaceholder");
var playerVideoShell = byId("playerVideoShell");
var playerVideo = byId("playerVideo");
var playerTitleOverlay = byId("playerTitleOverlay");
var playerTitle = byId("playerTitle");
var playerTitleEditButton = byId("playerTitleEditButton");
var playerTitleCloseButton = byId("playerTitleCloseButton");
var playerSeekBadge = byId("playerSeekBadge");
var playerFloatingDrag = byId("playerFloatingDrag");
var playerFloatingResize = byId("playerFloatingResize");
var playerFloatingActions = byId("playerFloatingActions");
var playerFloatingBackButton = byId("playerFloatingBackButton");
var playerFloatingDismissButton = byId("playerFloatingDismissButton");
var playerFloatingRestoreButton = byId("playerFloatingRestoreButton");
var playerUnsupportedOverlay = byId("playerUnsupportedOverlay");
var playerUnsupportedText = byId("playerUnsupportedText");
var playerUnsupportedButton = byId("playerUnsupportedButton");
var playerControls = byId("playerControls");
var playerPlayButton = byId("playerPlayButton");
var playerBackButton = byId("playerBackButton");
var playerForwardButton = byId("playerForwardButton");
var playerRestartButton = byId("playerRestartButton");
var playerRotateLeftButton = byId("playerRotateLeftButton");
var playerRotateRightButton = byId("playerRotateRightButton");
var playerMirrorButton = byId("playerMirrorButton");
var playerThumbnailToggleButton = byId("playerThumbnailToggleButton");
var playerRateButton = byId("playerRateButton");
var playerMuteButton = byId("playerMuteButton");
var playerVolume = byId("playerVolume");
var playerFullscreenButton = byId("playerFullscreenButton");
var playerCurrentTime = byId("playerCurrentTime");
var playerTimeline = byId("playerTimeline");
var playerDuration = byId("playerDuration");
var playerThumbnailStrip = byId("playerThumbnailStrip");
var playerOriginalButton = byId("playerOriginalButton");
var playerLowButton = byId("playerLowButton");
var playerQualityProgress = byId("playerQualityProgress");
var playerQualityBar = byId("playerQualityBar");
var playerQualityProgressText = byId("playerQualityProgressText");
var playerQualityStatus = byId("playerQualityStatus");
var playerStreamNote = byId("playerStreamNote");
var playerStreamLink = byId("playerStreamLink");
var playerEntryCount = byId("playerEntryCount");
var playerEntryModes = byId("playerEntryModes");
var playerEntrySummary = byId("playerEntrySummary");
var playerEntryList = byId("playerEntryList");
var playerEntryPagination = byId("playerEntryPagination");
var playerTimelineRange = byId("playerTimelineRange");
var playerAbStartMarker = byId("playerAbStartMarker");
var playerAbEndMarker = byId("playerAbEndMarker");
var playerAbStartButton = byId("playerAbStartButton");
var playerAbEndButton = byId("playerAbEndButton");
var playerAbClearButton = byId("playerAbClearButton");
var playerAbStatus = byId("playerAbStatus");
var playerCaptureButton = byId("playerCaptureButton");
var playerGifButton = byId("playerGifButton");
var playerClipButton = byId("playerClipButton");
var playerSubtitleOverlay = byId("playerSubtitleOverlay");
var playerSubtitlePrimary = byId("playerSubtitlePrimary");
var playerSubtitleSecondary = byId("playerSubtitleSecondary");
var playerTagSelectors = byId("playerTagSelectors");
var playerVoteGroup = byId("playerVoteGroup");
var playerLikeButton = byId("playerLikeButton");
var playerDislikeButton = byId("playerDislikeButton");
var playerLikeCount = byId("playerLikeCount");
var playerMultiButton = byId("playerMultiButton");
var playerMultiCountButton = byId("playerMultiCountButton");
var playerShortcutButton = byId("playerShortcutButton");
var playerSubtitleStatus = byId("playerSubtitleStatus");
var playerSubtitleProgress = byId("playerSubtitleProgress");
var playerSubtitleBar = byId("playerSubtitleBar");
var playerSubtitleProgressText = byId("playerSubtitleProgressText");
var playerSubtitleTracks = byId("playerSubtitleTracks");
var playerSubtitleCurrent = byId("playerSubtitleCurrent");
var playerSubtitleGenerateButton = byId("playerSubtitleGenerateButton");
var playerCaptureSection = byId("playerCaptureSection");
var playerCaptureList = byId("playerCaptureList");
var playerCaptureCount = byId("playerCaptureCount");
var playerGifSection = byId("playerGifSection");
var playerGifList = byId("playerGifList");
var playerGifCount = byId("playerGifCount");
var playerClipSection = byId("playerClipSection");
var playerClipList = byId("playerClipList");
var playerClipCount = byId("playerClipCount");
var playerMetadata = byId("playerMetadata");
var playerPersonCount = byId("playerPersonCount");
var playerPersonsShowAllButton = byId("playerPersonsShowAllButton");
var playerPersonsSummary = byId("playerPersonsSummary");
var playerPersonStrip = byId("playerPersonStrip");
var playerPersonModal = byId("playerPersonModal");
var playerPersonModalTitle = byId("playerPersonModalTitle");
var playerPersonModalClose = byId("playerPersonModalClose");
var playerPersonModalHint = byId("playerPersonModalHint");
var playerPersonModalList = byId("playerPersonModalList");
var playerPersonModalPagination = byId("playerPersonModalPagination");
var playerShortcutModal = byId("playerShortcutModal");
var playerShortcutModalClose = byId("playerShortcutModalClose");
var playerShortcutResetButton = byId("playerShortcutResetButton");
var playerNameModal = byId("playerNameModal");
var playerNameForm = byId("playerNameForm");
var playerNameInput = byId("playerNameInput");
var playerNameError = byId("playerNameError");
var playerNameCancelButton = byId("playerNameCancelButton");
var playerNameSaveButton = byId("playerNameSaveButton");

var SEEK_STEP_SECONDS = 5;
var LONG_SEEK_STEP_SECONDS = 10;
var VOLUME_STEP = 0.1;
var PLAYBACK_RATE_OPTIONS = [1, 2, 3];
var PLAYBACK_HEARTBEAT_INTERVAL_MS = 5000;
var RESUME_SAVE_INTERVAL_SECONDS = 2;
var PLAYBACK_LOW_TARGET_HEIGHT = 360;
var MAX_ORIGINAL_PLAYBACK_RECOVERY_ATTEMPTS = 1;
var PLAYBACK_STATE_POLL_MS = 1500;
var PLAYBACK_HEARTBEAT_TIMEOUT_MS = 1800;
var PLAYBACK_HEARTBEAT_MIN_INTERVAL_SECONDS = 4.5;
var PLAYBACK_END_MARGIN_SECONDS = 2;
var POSITION_SAVE_TIMER_MS = 1000;
var OVERLAY_HIDE_DELAY_MS = 3000;
var FFMPEG_BANNER_POLL_MS = 2000;

var POSITION_KEY_PREFIX = "selvane-player-position:";
var THUMBNAIL_OVERLAY_KEY_PREFIX = "selvane-player-thumbnail-overlay-visible:";
var FLOATING_DISMISS_KEY_PREFIX = "selvane-player-floating-dismiss:";
var FLOATING_LAYOUT_KEY = "selvane-player-floating-layout:v1";
var SUBTITLE_TRACK_KEY_PREFIX = "selvane-player-subtitle-track:";
var MULTI_PLAYER_KEY_PREFIX = "selvane-multi-player-library:";
var MULTI_PLAYER_SLOTS = 4;

var playerRules = window.SelvanePlayerRules;
var MAX_GIF_DURATION_SECONDS = playerRules.MAX_GIF_DURATION_SECONDS;
var MAX_CLIP_DURATION_SECONDS = playerRules.MAX_CLIP_DURATION_SECONDS;
var CLIP_STATE_POLL_MS = 1500;
var SUBTITLE_STATE_POLL_MS = 1500;
var MIN_PLAYER_PERSON_VIDEO_COUNT = 2;
var PERSON_VIDEOS_MODAL_PAGE_SIZE = 12;

var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(playerFeedback) : function () {};

// One instance per page; renderPlayer resets what belongs to one video.
var currentVideoCode = "";
var currentVideo = null;
var currentLibrary = null;
var currentVisibleTagGroups = [];
var currentVideoLikeCount = 0;
var pageVoteState = "idle";
var currentVideoPersons = [];
var showAllVideoPersons = false;
var currentPlaybackHistory = null;
var currentPlaybackState = null;
var currentPlaybackQuality = "original";
var currentSubtitleState = null;
var currentClipState = null;
var requestedStartSecond = 0;
var playerEntryContext = null;
var playerEntryListState = null;
var playerLoadRequestId = 0;
var floatingPlayerActive = false;
var floatingPlayerDismissed = false;
var floatingPlayerLayoutState = null;
var playerTitleDismissed = false;
var thumbnailOverlayVisible = true;
var videoRotationQuarterTurns = 0;
var videoMirrored = false;

var textOf = window.SelvaneDomBuilders.text;

function finiteNumber(value, fallback) {
  var n = Number(value);
  return isFinite(n) ? n : fallback;
}

var readStorage = playerShared.readStorage;
var writeStorage = playerShared.writeStorage;
var removeStorage = playerShared.removeStorage;
var twoDigits = window.SelvaneDomBuilders.twoDigits;

function formatPlaybackClock(seconds) {
  var value = Number(seconds);
  if (!isFinite(value) || value < 0) return "00:00";
  var whole = Math.floor(value);
  var h = Math.floor(whole / 3600);
  var m = Math.floor((whole % 3600) / 60);
  var s = whole % 60;
  return (h > 0 ? twoDigits(h) + ":" : "") + twoDigits(m) + ":" + twoDigits(s);
}

function formatDuration(seconds) {
  var value = Number(seconds);
  if (!isFinite(value) || value <= 0) return "时长未知";
  var whole = Math.round(value);
  var h = Math.floor(whole / 3600);
  var m = Math.floor((whole % 3600) / 60);
  var s = whole % 60;
  return (h > 0 ? twoDigits(h) + ":" : "") + twoDigits(m) + ":" + twoDigits(s);
}

function formatCompactDuration(seconds) {
  var value = Number(seconds);
  if (!isFinite(value) || value <= 0) return "00:00";
  var whole = Math.round(value);
  var h = Math.floor(whole / 3600);
  var m = Math.floor((whole % 3600) / 60);
  var s = whole % 60;
  return (h > 0 ? h + ":" : "") + twoDigits(m) + ":" + twoDigits(s);
}

function formatDurationChinese(seconds) {
  var value = Number(seconds);
  if (!isFinite(value) || value <= 0) return "0秒";
  var whole = Math.round(value);
  var h = Math.floor(whole / 3600);
  var m = Math.floor((whole % 3600) / 60);
  var s = whole % 60;
  var out = "";
  if (h > 0) out += h + "小时";
  if (h > 0 || m > 0) out += m + "分钟";
  return out + s + "秒";
}

function formatPlaybackCount(count) {
  var n = Math.floor(Number(count));
  return (isFinite(n) && n > 0 ? n : 0) + " 次";
}

// The library root path of the per-library storage keys.
function currentLibraryRootPath() {
  return textOf(currentLibrary && currentLibrary.rootPath) || textOf(currentVideo && currentVideo.libraryPath);
}

function currentPosterUrl() {
  if (!currentVideo) return "";
  var urls = Array.isArray(currentVideo.thumbnailUrls) ? currentVideo.thumbnailUrls : [];
  return textOf(currentVideo.coverThumbnailUrl) || textOf(urls[0]);
}

// A failed reply's text: the JSON error when there is one, else the fallback
// with the status.
function readFailureText(response, fallbackPrefix) {
  return response
    .json()
    .then(function (data) {
      return textOf(data && data.error) || fallbackPrefix + response.status;
    })
    .catch(function () {
      return fallbackPrefix + response.status;
    });
}

function fetchJSONOrFail(url, init, fallbackPrefix) {
  return fetch(url, Object.assign({ cache: "no-store", credentials: "same-origin" }, init || {})).then(function (response) {
    if (!response.ok) {
      return readFailureText(response, fallbackPrefix).then(function (message) {
        throw new Error(message);
      });
    }
    return response.json();
  });
}

function failureMessage(err, fallback) {
  return textOf(err && err.message) || fallback;
}

// The hooks the page calls by name: later feature scripts (or later core
// scripts) define them as page-level functions, and the page works without
// them. A name outside this list, or a hook that is set but no function, is
// reported rather than skipped.
var PLAYER_HOOKS = [
  "applyFloatingPlayerLayout", "applyLoopRangeToSeekTarget", "getPlayerShortcutKey",
  "invalidateFloatingPlayerMetricsAndUpdate", "isPlayerShortcutCaptureRunning", "loadPlayerFeatureStates",
  "loadPlayerPersons", "openRenameDialog", "previewLoopRangeEnd", "renderCaptureButton", "renderPlayerMetadata",
  "renderPlayerShortcutDialog", "renderPlayerVideoFeatures", "renderTimelineRangeLayer", "resetPlayerVideoFeatures",
  "restorePlayerShortcutDefaults", "scheduleFloatingPlayerUpdate", "startPlayerShortcuts", "stopClipStatePoll",
  "stopPlayerShortcutCapture", "stopSubtitleStatePoll", "toggleFullscreen",
];

function callPlayerHook(name) {
  if (PLAYER_HOOKS.indexOf(name) < 0) {
    console.error("player: no hook named " + name);
    return undefined;
  }
  var fn = window[name];
  if (fn === undefined) return undefined;
  if (typeof fn !== "function") {
    console.error("player: hook " + name + " is set but is no function");
    return undefined;
  }
  return fn.apply(null, Array.prototype.slice.call(arguments, 1));
}

var playerDom = window.SelvaneDomBuilders;
var el = playerDom.el;
var makeButton = playerDom.button;

// An address from server data, usable in src or href: same-origin only,
// as path, query and fragment; anything else gives "".
function safeAssetUrl(value) {
  var raw = textOf(value);
  if (!raw) return "";
  try {
    var url = new URL(raw, window.location.href);
    if (url.origin !== window.location.origin) return "";
    return url.pathname + url.search + url.hash;
  } catch (err) {
    return "";
  }
}

// Two asset addresses name the same file when they agree without query.
function sameAssetUrl(a, b) {
  return textOf(a).split("?")[0] === textOf(b).split("?")[0];
}

function readRequestFailure(response) {
  return response
    .json()
    .then(function (data) {
      return textOf(data && data.error) || "请求失败";
    })
    .catch(function () {
      return "请求失败";
    });
}

function sendForJSON(url, init) {
  return fetch(url, Object.assign({ cache: "no-store", credentials: "same-origin" }, init)).then(function (response) {
    if (!response.ok) {
      return readRequestFailure(response).then(function (message) {
        throw new Error(message);
      });
    }
    return response.json().catch(function () {
      return {};
    });
  });
}

// The page's JSON and form posts: a failed reply becomes its `error`, else
// "请求失败".
function postPlayerJSON(url, body) {
  return sendForJSON(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

function postForm(url, form) {
  return sendForJSON(url, { method: "POST", body: form });
}

function isDialogOpen(node) {
  return Boolean(node) && node.getAttribute("aria-hidden") === "false";
}

function setDialogOpen(node, open) {
  window.SelvaneModalState.setVisible(node, open);
}
