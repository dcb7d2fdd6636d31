"use strict";
// The assistant's mind-map and whiteboard proposals as cards
// (js/chat-cards.js):
//   mindmap_pending         a new mind map: a folder of the library (the
//                           proposed one preselected when it exists), a free
//                           name there, then POST /api/mindmap;
//   mindmap_update_pending  "查看改动" (the outlines of the stored map and of
//                           the proposal, line by line) and "应用修改": the
//                           map as stored at that moment with its root
//                           replaced by the proposal's;
//   whiteboard_pending      a new whiteboard drawn from Mermaid: converted in
//                           the page by the whiteboard editor's converter and
//                           saved with POST /api/whiteboard; when that fails
//                           the card offers the source to copy.
// GET /api/mindmap answers 400 for a missing name, so names are looked up
// in the library tree. An item open in its editor is saved before a card
// reads it and reloaded after a card wrote it ("item-flush", "item-reload"),
// so the editor's next save does not undo the change.
(function () {
  if (window.QEL_SETTINGS_PAGE || !QEL.chatCards) return;
  var t = function (key, vars) { return QEL.t("chat.assetCards." + key, vars); };
  var h = QEL.h;
  var cards = QEL.chatCards;
  var MAX_OUTLINE_LINES = 20000;

  function baseOf(path) { return String(path || "").split("/").pop(); }
  function folderOf(path) {
    var p = String(path || "");
    var at = p.lastIndexOf("/");
    return at < 0 ? "" : p.slice(0, at);
  }
  function join(dir, name) { return dir ? dir + "/" + name : name; }

  function loadTree(kind) {
    return QEL.api("GET", "/api/" + kind + "s").then(function (r) {
      if (!r.ok) throw new Error(r.error || t("failed"));
      return (r.data && r.data.tree) || [];
    });
  }

  // Whether the tree holds an item at exactly this library name.
  function hasItem(nodes, path) {
    var stack = (nodes || []).slice();
    while (stack.length) {
      var n = stack.pop();
      if (n.type === "dir") Array.prototype.push.apply(stack, n.children || []);
      else if (n.path === path) return true;
    }
    return false;
  }

  function flushItem(kind, name) { return Promise.all(QEL.emit("item-flush", { kind: kind, path: name })); }
  function reloadItem(kind, name) { QEL.emit("item-reload", { kind: kind, path: name }); }
  function refreshLibrary(kind) {
    var lib = QEL.assets && QEL.assets.libs && QEL.assets.libs[kind];
    if (lib && lib.loaded) lib.load();
  }

  function openButton(card, kind, name) {
    var b = h("button", { type: "button", class: "btn small", dataset: { role: "open" } }, t("open"));
    b.addEventListener("click", function () {
      var lib = QEL.assets && QEL.assets.libs && QEL.assets.libs[kind];
      if (lib) lib.load().then(function () { return lib.open(name); });
    });
    card.actions.appendChild(b);
  }

  // The picker and the save of a new library item: the free name of the
  // proposed one in the chosen folder, then `save(name)`.
  function creation(card, kind, save) {
    var picker = cards.folderPicker({
      load: function () { return loadTree(kind); },
      root: "",
      rootLabel: t(kind + "Root"),
      selected: folderOf(card.event.path),
      label: t("saveIn"),
    });
    card.body.appendChild(picker.el);
    return function () {
      var folder = picker.value();
      return loadTree(kind).then(function (tree) {
        return cards.freeName(baseOf(card.event.path), "", function (candidate) {
          return hasItem(tree, join(folder, candidate));
        });
      }).then(function (free) {
        var name = join(folder, free);
        return save(name).then(function () {
          card.done(t("saved", { name: name }));
          openButton(card, kind, name);
          refreshLibrary(kind);
        });
      });
    };
  }

  function post(kind, name, data) {
    return QEL.api("POST", "/api/" + kind, { name: name, data: data }).then(function (r) {
      if (!r.ok) throw new Error(r.error || t("failed"));
    });
  }

  function parseJSON(text) {
    try { return JSON.parse(text); } catch (e) { return null; }
  }

  // ---- Mind-map outlines ------------------------------------------------------------

  function plainText(data) {
    var text = data && data.text != null ? String(data.text) : "";
    if (data && data.richText || text.indexOf("<") >= 0) {
      text = new DOMParser().parseFromString(text, "text/html").body.textContent || "";
    }
    return text.replace(/\s+/g, " ").trim();
  }

  // One line per node, two blanks per level, with its icons and note.
  function outlineOf(root) {
    var lines = [];
    var stack = root && typeof root === "object" ? [[root, 0]] : [];
    while (stack.length && lines.length < MAX_OUTLINE_LINES) {
      var top = stack.pop(), node = top[0], depth = top[1];
      var data = node.data || {};
      var line = new Array(depth + 1).join("  ") + "- " + (plainText(data) || t("emptyNode"));
      if (Array.isArray(data.icon) && data.icon.length) line += "  [" + t("icons") + ": " + data.icon.join(", ") + "]";
      if (data.note) line += "  [" + t("note") + ": " + String(data.note).replace(/\s+/g, " ").trim() + "]";
      lines.push(line);
      var kids = Array.isArray(node.children) ? node.children : [];
      for (var i = kids.length - 1; i >= 0; i--) {
        if (kids[i] && typeof kids[i] === "object") stack.push([kids[i], depth + 1]);
      }
    }
    return lines.join("\n");
  }

  function proposed(ev) { return parseJSON(ev.content || "") || {}; }

  cards.register("mindmap_pending", {
    creation: true,
    title: function (ev) { return t("newMindmap", { name: baseOf(ev.path) }); },
    exists: function (ev) {
      return loadTree("mindmap").then(function (tree) { return cards.treeHas(tree, ev.path); });
    },
    render: function (card) {
      card.body.appendChild(h("div", { class: "chat-card-path" }, card.event.path));
      card.toggle(t("viewContent"), function () {
        return h("pre", { class: "chat-card-text" }, outlineOf(proposed(card.event).root));
      });
      if (card.state !== "pending") return;
      var save = creation(card, "mindmap", function (name) { return post("mindmap", name, proposed(card.event)); });
      card.apply(t("save"), save);
      card.cancel();
    },
  });

  // The stored map, as the editor would save it now.
  function storedMap(name) {
    return flushItem("mindmap", name).then(function () {
      return QEL.api("GET", "/api/mindmap?" + new URLSearchParams({ name: name }));
    }).then(function (r) {
      if (!r.ok) throw new Error(r.error || t("failed"));
      var data = r.data && r.data.data;
      return data && typeof data === "object" && !Array.isArray(data) ? data : {};
    });
  }

  cards.register("mindmap_update_pending", {
    title: function (ev) { return t("updateMindmap", { name: baseOf(ev.path) }); },
    render: function (card) {
      var name = card.event.path;
      card.body.appendChild(h("div", { class: "chat-card-path" }, name));
      card.toggle(t("viewChanges"), function () {
        return storedMap(name).then(function (map) {
          return cards.lineDiff(outlineOf(map.root), outlineOf(proposed(card.event).root));
        });
      });
      if (card.state !== "pending") return;
      card.apply(t("applyChanges"), function () {
        var next = proposed(card.event);
        return storedMap(name).then(function (map) {
          var data = map;
          if (map.root && next.root) data.root = next.root;
          else data = next;
          return post("mindmap", name, data);
        }).then(function () {
          reloadItem("mindmap", name);
          card.done(t("applied"));
        });
      });
      card.cancel();
    },
  });

  // ---- Mermaid whiteboards ----------------------------------------------------------

  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
    var area = h("textarea", { style: "position:fixed;opacity:0" });
    area.value = text;
    document.body.appendChild(area);
    area.select();
    var ok = document.execCommand("copy");
    area.remove();
    return ok ? Promise.resolve() : Promise.reject(new Error(t("copyFailed")));
  }

  // The Mermaid source as a whiteboard document, converted by the
  // whiteboard editor's own converter (a chunk loaded on first use).
  function mermaidBoard(source) {
    return QEL.assets.vendor("@excalidraw/excalidraw").then(function () {
      var X = window.ExcalidrawLib;
      if (!X || !X.parseMermaidToExcalidraw || !X.convertToExcalidrawElements) throw new Error(t("noConverter"));
      return X.parseMermaidToExcalidraw(source, { themeVariables: { fontSize: "16" } });
    }).then(function (out) {
      var X = window.ExcalidrawLib;
      var elements = X.convertToExcalidrawElements(out.elements || [], { regenerateIds: true });
      var board = { type: "excalidraw", version: 2, source: "qel", elements: elements };
      if (out.files && Object.keys(out.files).length) board.files = out.files;
      return board;
    });
  }

  cards.register("whiteboard_pending", {
    creation: true,
    title: function (ev) { return t("newWhiteboard", { name: baseOf(ev.path) }); },
    exists: function (ev) {
      return loadTree("whiteboard").then(function (tree) { return cards.treeHas(tree, ev.path); });
    },
    render: function (card) {
      var source = card.event.mermaid || "";
      card.body.appendChild(h("div", { class: "chat-card-path" }, card.event.path));
      card.toggle(t("viewSource"), function () { return h("pre", { class: "chat-card-text" }, source); });
      var copy = null;
      function offerCopy() {
        if (copy) return;
        copy = h("button", { type: "button", class: "btn small", dataset: { role: "copy" } }, t("copySource"));
        copy.addEventListener("click", function () {
          copyText(source).then(function () { card.setNote(t("copied")); }, function (e) { card.fail(e.message); });
        });
        card.actions.appendChild(copy);
      }
      if (card.state !== "pending") return;
      var save = creation(card, "whiteboard", function (name) {
        return mermaidBoard(source).catch(function (e) {
          offerCopy();
          throw new Error(t("convertFailed", { error: (e && e.message) || String(e || "") }));
        }).then(function (board) { return post("whiteboard", name, board); });
      });
      card.apply(t("convertAndSave"), save);
      card.cancel();
    },
  });

  QEL.chatAssetCards = { outlineOf: outlineOf, mermaidBoard: mermaidBoard };
})();
