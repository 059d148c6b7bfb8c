// The multi-player page's toolbar, its dialogs' buttons and keys, and the
// start: the address names the library, the picker and any slot codes, the
// shared key bindings load on the side, and the library loads.
"use strict";

function eachShownSlot(fn) {
  playingSlots().forEach(function (key) {
    fn(slotVideo(key), key);
  });
}

function seekAllBy(seconds) {
  eachShownSlot(function (video, key) {
    seekSlotBy(key, seconds);
  });
}

function renderMaximizeButton() {
  var full = Boolean(document.fullscreenElement);
  multiMaximizeButton.textContent = full ? "退出最大化" : "最大化";
  document.body.classList.toggle("multi-player-maximized", full);
}

function toggleMaximize() {
  var action = document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
  if (action && typeof action.catch === "function") {
    action.catch(function (err) {
      setMultiFeedback(mpText(err && err.message) || "进入最大化失败。", true);
    });
  }
}

function bindMultiToolbar() {
  multiPlayAllButton.addEventListener("click", function () {
    eachShownSlot(startPlaying);
  });
  multiPauseAllButton.addEventListener("click", function () {
    eachShownSlot(function (video) {
      video.pause();
    });
  });
  multiRestartAllButton.addEventListener("click", function () {
    eachShownSlot(function (video, key) {
      restartSlot(key);
    });
  });
  multiBackAllButton.addEventListener("click", function () {
    seekAllBy(-MULTI_SEEK_STEP_SECONDS);
  });
  multiForwardAllButton.addEventListener("click", function () {
    seekAllBy(MULTI_SEEK_STEP_SECONDS);
  });
  multiClearAllButton.addEventListener("click", clearAllSlots);
  multiHistoryButton.addEventListener("click", openHistoryDialog);
  multiMaximizeButton.addEventListener("click", toggleMaximize);
  document.addEventListener("fullscreenchange", renderMaximizeButton);
  multiPlayerToolbar.addEventListener("pointerup", function (event) {
    var pressed = event.target.closest && event.target.closest("button");
    if (pressed) {
      window.setTimeout(function () {
        pressed.blur();
      }, 0);
    }
  });
}

function bindMultiDialogs() {
  multiPickerCloseButton.addEventListener("click", closePicker);
  multiPickerModal.querySelector(".browser-modal-backdrop").addEventListener("click", closePicker);
  multiPickerClearButton.addEventListener("click", function () {
    var key = multiPicker.slot;
    if (!slotHasCode(key)) return;
    clearSlot(key);
    drawPicker();
  });
  multiPickerSearchForm.addEventListener("submit", function (event) {
    event.preventDefault();
    multiPicker.query = mpText(multiPickerSearchInput.value);
    multiPicker.page = 1;
    reloadPicker("加载视频列表失败。");
  });
  multiHistoryCloseButton.addEventListener("click", closeHistoryDialog);
  multiHistoryModal.querySelector(".browser-modal-backdrop").addEventListener("click", closeHistoryDialog);
  // Escape closes the picker first when both dialogs are open.
  window.addEventListener(
    "keydown",
    function (event) {
      if (event.key !== "Escape") return;
      if (isMultiDialogOpen(multiPickerModal)) closePicker();
      else if (isMultiDialogOpen(multiHistoryModal)) closeHistoryDialog();
      else return;
      event.preventDefault();
      event.stopImmediatePropagation();
    },
    true
  );
}

function readMultiAddress() {
  var query = new URLSearchParams(window.location.search);
  multiLibraryPath = mpText(query.get("libraryPath"));
  multiPicker.query = mpText(query.get("pickerQ"));
  multiPicker.page = Math.max(1, Math.floor(Number(query.get("pickerPage"))) || 1);
  var slot = mpText(query.get("pickerSlot"));
  multiPicker.slot = MULTI_SLOT_KEYS.indexOf(slot) >= 0 ? slot : "";
  multiPicker.pendingTagIds = [];
  query.getAll("pickerTagId").forEach(function (raw) {
    var id = Number(raw);
    if (/^\d+$/.test(mpText(raw)) && id > 0 && multiPicker.pendingTagIds.indexOf(id) < 0) multiPicker.pendingTagIds.push(id);
  });
  MULTI_SLOT_KEYS.forEach(function (key) {
    var code = mpText(query.get(key));
    if (code) {
      multiUrlSlotCodes[key] = code;
      multiUrlNamedSlots = true;
    }
  });
}

function startMultiPlayerPage() {
  readMultiAddress();
  buildSlots();
  drawToolbar();
  bindMultiToolbar();
  bindMultiDialogs();
  window.addEventListener("keydown", handleMultiPlayerKeydown);
  renderMaximizeButton();
  renderAllSlotAb();
  loadMultiBindings(renderAllSlotAb);
  loadPickerVideos().catch(function (err) {
    drawHeader();
    drawSlots();
    setMultiFeedback(mpText(err && err.message) || "加载多视频播放页失败。", true);
  });
}

startMultiPlayerPage();
