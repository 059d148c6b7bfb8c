// The account page, desktop and mobile: who is signed in, the change of
// password (which ends this device's session) and signing out.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("account.js: SelvaneDomBuilders is missing");
  if (!D.requireModules("account.js", ["SelvaneJsonRequests"])) return;
  var text = D.text;
  var readJSON = window.SelvaneJsonRequests.readJSON;
  var session = window.SelvaneSession || null;
  var mobile = window.location.pathname.indexOf("/m/") === 0;
  var loginPath = mobile ? "/m/login.html" : "/login.html";
  var REDIRECT_DELAY_MS = 900;

  var usernameNode = document.getElementById("accountUsername");
  var form = document.getElementById("accountPasswordForm");
  var submit = document.getElementById("accountPasswordSubmit");
  var messageNode = document.getElementById("accountPasswordMessage");
  var pageFeedback = document.getElementById("accountFeedback");
  var logoutButton = document.getElementById("accountLogout");
  var logoutLabel = logoutButton ? logoutButton.textContent : "";
  var loggingOut = false;

  function show(node, message, variant) {
    if (!node) return;
    if (window.SelvaneFeedback) {
      window.SelvaneFeedback.apply(node, message, variant);
      return;
    }
    node.textContent = message || "";
    node.setAttribute("data-variant", variant || "");
  }

  async function load() {
    try {
      var response = await fetch("/api/session", { cache: "no-store", credentials: "same-origin" });
      var data = await readJSON(response);
      if (!response.ok) {
        show(pageFeedback, text(data.error) || "请求失败，请稍后重试。", "error");
        return;
      }
      if (session) session.applyUpgradeInfo(data.upgradeInfo);
      usernameNode.textContent = text(data.username) || "-";
    } catch (err) {
      show(pageFeedback, "请求失败，请稍后重试。", "error");
    }
  }

  async function changePassword(event) {
    event.preventDefault();
    show(messageNode, "");
    submit.disabled = true;
    var body = {
      oldPassword: form.elements.oldPassword.value,
      newPassword: form.elements.newPassword.value,
      newPasswordConfirm: form.elements.newPasswordConfirm.value,
    };
    try {
      var response = await fetch("/api/change-password", {
        method: "POST",
        cache: "no-store",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      var data = await readJSON(response);
      if (!response.ok) {
        show(messageNode, text(data.error) || "密码修改失败，请稍后重试。", "error");
        submit.disabled = false;
        return;
      }
      if (session) session.storeSessionToken("");
      show(messageNode, text(data.message) || "密码已更新，请重新登录。", "success");
      form.reset();
      window.setTimeout(function () {
        window.location.assign(loginPath);
      }, REDIRECT_DELAY_MS);
    } catch (err) {
      show(messageNode, "密码修改失败，请稍后重试。", "error");
      submit.disabled = false;
    }
  }

  async function logout() {
    if (loggingOut) return;
    loggingOut = true;
    logoutButton.disabled = true;
    logoutButton.textContent = "退出中...";
    if (!session) {
      show(pageFeedback, "登录模块尚未就绪，请刷新后重试。", "error");
      loggingOut = false;
      logoutButton.disabled = false;
      logoutButton.textContent = logoutLabel;
      return;
    }
    var result = await session.logout();
    if (result.ok) {
      window.location.assign(loginPath);
      return;
    }
    show(pageFeedback, result.message || "退出登录失败，请重试。", "error");
    loggingOut = false;
    logoutButton.disabled = false;
    logoutButton.textContent = logoutLabel;
  }

  if (form) form.addEventListener("submit", changePassword);
  if (logoutButton) logoutButton.addEventListener("click", logout);
  load();
})();
