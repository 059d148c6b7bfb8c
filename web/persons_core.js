// The persons pages' shared controller: the page state kept in the address,
// the state and detail loads (a reply for a person no longer open is
// dropped), the job buttons' rules, and the person actions (name, cover,
// merge, rebuild, pause, resume). The desktop view (persons.js) and the
// phone view (m/persons.js) draw what it holds; it calls their render hooks
// after every change, and it holds the parts of the drawing and binding the
// two views share. Neither page polls: every action reloads the state.
(function () {
  "use strict";
  if (window.SelvanePersonsCore) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvanePersonsCore: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvanePersonsCore", ["SelvaneJsonRequests", "SelvaneLibraryVisibility", "SelvaneWebShared"])) return;
  var text = D.text;
  var lastSegment = D.lastSegment;
  var J = window.SelvaneJsonRequests;
  var visibility = window.SelvaneLibraryVisibility;

  var FACE_PAGE_SIZE = 12;
  var SORT_LABELS = { videos: "视频数量", faces: "头像数量", "recent-play": "最近播放" };
  var RESUMABLE_ERRORS = ["context deadline exceeded", "database is locked", "sqlite_busy", "too many sql variables"];

  var num = D.number;

  // Labels lose zero-width and direction-control characters, which could
  // otherwise hide or reorder what a name shows.
  function cleanLabel(value) {
    return text(String(value === undefined || value === null ? "" : value)
      .replace(/[\u200B-\u200F\u202A-\u202E\u2060-\u206F\uFEFF]/g, ""));
  }

  function formatQuality(value) {
    var n = Number(value);
    if (value === null || value === undefined || isNaN(n)) return "0%";
    return Math.round(n * 100) + "%";
  }

  function formatDate(value) {
    var date = new Date(text(value));
    return isNaN(date.getTime()) ? "" : date.toLocaleString("zh-CN");
  }

  function normalizeSort(value) {
    var v = text(value).toLowerCase();
    return v === "faces" || v === "recent-play" ? v : "videos";
  }

  function normalizeDirection(value) { return text(value).toLowerCase() === "asc" ? "asc" : "desc"; }

  var localUrl = window.SelvaneWebShared.localUrl;

  function withoutQuery(url) { return text(url).split("?")[0].split("#")[0]; }

  function create(options) {
    var opts = options || {};
    var mobile = Boolean(opts.mobile);
    var view = opts.view || {};
    var setFeedback = opts.setFeedback || function () {};
    var end = mobile ? "。" : "";
    var loadFailure = mobile ? "加载人脸分类失败。" : "加载人脸分类页面失败";
    var query = new URLSearchParams(window.location.search);
    var hidden = visibility.isHidden();

    function pageParam(key) {
      var n = Math.floor(Number(query.get(key)));
      return isFinite(n) && n >= 1 ? n : 1;
    }

    var minParsed = Math.floor(Number(query.get("minFaceCount")));
    var personParsed = Math.trunc(Number(query.get("personId")));
    var state = {
      hidden: hidden,
      libraryPath: text(query.get("libraryPath")),
      libraries: [],
      persons: [],
      sort: mobile ? normalizeSort(query.get("sort")) : text(query.get("sort")) || "videos",
      direction: mobile ? normalizeDirection(query.get("direction")) : text(query.get("direction")) || "desc",
      minFaceCount: Math.max(1, minParsed || 2),
      page: pageParam("page"),
      pageSize: 24,
      total: 0,
      totalPages: 0,
      status: null,
      aiReadiness: null,
      detail: null,
      pendingPersonId: isFinite(personParsed) && (mobile ? personParsed > 0 : personParsed !== 0) ? personParsed : 0,
      pendingFacePage: pageParam("facePage"),
    };
    if (mobile && !state.libraryPath) state.libraryPath = visibility.readSelectedLibraryPath();
    var detailSeq = 0;
    var stateSeq = 0;

    function visibilityQuery() {
      var q = new URLSearchParams();
      visibility.appendSearchParams(q);
      return q;
    }

    function fetchInit(init) {
      var out = init || {};
      if (mobile) out.cache = "no-store";
      return out;
    }

    // A failure reads the server's error, else the caller's text on desktop
    // and "请求失败：<status>" on the phone.
    async function request(url, body, fallback) {
      var reply = await J.sendJSON(url, body, fetchInit());
      if (!reply.ok) throw new Error(J.failureText(reply.data, reply.status, mobile ? undefined : fallback));
      return reply.data;
    }

    function requestGet(path, q, fallback) {
      return request(path + "?" + q.toString(), undefined, fallback);
    }

    function libraryName() {
      var library = state.libraries.find(function (l) { return l.rootPath === state.libraryPath; });
      return (library && text(library.displayName)) || lastSegment(state.libraryPath) || "未命名视频库";
    }

    function shownPersonId() {
      var id = state.detail ? state.detail.person.id : state.pendingPersonId;
      if (!id) return 0;
      return mobile && id < 0 ? 0 : id;
    }

    function writeAddress() {
      var q = visibilityQuery();
      if (state.libraryPath) q.set("libraryPath", state.libraryPath);
      if (state.sort !== "videos") q.set("sort", state.sort);
      if (state.direction !== "desc") q.set("direction", state.direction);
      q.set("minFaceCount", String(state.minFaceCount));
      if (state.page > 1) q.set("page", String(state.page));
      var id = shownPersonId();
      if (id) {
        q.set("personId", String(id));
        var facePage = state.detail ? state.detail.facePage : state.pendingFacePage;
        if (facePage > 1) q.set("facePage", String(facePage));
      }
      var search = q.toString();
      window.history.replaceState(window.history.state, "", window.location.pathname + (search ? "?" + search : "") + window.location.hash);
      if (mobile) {
        visibility.writeSelectedLibraryPath(state.libraryPath);
        window.dispatchEvent(new CustomEvent("selvane:mobile-library-change", { detail: { libraryPath: state.libraryPath } }));
      }
    }

    function call(name) {
      if (typeof view[name] === "function") view[name](api);
    }

    // ---- Job status rules ------------------------------------------------

    function statusOfLibrary() {
      var s = state.status;
      return s && state.libraryPath && text(s.libraryPath) === state.libraryPath ? s : null;
    }

    function personsStatus() {
      var s = statusOfLibrary();
      return s && text(s.taskKind) === "persons" ? s : null;
    }

    function jobState() {
      var s = personsStatus();
      var running = Boolean(s && s.running);
      var face = state.aiReadiness && state.aiReadiness.face;
      var blocked = Boolean(face && face.ready === false);
      var message = text(s && s.message);
      var error = text(s && s.error).toLowerCase();
      var resumable = Boolean(s) && !running && (message.indexOf("已暂停") >= 0 ||
        (message.indexOf("人脸分类重建失败") >= 0 && RESUMABLE_ERRORS.some(function (e) { return error.indexOf(e) >= 0; })));
      return {
        running: running,
        anyRunning: Boolean(statusOfLibrary() && statusOfLibrary().running),
        blocked: blocked,
        blockedMessage: blocked ? text(face.message) : "",
        rebuildDisabled: !state.libraryPath || running || blocked,
        pauseEnabled: running,
        resumeEnabled: Boolean(state.libraryPath) && resumable,
      };
    }

    // ---- Loading ----------------------------------------------------------

    async function loadState() {
      var seq = ++stateSeq;
      var q = visibilityQuery();
      if (state.libraryPath) q.set("libraryPath", state.libraryPath);
      q.set("sort", state.sort);
      q.set("direction", state.direction);
      if (state.minFaceCount > 0) q.set("minFaceCount", String(state.minFaceCount));
      if (state.page > 1) q.set("page", String(state.page));
      var data = await requestGet("/api/persons/state", q, loadFailure);
      if (seq !== stateSeq) return;
      state.status = data.status && typeof data.status === "object" ? data.status : null;
      state.aiReadiness = data.aiReadiness && typeof data.aiReadiness === "object" ? data.aiReadiness : null;
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.persons = (Array.isArray(data.persons) ? data.persons : []).filter(function (p) { return p && p.isMixed !== true; });
      state.libraryPath = text(data.selectedLibraryPath);
      state.sort = text(data.personSort) || state.sort;
      state.direction = text(data.personSortDirection) || state.direction;
      state.minFaceCount = Math.max(1, Math.floor(num(data.minFaceCount)) || 2);
      state.page = Math.max(1, Math.floor(num(data.personPage)) || 1);
      state.pageSize = Math.floor(num(data.personPageSize)) || 24;
      state.total = Math.max(0, Math.floor(num(data.personTotalCount)));
      state.totalPages = Math.max(0, Math.floor(num(data.personTotalPages)));
      writeAddress();
      call("renderList");
      if (state.detail) {
        var open = findOnPage(state.detail.person.id);
        if (open) await loadDetail(open, state.detail.facePage);
        else closeDetail();
      } else if (state.pendingPersonId) {
        var pending = findOnPage(state.pendingPersonId);
        var facePage = state.pendingFacePage;
        state.pendingPersonId = 0;
        state.pendingFacePage = 1;
        if (pending) await loadDetail(pending, facePage);
        else writeAddress();
      }
    }

    function findOnPage(id) {
      return state.persons.find(function (p) { return Number(p.id) === Number(id); }) || null;
    }

    async function loadDetail(person, facePage) {
      var seq = ++detailSeq;
      var page = Math.max(1, facePage || 1);
      state.detail = { person: person, faces: [], facePage: page, videos: 0, facePages: 1, faceCount: 0, loading: true, error: "" };
      writeAddress();
      call("renderDetail");
      var q = new URLSearchParams();
      q.set("personId", String(person.id));
      q.set("libraryPath", text(person.libraryPath) || state.libraryPath);
      q.set("page", String(page));
      q.set("pageSize", String(FACE_PAGE_SIZE));
      if (mobile && hidden) q.set("libraryVisibility", "hidden");
      var data;
      try {
        data = await requestGet("/api/persons/detail", q, "加载人物详情失败");
      } catch (err) {
        if (seq !== detailSeq || !state.detail) return;
        state.detail.loading = false;
        state.detail.error = text(err && err.message) || "加载人物详情失败" + end;
        call("renderDetail");
        setFeedback(state.detail.error, "error");
        return;
      }
      if (seq !== detailSeq || !state.detail) return;
      var detailPerson = data.person && typeof data.person === "object" ? data.person : person;
      var faces = Array.isArray(data.faces) ? data.faces : [];
      var videos = num(data.videoTotalCount) || num(detailPerson.videoCount);
      state.detail = {
        person: detailPerson,
        faces: faces,
        facePage: page,
        videos: videos,
        facePages: Math.max(1, num(data.videoTotalPages) || Math.ceil(videos / FACE_PAGE_SIZE)),
        faceCount: num(data.faceTotalCount) || faces.length,
        loading: false,
        error: "",
      };
      call("renderDetail");
    }

    function closeDetail() {
      detailSeq += 1;
      var was = Boolean(state.detail) || Boolean(state.pendingPersonId);
      state.detail = null;
      state.pendingPersonId = 0;
      state.pendingFacePage = 1;
      if (was) writeAddress();
      call("renderDetail");
    }

    // ---- Actions -------------------------------------------------------------

    function report(promise, fallback) {
      return promise.catch(function (err) {
        setFeedback(text(err && err.message) || fallback, "error");
      });
    }

    function reload(fallback) { return report(loadState(), fallback || loadFailure); }

    function selectLibrary(path) {
      state.libraryPath = text(path);
      state.page = 1;
      closeDetail();
      return reload(mobile ? "切换视频库失败。" : undefined);
    }

    function setSort(key) {
      if (key === state.sort) state.direction = state.direction === "asc" ? "desc" : "asc";
      else {
        state.sort = key;
        state.direction = "desc";
      }
      state.page = 1;
      if (mobile) closeDetail();
      return reload(mobile ? "切换人物排序失败。" : undefined);
    }

    // Returns false when the value was unchanged and only written back.
    function setMinFaceCount(value) {
      var n = Math.max(1, Math.floor(Number(value)) || 1);
      if (n === state.minFaceCount) return false;
      state.minFaceCount = n;
      state.page = 1;
      closeDetail();
      reload(mobile ? "更新人物筛选失败。" : undefined);
      return true;
    }

    function goPage(delta) {
      var next = state.page + delta;
      if (next < 1 || (state.totalPages && next > state.totalPages)) return Promise.resolve();
      state.page = next;
      if (mobile) closeDetail();
      return report(loadState(), mobile ? (delta < 0 ? "加载上一页人物失败。" : "加载下一页人物失败。") : loadFailure);
    }

    function openPerson(person, facePage) {
      return loadDetail(person, facePage || 1);
    }

    function goFacePage(page) {
      if (!state.detail) return Promise.resolve();
      return loadDetail(state.detail.person, page);
    }

    async function ask(question, body) {
      var dialog = window.SelvaneConfirmDialog;
      if (dialog) return dialog.show({ title: "请确认", lead: question, body: body, confirmLabel: "继续", cancelLabel: "我再想想", tone: "warning" });
      return window.confirm(question + "\n\n" + body);
    }

    async function rebuild() {
      if (!state.libraryPath) {
        setFeedback("请先选择视频库。", "warning");
        return;
      }
      var job = jobState();
      if (job.blocked) {
        setFeedback(job.blockedMessage || "当前人脸分类功能尚未就绪。", "warning");
        return;
      }
      var question = "确认要按视频抽帧重建 " + libraryName() + " 的人脸分类吗？";
      var body = mobile ? "确认后会立刻清空当前结果并重新开始。" : "确认后会立刻清空当前已有人脸分类结果，然后重新开始重建。";
      if (!(await ask(question, body))) return;
      try {
        var data = await request("/api/libraries/rebuild-persons", { path: state.libraryPath }, "重建人脸分类失败" + end);
        if (data.status && typeof data.status === "object") state.status = data.status;
        setFeedback(text(data.message) || "已开始重建人脸分类。");
      } catch (err) {
        setFeedback(text(err && err.message) || "重建人脸分类失败" + end, "error");
        return;
      }
      await reload();
    }

    async function pause() {
      if (!jobState().pauseEnabled) return;
      if (!(await ask("确认要暂停 " + libraryName() + " 的人脸分类吗？", "暂停请求发出后，会等当前正在处理的视频结束，才会真正暂停。"))) return;
      try {
        var data = await request("/api/libraries/persons/pause", { path: state.libraryPath }, "暂停人脸分类失败" + end);
        setFeedback(text(data.message) || "已请求暂停人脸分类；会在当前视频结束后真正暂停。");
      } catch (err) {
        setFeedback(text(err && err.message) || "暂停人脸分类失败" + end, "error");
        return;
      }
      await reload();
    }

    async function resume() {
      if (!jobState().resumeEnabled) return;
      try {
        var data = await request("/api/libraries/persons/resume", { path: state.libraryPath }, "恢复人脸分类失败" + end);
        if (data.status && typeof data.status === "object") state.status = data.status;
        setFeedback(text(data.message) || "已继续恢复人脸分类。");
      } catch (err) {
        setFeedback(text(err && err.message) || "恢复人脸分类失败" + end, "error");
        return;
      }
      await reload();
    }

    async function saveName(name) {
      if (!state.detail || state.detail.person.id < 0) return;
      var person = state.detail.person;
      try {
        var data = await request("/api/persons/name", { personId: person.id, name: text(name) }, "保存人物名称失败" + end);
        setFeedback(text(data.message) || "已更新人物名称");
      } catch (err) {
        setFeedback(text(err && err.message) || "保存人物名称失败" + end, "error");
        return;
      }
      // The reload also reloads the open detail while its person is on the page.
      await reload();
    }

    async function setCover(faceId, useAuto) {
      if (!state.detail || state.detail.person.id < 0) return;
      try {
        var data = await request("/api/persons/cover",
          { personId: state.detail.person.id, faceId: useAuto ? 0 : faceId, useAuto: Boolean(useAuto) }, "更新人物封面失败" + end);
        setFeedback(text(data.message) || (useAuto ? "已恢复自动封面" : "已锁定人物封面"));
      } catch (err) {
        setFeedback(text(err && err.message) || "更新人物封面失败" + end, "error");
        return;
      }
      await reload();
    }

    async function merge(sourceId) {
      if (!state.detail) return false;
      var target = state.detail.person;
      if (!sourceId) {
        setFeedback(mobile ? "请先选择要合并的人物。" : "请先在搜索结果中选择要合并的人物", "warning");
        return false;
      }
      var body = { targetPersonId: target.id, sourcePersonIds: [sourceId] };
      if (!mobile) body.libraryPath = text(target.libraryPath) || state.libraryPath;
      try {
        var data = await request("/api/persons/merge", body, "合并人物失败" + end);
        setFeedback(text(data.message) || "已合并人物");
      } catch (err) {
        setFeedback(text(err && err.message) || "合并人物失败" + end, "error");
        return false;
      }
      await reload();
      return true;
    }

    async function search(keyword, limit) {
      var q = visibilityQuery();
      q.set("libraryPath", state.libraryPath);
      q.set("personId", String(state.detail ? state.detail.person.id : 0));
      q.set("keyword", keyword);
      q.set("limit", String(limit || 50));
      return requestGet("/api/persons/search", q, "搜索可合并人物失败");
    }

    // ---- Faces -----------------------------------------------------------------

    function isCover(face) {
      var person = state.detail && state.detail.person;
      var cover = withoutQuery(person && person.coverFaceUrl);
      return Boolean(cover) && withoutQuery(face.cropUrl) === cover;
    }

    function faceUrl(face) {
      var d = state.detail;
      var params = {};
      if (state.libraryPath) params.libraryPath = state.libraryPath;
      if (state.sort !== "videos") params.sort = state.sort;
      if (state.direction !== "desc") params.direction = state.direction;
      if (state.page > 1) params.page = state.page;
      if (d && d.person.id) params.personId = d.person.id;
      if (d && d.facePage > 1) params.facePage = d.facePage;
      if (state.minFaceCount > 0) params.minFaceCount = state.minFaceCount;
      if (hidden) params.libraryVisibility = "hidden";
      var t = num(face.sampleTimeSeconds);
      var start = Math.round(t * 100) / 100;
      var ctx = window.SelvanePlayerContext;
      if (ctx) {
        var url = ctx.buildPlayerUrl({
          videoCode: text(face.videoCode),
          startSeconds: start,
          context: { source: "person-faces", route: "/persons.html", params: params },
        });
        return mobile ? "." + url : url;
      }
      console.error("persons: SelvanePlayerContext is missing");
      var q = new URLSearchParams();
      q.set("code", text(face.videoCode));
      q.set("t", String(start));
      Object.keys(params).forEach(function (key) { q.set(key, String(params[key])); });
      return "./player.html?" + q.toString();
    }

    // ---- What both views draw alike, on the element ids both pages share.

    var el = D.el;
    var byId = D.byId;

    function personLabel(person) { return cleanLabel(person && person.label); }

    function renderJobButtons() {
      var job = jobState();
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

    // Phones also lock the sort buttons while no library is chosen.
    function renderSort() {
      document.querySelectorAll("[data-person-sort]").forEach(function (node) {
        var key = node.getAttribute("data-person-sort");
        var active = key === state.sort;
        node.textContent = SORT_LABELS[key] + (active ? " " + (state.direction === "asc" ? "↑" : "↓") : "");
        node.setAttribute("aria-pressed", active ? "true" : "false");
        node.classList.toggle("is-active", active);
        if (mobile) node.disabled = !state.libraryPath;
      });
      byId("personsMinFaces").value = String(state.minFaceCount);
    }

    // The summary's tail: the order of the grid and its face minimum.
    function sortNote() {
      return "按" + SORT_LABELS[state.sort] + (state.direction === "asc" ? "正序" : "倒序") + "排列，仅显示头像数不少于 " +
        state.minFaceCount + " 的人物。";
    }

    // Why a rebuild cannot start now, as the summary's last sentence.
    function readinessNote() {
      var face = state.aiReadiness && state.aiReadiness.face;
      return face && face.ready === false && text(face.message) ? " 当前无法重建：" + text(face.message) : "";
    }

    function lazyImage(src, alt) {
      var img = el("img");
      img.src = src;
      img.alt = alt;
      img.loading = "lazy";
      return img;
    }

    function coverImage(person) {
      var cover = localUrl(person.coverFaceUrl);
      return cover ? lazyImage(cover, (personLabel(person) || "人物") + " 头像") : null;
    }

    function faceImage(face, videoName) {
      var crop = localUrl(face.cropUrl);
      return crop ? lazyImage(crop, videoName + " 头像") : null;
    }

    function faceButton(face, running, locked) {
      var cover = isCover(face);
      var node;
      if (running) node = D.button("ghost-button person-face-button", "运行中不可锁定");
      else if (cover && locked) node = D.button("ghost-button person-face-button", "已锁定封面");
      else node = D.button("ghost-button person-face-button", cover ? "锁定当前封面" : "设为封面");
      node.disabled = running || (cover && locked);
      node.addEventListener("click", function () { setCover(face.id, false); });
      return node;
    }

    // Phones lead the figures with the person's label.
    function renderStats(person) {
      var stats = byId("personStats");
      stats.replaceChildren();
      var rows = [["头像数量", num(person.faceCount) + " 张"], ["覆盖视频", num(person.videoCount) + " 个"],
        ["平均质量", formatQuality(person.avgQuality)], ["封面模式", person.manualCoverLocked ? "手动锁定" : "自动优选"]];
      if (mobile) rows.unshift(["人物标签", personLabel(person) || "未命名"]);
      rows.forEach(function (row) {
        var box = el("div", "person-stat");
        box.appendChild(el("dt", "", row[0]));
        box.appendChild(el("dd", "", row[1]));
        stats.appendChild(box);
      });
    }

    // The detail's head: title, name field, auto-cover button and figures.
    function renderDetailHead(d) {
      var running = api.isRunningPerson(d.person);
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
        name.placeholder = running ? "运行中预览暂不支持命名，等待任务完成后再保存"
          : mobile ? "例如：张三、主持人" : "例如：张三、主角、主持人";
      }
      name.disabled = busy || running;
      byId("personNameSave").disabled = busy || running;
      byId("personAutoCover").classList.toggle("hidden", busy || running || !d.person.manualCoverLocked);
      if (busy) byId("personStats").replaceChildren();
      else renderStats(d.person);
    }

    function modalVisible(modal) {
      return window.SelvaneModalState ? window.SelvaneModalState.isVisible(modal) : !modal.classList.contains("hidden");
    }

    function setModalVisible(modal, visible) {
      if (window.SelvaneModalState) window.SelvaneModalState.setVisible(modal, visible);
      else {
        modal.classList.toggle("hidden", !visible);
        modal.setAttribute("aria-hidden", visible ? "false" : "true");
      }
    }

    // The controls both pages bind alike; `afterPage` runs once a list
    // page step has loaded.
    function bindControls(modal, afterPage) {
      document.querySelectorAll("[data-person-sort]").forEach(function (node) {
        node.addEventListener("click", function () { setSort(node.getAttribute("data-person-sort")); });
      });
      var minFaces = byId("personsMinFaces");
      minFaces.addEventListener("change", function () {
        if (!setMinFaceCount(minFaces.value)) minFaces.value = String(state.minFaceCount);
      });
      byId("personsPrev").addEventListener("click", function () { goPage(-1).then(afterPage); });
      byId("personsNext").addEventListener("click", function () { goPage(1).then(afterPage); });
      byId("personsRebuild").addEventListener("click", function () { rebuild(); });
      byId("personsPause").addEventListener("click", function () { pause(); });
      byId("personsResume").addEventListener("click", function () { resume(); });
      byId("personClose").addEventListener("click", closeDetail);
      modal.querySelector("[data-person-close]").addEventListener("click", closeDetail);
      byId("personNameForm").addEventListener("submit", function (event) {
        event.preventDefault();
        saveName(byId("personName").value);
      });
      byId("personAutoCover").addEventListener("click", function () { setCover(0, true); });
    }

    var api = {
      state: state,
      mobile: mobile,
      FACE_PAGE_SIZE: FACE_PAGE_SIZE,
      SORT_LABELS: SORT_LABELS,
      text: text,
      num: num,
      cleanLabel: cleanLabel,
      formatQuality: formatQuality,
      formatDate: formatDate,
      localUrl: localUrl,
      libraryName: libraryName,
      isRunningPerson: function (person) { return Number(person && person.id) < 0; },
      statusOfLibrary: statusOfLibrary,
      personsStatus: personsStatus,
      jobState: jobState,
      loadState: loadState,
      reload: reload,
      selectLibrary: selectLibrary,
      setSort: setSort,
      setMinFaceCount: setMinFaceCount,
      goPage: goPage,
      openPerson: openPerson,
      goFacePage: goFacePage,
      closeDetail: closeDetail,
      rebuild: rebuild,
      pause: pause,
      resume: resume,
      saveName: saveName,
      setCover: setCover,
      merge: merge,
      search: search,
      isCover: isCover,
      faceUrl: faceUrl,
      personLabel: personLabel,
      renderJobButtons: renderJobButtons,
      renderSort: renderSort,
      sortNote: sortNote,
      readinessNote: readinessNote,
      coverImage: coverImage,
      faceImage: faceImage,
      faceButton: faceButton,
      renderDetailHead: renderDetailHead,
      modalVisible: modalVisible,
      setModalVisible: setModalVisible,
      bindControls: bindControls,
    };
    return api;
  }

  // The views' message line; without the feedback module it still shows the text.
  function feedback(node) {
    if (window.SelvaneFeedback) return window.SelvaneFeedback.create(node);
    console.error("persons: SelvaneFeedback is missing");
    return function (message) { node.textContent = message || ""; };
  }

  window.SelvanePersonsCore = Object.freeze({ create: create, cleanLabel: cleanLabel, formatQuality: formatQuality, feedback: feedback });
})();
