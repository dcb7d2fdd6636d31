"use strict";
// The assistant's element-drawn whiteboards as cards (js/chat-cards.js):
//   whiteboard_elements_pending  a new whiteboard drawn from element
//                                skeletons: "预览" shows the drawing as an
//                                image, "选择目录保存" converts it in the page
//                                (js/assets/whiteboard.js) and saves it under
//                                a free name of the chosen library folder
//                                with POST /api/whiteboard.
// The preview is an <img> of the serialised SVG, never markup in the page:
// its texts are the model's.
(function () {
  if (window.QEL_SETTINGS_PAGE || !QEL.chatCards) return;
  var t = function (key, vars) { return QEL.t("chat.wbCards." + key, vars); };
  var h = QEL.h;

  function baseOf(name) { return String(name || "").split("/").pop(); }
  function folderOf(name) {
    var p = String(name || "");
    var at = p.lastIndexOf("/");
    return at < 0 ? "" : p.slice(0, at);
  }
  function join(folder, name) { return folder ? folder + "/" + name : name; }

  function editor() { return QEL.assets && QEL.assets.editors && QEL.assets.editors.whiteboard; }

  // The library tree. GET /api/whiteboard answers 400 for a missing name,
  // so names are looked up here.
  function loadTree() {
    return QEL.api("GET", "/api/whiteboards").then(function (r) {
      if (!r.ok) throw new Error(r.error || t("failed"));
      return (r.data && r.data.tree) || [];
    });
  }
  function hasPath(nodes, path) {
    return (nodes || []).some(function (n) {
      return n.type === "dir" ? hasPath(n.children, path) : n.path === path;
    });
  }

  // A conversion fault in the page's words.
  function wordError(e) {
    if (e && e.code) return new Error(t("err." + e.code, e.vars || {}));
    return e instanceof Error ? e : new Error(String(e || t("failed")));
  }

  // The drawing as an <img> (a promise).
  function wbPreviewElements(elements) {
    var ed = editor();
    if (!ed || !ed.skeletonToSvg) return Promise.reject(new Error(t("noPreview")));
    return ed.load().then(function () { return ed.skeletonToSvg(elements); }).then(function (svg) {
      var text = new XMLSerializer().serializeToString(svg);
      return h("img", {
        class: "chat-wb-preview",
        alt: t("previewAlt"),
        src: "data:image/svg+xml;charset=utf-8," + encodeURIComponent(text),
      });
    }).catch(function (e) { throw wordError(e); });
  }

  // Converts the drawing and saves it as the whiteboard `name`; then the
  // library's tree is read again.
  function wbCreateFromElements(name, elements) {
    var ed = editor();
    if (!ed || !ed.skeletonToScene) return Promise.reject(new Error(t("noConvert")));
    return ed.load().then(function () {
      var scene;
      try {
        scene = ed.skeletonToScene(elements).elements;
      } catch (e) {
        throw wordError(e);
      }
      if (!scene || !scene.length) throw new Error(t("nothingDrawn"));
      return QEL.api("POST", "/api/whiteboard", {
        name: name,
        data: { type: "excalidraw", version: 2, source: "qel", elements: scene },
      });
    }).then(function (r) {
      if (!r.ok) throw new Error(r.error || t("saveFailed"));
      var lib = QEL.assets.libs && QEL.assets.libs.whiteboard;
      if (lib) lib.load();
    });
  }

  // The staged {summary, elements}; null when the content cannot be read.
  function staged(content) {
    try {
      var v = JSON.parse(content || "");
      return v && typeof v === "object" && Array.isArray(v.elements) ? v : null;
    } catch (e) {
      return null;
    }
  }

  function openButton(card, name) {
    var b = h("button", { type: "button", class: "btn small", dataset: { role: "open" } }, t("open"));
    b.addEventListener("click", function () { QEL.emit("open-asset", { kind: "whiteboard", path: name }); });
    card.actions.appendChild(b);
  }

  QEL.chatCards.register("whiteboard_elements_pending", {
    creation: true,
    title: function (ev) { return t("title", { name: baseOf(ev.path) }); },
    // A reopened proposal is done when a whiteboard of its name exists
    // anywhere in the library.
    exists: function (ev) {
      return loadTree().then(function (tree) { return QEL.chatCards.treeHas(tree, ev.path); });
    },
    render: function (card) {
      var ev = card.event;
      var drawing = staged(ev.content);
      card.body.appendChild(h("div", { class: "chat-card-path" }, ev.path));
      if (!drawing) {
        card.fail(t("badContent"));
        return;
      }
      if (drawing.summary) card.body.appendChild(h("div", { class: "chat-card-hint" }, String(drawing.summary)));
      card.toggle(t("preview"), function () { return wbPreviewElements(drawing.elements); });
      if (card.state !== "pending") return;
      var picker = QEL.chatCards.folderPicker({
        load: loadTree,
        root: "",
        rootLabel: t("root"),
        selected: folderOf(ev.path),
        label: t("saveIn"),
      });
      card.body.appendChild(picker.el);
      var stem = baseOf(ev.path);
      card.apply(t("save"), function () {
        var folder = picker.value();
        return loadTree().then(function (tree) {
          return QEL.chatCards.freeName(stem, "", function (candidate) { return hasPath(tree, join(folder, candidate)); });
        }).then(function (free) {
          var name = join(folder, free);
          return wbCreateFromElements(name, drawing.elements).then(function () {
            card.done(t("saved", { name: name }));
            openButton(card, name);
          });
        });
      });
      card.cancel();
    },
  });

  QEL.chatWbCards = { wbPreviewElements: wbPreviewElements, wbCreateFromElements: wbCreateFromElements };
})();
