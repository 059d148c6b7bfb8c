// The add-library page, desktop and mobile: the user types or browses to a
// folder on the server's machine and submits it as a new library, whose
// first scan the server starts. A folder that already is the user's library
// asks whether to rescan it or open it. The directory browser is a dialog
// of this page; folder names and paths are server data and go in as text.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("add_library.js: SelvaneDomBuilders is missing");
  var text = D.text;
  var byId = D.byId;
  var el = D.el;
  if (!D.requireModules("add_library.js", ["SelvaneJsonRequests"])) return;
  var readJSON = window.SelvaneJsonRequests.readJSON;

  var mobile = window.location.pathname.indexOf("/m/") === 0;
  var form = byId("addLibraryForm");
  var input = byId("libraryPathInput");
  var browseButton = byId("browseDirectoriesButton");
  var submitButton = byId("addLibrarySubmit");
  var modal = byId("directoryBrowserModal");
  var pathLine = byId("directoryCurrentPath");
  var upButton = byId("directoryUpButton");
  var refreshButton = byId("directoryRefreshButton");
  var chooseButton = byId("directoryChooseButton");
  var closeButton = byId("directoryCloseButton");
  var searchInput = byId("directorySearchInput");
  var listNode = byId("directoryList");
  var librariesNode = byId("currentLibraries");

  function makeSetter(node) {
    if (window.SelvaneFeedback) return window.SelvaneFeedback.create(node);
    return function (message) { if (node) node.textContent = message || ""; };
  }
  var setFeedback = makeSetter(byId("addLibraryFeedback"));
  var setBrowserFeedback = makeSetter(byId("directoryFeedback"));

  function hiddenMode() {
    var query = text(new URLSearchParams(window.location.search).get("libraryVisibility"));
    var mode = query || text(document.body.dataset.libraryVisibility);
    return mode.toLowerCase() === "hidden";
  }

  function homePath() {
    var fromBody = text(document.body.dataset.homePath);
    if (fromBody) return fromBody;
    if (mobile) return hiddenMode() ? "/m/hidden-libraries.html" : "/m/";
    return hiddenMode() ? "/hidden-libraries.html" : "/";
  }

  function openLibrary(path) {
    window.location.assign(homePath() + "?libraryPath=" + encodeURIComponent(path));
  }

  var browser = { currentPath: "", parentPath: "", directories: [], loading: false, submitAfterChoosing: false };
  var submitting = false;

  // Directory browser

  function renderBrowser() {
    pathLine.textContent = browser.currentPath || "服务器根目录";
    upButton.disabled = browser.loading || !browser.parentPath || submitting;
    refreshButton.disabled = browser.loading || submitting;
    chooseButton.disabled = browser.loading || !browser.currentPath || submitting;
    listNode.replaceChildren();
    if (browser.loading) return;
    var needle = text(searchInput.value).toLowerCase();
    var shown = browser.directories.filter(function (d) {
      if (!needle) return true;
      return text(d.name).toLowerCase().indexOf(needle) >= 0 || text(d.path).toLowerCase().indexOf(needle) >= 0;
    });
    if (!browser.directories.length) {
      listNode.appendChild(el("p", "directory-empty muted", "当前目录下没有子文件夹。"));
      return;
    }
    if (!shown.length) {
      listNode.appendChild(el("p", "directory-empty muted", "没有匹配的文件夹。"));
      return;
    }
    shown.forEach(function (d) {
      var item = el("button", "directory-item");
      item.type = "button";
      item.disabled = submitting;
      item.appendChild(el("span", "directory-item-name", d.name));
      item.appendChild(el("span", "directory-item-path", d.path));
      item.addEventListener("click", function () {
        loadDirectories(d.path).catch(function (err) {
          setBrowserFeedback(text(err && err.message) || "加载目录失败。", true);
        });
      });
      listNode.appendChild(item);
    });
  }

  async function loadDirectories(path) {
    setBrowserFeedback("");
    browser.loading = true;
    renderBrowser();
    listNode.appendChild(el("p", "directory-empty muted", "正在加载目录..."));
    var response;
    var data = {};
    try {
      response = await fetch("/api/directories?path=" + encodeURIComponent(path || ""), { cache: "no-store" });
      data = await readJSON(response);
    } catch (err) {
      browser.loading = false;
      renderBrowser();
      throw err;
    }
    browser.loading = false;
    if (!response.ok) {
      renderBrowser();
      throw new Error(text(data.error) || "加载目录失败");
    }
    browser.currentPath = text(data.currentPath);
    browser.parentPath = text(data.parentPath);
    browser.directories = Array.isArray(data.directories) ? data.directories : [];
    renderBrowser();
  }

  function setModalVisible(visible) {
    if (window.SelvaneModalState) window.SelvaneModalState.setVisible(modal, visible);
    else {
      modal.classList.toggle("hidden", !visible);
      modal.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  function isOpen() { return modal.getAttribute("aria-hidden") === "false"; }

  async function openBrowser(startPath) {
    searchInput.value = "";
    setModalVisible(true);
    var path = text(startPath);
    try {
      await loadDirectories(path);
    } catch (err) {
      var message = text(err && err.message) || "加载目录失败";
      if (!path) {
        setBrowserFeedback(message, true);
        return;
      }
      try {
        await loadDirectories("");
        setBrowserFeedback(message + "，已切换到根目录。", true);
      } catch (rootErr) {
        setBrowserFeedback(text(rootErr && rootErr.message) || "加载目录失败", true);
      }
    }
  }

  function closeBrowser() {
    browser.submitAfterChoosing = false;
    setModalVisible(false);
  }

  upButton.addEventListener("click", function () {
    if (!browser.parentPath) return;
    loadDirectories(browser.parentPath).catch(function (err) {
      setBrowserFeedback(text(err && err.message) || "加载目录失败。", true);
    });
  });
  refreshButton.addEventListener("click", function () {
    loadDirectories(browser.currentPath).catch(function (err) {
      setBrowserFeedback(text(err && err.message) || "加载目录失败。", true);
    });
  });
  chooseButton.addEventListener("click", function () {
    if (!browser.currentPath) return;
    var chosen = browser.currentPath;
    var submitNow = browser.submitAfterChoosing;
    input.value = chosen;
    setFeedback("已选择：" + chosen);
    closeBrowser();
    if (submitNow) submitLibrary();
  });
  closeButton.addEventListener("click", closeBrowser);
  modal.querySelector(".browser-modal-backdrop").addEventListener("click", closeBrowser);
  window.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && isOpen()) {
      event.preventDefault();
      closeBrowser();
    }
  });
  searchInput.addEventListener("input", renderBrowser);
  browseButton.addEventListener("click", function () {
    openBrowser(input.value);
  });

  // Current libraries

  async function loadLibraries() {
    librariesNode.replaceChildren(el("p", "muted", "正在加载当前视频库..."));
    var libraries;
    try {
      var response = await fetch("/api/libraries/nav-state?libraryVisibility=all", { cache: "no-store" });
      var data = await readJSON(response);
      if (!response.ok) throw new Error(text(data.error) || "加载当前视频库失败");
      libraries = Array.isArray(data.libraries) ? data.libraries : [];
    } catch (err) {
      librariesNode.replaceChildren(el("p", "add-library-error", text(err && err.message) || "加载当前视频库失败"));
      return;
    }
    librariesNode.replaceChildren();
    if (!libraries.length) {
      librariesNode.appendChild(el("p", "muted", "当前还没有已添加的视频库。"));
      return;
    }
    libraries.forEach(function (library) {
      var card = el("div", "current-library-card");
      var pathButton = el("button", "current-library-path", library.rootPath);
      pathButton.type = "button";
      pathButton.addEventListener("click", function () {
        input.value = library.rootPath;
        input.focus();
        var end = input.value.length;
        input.setSelectionRange(end, end);
        setFeedback("已填入路径：" + library.rootPath);
      });
      card.appendChild(pathButton);
      var meta = [];
      if (text(library.displayName)) meta.push("名称：" + text(library.displayName));
      if (library.isHidden) meta.push("已隐藏");
      if (meta.length) card.appendChild(el("p", "current-library-meta muted", meta.join(" · ")));
      librariesNode.appendChild(card);
    });
  }

  // Submitting

  function setBusy(busy) {
    submitting = busy;
    submitButton.disabled = busy;
    browseButton.disabled = busy;
  }

  function askRescan(data, path) {
    var lead = text(data.message) || text(data.error) || "这个文件夹已经是视频库。";
    if (window.SelvaneConfirmDialog) {
      return window.SelvaneConfirmDialog.show({
        tone: "info",
        title: "视频库已存在",
        lead: lead,
        body: "要重新扫描这个视频库吗？重新扫描会更新视频、元数据和缩略图；取消则直接打开已有视频库。",
        path: path,
        confirmLabel: "重新扫描",
        cancelLabel: "直接打开",
      });
    }
    return Promise.resolve(window.confirm((text(data.message) || "视频库已存在。") + "\n\n是否重新扫描？取消将直接打开已有视频库。"));
  }

  async function post(path, rescan) {
    var response = await fetch("/api/libraries", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path: path, rescanExisting: rescan }),
    });
    var data = await readJSON(response);
    return { ok: response.ok, data: data };
  }

  async function submitLibrary() {
    var path = text(input.value);
    if (!path) {
      setFeedback("请先选择服务器上的文件夹路径。");
      browser.submitAfterChoosing = true;
      await openBrowser("");
      return;
    }
    if (submitting) return;
    setBusy(true);
    renderBrowser();
    setFeedback("正在提交扫描任务...");
    try {
      var reply = await post(path, false);
      if (!reply.ok && text(reply.data.code) === "library_exists") {
        var existing = text(reply.data.path) || path;
        var rescan = await askRescan(reply.data, existing);
        if (!rescan) {
          setFeedback("已取消重新扫描，正在打开已有视频库...");
          window.setTimeout(function () { openLibrary(existing); }, 300);
          return;
        }
        setFeedback("正在重新扫描已有视频库...");
        path = existing;
        reply = await post(existing, true);
      }
      if (!reply.ok) {
        setFeedback(text(reply.data.error) || "提交失败", true);
        return;
      }
      setFeedback((text(reply.data.message) || "已开始扫描。") + " 正在返回首页...");
      window.setTimeout(function () { openLibrary(path); }, 500);
    } catch (err) {
      setFeedback(text(err && err.message) || "提交失败", true);
    } finally {
      setBusy(false);
      renderBrowser();
      loadLibraries();
    }
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    submitLibrary();
  });

  var back = byId("addLibraryBackLink");
  if (back) back.href = homePath();
  renderBrowser();
  loadLibraries();
})();
