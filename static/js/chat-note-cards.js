"use strict";
// The assistant's sticky-note and memory proposals as cards
// (js/chat-cards.js):
//   sticky_create_pending  "查看内容" / "创建便签": POST /api/stickies/create;
//   sticky_update_pending  "查看改动" / "应用修改": POST /api/stickies/apply as
//                          a compare-and-set against the text the assistant
//                          read; a 409 shows the card as it is now;
//   memory_pending         "查看改动" / "应用修改" on system/ai-memory.md,
//                          applied against the document as it is at the
//                          click: an append adds its dated entry to the
//                          current text (nothing when an equal entry is
//                          there), a rewrite is saved only while the
//                          document still holds the text the assistant read.
// Stored proposals keep no text to apply: reopened, they are past cards.
(function () {
  if (window.QEL_SETTINGS_PAGE || !QEL.chatCards) return;
  var t = function (key, vars) { return QEL.t("chat.noteCards." + key, vars); };
  var h = QEL.h;
  var cards = QEL.chatCards;
  var MEMORY = "system/ai-memory.md";
  var MEMORY_HEADER = "# AI 助手长期记忆\n\n本文件由 AI 助手维护：记录用户明确要求长期记住的偏好与约定，对所有会话生效。可手动编辑。\n";
  var ENTRY = /^- \[\d{4}-\d{2}-\d{2}\] (.+)$/;

  // A sticky proposal's id, title and list: members of the live payload,
  // or the stored content {"id", "title", "list"}.
  function meta(ev) {
    if (ev.title != null) return { id: ev.id || ev.path, title: ev.title, list: ev.list || "" };
    var m = null;
    try { m = JSON.parse(ev.content || ""); } catch (e) { m = null; }
    m = m && typeof m === "object" ? m : {};
    return { id: m.id || ev.path, title: m.title || m.id || ev.path, list: m.list || "" };
  }

  function flushSticky() { return QEL.sticky && QEL.sticky.flush ? QEL.sticky.flush() : Promise.resolve(); }
  function adoptSticky(card) { if (QEL.sticky && QEL.sticky.adopt && card) QEL.sticky.adopt(card); }

  function showButton(card) {
    var b = h("button", { type: "button", class: "btn small", dataset: { role: "open" } }, t("showWall"));
    b.addEventListener("click", function () { if (QEL.sticky) QEL.sticky.show(); });
    card.actions.appendChild(b);
  }

  cards.register("sticky_create_pending", {
    creation: true,
    // Creations have no path yet: one card per distinct proposal.
    target: function (ev) { return ev.path || (ev.title || "") + "\u0000" + (ev.text != null ? ev.text : ev.content || ""); },
    title: function (ev) { return t("newSticky", { title: meta(ev).title }); },
    render: function (card) {
      var ev = card.event;
      card.body.appendChild(h("div", { class: "chat-card-path" }, t("inList", { list: meta(ev).list || t("defaultList") })));
      if (ev.text != null) card.toggle(t("viewContent"), function () { return h("pre", { class: "chat-card-text" }, ev.text); });
      if (card.state !== "pending") return;
      card.apply(t("create"), function () {
        return QEL.api("POST", "/api/stickies/create", { text: ev.text || "", list: ev.list || "", color: ev.color || "" }).then(function (r) {
          if (!r.ok) throw new Error(r.error || t("failed"));
          adoptSticky(r.data.sticky);
          card.done(t("created"));
          showButton(card);
        });
      });
      card.cancel();
    },
  });

  cards.register("sticky_update_pending", {
    target: function (ev) { return ev.path || ev.id || ""; },
    title: function (ev) { return t("updateSticky", { title: meta(ev).title }); },
    render: function (card) {
      var ev = card.event;
      card.body.appendChild(h("div", { class: "chat-card-path" }, t("inList", { list: meta(ev).list || t("defaultList") })));
      if (ev.before == null || ev.after == null) return; // a stored proposal keeps no texts
      card.toggle(t("viewChanges"), function () { return cards.lineDiff(ev.before, ev.after); });
      if (card.state !== "pending") return;
      card.apply(t("applyChanges"), function () {
        return flushSticky().then(function () {
          return QEL.api("POST", "/api/stickies/apply", { id: ev.id || ev.path, text: ev.after, expect: ev.before });
        }).then(function (r) {
          if (r.status === 409) {
            var now = r.data && r.data.sticky;
            adoptSticky(now);
            card.body.appendChild(h("div", { class: "chat-card-hint" }, t("stickyNow")));
            card.body.appendChild(h("pre", { class: "chat-card-text", dataset: { role: "current" } }, (now && now.text) || ""));
            card.past(t("stickyChanged"));
            return;
          }
          if (!r.ok) throw new Error(r.error || t("failed"));
          adoptSticky(r.data.sticky);
          card.done(t("applied"));
          showButton(card);
        });
      });
      card.cancel();
    },
  });

  // ---- Memory ---------------------------------------------------------------------

  // The memory document now: its text, or null when there is none.
  function readMemory() {
    return Promise.all(QEL.emit("item-flush", { kind: "doc", path: MEMORY })).then(function () {
      return QEL.api("GET", "/api/doc?" + new URLSearchParams({ path: MEMORY }));
    }).then(function (r) {
      if (r.status === 404) return null;
      if (!r.ok) throw new Error(r.error || t("failed"));
      return r.data.content == null ? "" : String(r.data.content);
    });
  }

  function holdsEntry(text, entry) {
    var m = ENTRY.exec(entry);
    var want = (m ? m[1] : entry).trim();
    return String(text).split("\n").some(function (line) {
      var e = ENTRY.exec(line);
      return !!e && e[1].trim() === want;
    });
  }

  // What the proposal writes over `current` (null: no document): the new
  // text, "" when there is nothing to do, or null when it no longer fits.
  function memoryText(ev, current) {
    if (ev.mode === "append" && ev.entry) {
      var start = current == null ? MEMORY_HEADER : current.replace(/\n+$/, "") + "\n";
      if (holdsEntry(start, ev.entry)) return "";
      return start + "\n" + ev.entry + "\n";
    }
    if (ev.mode === "rewrite") return current === (ev.base === undefined ? current : ev.base) ? ev.content || "" : null;
    return ev.content || "";
  }

  cards.register("memory_pending", {
    title: function (ev) { return t("memory", { label: ev.path }); },
    render: function (card) {
      var ev = card.event;
      card.body.appendChild(h("div", { class: "chat-card-path" }, MEMORY));
      card.toggle(t("viewChanges"), function () {
        return readMemory().then(function (current) {
          var next = card.state === "pending" ? memoryText(ev, current) : ev.content;
          if (next === null) return h("div", { class: "chat-card-hint" }, t("memoryChanged"));
          return cards.lineDiff(current || "", next === "" ? current || "" : next);
        });
      });
      if (card.state !== "pending") return;
      card.apply(t("applyChanges"), function () {
        return readMemory().then(function (current) {
          var next = memoryText(ev, current);
          if (next === null) throw new Error(t("memoryChanged"));
          if (next === "" || next === current) { card.done(t("memoryHas")); return; }
          return QEL.api("POST", "/api/doc", { path: MEMORY, content: next }).then(function (r) {
            if (!r.ok) throw new Error(r.error || t("failed"));
            QEL.emit("item-reload", { kind: "doc", path: MEMORY });
            card.done(t("applied"));
          });
        });
      });
      card.cancel();
    },
  });

  QEL.chatNoteCards = { memoryText: memoryText };
})();
