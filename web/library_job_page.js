// What the per-library job pages (subtitles, duplicate videos, 360p copies)
// share on desktop and phone: the layout and visibility mode, the library
// remembered by the phone pages, the URL rewrite, JSON requests that turn a
// failed reply into its error text, the library list (sidebar or chips),
// dates, progress and server addresses checked before they become links,
// and the tabbed job lists with their cards and two-step confirmations.
(function () {
  "use strict";
  if (window.SelvaneLibraryJobPage) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLibraryJobPage: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneLibraryJobPage", ["SelvaneLibraryVisibility", "SelvaneJsonRequests", "SelvaneWebShared"])) return;
  var text = D.text;
  var el = D.el;
  var lastSegment = D.lastSegment;
  var visibility = window.SelvaneLibraryVisibility;

  var num = D.number;

  var mobile = window.location.pathname.indexOf("/m/") === 0;

  var hidden = visibility.isHidden();

  function rememberLibraryPath(path) {
    visibility.writeSelectedLibraryPath(path);
  }

  // The library a page starts with: the URL's, else on phones the stored one.
  function initialLibraryPath() {
    var fromUrl = text(new URLSearchParams(window.location.search).get("libraryPath"));
    return fromUrl || (mobile ? visibility.readSelectedLibraryPath() : "");
  }

  // Rewrites the page's query in place from ordered [key, value] pairs (blank
  // values left out); phone pages tell the dock which library is selected.
  function rewriteUrl(pairs, libraryPath) {
    var query = new URLSearchParams();
    pairs.forEach(function (pair) {
      if (text(pair[1])) query.set(pair[0], text(pair[1]));
    });
    var search = query.toString();
    var next = window.location.pathname + (search ? "?" + search : "") + window.location.hash;
    if (next !== window.location.pathname + window.location.search + window.location.hash) {
      window.history.replaceState(window.history.state, "", next);
    }
    if (mobile) {
      window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: text(libraryPath) } }));
    }
  }

  function visibilityQuery() {
    var query = new URLSearchParams();
    if (hidden) query.set("libraryVisibility", "hidden");
    return query;
  }

  // GET without caching; a failed reply throws `failure(status, data)`.
  async function getOrFail(url, failure) {
    var reply = await window.SelvaneJsonRequests.sendJSON(url, undefined, { cache: "no-store" });
    if (!reply.ok) throw new Error(failure(reply.status, reply.data));
    return reply.data;
  }

  // POST of a JSON body; a failed reply throws its error text, else fallback.
  function libraryName(libraries, path) {
    var library = (libraries || []).find(function (l) { return l && text(l.rootPath) === text(path); });
    return (library && text(library.displayName)) || lastSegment(path) || "未命名视频库";
  }

  var phoneDates = new Intl.DateTimeFormat("zh-CN", {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
  });

  // The server writes unknown times as the zero time of year 1.
  function formatDate(value) {
    var raw = text(value);
    if (!raw) return "未知时间";
    var date = new Date(raw);
    if (isNaN(date.getTime()) || date.getUTCFullYear() <= 1) return "未知时间";
    return mobile ? phoneDates.format(date) : date.toLocaleString();
  }

  function hasDate(value) {
    var date = new Date(text(value));
    return Boolean(text(value)) && !isNaN(date.getTime()) && date.getUTCFullYear() > 1;
  }

  function percent(current, total) {
    if (!(num(total) > 0)) return 0;
    return Math.min(100, Math.max(0, Math.round((100 * num(current)) / num(total))));
  }

  var localUrl = window.SelvaneWebShared.localUrl;

  function versioned(url, version) {
    return window.SelvaneWebShared.appendVersion(localUrl(url), version);
  }

  // A player address with the page's context; phone links stay under /m/.
  function playerUrl(options) {
    var context = window.SelvanePlayerContext;
    if (!context) {
      console.error("library job page: SelvanePlayerContext is missing");
      var query = new URLSearchParams();
      Object.keys(options.params || {}).forEach(function (key) {
        if (text(options.params[key])) query.set(key, text(options.params[key]));
      });
      query.set("code", text(options.videoCode));
      if (options.startSeconds !== undefined) query.set("t", String(options.startSeconds));
      if (options.quality) query.set("quality", options.quality);
      return (mobile ? "./player.html?" : "/player.html?") + query.toString();
    }
    var url = context.buildPlayerUrl({
      videoCode: options.videoCode,
      startSeconds: options.startSeconds,
      quality: options.quality,
      context: { source: options.source, route: options.route, params: options.params },
    });
    return mobile ? "." + url : url;
  }

  // Opens in a new tab on desktop, in the same tab on phones.
  function playerLink(className, content, url) {
    var link = el("a", className, content);
    link.href = url;
    if (!mobile) {
      link.target = "_blank";
      link.rel = "noopener";
    }
    return link;
  }

  // The library list: the sidebar on desktop, the chip bar on phones.
  // `config`: getSelectedLibraryPath, onSelect(path), reload(path),
  // emptyTitle, emptyDescription, setFeedback.
  function createLibraryList(config) {
    var sidebar = null;
    if (!mobile) {
      if (!window.SelvaneLibrarySidebar) console.error("library job page: SelvaneLibrarySidebar is missing");
      else {
        sidebar = window.SelvaneLibrarySidebar.create({
          listNode: document.getElementById("libraryList"),
          countNode: document.getElementById("libraryCount"),
          getSelectedLibraryPath: config.getSelectedLibraryPath,
          onSelectLibrary: function (library) { return config.onSelect(library.rootPath); },
          reloadState: function (path) { return config.reload(text(path)); },
          setFeedback: config.setFeedback,
        });
      }
    } else if (!window.SelvaneMobileLibraryBar) {
      console.error("library job page: SelvaneMobileLibraryBar is missing");
    }

    function afterChange(libraries, change) {
      var selected = text(config.getSelectedLibraryPath());
      if (!change || change.action !== "delete" || text(change.path) !== selected) return selected;
      var rest = libraries.filter(function (l) { return text(l.rootPath) !== text(change.path); });
      return rest.length ? text(rest[0].rootPath) : "";
    }

    return function render(libraries) {
      var list = Array.isArray(libraries) ? libraries : [];
      if (sidebar) sidebar.render(list);
      if (mobile && window.SelvaneMobileLibraryBar) {
        window.SelvaneMobileLibraryBar.render({
          libraries: list,
          selectedLibraryPath: config.getSelectedLibraryPath(),
          libraryVisibilityMode: hidden ? "hidden" : "visible",
          emptyTitle: hidden ? "还没有隐藏库" : "还没有视频库",
          emptyDescription: hidden ? config.emptyDescription.hidden : config.emptyDescription.visible,
          showEmptyState: true,
          getTitle: function (library) { return libraryName([library], library.rootPath); },
          onSelect: function (path) { return config.onSelect(path); },
          onLibrarySettingsChanged: function (change) { return config.reload(afterChange(list, change)); },
        });
      }
    };
  }

  // The tab a job page opens on: "running" or "failed" from the URL, else
  // the page's own list of finished jobs.
  function initialTaskTab(defaultTab) {
    var asked = new URLSearchParams(window.location.search).get("taskTab");
    return asked === "running" || asked === "failed" ? asked : defaultTab;
  }

  var countFormat = new Intl.NumberFormat("zh-CN");

  // The count in a page's total chip.
  function countLabel(count) {
    return mobile ? countFormat.format(count) + " 项" : String(count);
  }

  function finishedDate(entry) {
    return formatDate(hasDate(entry.finishedAt) ? entry.finishedAt : entry.updatedAt);
  }

  function emptyState(texts) {
    if (!mobile) return el("p", "task-empty muted", texts[0]);
    var box = el("div", "mobile-empty-state");
    box.append(el("strong", "", texts[0]), el("span", "muted", texts[1]));
    return box;
  }

  function progressBar(value) {
    var bar = el("div", "cache-progress");
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    bar.setAttribute("aria-valuenow", String(value));
    var fill = el("span", "cache-progress-fill");
    fill.style.width = value + "%";
    bar.appendChild(fill);
    return bar;
  }

  function taskBadge(label, status) {
    var node = el("span", "task-badge", label);
    node.setAttribute("data-status", status);
    return node;
  }

  // A job's card: its title and badge (or the badge's side column) in the head.
  function taskCard(className, entry, title, side) {
    var card = el("article", "task-card " + className);
    card.setAttribute("data-video-code", text(entry.videoCode));
    var head = el("div", "task-card-head");
    head.append(title, side);
    card.appendChild(head);
    return card;
  }

  function lazyImage(src) {
    var img = el("img");
    img.src = src;
    img.alt = "";
    img.loading = "lazy";
    return img;
  }

  // The three tabs of a job page over `state.lists`: running, the page's own
  // finished list (`doneTab`) and failed, one panel a tab. `config`: doneTab,
  // tabAttribute, listPrefix, state (its `activeTab` is switched here),
  // emptyTexts(tab), cards (tab -> card of an entry), onSwitch() after a tab
  // was chosen.
  function createTaskTabs(config) {
    var state = config.state;
    var tabs = ["running", config.doneTab, "failed"];
    var labels = { running: "正在运行", failed: "失败任务" };
    labels[config.doneTab] = "已完成";

    function tabNode(tab) {
      return document.querySelector("[" + config.tabAttribute + '="' + tab + '"]');
    }

    function renderTabs() {
      tabs.forEach(function (tab) {
        var node = tabNode(tab);
        if (!node) return;
        var active = tab === state.activeTab;
        var count = state.lists[tab].length;
        node.classList.toggle("is-active", active);
        node.querySelector(".task-tab-count").textContent = String(count);
        if (mobile) node.setAttribute("aria-pressed", active ? "true" : "false");
        else {
          node.setAttribute("aria-selected", active ? "true" : "false");
          node.setAttribute("aria-label", labels[tab] + "，共 " + count + " 条任务");
        }
      });
    }

    function renderLists() {
      tabs.forEach(function (tab) {
        var panel = document.getElementById(config.listPrefix + tab);
        panel.classList.toggle("hidden", tab !== state.activeTab);
        panel.replaceChildren();
        var entries = state.lists[tab];
        if (!entries.length) {
          panel.appendChild(emptyState(config.emptyTexts(tab)));
          return;
        }
        entries.forEach(function (entry) { panel.appendChild(config.cards[tab](entry)); });
      });
    }

    tabs.forEach(function (tab) {
      var node = tabNode(tab);
      if (!node) return;
      node.addEventListener("click", function () {
        state.activeTab = tab;
        config.onSwitch();
      });
    });

    return {
      renderTabs: renderTabs,
      renderLists: renderLists,
      // The tab as the URL keeps it: the default one is left out.
      queryValue: function () { return state.activeTab === config.doneTab ? "" : state.activeTab; },
    };
  }

  // The load of a job page's state. `config`: loadState() (rejects with the
  // error to show), state (`loaded`, `failedFirstLoad`), render(), setFeedback.
  // `fresh` marks a first load or another library, which clears the phone's
  // message; a reload after an action keeps the action's message.
  function createStateLoad(config) {
    var state = config.state;
    return function load(fallback, fresh) {
      if (mobile && fresh) config.setFeedback("");
      return config.loadState().catch(function (err) {
        if (!state.loaded) {
          state.failedFirstLoad = true;
          config.render();
        }
        config.setFeedback(text(err && err.message) || fallback, true);
      });
    };
  }

  // Asks each question in turn and stops at the first refusal: on phones
  // the browser's confirm with the step's `phone` text, on desktop the
  // confirm dialog with the step's `desktop` options.
  async function confirmSteps(steps) {
    if (!mobile && !window.SelvaneConfirmDialog) {
      console.error("library job page: SelvaneConfirmDialog is missing");
      return false;
    }
    for (var i = 0; i < steps.length; i += 1) {
      var ok = mobile ? window.confirm(steps[i].phone) : await window.SelvaneConfirmDialog.show(steps[i].desktop);
      if (!ok) return false;
    }
    return true;
  }

  function feedback(id) {
    var node = document.getElementById(id);
    if (window.SelvaneFeedback) return window.SelvaneFeedback.create(node);
    console.error("library job page: SelvaneFeedback is missing");
    return function (message) { if (node) node.textContent = text(message); };
  }

  window.SelvaneLibraryJobPage = Object.freeze({
    mobile: mobile,
    hidden: hidden,
    text: text,
    num: num,
    initialLibraryPath: initialLibraryPath,
    rememberLibraryPath: rememberLibraryPath,
    rewriteUrl: rewriteUrl,
    visibilityQuery: visibilityQuery,
    getJSON: getOrFail,
    postJSON: window.SelvaneJsonRequests.postJSON,
    libraryName: libraryName,
    formatDate: formatDate,
    hasDate: hasDate,
    percent: percent,
    localUrl: localUrl,
    versioned: versioned,
    playerUrl: playerUrl,
    playerLink: playerLink,
    createLibraryList: createLibraryList,
    feedback: feedback,
    initialTaskTab: initialTaskTab,
    countLabel: countLabel,
    finishedDate: finishedDate,
    emptyState: emptyState,
    progressBar: progressBar,
    taskBadge: taskBadge,
    taskCard: taskCard,
    lazyImage: lazyImage,
    createTaskTabs: createTaskTabs,
    createStateLoad: createStateLoad,
    confirmSteps: confirmSteps,
  });
})();
