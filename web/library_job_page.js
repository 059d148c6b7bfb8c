// What the per-library job pages (subtitles, duplicate videos, 360p copies)
// share on desktop and phone: the layout and visibility mode, the library
// remembered by the phone pages, the URL rewrite, JSON requests that turn a
// failed reply into its error text, the library list (sidebar or chips),
// dates, progress and server addresses checked before they become links.
(function () {
  "use strict";
  if (window.SelvaneLibraryJobPage) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLibraryJobPage: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneLibraryJobPage", ["SelvaneLibraryVisibility", "SelvaneJsonRequests"])) return;
  var text = D.text;
  var lastSegment = D.lastSegment;
  var visibility = window.SelvaneLibraryVisibility;

  function num(value) {
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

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

  // Only addresses of this server reach href and src: a path from its root.
  function localUrl(value) {
    var url = text(value);
    if (!/^\/(?![\/\\])/.test(url)) return "";
    return url;
  }

  function versioned(url, version) {
    var u = localUrl(url);
    if (!u || !text(version)) return u;
    return u + (u.indexOf("?") >= 0 ? "&" : "?") + "v=" + encodeURIComponent(text(version));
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
    var link = window.SelvaneDomBuilders.el("a", className, content);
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
  });
})();
