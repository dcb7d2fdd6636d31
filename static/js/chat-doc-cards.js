"use strict";
// The assistant's document proposals as cards (js/chat-cards.js):
//   doc_pending         a new document: a folder under personal/post
//                       (the proposed one preselected when it exists), a
//                       free name there ("name.md", else "name (1).md" ...
//                       probed with GET /api/doc), then POST /api/doc;
//   doc_created         a proposal the person saved, as the stored reply
//                       keeps it: the path it was saved at and Open;
//   doc_delete_request  "确认删除" / "取消": DELETE /api/doc, which moves the
//                       document to the trash.
// Nothing is written before the user's click.
(function () {
  if (window.QEL_SETTINGS_PAGE || !QEL.chatCards) return;
  var t = function (key, vars) { return QEL.t("chat.docCards." + key, vars); };
  var h = QEL.h;
  var ROOT = "personal/post";

  function baseOf(path) { return String(path || "").split("/").pop(); }
  function folderOf(path) {
    var p = String(path || "");
    var at = p.lastIndexOf("/");
    return at < 0 ? "" : p.slice(0, at);
  }
  function docURL(path) { return "/api/doc?" + new URLSearchParams({ path: path }); }

  function loadTree() {
    return QEL.api("GET", "/api/dir").then(function (r) {
      if (!r.ok) throw new Error(r.error || t("failed"));
      return (r.data && r.data.tree) || [];
    });
  }

  function openButton(card, path) {
    var b = h("button", { type: "button", class: "btn small", dataset: { role: "open" } }, t("open"));
    b.addEventListener("click", function () { QEL.docs.open(path); });
    card.actions.appendChild(b);
  }

  function viewContent(card) {
    card.toggle(t("viewContent"), function () {
      return h("pre", { class: "chat-card-text" }, card.event.content || "");
    });
  }

  QEL.chatCards.register("doc_pending", {
    creation: true,
    title: function (ev) { return t("newTitle", { name: baseOf(ev.path) }); },
    // A reopened proposal is done when its document, or one of its name
    // anywhere in the tree, exists.
    exists: function (ev) {
      return QEL.chatCards.probe(docURL(ev.path)).then(function (taken) {
        return taken || loadTree().then(function (tree) { return QEL.chatCards.treeHas(tree, baseOf(ev.path)); });
      });
    },
    render: function (card) {
      var ev = card.event;
      card.body.appendChild(h("div", { class: "chat-card-path" }, ev.path));
      viewContent(card);
      if (card.state !== "pending") return;
      var picker = QEL.chatCards.folderPicker({
        load: loadTree,
        root: ROOT,
        selected: folderOf(ev.path),
        label: t("saveIn"),
      });
      card.body.appendChild(picker.el);
      var name = baseOf(ev.path);
      var stem = /\.md$/i.test(name) ? name.slice(0, -3) : name;
      card.apply(t("save"), function () {
        var folder = picker.value() || ROOT;
        return QEL.chatCards.freeName(stem, ".md", function (candidate) {
          return QEL.chatCards.probe(docURL(folder + "/" + candidate));
        }).then(function (free) {
          var path = folder + "/" + free;
          return QEL.api("POST", "/api/doc", { path: path, content: ev.content || "" }).then(function (r) {
            if (!r.ok) throw new Error(r.error || t("failed"));
            card.done(t("saved", { path: path }));
            openButton(card, path);
            if (QEL.docs && QEL.docs.reload) QEL.docs.reload();
            QEL.emit("doc-saved", { path: path });
            QEL.chatCards.record(card.reply, { kind: "doc_created", path: path, proposed: ev.path }, function (m) {
              return (m.tool_events || []).some(function (x) { return x && x.kind === "doc_pending" && x.path === ev.path; });
            });
          });
        });
      });
      card.cancel();
    },
  });

  QEL.chatCards.register("doc_created", {
    creation: true,
    title: function (ev) { return t("createdTitle", { name: baseOf(ev.path) }); },
    exists: function () { return Promise.resolve(true); },
    render: function (card) {
      var path = card.event.path;
      card.body.appendChild(h("div", { class: "chat-card-path" }, path));
      viewContent(card);
      card.setNote(t("saved", { path: path }));
      openButton(card, path);
    },
  });

  QEL.chatCards.register("doc_delete_request", {
    title: function (ev) { return t("deleteTitle", { name: baseOf(ev.path) }); },
    render: function (card) {
      var path = card.event.path;
      card.body.appendChild(h("div", { class: "chat-card-path" }, path));
      if (card.state !== "pending") return;
      card.body.appendChild(h("div", { class: "chat-card-hint" }, t("deleteHint")));
      card.apply(t("confirmDelete"), function () {
        return QEL.api("DELETE", docURL(path)).then(function (r) {
          if (!r.ok) throw new Error(r.error || t("failed"));
          var open = QEL.docEditor && QEL.docEditor.currentPath && QEL.docEditor.currentPath();
          if (open === path) QEL.docEditor.close(true);
          card.done(t("deleted"));
          if (QEL.docs && QEL.docs.reload) QEL.docs.reload();
          QEL.emit("doc-deleted", { path: path });
        });
      });
      card.cancel();
    },
  });
})();
