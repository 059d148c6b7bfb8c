// The phone persons page: the library chips, the job buttons, sort and
// minimum controls, a two-column grid of persons with its pager, and the
// person as a bottom sheet (name, cover, a merge drop-down of the other
// persons on the page, faces as a flat list). State, loads and actions are
// SelvanePersonsCore's; this file only draws and binds.
(function () {
  "use strict";
  var core = window.SelvanePersonsCore;
  var dom = window.SelvaneDomBuilders;
  if (!core || !dom) {
    console.error("persons: SelvanePersonsCore or SelvaneDomBuilders is missing");
    return;
  }
  var el = dom.el;
  var byId = dom.byId;
  var button = dom.button;
  var countFormat = new Intl.NumberFormat("zh-CN");

  var feedbackNode = byId("personsFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { feedbackNode.textContent = message || ""; };
  if (!window.SelvaneFeedback) console.error("persons: SelvaneFeedback is missing");

  var modal = byId("personModal");
  var bar = window.SelvaneMobileLibraryBar || null;
  if (!bar) console.error("persons: SelvaneMobileLibraryBar is missing");

  var c = core.create({
    mobile: true,
    setFeedback: setFeedback,
    view: { renderList: renderList, renderDetail: renderDetail },
  });
  var s = c.state;
  var text = c.text;
  var num = c.num;

  function personLabel(person) { return c.cleanLabel(person && person.label); }

  // ---- List --------------------------------------------------------------

  function renderLibraries() {
    if (!bar) return;
    bar.render({
      libraries: s.libraries,
      selectedLibraryPath: s.libraryPath,
      libraryVisibilityMode: s.hidden ? "hidden" : "visible",
      emptyTitle: s.hidden ? "还没有隐藏库" : "还没有视频库",
      emptyDescription: s.hidden ? "先在桌面端把视频库设为隐藏，移动人物页就会自动出现。" : "先在桌面端添加视频库，移动人物页会自动出现内容。",
      showEmptyState: true,
      onSelect: function (path) { return c.selectLibrary(path); },
      onLibrarySettingsChanged: function (change) {
        var next = s.libraryPath;
        if (change && change.action === "delete" && text(change.path) === s.libraryPath) next = "";
        return c.selectLibrary(next);
      },
    });
  }

  function renderJobButtons() {
    var job = c.jobState();
    var rebuild = byId("personsRebuild");
    rebuild.disabled = job.rebuildDisabled;
    rebuild.classList.toggle("is-loading", job.running);
    if (job.running) {
      rebuild.textContent = "正在重建...";
      rebuild.removeAttribute("title");
    } else if (job.blocked) {
      rebuild.textContent = "等待 AI 就绪";
      if (job.blockedMessage) rebuild.title = job.blockedMessage;
    } else {
      rebuild.textContent = "按视频抽帧重建";
      rebuild.removeAttribute("title");
    }
    byId("personsPause").disabled = !job.pauseEnabled;
    byId("personsResume").disabled = !job.resumeEnabled;
  }

  function renderSort() {
    document.querySelectorAll("[data-person-sort]").forEach(function (node) {
      var key = node.getAttribute("data-person-sort");
      var active = key === s.sort;
      node.textContent = c.SORT_LABELS[key] + (active ? " " + (s.direction === "asc" ? "↑" : "↓") : "");
      node.setAttribute("aria-pressed", active ? "true" : "false");
      node.classList.toggle("is-active", active);
      node.disabled = !s.libraryPath;
    });
    byId("personsMinFaces").value = String(s.minFaceCount);
  }

  function summary() {
    if (!s.libraryPath) {
      return s.hidden ? "先在桌面端选择一个隐藏视频库，移动端这里就会展示人脸分类结果。" : "先选择一个视频库，移动端这里就会展示人脸分类结果。";
    }
    var out;
    var persons = c.personsStatus();
    if (persons && persons.running) {
      var progress = num(persons.progressTotal) > 0 ? " · 进度 " + num(persons.progressCurrent) + "/" + num(persons.progressTotal) : "";
      out = (text(persons.message) || "人脸分类正在后台重建。") + progress +
        (s.persons.length ? "。当前结果会边跑边刷新。" : "。首批结果生成后会自动出现。");
    } else if (!s.persons.length) {
      out = "当前视频库还没有可展示的人物，可以点击“按视频抽帧重建”重新生成。";
    } else {
      out = "已归类 " + s.total + " 个人物，当前第 " + s.page + " / " + Math.max(s.totalPages, 1) + " 页，按" + c.SORT_LABELS[s.sort] +
        (s.direction === "asc" ? "正序" : "倒序") + "排列，仅显示头像数不少于 " + s.minFaceCount + " 的人物。";
    }
    var face = s.aiReadiness && s.aiReadiness.face;
    if (face && face.ready === false && text(face.message)) out += " 当前无法重建：" + text(face.message);
    return out;
  }

  function emptyState(title, description, links) {
    var box = el("div", "mobile-empty-state");
    box.append(el("strong", "", title), el("p", "muted", description));
    if (links) {
      var row = el("div", "mobile-empty-links");
      links.forEach(function (l) {
        var a = el("a", "ghost-button", l[0]);
        a.href = l[1];
        row.appendChild(a);
      });
      box.appendChild(row);
    }
    return box;
  }

  function personCard(person) {
    var card = button("person-mobile-card");
    card.setAttribute("data-person-id", String(person.id));
    var cover = c.localUrl(person.coverFaceUrl);
    if (cover) {
      var img = el("img");
      img.src = cover;
      img.alt = (personLabel(person) || "人物") + " 头像";
      img.loading = "lazy";
      card.appendChild(img);
    } else card.appendChild(el("span", "person-mobile-avatar"));
    var overlay = el("span", "person-mobile-overlay");
    overlay.appendChild(el("strong", "", personLabel(person) || "未命名人物"));
    overlay.appendChild(el("span", "", num(person.videoCount) + " 个视频"));
    card.appendChild(overlay);
    card.addEventListener("click", function () { c.openPerson(person, 1); });
    return card;
  }

  function renderGrid() {
    var grid = byId("personsGrid");
    grid.replaceChildren();
    if (!s.libraryPath) {
      grid.appendChild(emptyState(s.hidden ? "还没有隐藏视频库" : "还没有视频库",
        s.hidden ? "先在桌面端把视频库设为隐藏，移动端人物页就能浏览人脸聚类。" : "先在桌面端添加视频库，移动端人物页就能浏览人脸聚类。",
        [["回到首页", s.hidden ? "./hidden-libraries.html" : "./"],
          ["去添加视频库", bar ? bar.buildAddLibraryPageUrl({ libraryVisibilityMode: s.hidden ? "hidden" : "visible" }) : "./add-library.html"]]));
      return;
    }
    if (!s.persons.length) {
      var running = Boolean(c.personsStatus() && c.personsStatus().running);
      grid.appendChild(emptyState("当前库还没有人物结果",
        running ? "人脸分类任务正在运行，首批结果生成后会自动出现。" : "可以点击“按视频抽帧重建”，重新生成人脸分类结果。"));
      return;
    }
    s.persons.forEach(function (person) { grid.appendChild(personCard(person)); });
  }

  function renderList() {
    renderLibraries();
    renderSort();
    renderJobButtons();
    byId("personsCount").textContent = countFormat.format(s.total) + " 人";
    byId("personsSummary").textContent = summary();
    renderGrid();
    var pager = byId("personsPager");
    var show = Boolean(s.libraryPath) && s.total > s.pageSize && s.totalPages > 1;
    pager.classList.toggle("hidden", !show);
    if (show) {
      byId("personsPrev").disabled = s.page <= 1;
      byId("personsNext").disabled = s.page >= s.totalPages;
      byId("personsPagerText").textContent = "第 " + s.page + " / " + s.totalPages + " 页 · 共 " + s.total + " 人";
    }
  }

  // ---- Detail sheet -------------------------------------------------------------

  function setModal(visible) {
    if (window.SelvaneModalState) window.SelvaneModalState.setVisible(modal, visible);
    else {
      modal.classList.toggle("hidden", !visible);
      modal.setAttribute("aria-hidden", visible ? "false" : "true");
    }
  }

  function clock(seconds) {
    var total = Math.floor(num(seconds));
    var m = Math.floor(total / 60);
    var sec = total % 60;
    return (m < 10 ? "0" : "") + m + ":" + (sec < 10 ? "0" : "") + sec;
  }

  function renderStats(person) {
    var stats = byId("personStats");
    stats.replaceChildren();
    [["人物标签", personLabel(person) || "未命名"], ["头像数量", num(person.faceCount) + " 张"], ["覆盖视频", num(person.videoCount) + " 个"],
      ["平均质量", c.formatQuality(person.avgQuality)], ["封面模式", person.manualCoverLocked ? "手动锁定" : "自动优选"]].forEach(function (row) {
      var box = el("div", "person-stat");
      box.appendChild(el("dt", "", row[0]));
      box.appendChild(el("dd", "", row[1]));
      stats.appendChild(box);
    });
  }

  function renderMergeSelect(d, busy) {
    var select = byId("personMergeSelect");
    select.replaceChildren();
    var running = c.isRunningPerson(d.person);
    var others = s.persons.filter(function (p) { return Number(p.id) > 0 && Number(p.id) !== Number(d.person.id); });
    var head;
    if (busy) head = el("option", "", d.loading ? "正在加载..." : "加载失败");
    else if (running) head = el("option", "", "运行中预览暂不支持合并");
    else head = el("option", "", others.length ? "选择另一个人物并合并到当前人物" : "当前视频库没有其他人物可合并");
    head.value = "";
    select.appendChild(head);
    if (!busy && !running) {
      others.forEach(function (p) {
        var option = el("option", "", (personLabel(p) || "未命名人物") + " · " + num(p.faceCount) + " 张头像");
        option.value = String(p.id);
        select.appendChild(option);
      });
    }
    select.value = "";
    select.disabled = busy || running;
    byId("personMergeButton").disabled = busy || running;
  }

  function faceItem(face, running, locked) {
    var cover = c.isCover(face);
    var item = el("div", "person-face-item");
    if (cover) item.classList.add("is-cover");
    var link = el("a", "person-face-link");
    link.href = c.faceUrl(face);
    var crop = c.localUrl(face.cropUrl);
    var videoName = text(face.videoName) || "未知视频";
    if (crop) {
      var img = el("img");
      img.src = crop;
      img.alt = videoName + " 头像";
      img.loading = "lazy";
      link.appendChild(img);
    }
    if (cover) link.appendChild(el("span", "person-face-cover", locked ? "已锁定封面" : "当前封面"));
    item.appendChild(link);
    var info = el("div", "person-face-info");
    info.appendChild(el("strong", "", videoName));
    info.appendChild(el("span", "muted", "抽帧 " + clock(face.sampleTimeSeconds) + " · 质量 " + c.formatQuality(face.qualityScore)));
    var action;
    if (running) action = button("ghost-button person-face-button", "运行中不可锁定");
    else if (cover && locked) action = button("ghost-button person-face-button", "已锁定封面");
    else action = button("ghost-button person-face-button", cover ? "锁定当前封面" : "设为封面");
    action.disabled = running || (cover && locked);
    action.addEventListener("click", function () { c.setCover(face.id, false); });
    info.appendChild(action);
    item.appendChild(info);
    return item;
  }

  function renderFaces(d) {
    var list = byId("personGallery");
    list.replaceChildren();
    byId("personFaceChip").textContent = (d.loading || d.error ? 0 : d.faceCount) + " 张头像";
    if (d.loading) {
      list.appendChild(el("p", "muted", "正在加载人物详情..."));
      return;
    }
    if (d.error) {
      list.appendChild(el("p", "person-gallery-error", d.error));
      return;
    }
    if (!d.faces.length) {
      list.appendChild(emptyState("还没有头像样本", "抽帧完成后，会在这里显示当前人物的头像样本。"));
      return;
    }
    var running = c.isRunningPerson(d.person);
    var locked = Boolean(d.person.manualCoverLocked);
    d.faces.forEach(function (face) { list.appendChild(faceItem(face, running, locked)); });
  }

  function renderDetail() {
    var d = s.detail;
    if (!d) {
      if (window.SelvaneModalState ? window.SelvaneModalState.isVisible(modal) : !modal.classList.contains("hidden")) setModal(false);
      return;
    }
    var running = c.isRunningPerson(d.person);
    var busy = d.loading || Boolean(d.error);
    var title = byId("personTitle");
    if (d.loading) title.textContent = "正在加载人物详情...";
    else if (d.error) title.textContent = "人物详情";
    else title.textContent = personLabel(d.person) + (running ? "（运行中预览）" : "");
    var name = byId("personName");
    if (busy) {
      name.value = "";
      name.placeholder = d.loading ? "正在加载..." : "加载失败";
    } else {
      name.value = running ? "" : text(d.person.displayName);
      name.placeholder = running ? "运行中预览暂不支持命名，等待任务完成后再保存" : "例如：张三、主持人";
    }
    name.disabled = busy || running;
    byId("personNameSave").disabled = busy || running;
    if (busy) byId("personStats").replaceChildren();
    else renderStats(d.person);
    byId("personCoverState").textContent = busy ? "" : running ? "运行中预览暂不支持手动锁定封面"
      : d.person.manualCoverLocked ? "当前封面已手动锁定" : "当前使用自动优选封面";
    byId("personAutoCover").classList.toggle("hidden", busy || running || !d.person.manualCoverLocked);
    renderMergeSelect(d, busy);
    renderFaces(d);
    var pager = byId("personFacePager");
    var show = !busy && (d.videos > c.FACE_PAGE_SIZE || d.facePages > 1);
    pager.classList.toggle("hidden", !show);
    if (show) {
      pager.querySelector('[data-face-page="prev"]').disabled = d.facePage <= 1;
      pager.querySelector('[data-face-page="next"]').disabled = d.facePage >= d.facePages;
      byId("personFacePagerText").textContent = "第 " + d.facePage + " / " + d.facePages + " 页 · 共 " + d.videos +
        " 个视频（当前页 " + d.faceCount + " 张头像）";
    }
    if (!window.SelvaneModalState || !window.SelvaneModalState.isVisible(modal)) setModal(true);
  }

  // ---- Events ---------------------------------------------------------------------

  document.querySelectorAll("[data-person-sort]").forEach(function (node) {
    node.addEventListener("click", function () { c.setSort(node.getAttribute("data-person-sort")); });
  });
  byId("personsMinFaces").addEventListener("change", function () {
    if (!c.setMinFaceCount(byId("personsMinFaces").value)) byId("personsMinFaces").value = String(s.minFaceCount);
  });
  byId("personsPrev").addEventListener("click", function () { c.goPage(-1); });
  byId("personsNext").addEventListener("click", function () { c.goPage(1); });
  byId("personsRebuild").addEventListener("click", function () { c.rebuild(); });
  byId("personsPause").addEventListener("click", function () { c.pause(); });
  byId("personsResume").addEventListener("click", function () { c.resume(); });
  byId("personClose").addEventListener("click", function () { c.closeDetail(); });
  modal.querySelector("[data-person-close]").addEventListener("click", function () { c.closeDetail(); });
  window.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && s.detail) c.closeDetail();
  });
  byId("personNameForm").addEventListener("submit", function (event) {
    event.preventDefault();
    c.saveName(byId("personName").value);
  });
  byId("personAutoCover").addEventListener("click", function () { c.setCover(0, true); });
  byId("personMergeButton").addEventListener("click", function () {
    c.merge(Number(byId("personMergeSelect").value) || 0);
  });
  byId("personFacePager").addEventListener("click", function (event) {
    var target = event.target.closest("[data-face-page]");
    var d = s.detail;
    if (!target || !d) return;
    var page = d.facePage + (target.getAttribute("data-face-page") === "prev" ? -1 : 1);
    if (page < 1 || page > d.facePages) return;
    c.goFacePage(page);
  });

  renderList();
  c.loadState().catch(function () {
    setFeedback("人脸分类页加载失败，请稍后重试。", "error");
    var grid = byId("personsGrid");
    grid.replaceChildren(emptyState("人脸分类暂时不可用", "请稍后刷新页面，或稍后再试。"));
  });
})();
