// The desktop persons page: the library sidebar, the job buttons, sort and
// minimum controls, the grid of persons with its pager, and the detail
// dialog with naming, covers, faces grouped by video and the merge box
// that searches the library's persons. State, loads and actions are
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
  var SEARCH_DELAY_MS = 220;

  var feedbackNode = byId("personsFeedback");
  var setFeedback = window.SelvaneFeedback ? window.SelvaneFeedback.create(feedbackNode)
    : function (message) { feedbackNode.textContent = message || ""; };
  if (!window.SelvaneFeedback) console.error("persons: SelvaneFeedback is missing");

  var modal = byId("personModal");
  var merge = { keyword: "", results: [], total: 0, chosen: null, seq: 0, timer: 0 };
  var sidebar = null;

  var c = core.create({
    mobile: false,
    setFeedback: setFeedback,
    view: { renderList: renderList, renderDetail: renderDetail },
  });
  var s = c.state;
  var text = c.text;
  var num = c.num;

  function personLabel(person) { return c.cleanLabel(person && person.label); }

  // ---- List --------------------------------------------------------------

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
    });
    byId("personsMinFaces").value = String(s.minFaceCount);
  }

  function summary() {
    if (!s.libraryPath) return "请选择一个视频库查看人脸分类结果。";
    var out;
    var library = c.statusOfLibrary();
    var persons = c.personsStatus();
    if (library && library.running) {
      out = (text(library.message) || "正在处理") +
        (s.persons.length ? "。结果会边跑边显示，当前列表是运行中预览。" : "。首批结果生成后会自动切换到运行中预览。");
    } else if (persons && text(persons.message)) {
      out = text(persons.message) + (text(persons.error) ? "：" + text(persons.error) : "");
    } else if (!s.persons.length) {
      out = "当前视频库还没有可展示的人物，可以直接按视频抽帧重建。";
    } else {
      out = "共归类出 " + s.total + " 个人物，当前展示第 " + s.page + " 页，按" + c.SORT_LABELS[s.sort] +
        (s.direction === "asc" ? "正序" : "倒序") + "排列，仅显示头像数不少于 " + s.minFaceCount + " 的人物。";
    }
    var face = s.aiReadiness && s.aiReadiness.face;
    if (face && face.ready === false && text(face.message)) out += " 当前无法重建：" + text(face.message);
    return out;
  }

  function personCard(person) {
    var card = button("person-card");
    card.setAttribute("data-person-id", String(person.id));
    var locked = Boolean(person.manualCoverLocked);
    card.classList.toggle("is-locked", locked);
    var media = el("span", "person-card-cover");
    var cover = c.localUrl(person.coverFaceUrl);
    if (cover) {
      var img = el("img");
      img.src = cover;
      img.alt = (personLabel(person) || "人物") + " 头像";
      img.loading = "lazy";
      media.appendChild(img);
    } else media.appendChild(el("span", "person-card-empty", "暂无头像"));
    if (locked) media.appendChild(el("span", "person-card-badge", "已锁定"));
    card.appendChild(media);
    var name = el("span", "person-card-name", personLabel(person));
    if (locked) name.appendChild(el("span", "person-card-chip", "封面已锁定"));
    card.appendChild(name);
    var parts = ["覆盖 " + num(person.videoCount) + " 个视频", "平均质量 " + c.formatQuality(person.avgQuality)];
    if (text(person.lastPlayedAt)) parts.push("最近播放 " + c.formatDate(person.lastPlayedAt));
    card.appendChild(el("span", "person-card-meta muted", parts.join(" · ")));
    card.addEventListener("click", function () { c.openPerson(person, 1); });
    return card;
  }

  function renderList() {
    if (sidebar) sidebar.render(s.libraries);
    renderSort();
    renderJobButtons();
    byId("personsCount").textContent = String(s.total);
    byId("personsSummary").textContent = summary();
    var grid = byId("personsGrid");
    grid.replaceChildren();
    if (!s.libraryPath) grid.appendChild(el("p", "persons-empty muted", "请选择一个视频库查看人脸分类结果。"));
    else if (!s.persons.length) grid.appendChild(el("p", "persons-empty muted", "当前视频库还没有可展示的人物。"));
    else s.persons.forEach(function (person) { grid.appendChild(personCard(person)); });
    var pager = byId("personsPager");
    var show = s.total > s.pageSize && s.totalPages > 1;
    pager.classList.toggle("hidden", !show);
    if (show) {
      byId("personsPrev").disabled = s.page <= 1;
      byId("personsNext").disabled = s.page >= s.totalPages;
      byId("personsPagerText").textContent = "第 " + s.page + " 页 / 共 " + s.totalPages + " 页  ·  共 " + s.total + " 个人物";
    }
  }

  // ---- Detail ----------------------------------------------------------------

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
    return m + ":" + (sec < 10 ? "0" : "") + sec;
  }

  function hasTime(face) { return face.sampleTimeSeconds !== undefined && face.sampleTimeSeconds !== null && isFinite(Number(face.sampleTimeSeconds)); }

  function groupFaces(faces) {
    var groups = [];
    var byKey = {};
    faces.forEach(function (face) {
      var key = text(face.videoCode) || text(face.currentPath) || text(face.videoName);
      if (!byKey[key]) {
        byKey[key] = { name: text(face.videoName) || "未知视频", faces: [] };
        groups.push(byKey[key]);
      }
      byKey[key].faces.push(face);
    });
    groups.forEach(function (g) {
      g.faces.sort(function (a, b) {
        var ta = hasTime(a);
        var tb = hasTime(b);
        if (ta !== tb) return ta ? -1 : 1;
        if (ta && Number(a.sampleTimeSeconds) !== Number(b.sampleTimeSeconds)) return Number(a.sampleTimeSeconds) - Number(b.sampleTimeSeconds);
        return num(b.qualityScore) - num(a.qualityScore);
      });
    });
    return groups;
  }

  function faceButton(face, running, locked) {
    var cover = c.isCover(face);
    var node;
    if (running) node = button("ghost-button person-face-button", "运行中不可锁定");
    else if (cover && locked) node = button("ghost-button person-face-button", "已锁定封面");
    else node = button("ghost-button person-face-button", cover ? "锁定当前封面" : "设为封面");
    node.disabled = running || (cover && locked);
    node.addEventListener("click", function () { c.setCover(face.id, false); });
    return node;
  }

  function faceTile(face, running, locked, videoName) {
    var tile = el("figure", "person-face");
    var cover = c.isCover(face);
    if (cover) tile.classList.add("is-cover");
    var sample = hasTime(face) ? "抽帧 " + clock(face.sampleTimeSeconds) : "抽帧时间未知";
    var quality = c.formatQuality(face.qualityScore);
    var link = el("a", "person-face-link");
    link.href = c.faceUrl(face);
    link.target = "_blank";
    link.rel = "noopener";
    link.title = videoName + " · " + sample + " · 质量 " + quality;
    var crop = c.localUrl(face.cropUrl);
    if (crop) {
      var img = el("img");
      img.src = crop;
      img.alt = videoName + " 头像";
      img.loading = "lazy";
      link.appendChild(img);
    }
    link.appendChild(el("span", "person-face-quality", quality));
    if (cover) link.appendChild(el("span", "person-face-cover", locked ? "已锁定封面" : "当前封面"));
    tile.appendChild(link);
    tile.appendChild(el("figcaption", "muted", sample));
    tile.appendChild(faceButton(face, running, locked));
    return tile;
  }

  function renderStats(person) {
    var stats = byId("personStats");
    stats.replaceChildren();
    [["头像数量", num(person.faceCount) + " 张"], ["覆盖视频", num(person.videoCount) + " 个"],
      ["平均质量", c.formatQuality(person.avgQuality)], ["封面模式", person.manualCoverLocked ? "手动锁定" : "自动优选"]].forEach(function (row) {
      var box = el("div", "person-stat");
      box.appendChild(el("dt", "", row[0]));
      box.appendChild(el("dd", "", row[1]));
      stats.appendChild(box);
    });
  }

  function renderGallery(d) {
    var gallery = byId("personGallery");
    gallery.replaceChildren();
    if (d.loading) {
      gallery.appendChild(el("p", "muted", "正在加载人物详情..."));
      return;
    }
    if (d.error) {
      gallery.appendChild(el("p", "person-gallery-error", d.error));
      return;
    }
    if (!d.faces.length) {
      gallery.appendChild(el("p", "muted", "还没有头像样本。"));
      return;
    }
    var running = c.isRunningPerson(d.person);
    var locked = Boolean(d.person.manualCoverLocked);
    groupFaces(d.faces).forEach(function (group) {
      var section = el("section", "person-video-group");
      var head = el("div", "person-video-head");
      head.appendChild(el("h3", "person-video-name", group.name));
      var best = group.faces.reduce(function (m, f) { return Math.max(m, num(f.qualityScore)); }, 0);
      head.appendChild(el("span", "muted", "共 " + group.faces.length + " 张头像 · 最高质量 " + c.formatQuality(best)));
      section.appendChild(head);
      var row = el("div", "person-face-row");
      group.faces.forEach(function (face) { row.appendChild(faceTile(face, running, locked, group.name)); });
      section.appendChild(row);
      gallery.appendChild(section);
    });
  }

  function renderFacePager(d) {
    var pager = byId("personFacePager");
    var show = !d.loading && !d.error && (d.videos > c.FACE_PAGE_SIZE || d.facePages > 1);
    pager.classList.toggle("hidden", !show);
    if (!show) return;
    pager.querySelector('[data-face-page="first"]').disabled = d.facePage <= 1;
    pager.querySelector('[data-face-page="prev"]').disabled = d.facePage <= 1;
    pager.querySelector('[data-face-page="next"]').disabled = d.facePage >= d.facePages;
    pager.querySelector('[data-face-page="last"]').disabled = d.facePage >= d.facePages;
    byId("personFacePagerText").textContent = "第 " + d.facePage + " 页 / 共 " + d.facePages + " 页  ·  共 " + d.videos +
      " 个视频（当前页 " + d.faceCount + " 张头像）";
  }

  function resetMerge() {
    window.clearTimeout(merge.timer);
    merge.seq += 1;
    merge.keyword = "";
    merge.results = [];
    merge.total = 0;
    merge.chosen = null;
    byId("personMergeInput").value = "";
  }

  var shownPersonId = 0;

  function renderDetail() {
    var d = s.detail;
    if (!d) {
      shownPersonId = 0;
      resetMerge();
      if (window.SelvaneModalState ? window.SelvaneModalState.isVisible(modal) : !modal.classList.contains("hidden")) setModal(false);
      return;
    }
    if (shownPersonId !== d.person.id) {
      shownPersonId = d.person.id;
      resetMerge();
    }
    var running = c.isRunningPerson(d.person);
    var title = byId("personTitle");
    if (d.loading) title.textContent = "正在加载人物详情...";
    else if (d.error) title.textContent = "人物详情";
    else title.textContent = personLabel(d.person) + (running ? "（运行中预览）" : "");
    var name = byId("personName");
    var input = byId("personMergeInput");
    var busy = d.loading || Boolean(d.error);
    if (busy) {
      var busyText = d.loading ? "正在加载..." : "加载失败";
      name.value = "";
      name.placeholder = busyText;
      input.placeholder = busyText;
    } else {
      name.value = running ? "" : text(d.person.displayName);
      name.placeholder = running ? "运行中预览暂不支持命名，等待任务完成后再保存" : "例如：张三、主角、主持人";
      input.placeholder = running ? "输入关键词搜索运行中人物" : "输入人物名称、标签或 ID";
    }
    name.disabled = busy || running;
    byId("personNameSave").disabled = busy || running;
    input.disabled = busy;
    byId("personAutoCover").classList.toggle("hidden", busy || running || !d.person.manualCoverLocked);
    if (busy) byId("personStats").replaceChildren();
    else renderStats(d.person);
    renderMerge();
    renderGallery(d);
    renderFacePager(d);
    if (!window.SelvaneModalState || !window.SelvaneModalState.isVisible(modal)) setModal(true);
  }

  // ---- Merge box ------------------------------------------------------------------

  function resultName(r) { return text(r.displayName) || text(r.label) || "人物 #" + r.id; }

  function renderMerge(hintOverride) {
    var d = s.detail;
    var hint = byId("personMergeHint");
    var running = d && c.isRunningPerson(d.person);
    if (hintOverride !== undefined) hint.textContent = hintOverride;
    else if (merge.chosen) hint.textContent = "已选择：" + resultName(merge.chosen) + "（ID " + merge.chosen.id + "）";
    else if (!merge.keyword) hint.textContent = running ? "输入关键词搜索运行中人物。" : "输入关键词搜索全库人物。";
    else if (!merge.results.length) hint.textContent = "没有匹配的人物";
    else if (merge.total > merge.results.length) hint.textContent = "匹配到 " + merge.total + " 个结果，已展示前 " + merge.results.length + " 个";
    else hint.textContent = "匹配到 " + merge.results.length + " 个结果";
    var list = byId("personMergeResults");
    list.replaceChildren();
    merge.results.forEach(function (r) {
      var node = button("ghost-button person-merge-result", resultName(r) + " · " + num(r.faceCount) + " 张头像");
      var chosen = merge.chosen && merge.chosen.id === r.id;
      node.classList.toggle("is-chosen", Boolean(chosen));
      node.setAttribute("aria-pressed", chosen ? "true" : "false");
      node.addEventListener("click", function () { choose(r); });
      list.appendChild(node);
    });
    byId("personMergeButton").disabled = !merge.chosen || !d || d.loading || Boolean(d.error);
  }

  function choose(r) {
    merge.chosen = r;
    byId("personMergeInput").value = resultName(r);
    renderMerge();
  }

  function runSearch(keyword) {
    var seq = ++merge.seq;
    renderMerge("搜索中...");
    c.search(keyword, 50).then(function (data) {
      if (seq !== merge.seq) return;
      merge.results = Array.isArray(data.results) ? data.results : [];
      merge.total = num(data.totalCount);
      renderMerge();
    }).catch(function (err) {
      if (seq !== merge.seq) return;
      merge.results = [];
      renderMerge(text(err && err.message) || "搜索可合并人物失败");
    });
  }

  function onMergeInput() {
    var keyword = c.cleanLabel(byId("personMergeInput").value);
    merge.chosen = null;
    window.clearTimeout(merge.timer);
    merge.keyword = keyword;
    if (!keyword) {
      merge.seq += 1;
      merge.results = [];
      merge.total = 0;
      renderMerge();
      return;
    }
    byId("personMergeButton").disabled = true;
    merge.timer = window.setTimeout(function () { runSearch(keyword); }, SEARCH_DELAY_MS);
  }

  function resolveChoice() {
    if (merge.chosen) return merge.chosen;
    var field = c.cleanLabel(byId("personMergeInput").value);
    if (!field || field !== merge.keyword) return null;
    if (merge.results.length === 1) return merge.results[0];
    var lower = field.toLowerCase();
    return merge.results.find(function (r) {
      return String(r.id) === field || resultName(r).toLowerCase() === lower;
    }) || null;
  }

  async function doMerge(source) {
    var ok = await c.merge(source ? source.id : 0);
    if (ok) {
      resetMerge();
      renderMerge();
    }
  }

  // ---- Events ---------------------------------------------------------------------

  if (!window.SelvaneLibrarySidebar) console.error("persons: SelvaneLibrarySidebar is missing");
  else {
    sidebar = window.SelvaneLibrarySidebar.create({
      listNode: byId("libraryList"),
      countNode: byId("libraryCount"),
      getSelectedLibraryPath: function () { return s.libraryPath; },
      onSelectLibrary: function (library) { return c.selectLibrary(library.rootPath); },
      reloadState: function (path) { return c.selectLibrary(path); },
      setFeedback: setFeedback,
    });
  }

  document.querySelectorAll("[data-person-sort]").forEach(function (node) {
    node.addEventListener("click", function () { c.setSort(node.getAttribute("data-person-sort")); });
  });
  byId("personsMinFaces").addEventListener("change", function () {
    if (!c.setMinFaceCount(byId("personsMinFaces").value)) byId("personsMinFaces").value = String(s.minFaceCount);
  });

  function scrollGrid() {
    var nav = window.SelvaneSharedNav;
    if (nav && typeof nav.scrollToListTop === "function") nav.scrollToListTop(byId("personsGrid"), { offset: 12 });
  }
  byId("personsPrev").addEventListener("click", function () { c.goPage(-1).then(scrollGrid); });
  byId("personsNext").addEventListener("click", function () { c.goPage(1).then(scrollGrid); });
  byId("personsRebuild").addEventListener("click", function () { c.rebuild(); });
  byId("personsPause").addEventListener("click", function () { c.pause(); });
  byId("personsResume").addEventListener("click", function () { c.resume(); });

  byId("personClose").addEventListener("click", function () { c.closeDetail(); });
  modal.querySelector("[data-person-close]").addEventListener("click", function () { c.closeDetail(); });
  window.addEventListener("keydown", function (event) {
    if (event.key !== "Escape" || !s.detail) return;
    if (document.querySelector(".shared-confirm-modal[aria-hidden='false']")) return;
    c.closeDetail();
  });
  byId("personNameForm").addEventListener("submit", function (event) {
    event.preventDefault();
    c.saveName(byId("personName").value);
  });
  byId("personAutoCover").addEventListener("click", function () { c.setCover(0, true); });
  byId("personMergeInput").addEventListener("input", onMergeInput);
  byId("personMergeInput").addEventListener("keydown", function (event) {
    if (event.key !== "Enter") return;
    event.preventDefault();
    if (!merge.chosen && merge.results.length === 1) {
      choose(merge.results[0]);
      return;
    }
    doMerge(resolveChoice());
  });
  byId("personMergeButton").addEventListener("click", function () { doMerge(merge.chosen); });
  byId("personFacePager").addEventListener("click", function (event) {
    var target = event.target.closest("[data-face-page]");
    var d = s.detail;
    if (!target || !d) return;
    var which = target.getAttribute("data-face-page");
    var page = which === "first" ? 1 : which === "prev" ? d.facePage - 1 : which === "next" ? d.facePage + 1 : d.facePages;
    page = Math.max(1, Math.min(page, d.facePages));
    if (page === d.facePage) return;
    c.goFacePage(page).then(function () { byId("personGallery").scrollIntoView({ block: "start" }); });
  });

  renderList();
  c.reload();
})();
