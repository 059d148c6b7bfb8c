// Tag groups and tags of one library, shared by the desktop and the mobile
// tag pages: loading, the group list, the settings dialog of one group, the
// create/rename/delete/copy actions and the saving of orders. Order saves
// run one at a time per kind; a new order during a save only marks a change
// as pending, and the loop sends the latest order again when the save ends,
// so quick successive moves end with the last order stored. How an order is
// changed (drag and drop, or a long press on phones) is the page's part:
// it decorates the handles this module draws and calls setGroupOrder or
// setTagOrder. Names are user data and always go in as text.
(function () {
  "use strict";
  if (window.SelvaneTagManager) return;
  var D = window.SelvaneDomBuilders;
  if (!D) return console.error("SelvaneTagManager: SelvaneDomBuilders is missing");
  if (!D.requireModules("SelvaneTagManager", [
    "SelvaneLibraryVisibility", "SelvaneJsonRequests", "SelvanePageAddress", "SelvaneWebShared",
  ])) return;
  var text = D.text;
  var el = D.el;
  var button = D.button;
  var byId = D.byId;
  var lastSegment = D.lastSegment;
  var visibility = window.SelvaneLibraryVisibility;

  function displayName(library) {
    return window.SelvaneWebShared.getLibraryDisplayName(library || "");
  }

  function create(config) {
    var mobile = Boolean(config.mobile);
    var setFeedback = config.setFeedback;
    var hidden = visibility.isHidden();
    var state = {
      libraries: [],
      selectedLibraryPath: "",
      tagGroups: [],
      openGroupId: 0,
      dialogTags: [],
      order: { groups: { saving: false, pending: false }, tags: { saving: false, pending: false } },
      copying: false,
    };
    var loadSeq = 0;
    var modal = byId("tagGroupModal");
    var groupList = byId("tagGroupList");
    var tagList = byId("tagList");
    var groupNameInput = byId("tagGroupNameInput");
    var renameInput = byId("tagGroupRenameInput");
    var tagNameInput = byId("tagNameInput");
    var copySelect = byId("tagGroupCopySelect");
    var copyButton = byId("tagGroupCopyButton");

    function selectedLibrary() {
      return state.libraries.find(function (l) { return l.rootPath === state.selectedLibraryPath; }) || null;
    }
    function findGroup(id) {
      return state.tagGroups.find(function (g) { return Number(g.id) === Number(id); }) || null;
    }
    function openGroup() { return state.openGroupId ? findGroup(state.openGroupId) : null; }

    function post(url, body) {
      return window.SelvaneJsonRequests.postJSON(url, body, "请求失败");
    }

    function writeUrl() {
      var query = new URLSearchParams();
      if (hidden) query.set("libraryVisibility", "hidden");
      if (state.selectedLibraryPath) query.set("libraryPath", state.selectedLibraryPath);
      window.SelvanePageAddress.replaceSearch(query);
    }

    async function loadState(path) {
      var seq = ++loadSeq;
      var query = new URLSearchParams();
      var wanted = path === undefined ? state.selectedLibraryPath : text(path);
      if (wanted) query.set("libraryPath", wanted);
      if (hidden) query.set("libraryVisibility", "hidden");
      var response = await fetch("/api/tags/state?" + query.toString(), { cache: "no-store" });
      if (!response.ok) throw new Error("加载标签页失败：" + response.status);
      var data = await response.json();
      if (seq !== loadSeq) return;
      state.libraries = Array.isArray(data.libraries) ? data.libraries : [];
      state.selectedLibraryPath = text(data.selectedLibraryPath);
      state.tagGroups = Array.isArray(data.tagGroups) ? data.tagGroups : [];
      state.tagGroups.forEach(function (g) { if (!Array.isArray(g.tags)) g.tags = []; });
      if (mobile) visibility.writeSelectedLibraryPath(state.selectedLibraryPath);
      writeUrl();
      if (typeof config.renderLibraries === "function") config.renderLibraries(state);
      renderHeader();
      renderGroups();
      var group = openGroup();
      if (state.openGroupId && group) {
        state.dialogTags = group.tags.slice();
        renderDialog();
      } else if (state.openGroupId) {
        closeDialog();
      }
    }

    function load(path, fallback) {
      return loadState(path).catch(function (err) {
        setFeedback(text(err && err.message) || fallback || "加载标签页失败。", true);
      });
    }

    // Drawing

    function renderHeader() {
      var title = byId("tagLibraryTitle");
      var hint = byId("tagLibraryHint");
      var library = selectedLibrary();
      if (title && hint) {
        if (!state.selectedLibraryPath) {
          title.textContent = "请选择一个视频库";
          hint.textContent = state.libraries.length ? "选择左侧视频库后，可以在这里新增标签分组并维护该视频库自己的标签。"
            : "还没有视频库，请先去首页或“增加视频库”页面添加视频库。";
        } else {
          title.textContent = displayName(library) + " 的标签分组";
          hint.textContent = "当前视频库路径：" + state.selectedLibraryPath;
        }
      }
      var disabled = !state.selectedLibraryPath;
      groupNameInput.disabled = disabled;
      byId("tagGroupCreateButton").disabled = disabled;
    }

    function handleTitle(kind) {
      if (!mobile) return kind === "groups" ? "拖动调整分组顺序" : "拖动调整顺序";
      if (state.order[kind].saving) return "保存中，暂时无法拖动";
      return kind === "groups" ? "长按拖动调整分组顺序" : "长按拖动调整顺序";
    }

    function makeHandle(kind, name) {
      var handle = button(kind === "groups" ? "tag-group-handle" : "tag-row-handle", mobile ? "≡" : "↕");
      handle.title = handleTitle(kind);
      if (mobile) handle.setAttribute("aria-label", (kind === "groups" ? "长按拖动调整分组 " : "长按拖动调整标签 ") + name + " 顺序");
      else handle.setAttribute("aria-label", handle.title);
      return handle;
    }

    function groupCard(group) {
      var name = text(group.name);
      var card = el("article", "tag-group-card");
      card.setAttribute("data-group-id", String(group.id));
      var head = el("div", "tag-group-head");
      var handle = makeHandle("groups", name);
      head.appendChild(el("h3", "tag-group-name", name));
      var actions = el("div", "tag-group-head-actions");
      var settings = button("tag-group-settings", "⚙");
      settings.title = "设置 " + name;
      settings.setAttribute("aria-label", "设置 " + name);
      settings.addEventListener("click", function () { openDialog(group.id); });
      actions.appendChild(settings);
      actions.appendChild(handle);
      head.appendChild(actions);
      card.appendChild(head);
      card.appendChild(el("p", "tag-group-count muted", group.tags.length ? "共 " + group.tags.length + " 个标签" : "这个分组下还没有标签。"));
      if (group.tags.length) {
        var chips = el("div", "tag-chips");
        group.tags.forEach(function (tag) { chips.appendChild(el("span", "tag-chip", text(tag.name))); });
        card.appendChild(chips);
      }
      if (typeof config.decorateGroup === "function") config.decorateGroup(card, handle, group);
      return card;
    }

    function renderGroups() {
      groupList.replaceChildren();
      if (!state.selectedLibraryPath) {
        groupList.appendChild(el("p", "tag-empty muted", "请先选择一个视频库。"));
        return;
      }
      if (!state.tagGroups.length) {
        groupList.appendChild(el("p", "tag-empty muted", "当前视频库还没有标签分组。"));
        return;
      }
      state.tagGroups.forEach(function (group) { groupList.appendChild(groupCard(group)); });
    }

    function tagRow(tag) {
      var name = text(tag.name);
      var row = el("div", "tag-row");
      row.setAttribute("data-tag-id", String(tag.id));
      var handle = makeHandle("tags", name);
      var input = el("input", "tag-row-input");
      input.type = "text";
      input.value = name;
      input.setAttribute("aria-label", "编辑标签 " + name);
      var save = button("ghost-button tag-row-save", "保存");
      var remove = button("tag-row-delete", "×");
      remove.title = "删除标签 " + name;
      remove.setAttribute("aria-label", "删除标签 " + name);
      save.addEventListener("click", function () { renameTag(tag.id, input); });
      input.addEventListener("keydown", function (event) {
        if (event.key === "Enter") {
          event.preventDefault();
          renameTag(tag.id, input);
        }
      });
      remove.addEventListener("click", function () { deleteTag(tag.id); });
      if (!mobile) row.appendChild(handle);
      row.appendChild(input);
      row.appendChild(save);
      row.appendChild(remove);
      if (mobile) row.appendChild(handle);
      if (typeof config.decorateTag === "function") config.decorateTag(row, handle, tag);
      return row;
    }

    function renderTagList() {
      tagList.replaceChildren();
      if (!state.dialogTags.length) {
        tagList.appendChild(el("p", "tag-empty muted", "当前分组还没有标签。"));
        return;
      }
      state.dialogTags.forEach(function (tag) { tagList.appendChild(tagRow(tag)); });
    }

    function renderCopyControls() {
      copySelect.replaceChildren();
      var group = openGroup();
      if (!group) {
        var reset = el("option", "", "请选择目标视频库");
        reset.value = "";
        copySelect.appendChild(reset);
        copySelect.disabled = true;
        copyButton.disabled = true;
        return;
      }
      var others = state.libraries.filter(function (l) { return text(l.rootPath) && l.rootPath !== state.selectedLibraryPath; });
      if (!others.length) {
        var none = el("option", "", "没有可复制的其他视频库");
        none.value = "";
        copySelect.appendChild(none);
        copySelect.disabled = true;
        copyButton.disabled = true;
        return;
      }
      var placeholder = el("option", "", "请选择目标视频库");
      placeholder.value = "";
      copySelect.appendChild(placeholder);
      others.forEach(function (library) {
        var option = el("option", "", displayName(library));
        option.value = library.rootPath;
        copySelect.appendChild(option);
      });
      copySelect.disabled = state.copying;
      copyButton.disabled = state.copying;
    }

    function renderDialog() {
      var group = openGroup();
      if (!group) return;
      byId("tagGroupModalTitle").textContent = (lastSegment(state.selectedLibraryPath) || "未命名视频库") + " · " + text(group.name);
      var hint = byId("tagGroupModalHint");
      if (hint) {
        hint.textContent = state.dialogTags.length ? "当前分组共有 " + state.dialogTags.length + " 个标签，可修改名称、新建标签并拖动调整显示顺序。"
          : "当前分组还没有标签，可以先在这里创建标签。";
      }
      renderTagList();
    }

    function setModalVisible(visible) {
      if (window.SelvaneModalState) window.SelvaneModalState.setVisible(modal, visible);
      else {
        modal.classList.toggle("hidden", !visible);
        modal.setAttribute("aria-hidden", visible ? "false" : "true");
      }
    }

    function openDialog(groupId) {
      var group = findGroup(groupId);
      if (!group) {
        setFeedback("未找到对应的标签分组。", true);
        return;
      }
      state.openGroupId = Number(group.id);
      state.dialogTags = group.tags.slice();
      renameInput.value = text(group.name);
      tagNameInput.value = "";
      renderDialog();
      renderCopyControls();
      setModalVisible(true);
    }

    function closeDialog() {
      state.openGroupId = 0;
      state.dialogTags = [];
      renameInput.value = "";
      tagNameInput.value = "";
      renderCopyControls();
      setModalVisible(false);
    }

    function isDialogOpen() { return modal.getAttribute("aria-hidden") === "false"; }

    // Actions

    function refuse(message, field) {
      setFeedback(message, true);
      if (field) field.focus();
    }

    async function createGroup() {
      if (!state.selectedLibraryPath) return refuse("请先选择视频库。");
      var name = text(groupNameInput.value);
      if (!name) return refuse("请先输入标签分组名称。", groupNameInput);
      try {
        var data = await post("/api/tag-groups", { path: state.selectedLibraryPath, name: name });
        groupNameInput.value = "";
        setFeedback(text(data.message) || "已创建标签分组。");
        await load();
      } catch (err) {
        setFeedback(text(err && err.message) || "创建标签分组失败。", true);
      }
    }

    async function renameGroup() {
      var group = openGroup();
      if (!group) return refuse("请先选择要编辑的标签分组。");
      var name = text(renameInput.value);
      if (!name) return refuse("请先输入标签分组名称。", renameInput);
      try {
        var data = await post("/api/tag-groups/update", { groupId: Number(group.id), name: name });
        setFeedback(text(data.message) || "已更新标签分组。");
        await load();
      } catch (err) {
        setFeedback(text(err && err.message) || "更新标签分组失败。", true);
      }
    }

    function validTag(tag) {
      return tag && typeof tag === "object" && Number(tag.id) > 0 && text(tag.name);
    }

    async function createTag() {
      var group = openGroup();
      if (!group) return refuse("请先选择要编辑的标签分组。");
      var name = text(tagNameInput.value);
      if (!name) return refuse("请先输入标签名称。", tagNameInput);
      try {
        var data = await post("/api/tags", { groupId: Number(group.id), name: name });
        tagNameInput.value = "";
        setFeedback(text(data.message) || "已创建标签。");
        if (mobile && validTag(data.tag)) {
          var tag = { id: Number(data.tag.id), groupId: Number(data.tag.groupId) || Number(group.id), name: text(data.tag.name),
            sortIndex: Number(data.tag.sortIndex) || 0 };
          state.dialogTags.push(tag);
          group.tags = state.dialogTags.slice();
          renderDialog();
          renderGroups();
        } else {
          await load();
        }
      } catch (err) {
        setFeedback(text(err && err.message) || "创建标签失败。", true);
      }
    }

    async function renameTag(tagId, input) {
      var name = text(input.value);
      if (!name) return refuse("请先输入标签名称。", input);
      try {
        var data = await post("/api/tags/update", { tagId: Number(tagId), name: name });
        setFeedback(text(data.message) || "已更新标签。");
        var local = mobile ? state.dialogTags.find(function (t) { return Number(t.id) === Number(tagId); }) : null;
        var group = openGroup();
        if (local && group) {
          local.name = name;
          group.tags = state.dialogTags.slice();
          renderDialog();
          renderGroups();
        } else {
          await load();
        }
      } catch (err) {
        setFeedback(text(err && err.message) || "更新标签失败。", true);
      }
    }

    function confirmDelete(options) {
      if (window.SelvaneConfirmDialog) return window.SelvaneConfirmDialog.show(options);
      return Promise.resolve(window.confirm(options.lead));
    }

    async function deleteTag(tagId) {
      var tag = state.dialogTags.find(function (t) { return Number(t.id) === Number(tagId); });
      var name = text(tag && tag.name);
      var ok = await confirmDelete({
        tone: "danger",
        title: "确认删除标签",
        lead: "确定要删除标签“" + name + "”吗？",
        body: "删除后，这个标签会从当前标签分组移除，相关视频上的标签选择也会一起清除。",
        name: name || "未命名标签",
        confirmLabel: "继续删除",
        cancelLabel: "我再想想",
      });
      if (!ok) return;
      try {
        var data = await post("/api/tags/delete", { tagId: Number(tagId) });
        setFeedback(text(data.message) || "已删除标签 " + name + "。");
        var group = openGroup();
        if (mobile && group) {
          state.dialogTags = state.dialogTags.filter(function (t) { return Number(t.id) !== Number(tagId); });
          group.tags = state.dialogTags.slice();
          renderDialog();
          renderGroups();
        } else {
          await load();
        }
      } catch (err) {
        setFeedback(text(err && err.message) || "删除标签失败。", true);
      }
    }

    async function deleteGroup() {
      var group = openGroup();
      if (!group) return refuse("请先选择要编辑的标签分组。");
      var name = text(group.name);
      var ok = await confirmDelete({
        tone: "danger",
        title: "确认删除标签分组",
        lead: "确定要删除标签分组“" + name + "”吗？",
        body: "删除后，这个分组下的全部标签和相关视频上的该分组标签选择都会一起清除。",
        name: name || "未命名标签分组",
        confirmLabel: "继续删除",
        cancelLabel: "我再想想",
      });
      if (!ok) return;
      try {
        var data = await post("/api/tag-groups/delete", { groupId: Number(group.id) });
        closeDialog();
        setFeedback(text(data.message) || "已删除标签分组 " + name + "。");
        await load();
      } catch (err) {
        setFeedback(text(err && err.message) || "删除标签分组失败。", true);
      }
    }

    async function copyGroup() {
      var group = openGroup();
      if (!group) return refuse("请先选择要复制的标签分组。");
      var targetPath = text(copySelect.value);
      if (!targetPath) return refuse("请先选择目标视频库。");
      var target = state.libraries.find(function (l) { return l.rootPath === targetPath; });
      if (!target) return refuse("未找到目标视频库。");
      state.copying = true;
      copySelect.disabled = true;
      copyButton.disabled = true;
      try {
        var data = await post("/api/tag-groups/copy", { groupId: Number(group.id), targetPath: targetPath });
        setFeedback(text(data.message) || "已复制标签分组到 " + displayName(target) + "。");
      } catch (err) {
        setFeedback(text(err && err.message) || "复制标签分组失败。", true);
      } finally {
        state.copying = false;
        renderCopyControls();
      }
    }

    // Orders

    function refreshHandleTitles(kind) {
      var selector = kind === "groups" ? ".tag-group-handle" : ".tag-row-handle";
      document.querySelectorAll(selector).forEach(function (h) {
        h.title = handleTitle(kind);
        if (!mobile) h.setAttribute("aria-label", h.title);
      });
    }

    async function saveOrder(kind) {
      var s = state.order[kind];
      if (kind === "groups" ? !state.selectedLibraryPath || state.tagGroups.length < 2 : !openGroup() || state.dialogTags.length < 2) return;
      if (s.saving) {
        s.pending = true;
        return;
      }
      s.saving = true;
      refreshHandleTitles(kind);
      try {
        do {
          s.pending = false;
          try {
            if (kind === "groups") {
              await post("/api/tag-groups/reorder", {
                path: state.selectedLibraryPath,
                groupIds: state.tagGroups.map(function (g) { return Number(g.id); }),
              });
            } else {
              var group = openGroup();
              if (!group) break;
              await post("/api/tags/reorder", {
                groupId: Number(group.id),
                tagIds: state.dialogTags.map(function (t) { return Number(t.id); }),
              });
            }
          } catch (err) {
            setFeedback(text(err && err.message) || (kind === "groups" ? "更新标签分组顺序失败。" : "更新标签顺序失败。"), true);
            s.pending = false;
            s.saving = false;
            await load();
            break;
          }
        } while (s.pending);
      } finally {
        s.saving = false;
        refreshHandleTitles(kind);
      }
    }

    function sameOrder(a, b) {
      return a.length === b.length && a.every(function (v, i) { return Number(v) === Number(b[i]); });
    }

    // Takes a new group order (list of ids); redraws and saves when it changed.
    function setGroupOrder(ids, options) {
      var current = state.tagGroups.map(function (g) { return Number(g.id); });
      if (sameOrder(current, ids)) return false;
      state.tagGroups = ids.map(findGroup).filter(Boolean);
      if (!(options && options.keepDom)) renderGroups();
      saveOrder("groups");
      return true;
    }

    function setTagOrder(ids, options) {
      var current = state.dialogTags.map(function (t) { return Number(t.id); });
      if (sameOrder(current, ids)) return false;
      var byTag = {};
      state.dialogTags.forEach(function (t) { byTag[Number(t.id)] = t; });
      state.dialogTags = ids.map(function (id) { return byTag[Number(id)]; }).filter(Boolean);
      var group = openGroup();
      if (group) group.tags = state.dialogTags.slice();
      if (!(options && options.keepDom)) renderTagList();
      renderGroups();
      saveOrder("tags");
      return true;
    }

    // Wiring

    byId("tagGroupForm").addEventListener("submit", function (event) {
      event.preventDefault();
      createGroup();
    });
    byId("tagGroupRenameButton").addEventListener("click", renameGroup);
    renameInput.addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        renameGroup();
      }
    });
    byId("tagCreateButton").addEventListener("click", createTag);
    tagNameInput.addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        createTag();
      }
    });
    byId("tagGroupDeleteButton").addEventListener("click", deleteGroup);
    copyButton.addEventListener("click", copyGroup);
    byId("tagGroupCloseButton").addEventListener("click", closeDialog);
    modal.querySelector(".browser-modal-backdrop").addEventListener("click", closeDialog);
    window.addEventListener("keydown", function (event) {
      if (event.key !== "Escape" || !isDialogOpen()) return;
      if (document.querySelector('.shared-confirm-modal[aria-hidden="false"]')) return;
      event.preventDefault();
      closeDialog();
    });
    renderCopyControls();

    var first = text(new URLSearchParams(window.location.search).get("libraryPath"));
    if (!first && mobile) first = visibility.readSelectedLibraryPath();
    state.selectedLibraryPath = first;

    return {
      state: state,
      load: load,
      selectLibrary: function (path) { return load(text(path)); },
      setGroupOrder: setGroupOrder,
      setTagOrder: setTagOrder,
      isSaving: function (kind) { return state.order[kind].saving; },
      displayName: displayName,
    };
  }

  window.SelvaneTagManager = Object.freeze({ create: create });
})();
