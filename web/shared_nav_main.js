// The top navigation bar of the desktop pages: the wordmark and version, the
// home and model-manager links, the user's quick actions for the page's
// library and the "+" that opens the picker. The bar follows URL changes
// that page scripts make through the history (one nav-state request per
// change, however many changes one task makes) and keeps its horizontal
// position across page loads.
(function () {
  "use strict";
  if (window.SelvaneSharedNavMain) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneSharedNavMain: SelvaneDomBuilders is missing");
  var text = D.text;
  var el = D.el;
  if (!D.requireModules("SelvaneSharedNavMain", ["SelvaneSharedNavBase", "SelvaneSharedNavPicker", "SelvaneJsonRequests"])) return;
  var base = window.SelvaneSharedNavBase;
  var pickerModule = window.SelvaneSharedNavPicker;
  var readJSON = window.SelvaneJsonRequests.readJSON;

  var VIEWPORT_KEY = "selvane.sharedNavViewport";

  var navState = {
    serverVersion: "",
    quickActionIds: [],
    quickActionOrder: base.LIBRARY_ACTION_IDS.slice(),
    username: base.loadCachedNavUser().username,
  };
  var homeOverrides = {};
  var initialized = false;
  var refreshScheduled = false;
  var refreshSeq = 0;
  var logoutPending = false;
  var picker = null;

  function containers() {
    return Array.prototype.slice.call(document.querySelectorAll(".nav-actions[data-shared-nav]"));
  }

  function currentUrl() {
    return window.location.pathname + window.location.search + window.location.hash;
  }

  function sameAsCurrent(href) {
    try {
      var url = new URL(href, window.location.href);
      return url.pathname + url.search + url.hash === currentUrl();
    } catch (err) {
      return false;
    }
  }

  function readViewport() {
    try {
      var raw = window.sessionStorage.getItem(VIEWPORT_KEY);
      var record = raw ? JSON.parse(raw) : null;
      return record && typeof record === "object" ? record : null;
    } catch (err) {
      return null;
    }
  }

  function storeViewport(scroller, link, kind, id) {
    try {
      var target = new URL(link.href, window.location.href);
      var record = { pathname: target.pathname, scrollLeft: Math.round(scroller ? scroller.scrollLeft : 0) };
      if (kind) {
        var left = Math.round(link.getBoundingClientRect().left - (scroller ? scroller.getBoundingClientRect().left : 0));
        record.kind = kind;
        record.id = id;
        record.viewportLeft = left;
        record.contentLeft = left + Math.round(scroller ? scroller.scrollLeft : 0);
      }
      window.sessionStorage.setItem(VIEWPORT_KEY, JSON.stringify(record));
    } catch (err) {
      // Storage is optional.
    }
  }

  function homeLinkFor(container) {
    var hidden = base.getLibraryVisibilityMode() === "hidden";
    var path = window.location.pathname;
    var active = hidden ? path === "/hidden-libraries.html" : path === "/";
    var href;
    if (hidden) href = active ? "/" : "/hidden-libraries.html";
    else href = active ? "/hidden-libraries.html" : "/";
    var link = { key: "home", href: href, label: hidden ? "隐藏库" : "首页", active: active, id: "" };
    var homeId = text(container.getAttribute("data-nav-home-id"));
    if (homeId) {
      link.id = homeId;
      var override = homeOverrides[homeId];
      if (override) {
        if (override.href) link.href = override.href;
        if (override.label) link.label = override.label;
      }
    }
    return link;
  }

  function bindViewportClick(node, scroller, kind, id) {
    node.addEventListener("click", function () {
      window.dispatchEvent(new CustomEvent("selvane:library-sidebar-persist-scroll"));
      storeViewport(scroller, node, kind, id);
    });
  }

  function buildBrand() {
    var brand = el("a", "nav-brand");
    brand.href = "/";
    brand.setAttribute("aria-label", "塞尔瓦内");
    brand.appendChild(el("span", "nav-brand-mark", "塞尔瓦内"));
    var version = el("span", "nav-brand-version");
    if (navState.serverVersion) {
      version.textContent = "v" + navState.serverVersion;
      version.title = "当前 server 版本：v" + navState.serverVersion;
    } else {
      version.textContent = "版本未知";
      version.title = "当前 server 版本未知";
    }
    brand.appendChild(version);
    return brand;
  }

  function fixedLink(link, scroller) {
    var a = el("a", "nav-link nav-fixed-link" + (link.active ? " active" : ""), link.label);
    a.href = link.href;
    a.setAttribute("data-nav-key", link.key);
    if (link.id) a.id = link.id;
    if (link.active) a.setAttribute("aria-current", "page");
    a.addEventListener("click", function (event) {
      var suppress = link.key === "home" ? link.active && sameAsCurrent(a.href) : link.active;
      if (suppress) event.preventDefault();
    });
    bindViewportClick(a, scroller, "default", link.key);
    return a;
  }

  function buildNav(container) {
    container.textContent = "";
    var libraryPath = base.getLibraryPathFromLocation();
    var pinned = el("div", "nav-pinned");
    var scroller = el("div", "nav-quick-actions");
    pinned.appendChild(buildBrand());
    var home = homeLinkFor(container);
    pinned.appendChild(fixedLink(home, scroller));
    var modelManager = base.DEFAULT_LINKS[1];
    pinned.appendChild(fixedLink({
      key: modelManager.key, href: modelManager.href, label: modelManager.label,
      active: window.location.pathname === modelManager.href, id: "",
    }, scroller));

    var activeButton = null;
    var selected = base.normalizeActionIds(navState.quickActionIds);
    base.normalizeActionOrder(navState.quickActionOrder).forEach(function (id) {
      if (selected.indexOf(id) < 0) return;
      var a = base.LIBRARY_ACTION_MAP[id];
      var link = el("a", "nav-link nav-quick-action", a.label);
      link.href = base.getActionUrl(a, libraryPath);
      link.setAttribute("data-action-id", id);
      if (base.isActionActive(a, libraryPath)) {
        link.classList.add("active");
        link.setAttribute("aria-current", "page");
        activeButton = link;
        link.addEventListener("click", function (event) { event.preventDefault(); });
      }
      bindViewportClick(link, scroller, "quick-action", id);
      scroller.appendChild(link);
    });

    var plus = el("button", "nav-picker-button", "+");
    plus.type = "button";
    plus.title = "选择全局顶部导航按钮";
    plus.setAttribute("aria-label", "选择全局顶部导航按钮");
    plus.addEventListener("click", function () {
      ensurePicker().open();
    });
    container.append(pinned, scroller, plus);

    window.requestAnimationFrame(function () {
      restoreScroll(scroller, activeButton, home);
    });
  }

  function restoreScroll(scroller, activeButton, home) {
    var range = Math.max(0, scroller.scrollWidth - scroller.clientWidth);
    var record = readViewport();
    var activeKind = activeButton ? "quick-action" : home.active ? "default" : "";
    var activeId = activeButton ? activeButton.getAttribute("data-action-id") : home.active ? "home" : "";
    if (record && record.pathname === window.location.pathname && record.kind === activeKind && record.id === activeId) {
      var left = typeof record.contentLeft === "number" && typeof record.viewportLeft === "number"
        ? record.contentLeft - record.viewportLeft : Number(record.scrollLeft) || 0;
      scroller.scrollLeft = Math.min(range, Math.max(0, left));
      return;
    }
    if (!activeButton) return;
    var box = scroller.getBoundingClientRect();
    var button = activeButton.getBoundingClientRect();
    if (button.left >= box.left && button.right <= box.right) return;
    var offset = activeButton.offsetLeft - scroller.offsetLeft;
    scroller.scrollLeft = Math.max(0, offset - (scroller.clientWidth - activeButton.offsetWidth) / 2);
  }

  function renderNavContainers() {
    containers().forEach(buildNav);
  }

  function ensurePicker() {
    if (!picker) {
      picker = pickerModule.create({
        navState: navState,
        renderNavContainers: renderNavContainers,
        runLogoutFlow: runLogoutFlow,
        isLogoutPending: function () { return logoutPending; },
        getGlobalActionLibraryPath: base.getLibraryPathFromLocation,
      });
    }
    return picker;
  }

  function renderPickerIfOpen() {
    if (picker && picker.isVisible()) picker.render();
  }

  function applyUser(name) {
    var user = base.storeCachedNavUser({ username: name });
    navState.username = user.username;
  }

  function loadSession() {
    return fetch("/api/session", { cache: "no-store", credentials: "same-origin" }).then(function (response) {
      return readJSON(response).then(function (data) {
        return { ok: response.ok, data: data || {} };
      });
    });
  }

  function loadNavState() {
    var query = new URLSearchParams();
    base.appendLibraryVisibilitySearchParam(query);
    var libraryPath = base.getLibraryPathFromLocation();
    if (libraryPath) query.set("libraryPath", libraryPath);
    var search = query.toString();
    return fetch("/api/libraries/nav-state" + (search ? "?" + search : ""), { cache: "no-store" }).then(function (response) {
      return readJSON(response).then(function (data) {
        if (!response.ok) throw new Error(text(data && data.error) || "加载导航状态失败");
        return data || {};
      });
    });
  }

  function refresh() {
    var seq = ++refreshSeq;
    var session = loadSession().then(function (result) { return result; }, function () { return null; });
    var nav = loadNavState().then(function (data) { return { data: data }; }, function (err) { return { error: err }; });
    return Promise.all([nav, session]).then(function (results) {
      if (seq !== refreshSeq) return;
      var sessionResult = results[1];
      if (sessionResult) {
        if (window.SelvaneSession && typeof window.SelvaneSession.applyUpgradeInfo === "function") {
          window.SelvaneSession.applyUpgradeInfo(sessionResult.data.upgradeInfo);
        }
        if (!sessionResult.ok || !sessionResult.data.authenticated) {
          base.clearCachedNavUser();
          navState.username = "";
        } else {
          applyUser(text(sessionResult.data.username));
        }
      } else {
        navState.username = base.loadCachedNavUser().username;
      }
      var navResult = results[0];
      if (navResult.data) {
        navState.serverVersion = text(navResult.data.serverVersion);
        navState.quickActionIds = base.normalizeActionIds(navResult.data.quickActionIds);
        navState.quickActionOrder = base.normalizeActionOrder(navResult.data.quickActionOrder);
        renderPickerIfOpen();
      } else {
        navState.serverVersion = "";
        navState.quickActionIds = [];
        navState.quickActionOrder = base.LIBRARY_ACTION_IDS.slice();
        if (!sessionResult) navState.username = base.loadCachedNavUser().username;
        if (picker && picker.isVisible()) picker.close();
      }
      renderNavContainers();
    });
  }

  function scheduleRefresh() {
    if (refreshScheduled) return;
    refreshScheduled = true;
    window.setTimeout(function () {
      refreshScheduled = false;
      refresh();
    }, 0);
  }

  function patchHistory() {
    if (window.__selvaneSharedNavHistoryPatched) return;
    window.__selvaneSharedNavHistoryPatched = true;
    ["pushState", "replaceState"].forEach(function (name) {
      var original = window.history[name];
      window.history[name] = function () {
        var result = original.apply(this, arguments);
        window.dispatchEvent(new CustomEvent("selvane:location-change"));
        return result;
      };
    });
    window.addEventListener("popstate", function () {
      window.dispatchEvent(new CustomEvent("selvane:location-change"));
    });
  }

  function applyOverride(event) {
    var detail = event && event.detail && typeof event.detail === "object" ? event.detail : {};
    if (Object.prototype.hasOwnProperty.call(detail, "serverVersion")) navState.serverVersion = text(detail.serverVersion);
    if (Object.prototype.hasOwnProperty.call(detail, "quickActionIds")) {
      navState.quickActionIds = base.normalizeActionIds(detail.quickActionIds);
    }
    if (Object.prototype.hasOwnProperty.call(detail, "quickActionOrder")) {
      navState.quickActionOrder = base.normalizeActionOrder(detail.quickActionOrder);
    }
    renderPickerIfOpen();
    renderNavContainers();
  }

  function failLogout(message) {
    var dialog = window.SelvaneConfirmDialog;
    return dialog.show({
      title: "退出登录失败",
      lead: message || "退出登录失败，请重试。",
      confirmLabel: "知道了",
      cancelLabel: "关闭",
      tone: "info",
    });
  }

  async function runLogoutFlow() {
    if (logoutPending) return;
    var dialog = window.SelvaneConfirmDialog;
    if (!dialog) return;
    var confirmed = await dialog.show({
      title: "确认退出登录",
      hideBodySection: true,
      hideCloseButton: true,
      confirmLabel: "退出登录",
      cancelLabel: "取消",
      tone: "warning",
    });
    if (!confirmed) return;
    logoutPending = true;
    renderNavContainers();
    renderPickerIfOpen();
    try {
      if (!window.SelvaneSession || typeof window.SelvaneSession.logout !== "function") {
        throw new Error("登录模块尚未就绪，请刷新后重试。");
      }
      var result = await window.SelvaneSession.logout();
      if (!result || !result.ok) throw new Error(text(result && result.message) || "退出登录失败，请重试。");
      base.clearCachedNavUser();
      navState.username = "";
      window.location.href = "/login.html";
    } catch (err) {
      await failLogout(text(err && err.message));
    } finally {
      logoutPending = false;
      renderNavContainers();
      renderPickerIfOpen();
    }
  }

  function init() {
    if (initialized) return;
    initialized = true;
    patchHistory();
    base.bindHistoryGestureGuard();
    window.addEventListener("selvane:location-change", scheduleRefresh);
    window.addEventListener("selvane:nav-state-override", applyOverride);
    renderNavContainers();
    scheduleRefresh();
  }

  window.SelvaneSharedNavMain = Object.freeze({ init: init });
  window.SelvaneSharedNav = Object.freeze({
    setHomeLink: function (homeId, options) {
      var id = text(homeId);
      if (!id) return;
      var override = base.normalizeHomeLinkOverride(options);
      if (override) homeOverrides[id] = override;
      else delete homeOverrides[id];
      renderNavContainers();
    },
    scrollToListTop: base.scrollToListTop,
  });
})();
