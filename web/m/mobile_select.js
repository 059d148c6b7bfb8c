// Replaces the page's single-choice select fields, on screen, with a button
// that opens a bottom sheet of their options. The select stays in place as
// the source of the value, so page scripts keep reading and setting it; a
// value set directly by a script reaches the button through a short poll.
(function () {
  "use strict";
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("mobile_select.js: SelvaneDomBuilders is missing");
  var text = D.text;
  if (window.__selvaneMobileSelectBound) return;
  window.__selvaneMobileSelectBound = true;

  var POLL_MS = 180;
  var enhanced = new Map(); // select -> { shell, trigger, label, signature }
  var pollTimer = null;
  var sheet = null;
  var parts = null;
  var current = null;

  function eligible(select) {
    return select.tagName === "SELECT" && !select.multiple && !select.hasAttribute("size") &&
      select.getAttribute("data-mobile-select-native") !== "1";
  }

  function titleOf(select) {
    var fromData = text(select.dataset.mobileSelectTitle);
    if (fromData) return fromData;
    var aria = text(select.getAttribute("aria-label"));
    if (aria) return aria;
    var field = select.closest(".mobile-person-field");
    var fieldLabel = field ? field.querySelector("label") : null;
    if (fieldLabel && text(fieldLabel.textContent)) return text(fieldLabel.textContent);
    var shell = enhanced.has(select) ? enhanced.get(select).shell : select;
    var before = shell.previousElementSibling;
    if (before && text(before.textContent)) return text(before.textContent);
    var row = select.closest(".video-tag-filter-row, .video-tag-group");
    var group = row ? row.querySelector(".video-tag-group-name") : null;
    if (group && text(group.textContent)) return text(group.textContent);
    return "请选择";
  }

  function signatureOf(select) {
    var options = Array.prototype.map.call(select.options, function (o, i) {
      return [i, o.value, o.text, o.disabled ? 1 : 0, o.selected ? 1 : 0].join("\u0001");
    });
    return [select.value, select.disabled ? 1 : 0, select.selectedIndex, select.className].concat(options).join("\u0002");
  }

  function refresh(select) {
    var entry = enhanced.get(select);
    if (!entry) return;
    var signature = signatureOf(select);
    if (signature === entry.signature) return;
    entry.signature = signature;
    entry.trigger.className = "mobile-select-trigger " + Array.prototype.filter.call(select.classList, function (c) {
      return c !== "mobile-native-select";
    }).join(" ");
    var option = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : select.options[0];
    entry.label.textContent = text(option && option.text) || "请选择";
    entry.shell.classList.toggle("is-disabled", select.disabled);
    entry.shell.classList.toggle("is-empty", text(select.value) === "");
    entry.shell.classList.toggle("is-selected", text(select.value) !== "");
    entry.trigger.disabled = select.disabled;
    entry.trigger.setAttribute("aria-label", titleOf(select));
  }

  function enhance(select) {
    if (enhanced.has(select) || !eligible(select) || !select.parentNode) return;
    var shell = document.createElement("span");
    shell.className = "mobile-select-shell";
    select.parentNode.insertBefore(shell, select);
    shell.appendChild(select);
    select.classList.add("mobile-native-select");
    var trigger = document.createElement("button");
    trigger.type = "button";
    trigger.className = "mobile-select-trigger";
    trigger.setAttribute("aria-haspopup", "dialog");
    var label = document.createElement("span");
    label.className = "mobile-select-trigger-label";
    trigger.appendChild(label);
    shell.appendChild(trigger);
    var entry = { shell: shell, trigger: trigger, label: label, signature: "" };
    enhanced.set(select, entry);
    trigger.addEventListener("click", function () { open(select); });
    select.addEventListener("change", function () { refresh(select); });
    select.addEventListener("input", function () { refresh(select); });
    new MutationObserver(function () { refresh(select); })
      .observe(select, { attributes: true, childList: true, subtree: true, characterData: true });
    refresh(select);
    startPoll();
  }

  function forgetGone() {
    enhanced.forEach(function (entry, select) {
      if (!select.isConnected) enhanced.delete(select);
    });
  }

  function startPoll() {
    if (pollTimer) return;
    pollTimer = window.setInterval(function () {
      forgetGone();
      if (!enhanced.size) {
        window.clearInterval(pollTimer);
        pollTimer = null;
        return;
      }
      enhanced.forEach(function (entry, select) { refresh(select); });
    }, POLL_MS);
  }

  function buildSheet() {
    sheet = document.createElement("section");
    sheet.className = "mobile-sheet mobile-select-sheet hidden";
    sheet.setAttribute("aria-hidden", "true");
    sheet.setAttribute("role", "dialog");
    sheet.setAttribute("aria-modal", "true");
    var backdrop = document.createElement("div");
    backdrop.className = "mobile-sheet-backdrop";
    var panel = document.createElement("div");
    panel.className = "mobile-sheet-panel mobile-select-panel";
    var head = document.createElement("header");
    head.className = "mobile-sheet-head";
    var title = document.createElement("strong");
    title.className = "mobile-sheet-title";
    var done = document.createElement("button");
    done.type = "button";
    done.className = "ghost-button mobile-select-done";
    done.textContent = "完成";
    done.setAttribute("aria-label", "关闭");
    head.append(title, done);
    var list = document.createElement("div");
    list.className = "mobile-select-options";
    panel.append(head, list);
    sheet.append(backdrop, panel);
    document.body.appendChild(sheet);
    parts = { title: title, list: list };
    backdrop.addEventListener("click", close);
    done.addEventListener("click", close);
    window.addEventListener("keydown", function (event) {
      if (event.key === "Escape" && current) close();
    });
  }

  function open(select) {
    if (select.disabled) return;
    if (!sheet) buildSheet();
    current = select;
    parts.title.textContent = titleOf(select);
    parts.list.textContent = "";
    if (!select.options.length) {
      var empty = document.createElement("p");
      empty.className = "muted";
      empty.textContent = "当前没有可选项。";
      parts.list.appendChild(empty);
    }
    Array.prototype.forEach.call(select.options, function (option, index) {
      var b = document.createElement("button");
      b.type = "button";
      b.className = "mobile-select-option" + (index === select.selectedIndex ? " is-selected" : "");
      b.textContent = text(option.text) || "未命名选项";
      b.disabled = option.disabled;
      if (index === select.selectedIndex) b.setAttribute("aria-pressed", "true");
      b.addEventListener("click", function () { choose(index); });
      parts.list.appendChild(b);
    });
    sheet.classList.remove("hidden");
    sheet.setAttribute("aria-hidden", "false");
    document.body.classList.add("mobile-select-sheet-open");
  }

  function choose(index) {
    var select = current;
    if (!select) return;
    var changed = select.selectedIndex !== index;
    select.selectedIndex = index;
    refresh(select);
    if (changed) {
      select.dispatchEvent(new Event("input", { bubbles: true }));
      select.dispatchEvent(new Event("change", { bubbles: true }));
    }
    close();
  }

  function close() {
    if (!sheet) return;
    var select = current;
    current = null;
    sheet.classList.add("hidden");
    sheet.setAttribute("aria-hidden", "true");
    document.body.classList.remove("mobile-select-sheet-open");
    var entry = select ? enhanced.get(select) : null;
    if (entry && entry.trigger.isConnected) entry.trigger.focus();
  }

  function scan(root) {
    if (root.tagName === "SELECT") enhance(root);
    if (root.querySelectorAll) Array.prototype.forEach.call(root.querySelectorAll("select"), enhance);
  }

  function start() {
    scan(document.body);
    new MutationObserver(function (records) {
      records.forEach(function (record) {
        Array.prototype.forEach.call(record.addedNodes, function (node) {
          if (node.nodeType === 1) scan(node);
        });
        if (record.removedNodes.length) forgetGone();
      });
    }).observe(document.body, { childList: true, subtree: true });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
