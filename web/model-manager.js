// The model manager page: what the managed AI runtime, the model cache and
// FFmpeg look like on this machine, the downloadable packages, and the one
// package job (download, continue, cancel). The page refreshes itself every
// 1.5 s while a package job or the FFmpeg download runs, and stops once
// neither does.
(function () {
  "use strict";
  var dom = window.SelvaneDomBuilders;
  if (!dom) {
    console.error("model manager: SelvaneDomBuilders is missing");
    return;
  }
  var el = dom.el;
  var byId = dom.byId;
  var text = dom.text;
  var REFRESH_MS = 1500;
  var TARGET_LABELS = { runtime: "Runtime", model_cache: "模型缓存", ffmpeg: "FFmpeg" };
  var REUSE_TEXT = "检测到未完成任务，正在复用已有压缩包继续；请确认已释放足够磁盘空间。";

  var num = dom.number;

  var feedbackNode = byId("modelFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { feedbackNode.textContent = message || ""; };
  if (!window.SelvaneFeedback) console.error("model manager: SelvaneFeedback is missing");

  var latest = null;
  var refreshTimer = 0;
  var frameQueued = false;

  function targetLabel(target) { return TARGET_LABELS[text(target)] || "下载包"; }

  function formatSize(value) {
    var n = num(value);
    if (n <= 0) return "0 B";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i += 1;
    }
    return n.toFixed(n >= 100 ? 0 : 1) + " " + units[i];
  }

  function formatPercent(value) {
    var n = Number(value);
    if (isNaN(n)) return "0.0%";
    return Math.max(0, Math.min(100, n)).toFixed(1) + "%";
  }

  function validDate(value) {
    var raw = text(value);
    if (!raw) return null;
    var date = new Date(raw);
    return isNaN(date.getTime()) || date.getUTCFullYear() <= 1 ? null : date;
  }

  function formatDate(value) {
    var date = validDate(value);
    return date ? date.toLocaleString("zh-CN") : "-";
  }

  function yesNo(value) { return value ? "是" : "否"; }
  function orDash(value) { return text(value) || "-"; }

  async function requestJSON(url, init) {
    var response = await fetch(url, Object.assign({ cache: "no-store", credentials: "same-origin" }, init || {}));
    var data = null;
    try { data = await response.json(); } catch (err) { data = null; }
    if (!response.ok) throw new Error(text(data && data.error) || "HTTP " + response.status);
    return data || {};
  }

  function post(url, body) {
    var init = { method: "POST" };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    return requestJSON(url, init);
  }

  function rows(node, entries) {
    node.replaceChildren();
    entries.forEach(function (entry) {
      var row = el("div", "model-row");
      row.appendChild(el("dt", "", entry[0]));
      row.appendChild(el("dd", "", entry[1]));
      node.appendChild(row);
    });
  }

  function chip(node, label, ready) {
    node.textContent = label;
    node.classList.toggle("is-ready", Boolean(ready));
  }

  function readinessText(item) {
    var r = item || {};
    var word = r.ready ? "就绪" : r.blocking ? "阻塞" : "降级";
    return text(r.message) ? word + " · " + text(r.message) : word;
  }

  function hasPackage(state, target) {
    return (Array.isArray(state.packages) ? state.packages : []).some(function (p) {
      return text(p.target) === target && text(p.url) && text(p.sha256);
    });
  }

  function jobRunning(state) { return Boolean(state && state.job && state.job.running); }

  function resumableJob(state) {
    var job = state && state.job;
    if (!job || job.running) return null;
    var status = text(job.status);
    var target = text(job.target);
    if ((status === "failed" || status === "canceled") && (target === "runtime" || target === "model_cache")) return job;
    return null;
  }

  function manifestText(manifest) {
    if (!manifest || typeof manifest !== "object") return "-";
    var parts = Object.keys(manifest).map(function (key) {
      var value = manifest[key];
      return key + "=" + (value !== null && typeof value === "object" ? JSON.stringify(value) : String(value));
    });
    return parts.length ? parts.join("; ") : "-";
  }

  function drawRuntime(state) {
    var runtime = state.runtime || {};
    var readiness = state.readiness || {};
    chip(byId("modelRuntimeChip"), runtime.installed && runtime.pythonExists ? "ready" : "missing", runtime.installed && runtime.pythonExists);
    rows(byId("modelRuntimeRows"), [
      ["安装目录", orDash(runtime.rootPath)],
      ["解释器路径", orDash(runtime.pythonPath)],
      ["Runtime目录存在", yesNo(runtime.installed)],
      ["解释器存在", yesNo(runtime.pythonExists)],
      ["字幕使用解释器", orDash(runtime.subtitlePython)],
      ["标题使用解释器", orDash(runtime.titlePython)],
      ["人脸使用解释器", orDash(runtime.facePython)],
      ["字幕功能", readinessText(readiness.subtitle)],
      ["标题语义分组", readinessText(readiness.title)],
      ["人脸分类", readinessText(readiness.face)],
    ]);
    var buttonNode = byId("modelRuntimeButton");
    var configured = hasPackage(state, "runtime");
    buttonNode.textContent = configured ? "下载并安装 Runtime" : "当前平台未配置 Runtime 包";
    buttonNode.disabled = !configured || jobRunning(state);
  }

  function drawCache(state) {
    var cache = state.modelCache || {};
    chip(byId("modelCacheChip"), cache.installed && cache.manifestExists ? "ready" : "missing", cache.installed && cache.manifestExists);
    rows(byId("modelCacheRows"), [
      ["安装目录", orDash(cache.rootPath)],
      ["缓存目录存在", yesNo(cache.installed)],
      ["manifest 路径", orDash(cache.manifestPath)],
      ["manifest 存在", yesNo(cache.manifestExists)],
      ["manifest 内容", manifestText(cache.manifest)],
      ["HF_HOME", orDash(cache.huggingFaceHome)],
      ["HF_HUB_CACHE", orDash(cache.huggingFaceCache)],
      ["INSIGHTFACE_HOME", orDash(cache.insightFaceHome)],
    ]);
    var buttonNode = byId("modelCacheButton");
    var configured = hasPackage(state, "model_cache");
    buttonNode.textContent = configured ? "下载并安装模型缓存" : "当前平台未配置模型缓存包";
    buttonNode.disabled = !configured || jobRunning(state);
  }

  function drawFFmpeg(ffmpeg) {
    var f = ffmpeg || {};
    chip(byId("modelFFmpegChip"), orDash(f.status), text(f.status) === "ready");
    byId("modelFFmpegMessage").textContent = text(f.message) || "当前还没有 FFmpeg Runtime 状态信息。";
    var assets = (Array.isArray(f.assets) ? f.assets : []).map(function (a) {
      var executables = Array.isArray(a.executables) ? a.executables.join(", ") : "";
      return [orDash(a.archiveKind), executables || "-", formatSize(a.archiveBytes), orDash(a.url)].join(" · ");
    });
    rows(byId("modelFFmpegRows"), [
      ["支持自动下载", yesNo(f.supported)],
      ["平台", orDash(f.platform)],
      ["版本", orDash(f.version)],
      ["安装目录", orDash(f.rootPath)],
      ["bin 目录", orDash(f.binDir)],
      ["ffmpeg 路径", orDash(f.ffmpegPath)],
      ["ffprobe 路径", orDash(f.ffprobePath)],
      ["已安装", yesNo(f.installed)],
      ["后台下载中", yesNo(f.downloading)],
      ["上次尝试", formatDate(f.lastAttemptAt)],
      ["上次错误", orDash(f.lastError)],
      ["下载源", assets.length ? assets.join(" | ") : "-"],
    ]);
  }

  function drawPackages(state) {
    var list = byId("modelPackages");
    list.replaceChildren();
    var packages = Array.isArray(state.packages) ? state.packages : [];
    if (!packages.length) {
      list.appendChild(el("p", "muted", "当前未配置可下载包。"));
      return;
    }
    packages.forEach(function (p) {
      var card = el("article", "model-package-card");
      card.appendChild(el("h3", "model-package-title", text(p.label) || text(p.target)));
      [["目标：", orDash(p.target)], ["URL：", orDash(p.url)], ["SHA256：", orDash(p.sha256)],
        ["签名KeyID：", orDash(p.expectedKeyId)], ["签名：", text(p.signature) ? "已配置签名" : "未配置签名"]].forEach(function (line) {
        var row = el("p", "model-package-line");
        row.appendChild(el("span", "muted", line[0]));
        row.appendChild(el("span", "", line[1]));
        card.appendChild(row);
      });
      list.appendChild(card);
    });
  }

  // The running package job; else the FFmpeg download while it runs; else
  // the last package job.
  function shownJob(state, ffmpeg) {
    var job = state.job || {};
    if (job.running) return { kind: "package", job: job };
    if (ffmpeg && ffmpeg.downloading) {
      return {
        kind: "ffmpeg",
        job: {
          status: text(ffmpeg.status) || "downloading",
          message: text(ffmpeg.message) || "正在后台下载 ffmpeg / ffprobe，完成后可直接使用。",
          error: ffmpeg.lastError,
          startedAt: ffmpeg.lastAttemptAt,
        },
      };
    }
    return { kind: "package", job: job };
  }

  function drawJob(state, ffmpeg) {
    var shown = shownJob(state, ffmpeg);
    var job = shown.job;
    var status = text(job.status);
    chip(byId("modelJobChip"), status || "idle", status === "succeeded");
    var message = "";
    if (text(job.target)) message += "下载对象：" + targetLabel(job.target) + " · ";
    message += text(job.message) || "暂无下载任务。";
    if (text(job.error)) message += "（错误：" + text(job.error) + "）";
    if (validDate(job.startedAt)) message += " 开始：" + formatDate(job.startedAt);
    if (validDate(job.finishedAt)) message += " 结束：" + formatDate(job.finishedAt);
    byId("modelJobMessage").textContent = message;

    var facts = [];
    if (shown.kind === "package" && status === "downloading") {
      var total = num(job.totalBytes);
      var done = num(job.downloadedBytes);
      facts.push("下载 " + formatPercent(total > 0 ? (done / total) * 100 : NaN) + " · " + formatSize(done) + " / " + formatSize(total));
    }
    if (shown.kind === "ffmpeg") facts.push("FFmpeg 自动下载中 · 当前不提供字节级进度");
    var overall = Number(job.overallProgress);
    facts.push("总进度 " + formatPercent(overall));
    if (text(job.stageLabel) && num(job.stageCount) > 0 && num(job.stageIndex) > 0) {
      facts.push("第 " + num(job.stageIndex) + "/" + num(job.stageCount) + " 阶段：" + text(job.stageLabel) + " " + formatPercent(job.stageProgress));
    }
    var progress = facts.join(" · ");
    byId("modelJobProgress").textContent = progress;
    var width = isNaN(overall) ? 0 : Math.max(0, Math.min(100, overall));
    byId("modelJobBarFill").style.width = width + "%";
    var bar = byId("modelJobBar");
    bar.setAttribute("aria-valuenow", String(Math.round(width)));
    bar.setAttribute("aria-valuetext", message + " " + progress);

    byId("modelSecurity").textContent = state.publicKeyConfigured
      ? "签名公钥已配置：默认使用服务器内置公钥（开发环境可覆盖），下载包会同时校验 SHA256 与签名。"
      : "签名公钥未配置：仅执行 SHA256 校验。";
    byId("modelCancelButton").disabled = !jobRunning(state);
    byId("modelRefreshButton").textContent = resumableJob(state) ? "继续任务" : "刷新状态";
  }

  function draw(state, ffmpeg) {
    latest = state;
    drawJob(state, ffmpeg);
    drawRuntime(state);
    drawFFmpeg(ffmpeg);
    drawCache(state);
    drawPackages(state);
  }

  function stopTimer() {
    window.clearTimeout(refreshTimer);
    refreshTimer = 0;
  }

  function schedule(state, ffmpeg) {
    stopTimer();
    if (!jobRunning(state) && !(ffmpeg && ffmpeg.downloading)) return;
    refreshTimer = window.setTimeout(function () {
      refreshTimer = 0;
      refreshState(false);
    }, REFRESH_MS);
  }

  async function refreshState(fromButton) {
    var state;
    var ffmpeg;
    try {
      var replies = await Promise.all([requestJSON("/api/model-manager/state"), requestJSON("/api/ffmpeg-runtime/state")]);
      state = replies[0];
      ffmpeg = replies[1];
    } catch (err) {
      stopTimer();
      setFeedback("刷新失败：" + text(err && err.message), "error");
      return;
    }
    draw(state, ffmpeg);
    schedule(state, ffmpeg);
    if (!fromButton) return;
    var resumable = resumableJob(state);
    if (resumable) {
      setFeedback(REUSE_TEXT, "info");
      await startDownload(text(resumable.target), true);
      return;
    }
    setFeedback("状态已刷新。", "success");
  }

  function installed(target) {
    if (!latest) return false;
    if (target === "runtime") return Boolean(latest.runtime && latest.runtime.installed);
    if (target === "model_cache") return Boolean(latest.modelCache && latest.modelCache.installed);
    return false;
  }

  async function confirmRedownload(label) {
    var first = {
      title: "确认重新下载 " + label,
      lead: "当前 " + label + " 已安装，确定要重新下载吗？",
      body: "重新下载并安装会覆盖当前已安装的" + label + "目录。下载过程中不会并行启动第二个模型下载任务。",
      confirmLabel: "继续重下",
      cancelLabel: "我再想想",
      tone: "warning",
    };
    var second = {
      title: "最后确认重新下载 " + label,
      lead: "最后确认：重新下载并安装 " + label,
      body: "继续后会重新下载完整安装包，并在安装阶段覆盖当前 " + label + " 内容。",
      confirmLabel: "确认重下",
      cancelLabel: "取消",
      tone: "warning",
    };
    var dialog = window.SelvaneConfirmDialog;
    if (dialog) return (await dialog.show(first)) && (await dialog.show(second));
    return window.confirm(first.lead + "\n\n" + first.body) &&
      window.confirm("最后确认：重新下载并安装 " + label + "？\n\n这会覆盖当前已安装内容。");
  }

  async function startDownload(target, resume) {
    if (installed(target) && !(await confirmRedownload(targetLabel(target)))) return;
    try {
      var data = resume ? await post("/api/model-manager/retry") : await post("/api/model-manager/download", { target: target });
      setFeedback(text(data.message) || "已开始下载任务。", "success");
    } catch (err) {
      setFeedback("启动下载失败：" + text(err && err.message), "error");
      return;
    }
    await refreshState(false);
  }

  async function cancelJob() {
    try {
      var data = await post("/api/model-manager/cancel");
      setFeedback(text(data.message) || "已发送取消请求。", "success");
    } catch (err) {
      setFeedback("取消任务失败：" + text(err && err.message), "error");
      return;
    }
    await refreshState(false);
  }

  // ---- Section navigation ---------------------------------------------------

  var sectionNav = byId("modelSectionNav");
  var links = Array.prototype.slice.call(sectionNav.querySelectorAll("[data-model-section]"));
  var wide = null;

  function markActive(id) {
    links.forEach(function (link) {
      var active = link.getAttribute("data-model-section") === id;
      link.classList.toggle("is-active", active);
      if (active) link.setAttribute("aria-current", "true");
      else link.removeAttribute("aria-current");
    });
  }

  function publishNavHeight() {
    var isWide = window.innerWidth >= 901;
    wide = isWide;
    document.documentElement.style.setProperty("--model-section-nav-height", isWide ? sectionNav.getBoundingClientRect().height + "px" : "0px");
  }

  function stickyNavHeight() {
    var base = window.SelvaneSharedNavBase;
    return base && typeof base.getStickyNavHeight === "function" ? base.getStickyNavHeight() : 0;
  }

  function updateActive() {
    frameQueued = false;
    var threshold = stickyNavHeight() + sectionNav.getBoundingClientRect().height + 24;
    var active = links[0].getAttribute("data-model-section");
    links.forEach(function (link) {
      var id = link.getAttribute("data-model-section");
      var panel = byId(id);
      if (panel && panel.getBoundingClientRect().top <= threshold) active = id;
    });
    markActive(active);
  }

  function queueActive() {
    if (frameQueued) return;
    frameQueued = true;
    window.requestAnimationFrame(updateActive);
  }

  links.forEach(function (link) {
    link.addEventListener("click", function () { markActive(link.getAttribute("data-model-section")); });
  });
  window.addEventListener("scroll", queueActive, { passive: true });
  window.addEventListener("hashchange", queueActive);
  window.addEventListener("resize", function () {
    if ((window.innerWidth >= 901) !== wide) publishNavHeight();
    queueActive();
  });
  if (window.ResizeObserver) new window.ResizeObserver(publishNavHeight).observe(sectionNav);
  publishNavHeight();
  markActive(links[0].getAttribute("data-model-section"));

  // ---- Buttons ------------------------------------------------------------------

  byId("modelRuntimeButton").addEventListener("click", function () { startDownload("runtime", false); });
  byId("modelCacheButton").addEventListener("click", function () { startDownload("model_cache", false); });
  byId("modelCancelButton").addEventListener("click", cancelJob);
  byId("modelRefreshButton").addEventListener("click", function () { refreshState(true); });

  refreshState(false);
})();
