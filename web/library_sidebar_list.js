// The cards of the library sidebar: cover, name, path and counters of each
// library, a gear that opens the detail dialog, and, on mobile pages, the
// library chips. Names and paths are user data and always go in as text.
(function () {
  "use strict";
  if (window.SelvaneLibrarySidebarList) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLibrarySidebarList: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneLibrarySidebarList", ["SelvaneLibrarySidebarShared"])) return;
  var shared = window.SelvaneLibrarySidebarShared;
  var text = shared.text;
  var el = shared.el;

  function create(options) {
    var opts = options || {};

    function selectedPath() {
      return typeof opts.getSelectedLibraryPath === "function" ? text(opts.getSelectedLibraryPath()) : "";
    }

    function select(library) {
      if (typeof opts.onSelectLibrary === "function") opts.onSelectLibrary(library);
    }

    function metaLine(library) {
      var badges = [];
      if (library.isHidden) badges.push("已隐藏");
      if (library.isPinned) badges.push("已置顶");
      if (library.isDefault) badges.push("默认");
      if (library.thumbnailCustomized) badges.push("自定义封面");
      var head = badges.length ? badges.join(" / ") + "  |  " : "";
      return head + "视频数：" + shared.formatCount(library.videoCount) + "  |  上次扫描：" +
        shared.formatDateTime(library.lastScannedAt, "未扫描");
    }

    function cardFor(library, selected) {
      var name = shared.getDisplayName(library);
      var card = el("article", "library-card" + (selected ? " active" : ""));
      card.tabIndex = 0;
      card.setAttribute("role", "button");
      card.setAttribute("data-library-path", library.rootPath);
      if (selected) card.setAttribute("aria-current", "true");
      if (library.isPinned) card.appendChild(el("span", "library-card-badge", "置顶"));
      var frame = el("div", "library-card-cover");
      var url = shared.coverUrl(library);
      if (url) {
        var img = el("img");
        img.src = url;
        img.alt = name + " 的视频库缩略图";
        img.loading = "lazy";
        frame.appendChild(img);
      } else {
        frame.appendChild(el("span", "library-cover-empty", "暂无缩略图"));
      }
      var gear = shared.button("library-card-gear", "⚙");
      gear.title = "查看 " + name + " 的视频库信息";
      gear.setAttribute("aria-label", "查看 " + library.rootPath + " 的视频库信息");
      gear.addEventListener("click", function (event) {
        event.stopPropagation();
        if (typeof opts.onOpenDetail === "function") opts.onOpenDetail(library);
      });
      frame.appendChild(gear);
      card.append(frame, el("h3", "library-card-name", name), el("p", "library-card-path", library.rootPath),
        el("p", "library-card-meta", metaLine(library)));
      card.addEventListener("click", function () { select(library); });
      card.addEventListener("keydown", function (event) {
        if (event.target !== card) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          select(library);
        }
      });
      return card;
    }

    function renderCards(libraries) {
      var list = opts.listNode;
      if (opts.countNode) opts.countNode.textContent = String(libraries.length);
      list.textContent = "";
      var empty = libraries.length === 0;
      list.classList.toggle("stack", empty);
      list.classList.toggle("empty-state", empty);
      if (empty) {
        var message = typeof opts.getEmptyMessage === "function" ? text(opts.getEmptyMessage()) : "";
        list.textContent = message || "还没有视频库。";
        return;
      }
      var selected = selectedPath();
      libraries.forEach(function (library) {
        if (!text(library.rootPath)) return;
        list.appendChild(cardFor(library, text(library.rootPath) === selected));
      });
    }

    function chipCount(library) {
      return shared.formatCount(library.videoCount) + " 个视频";
    }

    function renderChips(libraries) {
      var node = opts.mobileChipListNode;
      if (!node) return;
      var mode = shared.getVisibilityMode();
      if (window.SelvaneMobileLibraryBar) {
        window.SelvaneMobileLibraryBar.render({
          container: node,
          libraries: libraries,
          selectedLibraryPath: selectedPath(),
          libraryVisibilityMode: mode,
          getTitle: shared.getDisplayName,
          getCountLabel: chipCount,
          onLibrarySettingsChanged: typeof opts.reloadState === "function" ? function () {
            return opts.reloadState(selectedPath());
          } : undefined,
          onSelect: function (path) {
            var library = libraries.find(function (l) { return text(l.rootPath) === path; });
            if (library) select(library);
          },
        });
        return;
      }
      node.textContent = "";
      if (!libraries.length) {
        var hidden = mode === "hidden";
        var emptyBox = el("div", "mobile-library-empty");
        emptyBox.append(el("strong", "", hidden ? "还没有隐藏库" : "还没有视频库"),
          el("p", "muted", hidden ? "先在桌面端把视频库设为隐藏，移动端这里就会自动出现内容。"
            : "先在桌面端添加视频库，移动端这里就会自动出现内容。"));
        node.appendChild(emptyBox);
        return;
      }
      var selected = selectedPath();
      libraries.forEach(function (library) {
        var active = text(library.rootPath) === selected;
        var chip = shared.button("mobile-library-chip" + (active ? " is-active" : ""));
        chip.append(el("span", "mobile-library-chip-title", shared.getDisplayName(library)),
          el("span", "mobile-library-chip-count", chipCount(library)));
        chip.addEventListener("click", function () {
          if (!active) select(library);
        });
        node.appendChild(chip);
      });
    }

    // The gear of a library's card as drawn now: cards are redrawn after
    // every change, so an element kept from before may be gone.
    function gearFor(rootPath) {
      var path = text(rootPath);
      var cards = opts.listNode ? opts.listNode.querySelectorAll(".library-card") : [];
      for (var i = 0; i < cards.length; i += 1) {
        if (cards[i].getAttribute("data-library-path") === path) return cards[i].querySelector(".library-card-gear");
      }
      return null;
    }

    return { renderCards: renderCards, renderChips: renderChips, gearFor: gearFor };
  }

  window.SelvaneLibrarySidebarList = Object.freeze({ create: create });
})();
