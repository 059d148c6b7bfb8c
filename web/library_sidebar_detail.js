// The library detail dialog of the sidebar: rename, cover upload, pin, hide,
// delete (two confirmations), and the footer of library actions whose order
// the user sets by dragging, applies to all libraries or copies from another
// one. Every change goes to the server first; the page reloads its state
// afterwards, and a failed order save puts the footer back as it was.
(function () {
  "use strict";
  if (window.SelvaneLibrarySidebarDetail) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneLibrarySidebarDetail: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneLibrarySidebarDetail", ["SelvaneLibrarySidebarShared"])) return;
  var shared = window.SelvaneLibrarySidebarShared;
  var text = shared.text;
  var el = shared.el;
  var button = shared.button;

  var THUMBNAIL_MODES = {
    single: ["单图模式", "显示左侧单张缩略图，并保留视频的完整摘要信息。"],
    minimal: ["极简模式", "只显示视频标题和文件大小两行信息。"],
  };
  var DEFAULT_MODE = ["缩略图模式", "显示整组缩略图，并保留视频的完整摘要信息。"];

  function create(options) {
    var opts = options || {};
    var modal = null;
    var parts = null;
    var activePath = "";
    var reorder = false;
    var dragId = "";
    var savingOrder = false;
    var deleting = false;
    var chosenFile = null;
    var uploading = false;

    function libraries() {
      return typeof opts.getLibraries === "function" ? opts.getLibraries() : [];
    }

    function activeLibrary() {
      if (!activePath) return null;
      return libraries().find(function (l) { return text(l.rootPath) === activePath; }) || null;
    }

    function feedback(message, isError) {
      if (typeof opts.setFeedback === "function") opts.setFeedback(message, isError);
    }

    function reload(path) {
      if (typeof opts.reloadState === "function") return opts.reloadState(path);
      return undefined;
    }

    function build() {
      modal = el("section", "browser-modal library-detail-modal hidden");
      modal.id = "libraryDetailModal";
      modal.setAttribute("aria-hidden", "true");
      modal.setAttribute("role", "dialog");
      modal.setAttribute("aria-modal", "true");
      var backdrop = el("div", "browser-modal-backdrop");
      var panel = el("div", "browser-modal-panel library-detail-panel");
      var head = el("header", "browser-modal-head library-detail-head");
      var heading = el("div", "library-detail-heading");
      heading.appendChild(el("p", "eyebrow", "视频库设置"));
      var title = el("h2", "library-detail-title");
      title.id = "libraryDetailTitle";
      modal.setAttribute("aria-labelledby", title.id);
      heading.appendChild(title);
      var headActions = el("div", "library-detail-head-actions");
      var pin = button("ghost-button library-detail-pin", "置顶到顶部");
      var hide = button("ghost-button library-detail-hide", "隐藏视频库");
      var close = button("ghost-button library-detail-close", "关闭");
      headActions.append(pin, hide, close);
      head.append(heading, headActions);

      var body = el("div", "library-detail-body");
      var hint = el("p", "library-detail-hint muted");
      var grid = el("div", "library-detail-grid");
      var danger = el("div", "library-detail-danger");
      var del = button("danger-button library-detail-delete", "删除视频库");
      danger.append(del, el("span", "library-detail-danger-note", "删除之后不可恢复"));
      body.append(hint, grid, danger);

      var footer = el("footer", "library-detail-footer");
      var actionRow = el("div", "library-detail-actions");
      var reorderButton = button("icon-button library-detail-reorder", "⇅");
      var applyAll = button("icon-button library-detail-apply-all", "⇶");
      applyAll.title = "将当前排序应用到所有视频库";
      applyAll.setAttribute("aria-label", applyAll.title);
      var copy = button("icon-button library-detail-copy", "❐");
      copy.title = "从其他视频库复制底部按钮顺序";
      copy.setAttribute("aria-label", copy.title);
      var reorderHint = el("p", "library-detail-reorder-hint hidden", "拖动下方标签即可调整弹窗底部按钮顺序。");
      footer.append(reorderHint, actionRow);

      var actionButtons = {};
      shared.getActions().forEach(function (action) {
        var b = button("ghost-button library-detail-action" +
          (action.detailButtonClassName ? " " + action.detailButtonClassName : ""), action.label);
        b.id = action.id;
        b.setAttribute("data-action-id", action.id);
        actionButtons[action.id] = b;
        bindActionButton(b, action);
      });
      actionRow.append(reorderButton, applyAll, copy);

      panel.append(head, body, footer);
      modal.append(backdrop, panel);
      document.body.appendChild(modal);
      parts = {
        title: title, pin: pin, hide: hide, close: close, body: body, hint: hint, grid: grid, danger: danger,
        del: del, footer: footer, actionRow: actionRow, reorder: reorderButton, applyAll: applyAll, copy: copy,
        reorderHint: reorderHint, actionButtons: actionButtons,
      };

      backdrop.addEventListener("click", close_);
      close.addEventListener("click", close_);
      window.addEventListener("keydown", function (event) {
        if (event.key !== "Escape" || !shared.modalVisible(modal)) return;
        if (document.body.classList.contains("confirm-dialog-open")) return;
        close_();
      });
      pin.addEventListener("click", function () { toggleFlag("/api/libraries/pin"); });
      hide.addEventListener("click", function () { toggleFlag("/api/libraries/hidden"); });
      del.addEventListener("click", deleteLibrary);
      reorderButton.addEventListener("click", function () {
        if (!activeLibrary() || savingOrder) return;
        setReorder(!reorder);
      });
      applyAll.addEventListener("click", applyOrderToAll);
      copy.addEventListener("click", copyOrder);
      footer.addEventListener("dragover", function (event) {
        if (reorder && dragId) event.preventDefault();
      });
      footer.addEventListener("drop", function (event) {
        if (!reorder || !dragId) return;
        if (event.target.closest && event.target.closest(".library-detail-action")) return;
        event.preventDefault();
        var order = currentOrder();
        if (order[order.length - 1] === dragId) return;
        var moved = order.filter(function (id) { return id !== dragId; }).concat([dragId]);
        dragId = "";
        applyFooterOrder(moved);
        saveOrder(moved);
      });
      setReorder(false);
    }

    function bindActionButton(b, action) {
      b.addEventListener("click", function (event) {
        if (reorder) {
          event.preventDefault();
          event.stopImmediatePropagation();
          return;
        }
        var library = activeLibrary();
        if (!library || b.disabled) return;
        window.location.href = shared.buildActionUrl(action, library.rootPath);
      }, true);
      b.addEventListener("dragstart", function (event) {
        if (!reorder || b.disabled || savingOrder) {
          event.preventDefault();
          return;
        }
        dragId = action.id;
        b.classList.add("is-dragging");
        if (event.dataTransfer) {
          event.dataTransfer.effectAllowed = "move";
          event.dataTransfer.setData("text/plain", action.id);
        }
      });
      b.addEventListener("dragend", function () {
        dragId = "";
        b.classList.remove("is-dragging");
      });
      b.addEventListener("dragover", function (event) {
        if (reorder && dragId && dragId !== action.id) event.preventDefault();
      });
      b.addEventListener("drop", function (event) {
        if (!reorder || !dragId) return;
        event.preventDefault();
        event.stopPropagation();
        dropOnto(action.id, event, b);
      });
    }

    function dropOnto(targetId, event, target) {
      var source = dragId;
      dragId = "";
      if (!source || source === targetId || savingOrder) return;
      var box = target.getBoundingClientRect();
      var dx = event.clientX - (box.left + box.width / 2);
      var dy = event.clientY - (box.top + box.height / 2);
      var after = Math.abs(dy) > Math.abs(dx) ? dy > 0 : dx > 0;
      var order = currentOrder();
      var sourceIndex = order.indexOf(source);
      var targetIndex = order.indexOf(targetId);
      order.splice(sourceIndex, 1);
      if (sourceIndex < targetIndex) targetIndex -= 1;
      var index = Math.min(order.length, Math.max(0, targetIndex + (after ? 1 : 0)));
      order.splice(index, 0, source);
      if (order.join(",") === currentOrder().join(",")) return;
      applyFooterOrder(order);
      saveOrder(order);
    }

    function currentOrder() {
      return Array.prototype.slice.call(parts.actionRow.querySelectorAll(".library-detail-action")).map(function (b) {
        return b.id;
      });
    }

    function applyFooterOrder(order) {
      var tools = [parts.reorder, parts.applyAll, parts.copy];
      shared.normalizeOrder(order).forEach(function (id) {
        if (parts.actionButtons[id]) parts.actionRow.appendChild(parts.actionButtons[id]);
      });
      tools.forEach(function (t) { parts.actionRow.appendChild(t); });
    }

    function setReorder(on) {
      reorder = Boolean(on);
      dragId = "";
      parts.footer.classList.toggle("reorder-enabled", reorder);
      parts.reorder.setAttribute("aria-pressed", reorder ? "true" : "false");
      parts.reorder.setAttribute("aria-label", reorder ? "结束底部按钮排序" : "开始底部按钮排序");
      parts.reorder.title = reorder ? "拖动底部按钮调整顺序，点击结束排序" : "点击后拖动底部按钮排序";
      parts.reorderHint.classList.toggle("hidden", !reorder);
      updateControls();
    }

    function sendOverride() {
      if (typeof opts.sendOverride === "function") opts.sendOverride();
    }

    function setToolsBusy(busy) {
      savingOrder = busy;
      updateControls();
    }

    async function saveOrder(order) {
      var library = activeLibrary();
      if (!library) return;
      setToolsBusy(true);
      try {
        var data = await shared.postJSON("/api/libraries/detail-action-order", { path: library.rootPath, actionIds: order });
        library.detailActionOrder = order.slice();
        sendOverride();
        feedback(text(data.message) || "已更新视频库弹窗按钮顺序。", false);
      } catch (err) {
        applyFooterOrder(library.detailActionOrder);
        feedback(text(err && err.message) || "请求失败", true);
      } finally {
        setToolsBusy(false);
      }
    }

    async function applyOrderToAll() {
      var library = activeLibrary();
      if (!library || savingOrder || !window.SelvaneConfirmDialog) return;
      var name = shared.getDisplayName(library);
      var ok = await window.SelvaneConfirmDialog.show({
        title: "应用到底部按钮排序到所有视频库",
        lead: "确定要把“" + name + "”当前的底部按钮顺序应用到所有视频库吗？",
        body: "此操作会覆盖其他视频库当前各自保存的底部按钮顺序，请确认后再继续。",
        name: name,
        path: library.rootPath,
        confirmLabel: "应用到全部",
        cancelLabel: "我再想想",
        tone: "warning",
      });
      if (!ok || savingOrder) return;
      var order = currentOrder();
      setToolsBusy(true);
      try {
        var data = await shared.postJSON("/api/libraries/detail-action-order/apply-all", {
          path: library.rootPath, actionIds: order,
        });
        libraries().forEach(function (l) { l.detailActionOrder = order.slice(); });
        sendOverride();
        feedback(text(data.message) || "已将当前底部按钮顺序应用到所有视频库。", false);
      } catch (err) {
        feedback(text(err && err.message) || "请求失败", true);
      } finally {
        setToolsBusy(false);
      }
    }

    async function copyOrder() {
      var library = activeLibrary();
      if (!library || savingOrder) return;
      var others = libraries().filter(function (l) { return text(l.rootPath) !== activePath; });
      if (!others.length) {
        feedback("当前没有其他视频库可供复制底部按钮顺序。", true);
        return;
      }
      if (!window.SelvaneConfirmDialog) return;
      var name = shared.getDisplayName(library);
      var chosen = await window.SelvaneConfirmDialog.choose({
        title: "选择来源视频库",
        lead: "请选择一个来源视频库，将它的底部按钮顺序复制到“" + name + "”。",
        body: "确认后会立即覆盖当前视频库已保存的底部按钮顺序。",
        fieldLabel: "来源视频库",
        fieldHint: "只会复制底部按钮顺序，不会修改视频内容或其他设置。",
        choices: others.map(function (l) { return { value: l.rootPath, label: shared.getDisplayName(l) }; }),
        confirmLabel: "复制到当前视频库",
        cancelLabel: "我再想想",
        tone: "info",
      });
      if (!chosen || savingOrder) return;
      var source = libraries().find(function (l) { return text(l.rootPath) === chosen; });
      if (!source) {
        feedback("未找到要复制的视频库。", true);
        return;
      }
      var order = shared.normalizeOrder(source.detailActionOrder);
      setToolsBusy(true);
      try {
        var data = await shared.postJSON("/api/libraries/detail-action-order", { path: library.rootPath, actionIds: order });
        library.detailActionOrder = order.slice();
        applyFooterOrder(order);
        sendOverride();
        feedback(text(data.message) || "已复制底部按钮顺序。", false);
      } catch (err) {
        feedback(text(err && err.message) || "请求失败", true);
      } finally {
        setToolsBusy(false);
      }
    }

    async function toggleFlag(path) {
      var library = activeLibrary();
      if (!library) return;
      try {
        var data = await shared.postJSON(path, { path: library.rootPath });
        feedback(text(data.message) || "已更新视频库设置。", false);
        await reload(library.rootPath);
      } catch (err) {
        feedback(text(err && err.message) || "请求失败", true);
      }
    }

    async function deleteLibrary() {
      var library = activeLibrary();
      if (!library || deleting || !window.SelvaneConfirmDialog) return;
      var name = shared.getDisplayName(library);
      var first = await window.SelvaneConfirmDialog.show({
        title: "确认删除视频库",
        lead: "确定要删除“" + name + "”吗？",
        body: "这会从左侧视频库列表移除该视频库，但删除操作还需要你再确认一次。",
        name: name, path: library.rootPath, confirmLabel: "继续删除", cancelLabel: "我再想想", tone: "danger",
      });
      if (!first) return;
      var second = await window.SelvaneConfirmDialog.show({
        title: "最后确认删除视频库",
        lead: "最后确认：删除“" + name + "”",
        body: "删除后会清空该视频库的视频记录、缩略图和扫描历史，且无法恢复。",
        name: name, path: library.rootPath, confirmLabel: "确认删除", cancelLabel: "取消", tone: "danger",
      });
      if (!second) return;
      deleting = true;
      parts.del.disabled = true;
      try {
        var data = await shared.postJSON("/api/libraries/delete", { path: library.rootPath });
        close_();
        feedback(text(data.message) || "已删除视频库。", false);
        var selected = typeof opts.getSelectedLibraryPath === "function" ? text(opts.getSelectedLibraryPath()) : "";
        await reload(selected === library.rootPath ? "" : selected);
      } catch (err) {
        feedback(text(err && err.message) || "请求失败", true);
      } finally {
        deleting = false;
        updateControls();
      }
    }

    async function saveName(input) {
      var library = activeLibrary();
      if (!library) return;
      try {
        var data = await shared.postJSON("/api/libraries/name", { path: library.rootPath, name: input.value.trim() });
        feedback(text(data.message) || "已更新视频库名称。", false);
        await reload(library.rootPath);
      } catch (err) {
        feedback(text(err && err.message) || "请求失败", true);
      }
    }

    async function upload(uploadButton) {
      var library = activeLibrary();
      if (!library || !chosenFile || uploading) return;
      uploading = true;
      uploadButton.disabled = true;
      uploadButton.textContent = "上传中...";
      try {
        var data = await shared.uploadThumbnail(library.rootPath, chosenFile);
        chosenFile = null;
        feedback(text(data.message) || "已更新视频库缩略图。", false);
        uploading = false;
        await reload(library.rootPath);
      } catch (err) {
        feedback(text(err && err.message) || "上传视频库缩略图失败", true);
      } finally {
        uploading = false;
        if (uploadButton.isConnected) {
          uploadButton.textContent = "上传缩略图";
          uploadButton.disabled = !chosenFile;
        }
      }
    }

    function card(label, wide) {
      var node = el("div", "library-detail-card" + (wide ? " is-wide" : ""));
      node.appendChild(el("span", "library-detail-card-label", label));
      return node;
    }

    function infoCard(label, value) {
      var node = card(label);
      node.appendChild(el("strong", "library-detail-card-value", value));
      return node;
    }

    function nameCard(library) {
      var node = card("视频库名称");
      var row = el("div", "library-detail-name-row");
      var input = el("input", "library-detail-name-input");
      input.type = "text";
      input.value = text(library.displayName);
      input.placeholder = "留空则使用目录名";
      input.setAttribute("aria-label", "视频库名称");
      var save = button("primary-button library-detail-name-save", "保存名称");
      save.addEventListener("click", function () { saveName(input); });
      input.addEventListener("keydown", function (event) {
        if (event.key === "Enter") {
          event.preventDefault();
          saveName(input);
        }
      });
      row.append(input, save);
      node.appendChild(row);
      return node;
    }

    function coverCard(library) {
      var node = card("视频库缩略图");
      var frame = el("div", "library-detail-cover");
      var url = shared.coverUrl(library);
      if (url) {
        var img = el("img");
        img.src = url;
        img.alt = shared.getDisplayName(library) + " 的视频库缩略图";
        frame.appendChild(img);
      } else {
        frame.appendChild(el("span", "library-cover-empty", "暂无缩略图"));
      }
      var status = library.thumbnailCustomized ? "当前使用已上传的自定义缩略图"
        : text(library.thumbnailUrl) ? "当前使用视频库中最新视频的首张缩略图" : "当前还没有可显示的缩略图";
      var input = el("input", "library-detail-cover-file");
      input.type = "file";
      input.accept = "image/jpeg,image/png,image/webp,image/gif";
      input.tabIndex = -1;
      var picker = el("div", "library-detail-cover-picker");
      picker.tabIndex = 0;
      picker.setAttribute("role", "button");
      picker.setAttribute("aria-label", "选择视频库缩略图文件");
      var pickerAction = el("span", "library-detail-cover-picker-action");
      var pickerName = el("span", "library-detail-cover-picker-name");
      picker.append(pickerAction, pickerName);
      var uploadButton = button("primary-button library-detail-cover-upload", "上传缩略图");
      var chosenLine = el("p", "library-detail-cover-chosen muted");
      function showChoice() {
        pickerAction.textContent = chosenFile ? "重新选择" : "选择图片";
        pickerName.textContent = chosenFile ? chosenFile.name : "点击选择缩略图文件";
        chosenLine.textContent = chosenFile ? "已选择：" + chosenFile.name + " · " + shared.formatSize(chosenFile.size) : "";
        chosenLine.classList.toggle("hidden", !chosenFile);
        uploadButton.disabled = !chosenFile || uploading;
      }
      picker.addEventListener("click", function () { input.click(); });
      picker.addEventListener("keydown", function (event) {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          input.click();
        }
      });
      input.addEventListener("change", function () {
        chosenFile = input.files && input.files[0] ? input.files[0] : null;
        showChoice();
      });
      uploadButton.addEventListener("click", function () { upload(uploadButton); });
      showChoice();
      var controls = el("div", "library-detail-cover-controls");
      controls.append(picker, uploadButton);
      node.append(frame, el("p", "library-detail-cover-status", status),
        el("p", "muted library-detail-cover-hint", "可上传一张图片作为左侧视频库目录的封面。支持 JPG、PNG、WEBP、GIF，最大 8 MB。"),
        input, controls, chosenLine);
      return node;
    }

    function statusText(library) {
      var custom = typeof opts.getStatusText === "function" ? text(opts.getStatusText(library)) : "";
      if (custom) return custom;
      return shared.hasScanned(library) ? "空闲，等待下次扫描" : "尚未开始扫描";
    }

    function render() {
      if (!modal) build();
      var library = activeLibrary();
      var scroll = shared.readScroll(parts.body);
      parts.grid.textContent = "";
      if (!library) {
        parts.title.textContent = "视频库相关信息";
        parts.hint.textContent = "点击视频库卡片右下角的设置按钮后，可以在这里查看详细信息。";
        updateControls();
        return;
      }
      var name = shared.getDisplayName(library);
      parts.title.textContent = name + " · 视频库相关信息";
      parts.hint.textContent = "当前视频库共收录 " + shared.formatCount(library.videoCount) +
        " 个视频，可在这里查看路径、扫描时间、缩略图和显示方式。";
      var mode = THUMBNAIL_MODES[text(library.thumbnailMode)] || DEFAULT_MODE;
      var minutes = Number(library.autoScanMinutes) || 0;
      var root = infoCard("根目录", text(library.rootPath));
      root.classList.add("is-wide");
      var status = infoCard("当前状态", statusText(library));
      status.classList.add("is-wide");
      parts.grid.append(
        nameCard(library),
        coverCard(library),
        infoCard("视频库名称", name),
        infoCard("视频数量", shared.formatCount(library.videoCount) + " 个"),
        infoCard("文件总大小", shared.formatSize(library.totalBytes)),
        infoCard("缩略图模式", mode[0] + "：" + mode[1]),
        infoCard("自动扫描", minutes > 0 ? "每 " + minutes + " 分钟" : "已关闭"),
        infoCard("首页显示", library.isHidden ? "已隐藏，默认不显示" : "正常显示"),
        infoCard("左侧排序", library.isPinned ? "已置顶显示" : "按普通顺序显示"),
        infoCard("加入时间", shared.formatDateTime(library.createdAt, "未知")),
        infoCard("最近更新时间", shared.formatDateTime(library.updatedAt, "未知")),
        infoCard("上次扫描", shared.formatDateTime(library.lastScannedAt, "未扫描")),
        status,
        root
      );
      updateControls();
      applyFooterOrder(library.detailActionOrder);
      shared.applyScroll(parts.body, scroll);
    }

    function updateControls() {
      if (!parts) return;
      var library = activeLibrary();
      var none = !library;
      parts.pin.disabled = none;
      parts.hide.disabled = none;
      parts.pin.classList.toggle("active", Boolean(library && library.isPinned));
      parts.hide.textContent = library && library.isHidden ? "显示视频库" : "隐藏视频库";
      parts.hide.classList.toggle("active", Boolean(library && library.isHidden));
      parts.del.disabled = none || deleting;
      parts.danger.classList.toggle("hidden", none);
      parts.reorder.disabled = none || savingOrder;
      parts.applyAll.disabled = none || savingOrder;
      parts.copy.disabled = none || savingOrder || libraries().length < 2;
      Object.keys(parts.actionButtons).forEach(function (id) {
        var b = parts.actionButtons[id];
        var action = shared.getActions().find(function (a) { return a.id === id; });
        b.disabled = none;
        var active = Boolean(library && action && shared.isActionActive(action, library.rootPath));
        b.classList.toggle("active", active);
        b.setAttribute("aria-pressed", active ? "true" : "false");
        b.draggable = reorder && !none && !savingOrder;
      });
    }

    function open(rootPath) {
      if (!modal) build();
      activePath = text(rootPath);
      chosenFile = null;
      render();
      shared.setModalVisible(modal, true);
      parts.close.focus();
    }

    // The keyboard goes back to the gear that opened the dialog, so Escape
    // and Tab go on from where the user was.
    function close_() {
      if (!modal) return;
      var wasShown = shared.modalVisible(modal);
      var path = activePath;
      setReorder(false);
      activePath = "";
      chosenFile = null;
      updateControls();
      shared.setModalVisible(modal, false);
      var opener = wasShown && path && typeof opts.findOpener === "function" ? opts.findOpener(path) : null;
      if (opener) opener.focus();
    }

    function sync() {
      if (!modal) return;
      if (!activePath) {
        updateControls();
        return;
      }
      if (!activeLibrary()) {
        close_();
        return;
      }
      if (shared.modalVisible(modal)) render();
      else updateControls();
    }

    return {
      open: open,
      close: close_,
      render: render,
      sync: sync,
      isOpen: function () { return shared.modalVisible(modal); },
      getActivePath: function () { return activePath; },
    };
  }

  window.SelvaneLibrarySidebarDetail = Object.freeze({ create: create });
})();
