// Messages of every page: one setter per feedback element. Elements with the
// class "shell-feedback" show their messages as a toast at the bottom of the
// page, any other element shows them inline. The variant (success, info,
// warning, error) follows from the text unless the caller names it, so that
// pages report through one call and look alike.
(function () {
  "use strict";
  if (window.SelvaneFeedback) return;

  var VARIANTS = ["success", "info", "warning", "error"];
  var DURATIONS = { success: 2400, info: 2800, warning: 3600, error: 5200 };
  var ERROR_WORDS = ["失败", "错误", "异常", "超时", "拒绝", "不支持", "缺少", "不存在", "无效", "中断", "中止"];
  var WARNING_PREFIXES = ["请先", "请稍后", "请返回", "请到", "已移除"];
  var WARNING_WORDS = [
    "尚未", "还没有", "没有可", "没有匹配", "未找到", "暂时", "当前正在", "当前视频", "当前环境", "当前播放源",
    "当前 4 个播放位置", "需要重新", "再次点击", "拖动", "最后确认", "浏览器阻止", "最多只能", "必须在", "先设置",
  ];
  var SUCCESS_PREFIXES = [
    "已", "成功", "完成", "开始", "重新开始", "进入", "切换", "刷新", "保存", "更新", "删除", "复制", "清空",
    "跳转", "暂停", "恢复", "隐藏", "启用", "关闭", "应用", "选择",
  ];
  var INFO_PREFIXES = ["正在", "准备", "读取", "加载", "提交"];

  var toasts = new WeakMap();
  var timers = new WeakMap();

  function startsWithAny(text, list) {
    return list.some(function (p) {
      return text.indexOf(p) === 0;
    });
  }

  function containsAny(text, list) {
    return list.some(function (w) {
      return text.indexOf(w) >= 0;
    });
  }

  function isError(text) {
    return containsAny(text, ERROR_WORDS);
  }

  function isWarning(text) {
    if (startsWithAny(text, WARNING_PREFIXES) || containsAny(text, WARNING_WORDS)) return true;
    var click = text.indexOf("点击");
    if (click < 0) return false;
    var after = text.indexOf("后", click + 2);
    return after >= 0 && text.indexOf("生效", after + 1) >= 0;
  }

  function inferVariant(message) {
    var text = String(message === undefined || message === null ? "" : message).trim();
    if (!text) return "info";
    if (isError(text)) return "error";
    if (isWarning(text)) return "warning";
    if (startsWithAny(text, SUCCESS_PREFIXES)) return "success";
    if (startsWithAny(text, INFO_PREFIXES)) return "info";
    return "info";
  }

  function resolveVariant(text, requested) {
    if (requested === true) return isWarning(text) ? "warning" : "error";
    var named = typeof requested === "string" ? requested.trim().toLowerCase() : "";
    if (VARIANTS.indexOf(named) >= 0) return named;
    return inferVariant(text);
  }

  function isElement(node) {
    return typeof Element !== "undefined" && node instanceof Element;
  }

  function toastFor(target) {
    var toast = toasts.get(target);
    if (toast && toast.isConnected) return toast;
    target.dataset.toastReady = "1";
    target.setAttribute("aria-hidden", "true");
    toast = document.createElement("div");
    toast.className = target.className;
    toast.classList.remove("hidden");
    toast.id = (target.id || "feedback") + "-toast";
    toast.setAttribute("aria-live", target.getAttribute("aria-live") || "polite");
    toast.setAttribute("aria-atomic", "true");
    toast.addEventListener("click", function () {
      clear(toast);
    });
    document.body.appendChild(toast);
    toasts.set(target, toast);
    return toast;
  }

  function cancelTimer(node) {
    var timer = timers.get(node);
    if (timer) window.clearTimeout(timer);
    timers.delete(node);
  }

  function clearVariant(node) {
    VARIANTS.forEach(function (v) {
      node.classList.remove(v);
    });
  }

  function clear(node) {
    cancelTimer(node);
    node.textContent = "";
    clearVariant(node);
    node.classList.remove("is-toast-visible");
    node.removeAttribute("data-variant");
    delete node.dataset.signature;
  }

  function writeToast(toast, text) {
    toast.textContent = "";
    var span = document.createElement("span");
    span.className = "shell-feedback-text";
    span.textContent = text;
    var close = document.createElement("button");
    close.type = "button";
    close.className = "shell-feedback-close";
    close.textContent = "×";
    close.setAttribute("aria-label", "关闭提示");
    close.addEventListener("click", function (event) {
      event.stopPropagation();
      clear(toast);
    });
    toast.append(span, close);
  }

  function apply(target, message, requestedVariant) {
    if (!isElement(target)) return;
    var isToast = target.classList.contains("shell-feedback");
    var node = isToast ? toastFor(target) : target;
    var text = String(message === undefined || message === null ? "" : message).trim();
    if (!text) {
      clear(node);
      return;
    }
    var variant = resolveVariant(text, requestedVariant);
    cancelTimer(node);
    if (isToast) writeToast(node, text);
    else node.textContent = text;
    clearVariant(node);
    node.classList.add(variant);
    node.setAttribute("data-variant", variant);
    if (!isToast) return;
    var signature = variant + ":" + text;
    node.dataset.signature = signature;
    node.classList.add("is-toast-visible");
    timers.set(
      node,
      window.setTimeout(function () {
        timers.delete(node);
        if (node.dataset.signature === signature) clear(node);
      }, DURATIONS[variant] || DURATIONS.info)
    );
  }

  function create(target) {
    return function (message, requestedVariant) {
      apply(target, message, requestedVariant === undefined ? false : requestedVariant);
    };
  }

  window.SelvaneFeedback = { apply: apply, create: create, inferVariant: inferVariant };
})();
