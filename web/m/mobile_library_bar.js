// The library chips of the mobile title bar and the settings sheet of the
// selected library (rename, pin, hide, delete with two confirmations). The
// page owns the list: it renders the bar with its data, and the bar tells
// the page about a change so that it reloads. Names and paths are user data
// and always go in as text.
(function () {
  "use strict";
  if (window.SelvaneMobileLibraryBar) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneMobileLibraryBar: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneMobileLibraryBar", ["SelvaneJsonRequests", "SelvaneWebShared", "SelvaneLibraryVisibility"])) return;
  var text = D.text;
  var el = D.el;
  var button = D.button;

  var VIEWPORT_PREFIX = "selvane.mobileLibraryBarViewport.";

  var countFormat = new Intl.NumberFormat("zh-CN");

  var state = {
    container: null,
    libraries: [],
    selectedLibraryPath: "",
    libraryVisibilityMode: "",
    emptyTitle: "",
    emptyDescription: "",
    showEmptyState: false,
    showAddButton: true,
    getTitle: null,
    getCountLabel: null,
    onSelect: null,
    addButtonHref: "",
    addButtonTitle: "",
    addButtonLabel: "",
    enableActiveLibrarySettings: true,
    onLibrarySettingsChanged: null,
  };
  var boundContainers = new WeakSet();

  function mode() {
    return state.libraryVisibilityMode || window.SelvaneLibraryVisibility.getMode();
  }

  function viewportKey() {
    return VIEWPORT_PREFIX + (mode() === "hidden" ? "hidden" : "visible");
  }

  function titleOf(library) {
    var custom = typeof state.getTitle === "function" ? text(state.getTitle(library)) : "";
    return custom || window.SelvaneWebShared.getLibraryDisplayName(library);
  }

  function countOf(library) {
    var custom = typeof state.getCountLabel === "function" ? text(state.getCountLabel(library)) : "";
    if (custom) return custom;
    var n = Number(library.videoCount);
    return isFinite(n) ? countFormat.format(n) : "0";
  }

  function buildAddLibraryPageUrl(options) {
    var m = options && options.libraryVisibilityMode ? options.libraryVisibilityMode : mode();
    return "/m/add-library.html" + (m === "hidden" ? "?libraryVisibility=hidden" : "");
  }

  function recordFor(container, chip) {
    var record = { scrollLeft: Math.round(container.scrollLeft) };
    if (chip) {
      var left = Math.round(chip.getBoundingClientRect().left - container.getBoundingClientRect().left);
      record.viewportLeft = left;
      record.contentLeft = left + Math.round(container.scrollLeft);
      if (chip.classList.contains("mobile-library-add")) record.kind = "add";
      else {
        record.kind = "library";
        record.libraryPath = chip.getAttribute("data-library-path") || "";
      }
    }
    return record;
  }

  function storeViewport(container, chip) {
    var record = recordFor(container, chip);
    try {
      window.sessionStorage.setItem(viewportKey(), JSON.stringify(record));
    } catch (err) {
      // Storage is optional.
    }
    return record;
  }

  function readViewport() {
    try {
      var raw = window.sessionStorage.getItem(viewportKey());
      return raw ? JSON.parse(raw) : null;
    } catch (err) {
      return null;
    }
  }

  function referenceChip(container) {
    return container.querySelector(".mobile-library-chip.is-active") || container.querySelector(".mobile-library-add") ||
      container.querySelector(".mobile-library-chip");
  }

  function restoreViewport(container) {
    var range = Math.max(0, container.scrollWidth - container.clientWidth);
    var record = readViewport();
    if (!record) {
      var active = container.querySelector(".mobile-library-chip.is-active");
      if (active) {
        var box = container.getBoundingClientRect();
        var rect = active.getBoundingClientRect();
        if (rect.left < box.left || rect.right > box.right) {
          container.scrollLeft = Math.max(0, active.offsetLeft - (container.clientWidth - active.offsetWidth) / 2);
        }
      }
      return;
    }
    var chip = null;
    if (record.kind === "add") chip = container.querySelector(".mobile-library-add");
    else if (record.kind === "library") {
      chip = Array.prototype.slice.call(container.querySelectorAll(".mobile-library-chip")).find(function (c) {
        return c.getAttribute("data-library-path") === record.libraryPath;
      }) || null;
    }
    var left;
    if (chip && typeof record.viewportLeft === "number") left = chip.offsetLeft - container.firstElementChild.offsetLeft - record.viewportLeft;
    else left = Number(record.scrollLeft) || 0;
    container.scrollLeft = Math.min(range, Math.max(0, left));
  }

  function appendAddButton(container, options) {
    var opts = options || {};
    if (!container || container.querySelector(".mobile-library-add")) return null;
    var title = text(opts.addButtonTitle) || "增加视频库";
    var add = button("mobile-library-chip mobile-library-add", "+");
    add.title = title;
    add.setAttribute("aria-label", text(opts.addButtonLabel) || title);
    add.addEventListener("click", function () {
      storeViewport(container, add);
      window.location.href = text(opts.addButtonHref) || buildAddLibraryPageUrl(opts);
    });
    container.appendChild(add);
    return add;
  }

  function render(options) {
    if (options && typeof options === "object") {
      Object.keys(options).forEach(function (key) {
        if (Object.prototype.hasOwnProperty.call(state, key)) state[key] = options[key];
      });
    }
    var container = state.container || document.getElementById("libraryChips");
    if (!container) return;
    state.container = container;
    if (!boundContainers.has(container)) {
      boundContainers.add(container);
      container.addEventListener("scroll", function () { storeViewport(container, null); }, { passive: true });
      window.addEventListener("pagehide", function () { storeViewport(container, referenceChip(container)); });
    }
    if (container.querySelector(".mobile-library-chip")) {
      var previous = readViewport();
      if (!previous) storeViewport(container, referenceChip(container));
    }
    container.textContent = "";
    var libraries = (Array.isArray(state.libraries) ? state.libraries : []).filter(function (l) {
      return l && text(l.rootPath);
    });
    if (!libraries.length && text(state.emptyTitle) !== "" && state.showEmptyState === true) {
      var empty = el("div", "mobile-library-empty");
      empty.append(el("strong", "", text(state.emptyTitle) || "还没有视频库"),
        el("span", "muted", text(state.emptyDescription) || "先添加视频库。"));
      container.appendChild(empty);
    }
    var selected = text(state.selectedLibraryPath);
    libraries.forEach(function (library) {
      var path = text(library.rootPath);
      var active = path === selected;
      var chip = button("mobile-library-chip" + (active ? " is-active" : "") + (library.isPinned ? " is-pinned" : ""));
      chip.setAttribute("data-library-path", path);
      if (library.isPinned) chip.appendChild(el("span", "mobile-library-chip-badge", "置顶"));
      chip.append(el("span", "mobile-library-chip-title", titleOf(library)), el("span", "mobile-library-chip-count", countOf(library)));
      chip.addEventListener("click", function () {
        var record = storeViewport(container, chip);
        if (active) {
          if (state.enableActiveLibrarySettings !== false) openSettings(library);
          return;
        }
        if (typeof state.onSelect === "function") state.onSelect(path, record);
        window.dispatchEvent(new CustomEvent("selvane:mobile-library-bar-select", { detail: { libraryPath: path, library: library } }));
      });
      container.appendChild(chip);
    });
    if (state.showAddButton !== false) appendAddButton(container, state);
    window.requestAnimationFrame(function () { restoreViewport(container); });
  }

  function reset(options) {
    state.libraries = [];
    state.selectedLibraryPath = "";
    render(options);
  }

  // The settings sheet of one library.
  var sheet = null;
  var parts = null;
  var sheetLibrary = null;
  var busy = false;
  var lockedOffset = 0;

  function buildSheet() {
    sheet = el("section", "mobile-sheet mobile-library-settings hidden");
    sheet.id = "mobileLibrarySettingsModal";
    sheet.setAttribute("aria-hidden", "true");
    sheet.setAttribute("role", "dialog");
    sheet.setAttribute("aria-modal", "true");
    var backdrop = el("div", "mobile-sheet-backdrop");
    var panel = el("div", "mobile-sheet-panel");
    var head = el("header", "mobile-sheet-head");
    head.appendChild(el("strong", "mobile-sheet-title", "视频库设置"));
    var close = button("mobile-sheet-close", "×");
    close.setAttribute("aria-label", "取消");
    head.appendChild(close);
    var name = el("strong", "mobile-library-settings-name");
    var path = el("p", "mobile-library-settings-path muted");
    var toggles = el("div", "mobile-library-settings-toggles");
    var pin = button("ghost-button mobile-library-settings-pin", "置顶");
    var hide = button("ghost-button mobile-library-settings-hide", "隐藏");
    toggles.append(pin, hide);
    var field = el("label", "field mobile-library-settings-field");
    field.appendChild(el("span", "", "视频库名称"));
    var input = el("input", "mobile-library-settings-input");
    input.type = "text";
    input.placeholder = "留空则使用目录名";
    field.appendChild(input);
    var save = button("primary-button mobile-library-settings-save", "保存名称");
    var hint = el("p", "muted mobile-library-settings-hint", "留空后会自动回退为目录名；删除后会从当前账号的视频库列表中移除。");
    var status = el("p", "mobile-library-settings-status hidden");
    status.setAttribute("role", "status");
    var del = button("ghost-button mobile-library-settings-delete", "删除视频库");
    panel.append(head, name, path, toggles, field, save, hint, status, del);
    sheet.append(backdrop, panel);
    document.body.appendChild(sheet);
    parts = { close: close, name: name, path: path, pin: pin, hide: hide, input: input, save: save, status: status, del: del };
    backdrop.addEventListener("click", closeSettings);
    close.addEventListener("click", closeSettings);
    window.addEventListener("keydown", function (event) {
      if (event.key === "Escape" && sheetOpen() && !document.body.classList.contains("confirm-dialog-open")) closeSettings();
    });
    save.addEventListener("click", saveName);
    input.addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        saveName();
      }
    });
    pin.addEventListener("click", function () { toggle("pin"); });
    hide.addEventListener("click", function () { toggle("hidden"); });
    del.addEventListener("click", deleteLibrary);
  }

  function sheetOpen() {
    return Boolean(sheet) && sheet.getAttribute("aria-hidden") === "false";
  }

  function setStatus(message, isError) {
    parts.status.textContent = message || "";
    parts.status.classList.toggle("hidden", !message);
    parts.status.classList.toggle("is-error", Boolean(message) && isError);
    parts.status.classList.toggle("is-success", Boolean(message) && !isError);
  }

  function fillSheet() {
    var library = sheetLibrary;
    parts.name.textContent = titleOf(library);
    parts.path.textContent = text(library.rootPath);
    parts.pin.textContent = library.isPinned ? "取消置顶" : "置顶";
    parts.pin.classList.toggle("is-active", Boolean(library.isPinned));
    parts.pin.setAttribute("aria-pressed", library.isPinned ? "true" : "false");
    parts.hide.textContent = library.isHidden ? "取消隐藏" : "隐藏";
    parts.hide.classList.toggle("is-active", Boolean(library.isHidden));
    parts.hide.setAttribute("aria-pressed", library.isHidden ? "true" : "false");
    [parts.pin, parts.hide, parts.input, parts.save, parts.del, parts.close].forEach(function (c) { c.disabled = busy; });
    parts.save.textContent = busy ? "保存中..." : "保存名称";
    parts.del.textContent = busy ? "请稍候..." : "删除视频库";
  }

  function openSettings(library) {
    if (!sheet) buildSheet();
    sheetLibrary = library;
    parts.input.value = text(library.displayName);
    setStatus("");
    fillSheet();
    sheet.classList.remove("hidden");
    sheet.setAttribute("aria-hidden", "false");
    if (!document.body.classList.contains("mobile-library-settings-modal-open")) {
      lockedOffset = window.scrollY || 0;
      document.body.style.top = -lockedOffset + "px";
      document.body.classList.add("mobile-library-settings-modal-open");
    }
  }

  function closeSettings() {
    if (!sheet || busy) return;
    sheet.classList.add("hidden");
    sheet.setAttribute("aria-hidden", "true");
    setStatus("");
    if (document.body.classList.contains("mobile-library-settings-modal-open")) {
      document.body.classList.remove("mobile-library-settings-modal-open");
      document.body.style.top = "";
      window.scrollTo(0, lockedOffset);
    }
  }

  function post(path, body) {
    return window.SelvaneJsonRequests.postJSON(path, body, "请求失败");
  }

  async function announce(change) {
    window.dispatchEvent(new CustomEvent("selvane:mobile-library-settings-changed", { detail: change }));
    if (typeof state.onLibrarySettingsChanged === "function") await state.onLibrarySettingsChanged(change);
  }

  async function run(work) {
    if (busy) return;
    busy = true;
    fillSheet();
    try {
      var after = await work();
      busy = false;
      fillSheet();
      closeSettings();
      if (after) await after();
    } catch (err) {
      busy = false;
      fillSheet();
      setStatus(text(err && err.message) || "请求失败", true);
    }
  }

  function saveName() {
    var library = sheetLibrary;
    var name = parts.input.value.trim();
    return run(async function () {
      var data = await post("/api/libraries/name", { path: library.rootPath, name: name });
      library.displayName = name;
      render();
      parts.name.textContent = titleOf(library);
      setStatus(text(data.message) || "已更新视频库名称。", false);
      return function () {
        return announce({ action: "rename", path: library.rootPath, displayName: name, library: library });
      };
    });
  }

  function toggle(kind) {
    var library = sheetLibrary;
    return run(async function () {
      var data = await post(kind === "pin" ? "/api/libraries/pin" : "/api/libraries/hidden", { path: library.rootPath });
      var field = kind === "pin" ? "isPinned" : "isHidden";
      library[field] = !library[field];
      render();
      fillSheet();
      setStatus(text(data.message) || "已更新视频库设置。", false);
      return function () {
        return announce({ action: kind, path: library.rootPath, value: library[field], library: library });
      };
    });
  }

  function confirmDialog(options) {
    if (window.SelvaneConfirmDialog) return window.SelvaneConfirmDialog.show(options);
    return ownConfirm(options);
  }

  // A confirm sheet of the bar's own, for pages without the shared dialog.
  function ownConfirm(options) {
    var tone = options.tone === "warning" || options.tone === "info" ? options.tone : "danger";
    var returnFocus = document.activeElement;
    var box = el("section", "mobile-sheet mobile-confirm-sheet");
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    box.setAttribute("aria-hidden", "false");
    var backdrop = el("div", "mobile-sheet-backdrop");
    var panel = el("div", "mobile-sheet-panel");
    panel.append(el("span", "mobile-confirm-badge", tone === "danger" ? "危险操作" : tone === "warning" ? "请再次确认" : "请确认"),
      el("strong", "mobile-sheet-title", text(options.title) || "确认操作"),
      el("p", "", text(options.lead) || "请确认是否继续。"));
    if (text(options.body)) panel.appendChild(el("p", "muted", text(options.body)));
    if (text(options.name) || text(options.path)) {
      panel.append(el("strong", "mobile-confirm-name", text(options.name)), el("p", "muted", text(options.path)));
    }
    var actions = el("div", "mobile-confirm-actions");
    var cancel = button("ghost-button", text(options.cancelLabel) || "我再想想");
    var ok = button("primary-button", text(options.confirmLabel) || "继续");
    actions.append(cancel, ok);
    panel.appendChild(actions);
    box.append(backdrop, panel);
    document.body.appendChild(box);
    cancel.focus();
    return new Promise(function (resolve) {
      function done(value) {
        window.removeEventListener("keydown", onKey, true);
        box.remove();
        if (returnFocus && returnFocus.focus) returnFocus.focus();
        resolve(value);
      }
      function onKey(event) {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          done(false);
        }
      }
      window.addEventListener("keydown", onKey, true);
      backdrop.addEventListener("click", function () { done(false); });
      cancel.addEventListener("click", function () { done(false); });
      ok.addEventListener("click", function () { done(true); });
    });
  }

  async function deleteLibrary() {
    if (busy) return;
    var library = sheetLibrary;
    var name = titleOf(library);
    var first = await confirmDialog({
      title: "确认删除视频库", lead: "确定要删除“" + name + "”吗？",
      body: "这会从顶部视频库列表移除该视频库，但删除操作还需要你再确认一次。",
      name: name, path: library.rootPath, confirmLabel: "继续删除", cancelLabel: "我再想想", tone: "danger",
    });
    if (!first) return;
    var second = await confirmDialog({
      title: "最后确认删除视频库", lead: "最后确认：删除“" + name + "”",
      body: "删除后会清空该视频库的视频记录、缩略图和扫描历史，且无法恢复。",
      name: name, path: library.rootPath, confirmLabel: "确认删除", cancelLabel: "取消", tone: "danger",
    });
    if (!second) return;
    await run(async function () {
      var data = await post("/api/libraries/delete", { path: library.rootPath });
      state.libraries = (state.libraries || []).filter(function (l) { return text(l.rootPath) !== text(library.rootPath); });
      if (text(state.selectedLibraryPath) === text(library.rootPath)) {
        state.selectedLibraryPath = state.libraries.length ? text(state.libraries[0].rootPath) : "";
      }
      render();
      setStatus(text(data.message) || "已删除视频库。", false);
      return function () {
        return announce({ action: "delete", path: library.rootPath, library: library });
      };
    });
  }

  function createSettingsChangeHandler(options) {
    var opts = options || {};
    return async function (change) {
      if (typeof opts.beforeRefresh === "function") opts.beforeRefresh(change);
      if (typeof opts.refresh === "function") await opts.refresh(change);
    };
  }

  window.SelvaneMobileLibraryBar = Object.freeze({
    render: render,
    renderLibraryChips: render,
    reset: reset,
    appendAddButton: appendAddButton,
    buildAddLibraryPageUrl: buildAddLibraryPageUrl,
    createSettingsChangeHandler: createSettingsChangeHandler,
  });

  function drawDefault() {
    if (!state.container && document.getElementById("libraryChips")) render();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", drawDefault);
  else drawDefault();
})();
