// The dock's order sheet: which library actions the dock shows and in what
// order, with search, bulk choices, the user's account link and logout. A
// touch on a row's handle becomes a drag only when held still for a moment,
// so scrolling the list never reorders it by accident. The sheet only draws
// and reports; the dock owns the state and saves it.
(function () {
  "use strict";
  if (window.SelvaneMobileDockOrderModal) return;

  var FOLLOW_SHARE = 0.18;
  var FOLLOW_MAX_X = 10;
  var FOLLOW_MAX_Y = 18;
  var MOVED_PX = 4;
  var EDGE_PX = 56;
  var EDGE_STEP = 18;

  function create(options) {
    var opts = options || {};
    var escapeHTML = opts.escapeHTML;
    var activationDelay = Number(opts.touchDragActivationDelayMs) || 260;
    var cancelDistance = Number(opts.touchDragCancelDistancePx) || 10;
    var sheet = null;
    var parts = null;
    var search = "";
    var drag = null;
    var pressTimer = null;
    var press = null;
    var swallowClick = false;
    var lockedOffset = 0;
    var setFeedbackFn = function () {};

    function build() {
      sheet = document.createElement("section");
      sheet.className = "mobile-dock-modal hidden";
      sheet.id = "mobileDockOrderModal";
      sheet.setAttribute("aria-hidden", "true");
      sheet.setAttribute("role", "dialog");
      sheet.setAttribute("aria-modal", "true");
      sheet.innerHTML =
        '<div class="mobile-sheet-backdrop"></div>' +
        '<div class="mobile-sheet-panel mobile-dock-modal-panel">' +
        '<header class="mobile-sheet-head"><strong class="mobile-sheet-title">底部导航按钮</strong>' +
        '<div class="mobile-sheet-head-actions"><a class="mobile-dock-logout" role="button" href="#">退出登录</a>' +
        '<button type="button" class="mobile-sheet-close" aria-label="关闭">×</button></div></header>' +
        '<div class="mobile-dock-account"><a class="mobile-dock-account-link" href="/m/account.html"></a></div>' +
        '<input class="mobile-dock-search" type="search" placeholder="搜索导航按钮" aria-label="搜索导航按钮">' +
        '<div class="feedback mobile-dock-feedback" id="mobileDockOrderFeedback" role="status"></div>' +
        '<div class="mobile-dock-order-list" role="list"></div>' +
        '<div class="mobile-dock-bulk"><button type="button" class="ghost-button" data-bulk="all">全部显示</button>' +
        '<button type="button" class="ghost-button" data-bulk="none">全部隐藏</button>' +
        '<button type="button" class="ghost-button" data-bulk="invert">反转</button></div>' +
        "</div>";
      document.body.appendChild(sheet);
      parts = {
        backdrop: sheet.querySelector(".mobile-sheet-backdrop"),
        close: sheet.querySelector(".mobile-sheet-close"),
        logout: sheet.querySelector(".mobile-dock-logout"),
        account: sheet.querySelector(".mobile-dock-account"),
        accountLink: sheet.querySelector(".mobile-dock-account-link"),
        search: sheet.querySelector(".mobile-dock-search"),
        feedback: sheet.querySelector(".mobile-dock-feedback"),
        list: sheet.querySelector(".mobile-dock-order-list"),
        all: sheet.querySelector('[data-bulk="all"]'),
        none: sheet.querySelector('[data-bulk="none"]'),
        invert: sheet.querySelector('[data-bulk="invert"]'),
      };
      if (window.SelvaneFeedback) setFeedbackFn = window.SelvaneFeedback.create(parts.feedback);
      else setFeedbackFn = function (message) { parts.feedback.textContent = message || ""; };
      parts.backdrop.addEventListener("click", close);
      parts.close.addEventListener("click", close);
      parts.logout.addEventListener("click", function (event) {
        event.preventDefault();
        if (parts.logout.getAttribute("aria-disabled") === "true") return;
        if (typeof opts.onLogout === "function") opts.onLogout();
      });
      parts.search.addEventListener("input", function () {
        search = parts.search.value;
        render();
      });
      parts.all.addEventListener("click", function () { call("onSelectAll"); });
      parts.none.addEventListener("click", function () { call("onClearAll"); });
      parts.invert.addEventListener("click", function () { call("onInvert"); });
      sheet.addEventListener("contextmenu", function (event) { event.preventDefault(); });
      window.addEventListener("keydown", function (event) {
        if (event.key === "Escape" && isOpen() && !document.body.classList.contains("confirm-dialog-open")) close();
      });
      parts.list.addEventListener("click", function (event) {
        if (swallowClick) {
          swallowClick = false;
          event.preventDefault();
          event.stopPropagation();
        }
      }, true);
    }

    function call(name) {
      if (typeof opts[name] === "function") opts[name].apply(null, Array.prototype.slice.call(arguments, 1));
    }

    function saving() {
      return typeof opts.isSavingOrder === "function" && opts.isSavingOrder();
    }

    function isOpen() {
      return Boolean(sheet) && sheet.getAttribute("aria-hidden") === "false";
    }

    function routeText(a) {
      return a.pathname.replace(/^\.\//, "").replace(/\.html$/, "");
    }

    function render() {
      if (!sheet) return;
      var user = opts.getNavUser ? opts.getNavUser() : { username: "" };
      var name = (user && user.username) || "";
      parts.account.classList.toggle("hidden", !name);
      parts.accountLink.textContent = "用户名称: " + name;
      var accountLabel = name ? "打开 " + name + " 的用户主页" : "打开用户主页";
      parts.accountLink.setAttribute("aria-label", accountLabel);
      parts.accountLink.title = accountLabel;
      var busy = saving();
      var loggingOut = typeof opts.isLogoutPending === "function" && opts.isLogoutPending();
      parts.logout.textContent = loggingOut ? "退出中..." : "退出登录";
      parts.logout.setAttribute("aria-disabled", busy || loggingOut ? "true" : "false");
      parts.logout.classList.toggle("is-disabled", busy || loggingOut);

      var order = opts.getOrderedActionIds();
      var visible = opts.getVisibleActionIds();
      var searching = search.trim() !== "";
      var html = "";
      order.forEach(function (id) {
        var a = opts.getActionById(id);
        if (!a || !opts.actionMatchesQuery(a, search, routeText(a))) return;
        var position = visible.indexOf(id);
        var shown = position >= 0;
        var handleTitle = searching ? "搜索时无法拖动，清空搜索后可拖动排序" : "长按拖动调整顺序";
        html += '<div class="mobile-dock-order-row' + (shown ? " is-dock-visible" : "") + '" role="listitem" data-action-id="' +
          escapeHTML(id) + '">' +
          '<button type="button" class="mobile-dock-order-handle" title="' + escapeHTML(handleTitle) +
          '" aria-label="' + escapeHTML("长按拖动调整 " + a.label + " 顺序") + '"' + (busy || searching ? " disabled" : "") + ">≡</button>" +
          '<button type="button" class="mobile-dock-order-open" title="' + escapeHTML("进入" + a.label) + '" aria-label="' +
          escapeHTML("进入" + a.label) + '"' + (busy ? " disabled" : "") + '><span class="mobile-dock-icon" aria-hidden="true">' +
          escapeHTML(a.icon) + '</span><span class="mobile-dock-order-text"><strong>' + escapeHTML(a.label) + "</strong><small>" +
          escapeHTML(shown ? "底部导航第 " + (position + 1) + " 位" : "当前已隐藏") + "</small></span></button>" +
          '<input type="checkbox" class="mobile-dock-order-check"' + (shown ? " checked" : "") + (busy ? " disabled" : "") +
          ' aria-label="' + escapeHTML((shown ? "隐藏 " : "显示 ") + a.label) + '" title="' +
          escapeHTML(shown ? "显示中，点击隐藏" : "已隐藏，点击显示") + '">' +
          "</div>";
      });
      if (!html) html = '<p class="mobile-dock-order-empty">' + escapeHTML("没有找到“" + search.trim() + "”相关按钮") + "</p>";
      parts.list.innerHTML = html;
      parts.list.querySelectorAll(".mobile-dock-order-row").forEach(bindRow);
      parts.all.disabled = busy || visible.length === order.length;
      parts.none.disabled = busy || visible.length === 0;
      parts.invert.disabled = busy || order.length === 0;
    }

    function bindRow(row) {
      var id = row.getAttribute("data-action-id");
      row.querySelector(".mobile-dock-order-open").addEventListener("click", function () { call("onNavigate", id); });
      var check = row.querySelector(".mobile-dock-order-check");
      check.addEventListener("change", function () { call("onToggleVisibility", id, check.checked); });
      var handle = row.querySelector(".mobile-dock-order-handle");
      handle.addEventListener("pointerdown", function (event) { onPointerDown(event, row, handle); });
    }

    function clearPress() {
      if (pressTimer) window.clearTimeout(pressTimer);
      pressTimer = null;
      if (press) {
        window.removeEventListener("pointermove", press.move);
        window.removeEventListener("pointerup", press.cancel);
        window.removeEventListener("pointercancel", press.cancel);
      }
      press = null;
    }

    function onPointerDown(event, row, handle) {
      if (saving() || handle.disabled) return;
      if (event.pointerType === "mouse" && event.button !== 0) return;
      if (event.pointerType === "mouse") {
        event.preventDefault();
        startDrag(event, row, handle);
        return;
      }
      clearPress();
      var startX = event.clientX;
      var startY = event.clientY;
      press = {
        move: function (e) {
          if (e.pointerId !== event.pointerId) return;
          if (Math.abs(e.clientX - startX) > cancelDistance || Math.abs(e.clientY - startY) > cancelDistance) clearPress();
        },
        cancel: function (e) {
          if (e.pointerId === event.pointerId) clearPress();
        },
      };
      window.addEventListener("pointermove", press.move);
      window.addEventListener("pointerup", press.cancel);
      window.addEventListener("pointercancel", press.cancel);
      pressTimer = window.setTimeout(function () {
        clearPress();
        startDrag(event, row, handle);
      }, activationDelay);
    }

    function startDrag(event, row, handle) {
      drag = { row: row, handle: handle, pointerId: event.pointerId, startX: event.clientX, startY: event.clientY, moved: false, target: null };
      row.classList.add("is-dragging");
      parts.list.classList.add("is-sorting");
      try {
        handle.setPointerCapture(event.pointerId);
      } catch (err) {
        // The pointer may already be gone.
      }
      handle.addEventListener("pointermove", onDragMove);
      handle.addEventListener("pointerup", endDrag);
      handle.addEventListener("pointercancel", endDrag);
    }

    function onDragMove(event) {
      if (!drag || event.pointerId !== drag.pointerId) return;
      event.preventDefault();
      var dx = event.clientX - drag.startX;
      var dy = event.clientY - drag.startY;
      if (Math.abs(dy) > MOVED_PX) drag.moved = true;
      var followX = Math.max(-FOLLOW_MAX_X, Math.min(FOLLOW_MAX_X, dx * FOLLOW_SHARE));
      var followY = Math.max(-FOLLOW_MAX_Y, Math.min(FOLLOW_MAX_Y, dy * FOLLOW_SHARE));
      drag.row.style.transform = "translate(" + followX + "px, " + followY + "px)";
      var box = parts.list.getBoundingClientRect();
      if (event.clientY - box.top < EDGE_PX) parts.list.scrollTop -= EDGE_STEP;
      else if (box.bottom - event.clientY < EDGE_PX) parts.list.scrollTop += EDGE_STEP;
      var rows = Array.prototype.slice.call(parts.list.querySelectorAll(".mobile-dock-order-row"));
      var over = rows.find(function (r) {
        if (r === drag.row) return false;
        var rect = r.getBoundingClientRect();
        return event.clientY >= rect.top && event.clientY <= rect.bottom;
      });
      rows.forEach(function (r) { r.classList.toggle("is-drop-target", r === over); });
      if (!over) return;
      var rect = over.getBoundingClientRect();
      if (event.clientY < rect.top + rect.height / 2) parts.list.insertBefore(drag.row, over);
      else parts.list.insertBefore(drag.row, over.nextSibling);
    }

    function endDrag(event) {
      if (!drag || (event && event.pointerId !== drag.pointerId)) return;
      var finished = drag;
      drag = null;
      finished.handle.removeEventListener("pointermove", onDragMove);
      finished.handle.removeEventListener("pointerup", endDrag);
      finished.handle.removeEventListener("pointercancel", endDrag);
      finished.row.classList.remove("is-dragging");
      finished.row.style.transform = "";
      parts.list.classList.remove("is-sorting");
      parts.list.querySelectorAll(".is-drop-target").forEach(function (r) { r.classList.remove("is-drop-target"); });
      swallowClick = true;
      window.setTimeout(function () { swallowClick = false; }, 0);
      var order = Array.prototype.slice.call(parts.list.querySelectorAll(".mobile-dock-order-row")).map(function (r) {
        return r.getAttribute("data-action-id");
      });
      var current = opts.getOrderedActionIds();
      if (order.length === current.length && order.join(",") !== current.join(",")) call("onReorder", order);
      else render();
    }

    function lock() {
      if (document.body.classList.contains("mobile-dock-modal-open")) return;
      lockedOffset = window.scrollY || 0;
      document.body.style.top = -lockedOffset + "px";
      document.body.classList.add("mobile-dock-modal-open");
    }

    function unlock() {
      if (!document.body.classList.contains("mobile-dock-modal-open")) return;
      document.body.classList.remove("mobile-dock-modal-open");
      document.body.style.top = "";
      window.scrollTo(0, lockedOffset);
    }

    function open() {
      if (!sheet) build();
      search = "";
      parts.search.value = "";
      render();
      sheet.classList.remove("hidden");
      sheet.setAttribute("aria-hidden", "false");
      lock();
    }

    function close() {
      if (!sheet) return;
      clearPress();
      if (drag) endDrag();
      sheet.classList.add("hidden");
      sheet.setAttribute("aria-hidden", "true");
      unlock();
    }

    return {
      open: open,
      close: close,
      isOpen: isOpen,
      render: render,
      setFeedback: function (message, isError) {
        if (!sheet) build();
        setFeedbackFn(message, isError ? "error" : "success");
      },
    };
  }

  window.SelvaneMobileDockOrderModal = Object.freeze({ create: create });
})();
