// The phone player's shared state. The page scripts are plain scripts that
// share page-level variables and functions: this one looks up the shared
// modules and the elements, declares the constants, and holds the state of
// the one video shown, which resetPlayerRuntimeState replaces for each
// video. Later scripts add behaviour; player_entry.js starts the page.
"use strict";

var playerShared = window.SelvaneWebShared;
var playerRules = window.SelvanePlayerRules;
var playerContextModule = window.SelvanePlayerContext;
var playerDom = window.SelvaneDomBuilders;
var playerModalState = window.SelvaneModalState;
[
  ["/web_shared.js", playerShared],
  ["/player_rules.js", playerRules],
  ["/player_context.js", playerContextModule],
  ["/dom_builders.js", playerDom],
  ["/modal_state.js", playerModalState],
].forEach(function (pair) {
  if (!pair[1]) window.console.error("[mobile player] " + pair[0] + " did not load");
});

var byId = document.getElementById.bind(document);

var playerShell = byId("playerShell");
var playerFeedback = byId("playerFeedback");
var playerCard = byId("playerCard");
var playerVideo = byId("playerVideo");
var playerTitle = byId("playerTitle");
var playerPath = byId("playerPath");
var playerVoteRow = byId("playerVoteRow");
var playerVoteLikeButton = byId("playerVoteLikeButton");
var playerVoteCount = byId("playerVoteCount");
var playerVoteDislikeButton = byId("playerVoteDislikeButton");
var playerMultiButton = byId("playerMultiButton");
var playerMultiCountButton = byId("playerMultiCountButton");
var playerAbRow = byId("playerAbRow");
var playerAbStartButton = byId("playerAbStartButton");
var playerAbEndButton = byId("playerAbEndButton");
var playerAbClearButton = byId("playerAbClearButton");
var playerGifButton = byId("playerGifButton");
var playerClipButton = byId("playerClipButton");
var playerTagSelects = byId("playerTagSelects");
var playerThumbnailStrip = byId("playerThumbnailStrip");
var playerOriginalChip = byId("playerOriginalChip");
var playerLowChip = byId("playerLowChip");
var playerSubtitleRow = byId("playerSubtitleRow");
var playerSubtitleStatus = byId("playerSubtitleStatus");
var playerSubtitleGenerateButton = byId("playerSubtitleGenerateButton");
var playerSubtitleProgress = byId("playerSubtitleProgress");
var playerSubtitleBar = byId("playerSubtitleBar");
var playerSubtitleProgressText = byId("playerSubtitleProgressText");
var playerSubtitleTracks = byId("playerSubtitleTracks");
var playerAssetStrips = byId("playerAssetStrips");
var playerCaptureCount = byId("playerCaptureCount");
var playerCaptureStrip = byId("playerCaptureStrip");
var playerGifCount = byId("playerGifCount");
var playerGifStrip = byId("playerGifStrip");
var playerClipCount = byId("playerClipCount");
var playerClipStrip = byId("playerClipStrip");
var playerPersonsCount = byId("playerPersonsCount");
var playerPersonsShowAll = byId("playerPersonsShowAll");
var playerPersonsText = byId("playerPersonsText");
var playerPersonsStrip = byId("playerPersonsStrip");
var playerListSection = byId("playerListSection");
var playerListCount = byId("playerListCount");
var playerListModes = byId("playerListModes");
var playerListSummary = byId("playerListSummary");
var playerList = byId("playerList");
var playerListPager = byId("playerListPager");
var playerToolbar = byId("playerToolbar");
var playerCaptureButton = byId("playerCaptureButton");
var playerBackButton = byId("playerBackButton");
var playerPlayButton = byId("playerPlayButton");
var playerForwardButton = byId("playerForwardButton");
var playerLikeButton = byId("playerLikeButton");
var personSheet = byId("personSheet");
var personSheetBackdrop = byId("personSheetBackdrop");
var personSheetTitle = byId("personSheetTitle");
var personSheetClose = byId("personSheetClose");
var personSheetHint = byId("personSheetHint");
var personSheetList = byId("personSheetList");
var personSheetPager = byId("personSheetPager");

var RESUME_KEY_PREFIX = "selvane.mobile.resume.";
var SUBTITLE_KEY_PREFIX = "selvane.mobile.subtitle.";
var MULTI_PLAYER_KEY_PREFIX = "selvane-multi-player-library:";
var MULTI_PLAYER_SLOTS = 4;
var CLIP_POLL_MS = 1500;
var SUBTITLE_POLL_MS = 1500;
var THUMBNAIL_STRIP_LIMIT = 10;
var HEARTBEAT_ROUTE = "/api/videos/playback-heartbeat";
var HEARTBEAT_INTERVAL_MS = 10000;
var HEARTBEAT_TIMEOUT_MS = 1800;
var HEARTBEAT_MIN_INTERVAL_SECONDS = 4.5;
var LOW_POLL_MS = 3000;
var RESUME_MIN_STORED_SECONDS = 5;
var END_MARGIN_SECONDS = 2;
var SEEK_STEP_SECONDS = 10;
var PLAYBACK_LOW_TARGET_HEIGHT = 360;
var MISSING_CODE_TEXT = "缺少视频编号，暂时无法打开移动播放器。";
var SOURCE_FAILED_TEXT = "当前播放源加载失败，可尝试切换原片 / 兼容版 或打开桌面播放器。";

// Page-level state that outlives a video.
var playerHiddenMode = false;
var playerListDisplayMode = "";
var playerListModeTaken = false;
var playerFirstLoadDone = false;
var playerListAbort = null;
var heartbeatInFlight = null;
var heartbeatFollowUp = "";
var dockMetrics = { anchorTop: 0, height: 0, footerHeight: 0, lastScrollY: 0, footerHidden: false, docked: false };

// The state of the one video shown; replaced as a whole for each video.
var playerState = newPlayerRuntimeState();

function newPlayerRuntimeState() {
  return {
    code: "",
    libraryPath: "",
    startSecond: 0,
    context: null,
    video: null,
    library: null,
    visibleTagGroups: [],
    persons: [],
    showAllPersons: false,
    personsRequest: 0,
    playbackHistory: null,
    playback: null,
    quality: "original",
    originalFailed: false,
    // The original loaded without its picture (see detectMissingPicture);
    // unlike a failure it holds for the whole video.
    pictureMissing: false,
    lowRequestRunning: false,
    resumeSecond: 0,
    resumeApplied: false,
    pendingSwitchSecond: 0,
    heartbeat: {
      pending: 0,
      baseline: null,
      timer: 0,
      terminalDone: false,
      sessionStarting: false,
      sessionStarted: false,
    },
    lowPollTimer: 0,
    subtitleState: null,
    subtitleChoice: "",
    clipState: null,
    likeCount: 0,
    listState: null,
  };
}

// Timers and the person sheet belong to one video; a new one stops them.
function resetPlayerRuntimeState() {
  var previous = playerState;
  if (previous.heartbeat.timer) window.clearInterval(previous.heartbeat.timer);
  if (previous.lowPollTimer) window.clearTimeout(previous.lowPollTimer);
  resetMediaToolsState();
  resetSubtitleState();
  closePersonSheet(false);
  var next = newPlayerRuntimeState();
  next.listState = previous.listState;
  playerState = next;
  return next;
}
