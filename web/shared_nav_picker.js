// The quick-action picker of the top navigation: which library actions the
// bar shows and in what order, with search, bulk choices, drag to reorder,
// the user's account link and logout. It edits a copy of the navigation
// state and only a successful save changes the bar.
(function () {
  "use strict";
  if (window.SelvaneSharedNavPicker) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneSharedNavPicker: SelvaneDomBuilders is missing");
  var text = D.text;
  var el = D.el;
  var button = D.button;
  if (!D.requireModules("SelvaneSharedNavPicker", ["SelvaneSharedNavBase"])) return;
  var base = window.SelvaneSharedNavBase;

  function create(options) {
    var opts = options || {};
    var navState = opts.navState || {};
    var modal = null;
    var parts = null;
    var state = { selected: [], order: [], search: "", saving: false, dragId: "" };
    var setFeedback = function () {};

    function build() {
      modal = el("section", "browser-modal quick-action-picker-modal hidden");
      modal.id = "quickActionPickerModal";
      modal.setAttribute("aria-hidden", "true");
      modal.setAttribute("role", "dialog");
      modal.setAttribute("aria-modal", "true");
      var backdrop = el("div", "browser-modal-backdrop");
      var panel = el("div", "browser-modal-panel quick-action-picker-panel");
      var head = el("header", "browser-modal-head");
      var title = el("h2", "quick-action-picker-title", "顶部导航按钮");
      title.id = "quickActionPickerTitle";
      modal.setAttribute("aria-labelledby", title.id);
      var headActions = el("div", "quick-action-picker-head-actions");
      var logout = button("ghost-button quick-action-picker-logout", "退出登录");
      var close = button("ghost-button quick-action-picker-close", "关闭");
      headActions.append(logout, close);
      head.append(title, headActions);

      var account = el("div", "quick-action-picker-account");
      var accountLink = el("a", "quick-action-picker-account-link");
      accountLink.href = "/account.html";
      account.appendChild(accountLink);

      var search = el("input", "quick-action-picker-search");
      search.type = "search";
      search.placeholder = "搜索下面的按钮";
      search.setAttribute("aria-label", "搜索下面的按钮");
      var list = el("div", "quick-action-picker-list");
      list.setAttribute("role", "list");
      var feedback = el("div", "feedback shell-feedback quick-action-picker-feedback");
      feedback.id = "quickActionPickerFeedback";
      feedback.setAttribute("aria-live", "polite");

      var foot = el("footer", "browser-modal-actions quick-action-picker-foot");
      var bulk = el("div", "quick-action-picker-bulk");
      var selectAll = button("ghost-button", "全部显示");
      var clearAll = button("ghost-button", "全部隐藏");
      var invert = button("ghost-button", "反转");
      bulk.append(selectAll, clearAll, invert);
      var save = button("primary-button quick-action-picker-save", "保存显示按钮");
      foot.append(bulk, save);

      panel.append(head, account, search, list, feedback, foot);
      modal.append(backdrop, panel);
      document.body.appendChild(modal);
      parts = {
        logout: logout, close: close, account: account, accountLink: accountLink, search: search, list: list,
        feedback: feedback, selectAll: selectAll, clearAll: clearAll, invert: invert, save: save,
      };
      if (window.SelvaneFeedback) setFeedback = window.SelvaneFeedback.create(feedback);

      backdrop.addEventListener("click", close_);
      close.addEventListener("click", close_);
      logout.addEventListener("click", function () {
        if (typeof opts.runLogoutFlow === "function") opts.runLogoutFlow();
      });
      search.addEventListener("input", function () {
        state.search = search.value;
        render();
      });
      selectAll.addEventListener("click", function () {
        if (state.saving) return;
        state.selected = base.LIBRARY_ACTION_IDS.slice();
        render();
      });
      clearAll.addEventListener("click", function () {
        if (state.saving) return;
        state.selected = [];
        render();
      });
      invert.addEventListener("click", function () {
        if (state.saving) return;
        state.selected = base.invertQuickActionSelection(state.selected, state.order);
        render();
      });
      save.addEventListener("click", saveSelection);
      window.addEventListener("keydown", function (event) {
        if (event.key !== "Escape" || !isVisible()) return;
        if (document.body.classList.contains("confirm-dialog-open")) return;
        close_();
      });
    }

    function isVisible() {
      return Boolean(modal) && modal.getAttribute("aria-hidden") === "false";
    }

    function setVisible(visible) {
      if (window.SelvaneModalState) window.SelvaneModalState.setVisible(modal, visible);
      else {
        modal.classList.toggle("hidden", !visible);
        modal.setAttribute("aria-hidden", visible ? "false" : "true");
      }
    }

    function row(id, libraryPath) {
      var a = base.LIBRARY_ACTION_MAP[id];
      var item = el("div", "quick-action-picker-row");
      item.setAttribute("role", "listitem");
      item.setAttribute("data-action-id", id);
      item.draggable = !state.saving;
      var label = el("label", "quick-action-picker-check");
      var box = el("input");
      box.type = "checkbox";
      box.checked = state.selected.indexOf(id) >= 0;
      box.disabled = state.saving;
      box.setAttribute("aria-label", a.label);
      label.appendChild(box);
      var name = el("span", "quick-action-picker-label", a.label);
      var route = el("span", "quick-action-picker-route", base.getActionRouteText(a));
      var open = el("a", "ghost-button quick-action-picker-open", "打开");
      open.href = base.getActionUrl(a, libraryPath);
      open.title = "打开" + a.label + "页面";
      open.setAttribute("aria-label", open.title);
      var handle = el("span", "quick-action-picker-handle", "|||");
      handle.title = "拖动调整顺序";
      item.append(label, name, route, open, handle);

      box.addEventListener("change", function () {
        toggle(id, box.checked);
      });
      open.addEventListener("click", function () {
        close_();
      });
      item.addEventListener("click", function (event) {
        if (event.target === box || event.target.closest("a") || event.target === label) return;
        if (state.saving) return;
        toggle(id, state.selected.indexOf(id) < 0);
      });
      item.addEventListener("dragstart", function (event) {
        if (state.saving) {
          event.preventDefault();
          return;
        }
        state.dragId = id;
        item.classList.add("is-dragging");
        if (event.dataTransfer) {
          event.dataTransfer.effectAllowed = "move";
          event.dataTransfer.setData("text/plain", id);
        }
      });
      item.addEventListener("dragover", function (event) {
        if (!state.dragId || state.dragId === id || state.saving) return;
        event.preventDefault();
        item.classList.add("is-drop-target");
      });
      item.addEventListener("dragleave", function () {
        item.classList.remove("is-drop-target");
      });
      item.addEventListener("drop", function (event) {
        event.preventDefault();
        item.classList.remove("is-drop-target");
        moveBefore(state.dragId, id);
      });
      item.addEventListener("dragend", function () {
        state.dragId = "";
        item.classList.remove("is-dragging");
      });
      return item;
    }

    function toggle(id, on) {
      if (state.saving) return;
      var without = state.selected.filter(function (s) { return s !== id; });
      state.selected = on ? base.normalizeActionIds(without.concat([id])) : without;
      render();
    }

    function moveBefore(dragId, targetId) {
      if (state.saving || !dragId || dragId === targetId) return;
      var order = state.order.slice();
      var from = order.indexOf(dragId);
      var to = order.indexOf(targetId);
      if (from < 0 || to < 0) return;
      order.splice(from, 1);
      order.splice(to, 0, dragId);
      state.order = order;
      state.dragId = "";
      render();
    }

    function render() {
      if (!modal) return;
      var username = text(navState.username);
      parts.account.classList.toggle("hidden", !username);
      parts.accountLink.textContent = "用户名称: " + username;
      parts.accountLink.setAttribute("aria-label", username ? "打开 " + username + " 的用户主页" : "打开用户主页");
      var pendingLogout = typeof opts.isLogoutPending === "function" && opts.isLogoutPending();
      parts.logout.disabled = pendingLogout;
      parts.logout.textContent = pendingLogout ? "退出中..." : "退出登录";

      var libraryPath = typeof opts.getGlobalActionLibraryPath === "function" ? opts.getGlobalActionLibraryPath() : "";
      parts.list.textContent = "";
      var shown = state.order.filter(function (id) {
        var a = base.LIBRARY_ACTION_MAP[id];
        return base.actionMatchesQuery(a, state.search, base.getActionRouteText(a));
      });
      shown.forEach(function (id) {
        parts.list.appendChild(row(id, libraryPath));
      });
      if (!shown.length) {
        parts.list.appendChild(el("p", "quick-action-picker-empty", "没有找到与“" + text(state.search) + "”匹配的按钮。"));
      }
      parts.selectAll.disabled = state.saving || state.selected.length === base.LIBRARY_ACTION_IDS.length;
      parts.clearAll.disabled = state.saving || state.selected.length === 0;
      parts.invert.disabled = state.saving;
      parts.save.disabled = state.saving;
      parts.search.disabled = state.saving;
    }

    function open() {
      if (!modal) build();
      state.selected = base.normalizeActionIds(navState.quickActionIds);
      state.order = base.normalizeActionOrder(navState.quickActionOrder);
      state.search = "";
      state.saving = false;
      parts.search.value = "";
      setFeedback("");
      render();
      setVisible(true);
      window.setTimeout(function () {
        parts.search.focus();
      }, 0);
    }

    function close_() {
      if (!modal) return;
      state = { selected: [], order: [], search: "", saving: false, dragId: "" };
      parts.search.value = "";
      setFeedback("");
      setVisible(false);
    }

    async function saveSelection() {
      if (state.saving) return;
      state.saving = true;
      setFeedback("");
      render();
      var sentIds = state.selected.slice();
      var sentOrder = state.order.slice();
      try {
        var response = await fetch("/api/libraries/quick-actions", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ actionIds: sentIds, actionOrder: sentOrder }),
        });
        var data = await response.json().catch(function () { return {}; });
        if (!response.ok) throw new Error(text(data && data.error) || "保存顶部快捷按钮失败");
        navState.quickActionIds = base.normalizeActionIds(Array.isArray(data.actionIds) ? data.actionIds : sentIds);
        navState.quickActionOrder = base.normalizeActionOrder(Array.isArray(data.actionOrder) ? data.actionOrder : sentOrder);
        state.saving = false;
        if (typeof opts.renderNavContainers === "function") opts.renderNavContainers();
        close_();
      } catch (err) {
        state.saving = false;
        render();
        setFeedback(text(err && err.message) || "保存顶部快捷按钮失败", "error");
      }
    }

    return {
      get modal() {
        return modal;
      },
      isVisible: isVisible,
      render: render,
      open: open,
      close: close_,
    };
  }

  window.SelvaneSharedNavPicker = Object.freeze({ create: create });
})();
