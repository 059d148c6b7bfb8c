// The session client of every page: keeps a copy of the session token,
// wraps the page's fetch so that an expired session cookie is restored once
// (one restore shared by all calls in flight) before the browser is sent to
// the login page, signs out, and shows the upgrade banner on the home pages.
// Page scripts call fetch as usual and never handle 401 themselves.
(function () {
  "use strict";
  if (window.SelvaneSession) return;
  // The login page loads this script before anyone is signed in, when no
  // other script is reachable: it stands alone and keeps its own two small
  // helpers instead of taking them from the shared modules.
  function text(value) {
    return value === undefined || value === null ? "" : String(value).trim();
  }

  function readJSON(response) {
    return response.json().catch(function () {
      return {};
    });
  }

  var TOKEN_KEY = "selvane.sessionToken";
  var NAV_USER_KEY = "selvane.navUser";
  var DISMISSED_KEY = "selvane.dismissedUpgrade";
  var SESSION_PATHS = ["/api/login", "/api/logout", "/api/session", "/api/session/restore"];
  var LOGOUT_FAILED = "退出登录失败，请重试。";
  var REFRESH_MS = 1000;

  var originalFetch = window.fetch.bind(window);
  var restoreInFlight = null;
  // Counts settled restores; a 401 for a call sent before a restore that
  // succeeded is answered by sending it again, not by another restore.
  var restoreSerial = 0;
  var lastRestoreSucceeded = false;
  var loginRedirectStarted = false;
  var banner = null;
  var bannerInfo = null;
  var updateState = null;
  var refreshTimer = 0;
  var updateRequestSerial = 0;

  function readStorage(store, key) {
    try {
      return String(store.getItem(key) || "");
    } catch (err) {
      return "";
    }
  }

  function writeStorage(store, key, value) {
    try {
      if (value) store.setItem(key, value);
      else store.removeItem(key);
    } catch (err) {
      // Without storage the page works, it just does not remember.
    }
  }

  function getStoredSessionToken() {
    return text(readStorage(window.localStorage, TOKEN_KEY));
  }

  function storeSessionToken(token) {
    var value = text(token);
    writeStorage(window.localStorage, TOKEN_KEY, value);
    return value;
  }

  // Session calls: no cache, cookies of this origin.
  function sessionCall(path, body) {
    var init = { cache: "no-store", credentials: "same-origin" };
    if (body !== undefined) {
      init.method = "POST";
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    return originalFetch(path, init);
  }

  function primeSessionToken() {
    return sessionCall("/api/session")
      .then(function (response) {
        if (!response.ok) {
          removeBanner();
          return getStoredSessionToken();
        }
        return readJSON(response).then(function (data) {
          applyUpgradeInfo(data.upgradeInfo);
          if (data.authenticated === true) {
            return storeSessionToken(text(data.sessionToken) || getStoredSessionToken());
          }
          return getStoredSessionToken();
        });
      })
      .catch(function () {
        return getStoredSessionToken();
      });
  }

  function restoreSession() {
    var token = getStoredSessionToken();
    if (!token) return Promise.resolve(false);
    if (restoreInFlight) return restoreInFlight;
    restoreInFlight = sessionCall("/api/session/restore", { sessionToken: token })
      .then(function (response) {
        if (!response.ok) {
          storeSessionToken("");
          removeBanner();
          return false;
        }
        return readJSON(response).then(function (data) {
          applyUpgradeInfo(data.upgradeInfo);
          storeSessionToken(text(data.sessionToken) || token);
          return data.authenticated === true;
        });
      })
      .catch(function () {
        return false;
      })
      .then(function (ok) {
        restoreInFlight = null;
        restoreSerial += 1;
        lastRestoreSucceeded = ok;
        return ok;
      });
    return restoreInFlight;
  }

  function isMobilePage() {
    return window.location.pathname.indexOf("/m/") === 0;
  }

  function redirectToLogin() {
    var path = window.location.pathname || "/";
    if (loginRedirectStarted || path === "/login.html" || path === "/m/login.html") return;
    loginRedirectStarted = true;
    var loginPath = isMobilePage() ? "/m/login.html" : "/login.html";
    var next = path + window.location.search;
    var target = next === loginPath ? loginPath : loginPath + "?next=" + encodeURIComponent(next);
    window.location.assign(target);
  }

  function isHandledRequest(request, init) {
    var url;
    try {
      url = new URL(request.url, window.location.href);
    } catch (err) {
      return false;
    }
    if (url.origin !== window.location.origin) return false;
    if (url.pathname.indexOf("/api/") !== 0 || SESSION_PATHS.indexOf(url.pathname) >= 0) return false;
    var mode = init && init.credentials ? init.credentials : request.credentials || "same-origin";
    return mode !== "omit";
  }

  function wrappedFetch(input, init) {
    var request;
    try {
      request = new Request(input, init);
    } catch (err) {
      return originalFetch(input, init);
    }
    if (!isHandledRequest(request, init)) return originalFetch(input, init);
    var aborted = function () {
      return Boolean(request.signal && request.signal.aborted);
    };
    var sentAfterRestore = restoreSerial;
    return originalFetch(request.clone()).then(function (first) {
      if (first.status !== 401 || aborted()) return first;
      var restoring =
        restoreSerial !== sentAfterRestore && lastRestoreSucceeded && !restoreInFlight
          ? Promise.resolve(true)
          : restoreSession();
      return restoring.then(function (restored) {
        if (!restored) {
          redirectToLogin();
          return first;
        }
        return originalFetch(request.clone()).then(function (second) {
          if (second.status === 401 && !aborted()) redirectToLogin();
          return second;
        });
      });
    });
  }

  function logout() {
    function forget() {
      storeSessionToken("");
      writeStorage(window.localStorage, NAV_USER_KEY, "");
      clearDismissedUpgradeSignature();
      removeBanner();
    }
    return originalFetch("/api/logout", { method: "POST", cache: "no-store", credentials: "same-origin" })
      .then(function (response) {
        return readJSON(response).then(function (data) {
          forget();
          if (response.ok) return { ok: true, message: text(data.message), status: response.status };
          return { ok: false, message: text(data.error) || LOGOUT_FAILED, status: response.status };
        });
      })
      .catch(function (err) {
        forget();
        return { ok: false, message: text(err && err.message) || LOGOUT_FAILED, status: 0 };
      });
  }

  // --- upgrade banner ---

  function normalizeUpgradeInfo(info) {
    if (!info || typeof info !== "object") return null;
    var release = info.latestRelease && typeof info.latestRelease === "object" ? info.latestRelease : {};
    var notice = {
      type: text(info.type),
      force: info.force === true,
      message: text(info.message),
      currentVersion: text(info.currentVersion),
      downloadPageUrl: text(info.downloadPageUrl),
      latestRelease: {
        version: text(release.version),
        releasedAt: text(release.releasedAt),
        summary: text(release.summary),
      },
    };
    if (!notice.latestRelease.version && !notice.type && !notice.currentVersion) return null;
    return notice;
  }

  function signatureOf(notice) {
    return [notice.type, notice.currentVersion, notice.latestRelease.version].join(":");
  }

  function clearDismissedUpgradeSignature() {
    writeStorage(window.sessionStorage, DISMISSED_KEY, "");
  }

  function bannerBelongsHere() {
    var path = window.location.pathname;
    if (path === "/" || path === "/index.html" || path === "/m/" || path === "/m/index.html") return true;
    return Boolean(document.querySelector('[data-upgrade-banner-host="true"]'));
  }

  function clearRefreshTimer() {
    if (refreshTimer) window.clearTimeout(refreshTimer);
    refreshTimer = 0;
  }

  function removeBanner() {
    clearRefreshTimer();
    if (banner && banner.parentNode) banner.parentNode.removeChild(banner);
    banner = null;
    bannerInfo = null;
  }

  function mobileBannerHost() {
    var main = document.querySelector("main");
    if (!main) return null;
    var host = main.querySelector("[data-mobile-upgrade-banner-host]");
    if (host) return host;
    host = document.createElement("div");
    host.setAttribute("data-mobile-upgrade-banner-host", "true");
    var feedback = main.querySelector(".feedback");
    var header = main.querySelector(".mobile-sticky-shell");
    var anchor = feedback || header;
    if (anchor && anchor.parentNode) anchor.parentNode.insertBefore(host, anchor.nextSibling);
    else main.insertBefore(host, main.firstChild);
    return host;
  }

  function bannerHost() {
    var explicit = document.querySelector('[data-upgrade-banner-host="true"]');
    if (explicit) return explicit;
    if (isMobilePage()) {
      var mobile = mobileBannerHost();
      if (mobile) return mobile;
    }
    return document.getElementById("homeUpgradeBannerHost") || document.body;
  }

  function ensureBannerStyle() {
    if (document.getElementById("selvane-upgrade-banner-style")) return;
    var style = document.createElement("style");
    style.id = "selvane-upgrade-banner-style";
    style.textContent = [
      ".selvane-upgrade-banner{position:fixed;top:14px;left:50%;transform:translateX(-50%);",
      "width:min(920px,calc(100vw - 24px));z-index:90;box-sizing:border-box;display:flex;gap:16px;",
      "align-items:center;justify-content:space-between;padding:14px 18px;border-radius:14px;",
      "background:#f3f7ff;color:#1d2a3a;border:1px solid #c9d8f2;box-shadow:0 12px 32px rgba(20,40,80,.16);",
      "font:14px/1.5 system-ui,-apple-system,'Noto Sans CJK SC','PingFang SC','Microsoft YaHei',sans-serif}",
      ".selvane-upgrade-banner--inline{position:static;transform:none;width:auto;margin:12px 0;box-shadow:none}",
      ".selvane-upgrade-banner--force{background:#fff1f0;border-color:#f0b7b2;color:#5a1d17}",
      ".selvane-upgrade-banner__badge{display:inline-block;padding:1px 8px;margin-right:8px;border-radius:999px;",
      "background:#2f6fde;color:#fff;font-size:12px}",
      ".selvane-upgrade-banner--force .selvane-upgrade-banner__badge{background:#c9372c}",
      ".selvane-upgrade-banner__title{font-weight:600}",
      ".selvane-upgrade-banner__meta{margin-top:2px;font-size:12px;opacity:.75}",
      ".selvane-upgrade-banner__actions{display:flex;gap:8px;flex-shrink:0}",
      ".selvane-upgrade-banner__actions a,.selvane-upgrade-banner__actions button{padding:6px 14px;",
      "border-radius:8px;border:1px solid currentColor;background:transparent;color:inherit;",
      "font:inherit;text-decoration:none;cursor:pointer;text-align:center}",
      ".selvane-upgrade-banner__actions .is-primary{background:#2f6fde;border-color:#2f6fde;color:#fff}",
      ".selvane-upgrade-banner--force .selvane-upgrade-banner__actions .is-primary{background:#c9372c;border-color:#c9372c}",
      ".selvane-upgrade-banner__actions button:disabled{opacity:.6;cursor:default}",
      "@media (max-width:720px){.selvane-upgrade-banner{flex-direction:column;align-items:stretch}",
      ".selvane-upgrade-banner__actions>*{flex:1}}",
    ].join("");
    document.head.appendChild(style);
  }

  // Only addresses of this page's own kind become links: a notice from the
  // central service must not turn into a script link.
  function safeLinkURL(raw) {
    try {
      var url = new URL(raw || "/", window.location.href);
      if (url.protocol === "http:" || url.protocol === "https:") return url.href;
    } catch (err) {
      // falls through to the home page
    }
    return "/";
  }

  function downloadButtonLabel(state) {
    var status = text(state.status);
    if (status === "downloaded") return "重启新版本";
    if (status === "applying") return "正在重启...";
    if (status === "downloading") {
      var total = Number(state.progressTotal);
      var written = Number(state.progressBytes || 0);
      if (total > 0 && isFinite(total) && isFinite(written)) {
        var percent = Math.min(100, Math.max(0, Math.round((written / total) * 100)));
        return "下载中 " + percent + "%";
      }
      return "下载中...";
    }
    return "下载新版本";
  }

  function renderBanner() {
    var notice = bannerInfo;
    if (!notice) return;
    ensureBannerStyle();
    var host = bannerHost();
    if (!banner) {
      banner = document.createElement("section");
      banner.setAttribute("role", "status");
    }
    if (banner.parentNode !== host) host.appendChild(banner);
    banner.className = "selvane-upgrade-banner";
    if (host !== document.body) banner.classList.add("selvane-upgrade-banner--inline");
    if (notice.force) banner.classList.add("selvane-upgrade-banner--force");
    banner.textContent = "";

    var title = notice.latestRelease.version ? "v" + notice.latestRelease.version : "最新版本";
    var body = document.createElement("div");
    var head = document.createElement("div");
    var badge = document.createElement("span");
    badge.className = "selvane-upgrade-banner__badge";
    badge.textContent = notice.force ? "必须升级" : "建议升级";
    var titleNode = document.createElement("span");
    titleNode.className = "selvane-upgrade-banner__title";
    titleNode.textContent = title;
    head.append(badge, titleNode);
    var message = document.createElement("div");
    message.className = "selvane-upgrade-banner__message";
    message.textContent =
      notice.message || (notice.force ? "当前版本已停用，请立即升级。" : "发现新版本，建议尽快升级。");
    var metaParts = [
      notice.currentVersion ? "当前 v" + notice.currentVersion : "当前版本未上报",
      "最新 " + title,
    ];
    if (notice.latestRelease.releasedAt) metaParts.push("发布日期 " + notice.latestRelease.releasedAt);
    if (notice.latestRelease.summary) metaParts.push(notice.latestRelease.summary);
    if (updateState && updateState.supported === true && text(updateState.status) === "failed" && text(updateState.error)) {
      metaParts.push("下载失败：" + text(updateState.error));
    }
    var meta = document.createElement("div");
    meta.className = "selvane-upgrade-banner__meta";
    meta.textContent = metaParts.join(" · ");
    body.append(head, message, meta);

    var actions = document.createElement("div");
    actions.className = "selvane-upgrade-banner__actions";
    if (!updateState || updateState.supported !== true) {
      var link = document.createElement("a");
      link.className = "is-primary";
      link.href = safeLinkURL(notice.downloadPageUrl);
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.textContent = "查看更新";
      actions.appendChild(link);
    } else {
      var status = text(updateState.status);
      var action = status === "downloaded" ? "apply" : "download";
      var button = document.createElement("button");
      button.type = "button";
      button.className = "is-primary";
      button.dataset.action = action;
      button.textContent = downloadButtonLabel(updateState);
      button.disabled = action === "apply" ? status === "applying" : status === "downloading" || status === "applying";
      button.addEventListener("click", function () {
        runUpdateAction(action).catch(function () {
          // The meta line carries a failed download's error.
        });
      });
      actions.appendChild(button);
    }
    if (!notice.force) {
      var later = document.createElement("button");
      later.type = "button";
      later.textContent = "稍后再说";
      later.addEventListener("click", function () {
        writeStorage(window.sessionStorage, DISMISSED_KEY, signatureOf(notice));
        removeBanner();
      });
      actions.appendChild(later);
    }
    banner.append(body, actions);
  }

  function scheduleRefresh() {
    clearRefreshTimer();
    var status = updateState ? text(updateState.status) : "";
    if (banner && (status === "downloading" || status === "applying")) {
      refreshTimer = window.setTimeout(refreshUpdateState, REFRESH_MS);
    }
  }

  function refreshUpdateState() {
    var serial = ++updateRequestSerial;
    return originalFetch("/api/desktop-update/state", { cache: "no-store", credentials: "same-origin" })
      .then(function (response) {
        if (!response.ok) return null;
        return response.json().catch(function () {
          return null;
        });
      })
      .catch(function () {
        return null;
      })
      .then(function (state) {
        if (serial !== updateRequestSerial || !bannerInfo) return;
        updateState = state;
        renderBanner();
        scheduleRefresh();
      });
  }

  function runUpdateAction(action) {
    var path = action === "apply" ? "/api/desktop-update/apply" : "/api/desktop-update/download";
    return originalFetch(path, {
      method: "POST",
      cache: "no-store",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    }).then(function (response) {
      return readJSON(response).then(function (data) {
        ++updateRequestSerial;
        updateState = data;
        renderBanner();
        scheduleRefresh();
        if (!response.ok) throw new Error(text(data.error) || "操作失败");
        return data;
      });
    });
  }

  function applyUpgradeInfo(info) {
    var notice = normalizeUpgradeInfo(info);
    if (!bannerBelongsHere() || !notice || !notice.type) {
      removeBanner();
      updateState = null;
      return;
    }
    if (notice.force) clearDismissedUpgradeSignature();
    else if (signatureOf(notice) === readStorage(window.sessionStorage, DISMISSED_KEY)) {
      removeBanner();
      return;
    }
    bannerInfo = notice;
    renderBanner();
    refreshUpdateState();
  }

  // The phone pages ask before signing out; without the confirm dialog
  // module the browser's own confirm asks.
  function confirmLogout() {
    var options = {
      title: "确认退出登录",
      lead: "确定要退出当前登录吗？",
      body: "退出后需要重新输入账号和密码才能继续访问当前服务。",
      confirmLabel: "退出登录",
      cancelLabel: "取消",
      tone: "warning",
    };
    if (window.SelvaneConfirmDialog) return window.SelvaneConfirmDialog.show(options);
    return Promise.resolve(window.confirm("确定要退出当前登录吗？"));
  }

  window.SelvaneSession = {
    getStoredSessionToken: getStoredSessionToken,
    storeSessionToken: storeSessionToken,
    primeSessionToken: primeSessionToken,
    restoreSession: restoreSession,
    logout: logout,
    confirmLogout: confirmLogout,
    applyUpgradeInfo: applyUpgradeInfo,
    clearDismissedUpgradeSignature: clearDismissedUpgradeSignature,
    fetch: wrappedFetch,
    originalFetch: originalFetch,
  };
  window.fetch = wrappedFetch;
  primeSessionToken();
})();
