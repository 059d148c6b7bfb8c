// The "more" page and other mobile placeholder pages: a badge, a title, a
// lead and the page's context (library, video, category, source) taken from
// the body's data attributes and the query, and on the "more" page the
// logout button.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("placeholder.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("placeholder.js", ["SelvaneSession"])) return;
  var text = D.text;
  var PAGES = {
    more: {
      badge: "More",
      title: "更多页会收纳任务、设置、标签、回收站等低频入口。",
      lead: "这些页面会按价值分批独立，避免移动端一开始就背上过多管理功能。",
    },
  };

  var body = document.body;
  var key = text(body.dataset.pageKey) || "mobile";
  var row = PAGES[key] || PAGES.more;
  var query = new URLSearchParams(window.location.search);

  function fill(id, value) {
    var node = document.getElementById(id);
    if (node) node.textContent = value;
  }

  fill("placeholderBadge", text(body.dataset.pageBadge) || row.badge);
  fill("placeholderTitle", text(body.dataset.pageTitle) || row.title);
  fill("placeholderLead", text(body.dataset.pageLead) || row.lead);

  var chips = document.getElementById("placeholderChips");
  if (chips) {
    var values = ["当前库：" + (text(query.get("libraryPath")) || "未指定")];
    var code = text(query.get("code")) || text(query.get("videoCode"));
    if (code) values.push("视频编号：" + code);
    if (text(query.get("category"))) values.push("分类：" + text(query.get("category")));
    if (text(query.get("from"))) values.push("来源：" + text(query.get("from")));
    values.forEach(function (value) {
      var chip = document.createElement("span");
      chip.className = "placeholder-chip";
      chip.textContent = value;
      chips.appendChild(chip);
    });
  }

  var actions = document.getElementById("placeholderActions");
  if (!actions) return;
  var back = document.createElement("a");
  back.className = "ghost-button";
  back.href = "./";
  back.textContent = "回到移动首页";
  actions.appendChild(back);
  if (key !== "more") return;

  var logout = document.createElement("button");
  logout.type = "button";
  logout.className = "ghost-button placeholder-logout";
  logout.textContent = "退出登录";
  actions.appendChild(logout);

  logout.addEventListener("click", async function () {
    if (logout.disabled || !(await window.SelvaneSession.confirmLogout())) return;
    logout.disabled = true;
    logout.textContent = "退出中...";
    try {
      if (!window.SelvaneSession || typeof window.SelvaneSession.logout !== "function") {
        throw new Error("登录模块尚未就绪，请刷新后重试。");
      }
      var result = await window.SelvaneSession.logout();
      if (!result || !result.ok) throw new Error(text(result && result.message) || "退出登录失败，请重试。");
      window.location.href = "/login.html";
    } catch (err) {
      logout.disabled = false;
      logout.textContent = "退出登录";
      var message = text(err && err.message) || "退出登录失败，请重试。";
      if (window.SelvaneConfirmDialog) {
        window.SelvaneConfirmDialog.show({ title: "退出登录失败", lead: message, confirmLabel: "知道了", cancelLabel: "关闭", tone: "info" });
      } else {
        window.alert(message);
      }
    }
  });
})();
