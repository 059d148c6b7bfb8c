// The one yes/no (show) and pick-one (choose) dialog of a page. A second
// question cancels the first: only one promise is ever pending, and the
// caller of the cancelled one gets its "no" answer.
(function () {
  "use strict";
  if (window.SelvaneConfirmDialog) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneConfirmDialog: SelvaneDomBuilders is missing");
  var text = D.text;

  var TONES = {
    danger: "危险操作",
    warning: "请再次确认",
    info: "请确认",
  };

  var dialog = null;
  var parts = null;
  var pending = null; // { resolve, cancelValue, submit }
  var returnFocus = null;

  function element(tag, className, content) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (content) node.textContent = content;
    return node;
  }

  function build() {
    dialog = element("section", "browser-modal shared-confirm-modal hidden");
    dialog.setAttribute("aria-hidden", "true");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    var backdrop = element("div", "browser-modal-backdrop");
    var panel = element("div", "browser-modal-panel shared-confirm-panel");
    var head = element("header", "browser-modal-head");
    var heading = element("div", "shared-confirm-heading");
    var badge = element("span", "shared-confirm-badge");
    var title = element("h2", "shared-confirm-title");
    title.id = "sharedConfirmTitle";
    dialog.setAttribute("aria-labelledby", title.id);
    heading.append(badge, title);
    var close = element("button", "ghost-button shared-confirm-close", "取消");
    close.type = "button";
    head.append(heading, close);

    var middle = element("div", "shared-confirm-body");
    var lead = element("p", "shared-confirm-lead");
    var body = element("p", "shared-confirm-text");
    var target = element("div", "shared-confirm-target");
    var name = element("div", "shared-confirm-name");
    var path = element("div", "shared-confirm-path");
    target.append(name, path);
    var field = element("label", "shared-confirm-field hidden");
    var fieldLabel = element("span", "shared-confirm-field-label");
    var select = element("select", "shared-confirm-select");
    var fieldHint = element("span", "shared-confirm-field-hint");
    field.append(fieldLabel, select, fieldHint);
    middle.append(lead, body, target, field);

    var actions = element("footer", "browser-modal-actions");
    var cancel = element("button", "ghost-button shared-confirm-cancel");
    cancel.type = "button";
    var submit = element("button", "primary-button shared-confirm-submit");
    submit.type = "button";
    actions.append(cancel, submit);

    panel.append(head, middle, actions);
    dialog.append(backdrop, panel);
    document.body.appendChild(dialog);

    parts = {
      badge: badge, title: title, close: close, middle: middle, lead: lead, body: body, target: target,
      name: name, path: path, field: field, fieldLabel: fieldLabel, select: select, fieldHint: fieldHint,
      cancel: cancel, submit: submit,
    };
    backdrop.addEventListener("click", cancelPending);
    close.addEventListener("click", cancelPending);
    cancel.addEventListener("click", cancelPending);
    submit.addEventListener("click", function () {
      if (!pending) return;
      var value = pending.submit();
      if (value === undefined) return;
      finish(value);
    });
    window.addEventListener("keydown", function (event) {
      if (event.key !== "Escape" || !pending) return;
      event.preventDefault();
      cancelPending();
    });
  }

  function setText(node, value) {
    node.textContent = value;
    node.classList.toggle("hidden", !value);
  }

  function syncModal() {
    if (window.SelvaneModalState) window.SelvaneModalState.syncBodyState();
  }

  function finish(value) {
    var current = pending;
    pending = null;
    dialog.classList.add("hidden");
    dialog.setAttribute("aria-hidden", "true");
    document.body.classList.remove("confirm-dialog-open");
    syncModal();
    var focusTarget = returnFocus;
    returnFocus = null;
    window.requestAnimationFrame(function () {
      if (focusTarget && typeof focusTarget.focus === "function" && focusTarget.isConnected) {
        focusTarget.focus({ preventScroll: true });
      }
    });
    if (current) current.resolve(value);
  }

  function cancelPending() {
    if (pending) finish(pending.cancelValue);
  }

  function open(options, mode) {
    var opts = options && typeof options === "object" ? options : {};
    if (!dialog || !dialog.isConnected) build();
    cancelPending();
    returnFocus = document.activeElement;

    var tone = Object.prototype.hasOwnProperty.call(TONES, text(opts.tone)) ? text(opts.tone) : "danger";
    var hideBody = opts.hideBodySection === true;
    parts.title.textContent = text(opts.title) || "确认操作";
    parts.badge.textContent = TONES[tone];
    dialog.setAttribute("data-tone", tone);
    parts.badge.setAttribute("data-tone", tone);
    setText(parts.lead, hideBody ? "" : text(opts.lead !== undefined ? opts.lead : opts.message) || "请确认是否继续。");
    setText(parts.body, hideBody ? "" : text(opts.body !== undefined ? opts.body : opts.detail));
    setText(parts.name, text(opts.name));
    setText(parts.path, text(opts.path));
    parts.target.classList.toggle("hidden", !text(opts.name) && !text(opts.path));
    parts.middle.classList.toggle("hidden", hideBody);
    parts.close.classList.toggle("hidden", opts.hideCloseButton === true);
    parts.cancel.textContent = text(opts.cancelLabel) || "我再想想";
    parts.submit.textContent = text(opts.confirmLabel) || "继续";
    parts.submit.classList.toggle("danger-button", tone === "danger");

    var select = parts.select;
    select.textContent = "";
    parts.field.classList.toggle("hidden", mode !== "choose");
    if (mode === "choose") {
      var choices = Array.isArray(opts.choices) ? opts.choices : [];
      choices.forEach(function (choice, index) {
        var item = choice && typeof choice === "object" ? choice : {};
        var option = document.createElement("option");
        option.value = text(item.value);
        option.textContent = text(item.label) || text(item.value) || "选项 " + (index + 1);
        select.appendChild(option);
      });
      var preset = text(opts.value);
      if (preset && choices.some(function (c) { return c && text(c.value) === preset; })) select.value = preset;
      else if (select.options.length) select.selectedIndex = 0;
      select.disabled = choices.length === 0;
      parts.fieldLabel.textContent = text(opts.fieldLabel) || "请选择";
      setText(parts.fieldHint, text(opts.fieldHint));
    }

    dialog.classList.remove("hidden");
    dialog.setAttribute("aria-hidden", "false");
    document.body.classList.add("confirm-dialog-open");
    syncModal();
    window.requestAnimationFrame(function () {
      if (mode === "choose" && !select.disabled) select.focus();
      else parts.cancel.focus();
    });

    return new Promise(function (resolve) {
      pending = {
        resolve: resolve,
        cancelValue: mode === "choose" ? "" : false,
        submit: function () {
          if (mode !== "choose") return true;
          var value = select.disabled ? "" : text(select.value);
          return value ? value : undefined;
        },
      };
    });
  }

  window.SelvaneConfirmDialog = {
    show: function (options) {
      return open(options, "show");
    },
    choose: function (options) {
      return open(options, "choose");
    },
  };
})();
