"use strict";
// One item, one truth. Every editor keeps the revision (the content hash of
// the file's bytes) that its content was filled from and sends it with each
// save as `base_revision`; the server refuses a save whose base the file no
// longer has (409, code "revision_conflict"), writing nothing. What the five
// editors (documents, whiteboards, mind maps, sheets, sticky cards) share
// about that lives here:
//
//   QEL.itemSync.item(host) -> tracker: the bookkeeping of one open item (its
//     base revision, what a save reply means) and the bar shown in the
//     item's pane when its file changed elsewhere while it held unsaved
//     changes (Reload, Save mine over it, Save mine as a copy), or when its
//     file was deleted elsewhere (Close, Save mine as a copy, Save mine
//     again). Nothing is lost on any choice. host, the editor holding the
//     item:
//       kind        "doc", "whiteboard", "mindmap", "sheet" or "sticky"
//       path()      the item's name on the wire (vault path, library name,
//                   card id)
//       place(bar)  puts the bar into the item's pane
//       dirty()     whether it holds unsaved changes
//       busy()      whether a save of it is under way
//       text()      its unsaved content as text
//       reload(force) -> Promise: fill it from its file again, in place; a
//                   reload that is not forced gives way to changes made
//                   meanwhile (it calls tracker.changed(revision) instead)
//       saveNow()   -> Promise: save its content with the tracker's base
//       saveCopy()  -> Promise<bool>: save its content under a new name
//       keepMine(), keepTheirs() -> Promise<bool>: for a kind without a
//                   version history, where the two texts are kept instead
//       close()     -> Promise: drop the item whose file is gone, with its
//                   unsaved content (kept by the tracker first); without
//                   it, reload(true) is what drops it
//       name()      the item's name for the bar (optional)
//       watch       false: not compared with its file by the checks below
//       sending()   whether a save of its content is out (optional; for an
//                   editor whose dirty() is false once a save is taken)
//       drafts      false: its unsent text is not kept here (the wall
//                   keeps its cards' itself)
//       keepDraft() -> Promise<bool>: Keep mine of a kept draft, for a kind
//                   that checks the draft's base itself (optional)
//
//     The tracker also keeps the item's unsent text in the browser
//     (drafts.js) as it is typed: typed() after each change of the
//     content; a save that lands drops it. At the next open the editor
//     asks recall(draft, content) for the draft kept (QEL.drafts.get),
//     fills itself with it as unsaved changes when there is one, and
//     calls offer(draft): the bar then offers it (Keep mine, Use the
//     file, Save mine as a copy) and holds saves until answered.
//
//   QEL.itemSync.watch(source): the check of open items against their
//     files, when the page comes back into view or focus, every 10 s while
//     it is visible, and at once when another window of the page saved an
//     item; one POST /api/revisions for all. source: items() -> [{kind,
//     path, revision}], changed(item, revision) for each that differs,
//     focus() (optional) when the page comes back.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("sync." + key, vars); };
  var td = function (key, vars) { return QEL.t("drafts." + key, vars); };
  var h = QEL.h;
  var POLL_MS = 10000;
  var MAX_ITEMS = 200;
  var KEEPALIVE_MAX = 60 * 1024;
  var KEPT_AGAIN_MS = 2000;

  // ---- Checking open items against their files -----------------------------------

  var sources = [];
  var checking = null;
  var again = false;

  function visible() { return document.visibilityState === "visible"; }

  function check() {
    if (QEL.state.frozen) return Promise.resolve();
    if (checking) { again = true; return checking; }
    var batch = [];
    sources.forEach(function (src) {
      var list = src.items() || [];
      for (var i = 0; i < list.length && batch.length < MAX_ITEMS; i++) {
        if (list[i] && list[i].revision) batch.push({ src: src, item: list[i] });
      }
    });
    if (!batch.length) return Promise.resolve();
    var body = { items: batch.map(function (b) { return { kind: b.item.kind, path: b.item.path }; }) };
    checking = QEL.api("POST", "/api/revisions", body).then(function (r) {
      var revs = r.ok && Array.isArray(r.data.revisions) ? r.data.revisions : [];
      batch.forEach(function (b, i) {
        var now = revs[i];
        // "" is a path the server refused: nothing is known of its file.
        if (typeof now !== "string" || !now || now === b.item.revision) return;
        try { b.src.changed(b.item, now); } catch (e) { console.error(e); }
      });
    }).then(function () {
      checking = null;
      if (again) { again = false; return check(); }
    });
    return checking;
  }

  function cameBack() {
    if (!visible()) return;
    sources.forEach(function (src) { if (src.focus) { try { src.focus(); } catch (e) { console.error(e); } } });
    check();
  }

  document.addEventListener("visibilitychange", cameBack);
  window.addEventListener("focus", cameBack);
  setInterval(function () { if (visible()) check(); }, POLL_MS);

  // Windows of one page tell each other what they saved.
  var channel = window.BroadcastChannel ? new BroadcastChannel("qel-items") : null;
  if (channel) channel.onmessage = function () { check(); };
  function announce(kind, path, revision) {
    if (channel) channel.postMessage({ kind: kind, path: path, revision: revision || "" });
  }

  function watch(source) {
    sources.push(source);
    return function () {
      var i = sources.indexOf(source);
      if (i >= 0) sources.splice(i, 1);
    };
  }

  // ---- The version history as the place for a text that gives way -----------------

  // Keeps `content` as a named version of the item; resolves true when kept.
  function keepVersion(kind, path, label, content, keepalive) {
    var body = { kind: kind, path: path, label: label };
    if (content != null) body.content = content;
    var opts = keepalive && JSON.stringify(body).length < KEEPALIVE_MAX ? { keepalive: true } : undefined;
    return QEL.api("POST", "/api/version/save", body, opts).then(function (r) {
      if (!r.ok) QEL.toast(t("keepFailed", { error: r.error }), { kind: "error" });
      return r.ok;
    });
  }

  // The revision the server names for a file that is not there.
  var GONE = "none";

  // The file's revision now: the hash, "none" when it is gone, "" unknown.
  function currentRevision(kind, path) {
    return QEL.api("POST", "/api/revisions", { items: [{ kind: kind, path: path }] }).then(function (r) {
      var list = r.ok && Array.isArray(r.data.revisions) ? r.data.revisions : [];
      return typeof list[0] === "string" ? list[0] : "";
    });
  }

  // Creates an item under the first free name: name(n) is the n-th
  // candidate (n from 1; taken(candidate) passes over those known to be
  // there), create(candidate) posts it as a creation and gives the reply;
  // a candidate that turns out to exist is passed over too. Resolves the
  // name used, or "" (the failure shown).
  function createFree(name, create, taken) {
    var n = 1, LAST = 200;
    function next() {
      while (taken && n < LAST && taken(name(n))) n++;
      var candidate = name(n);
      return create(candidate).then(function (r) {
        if (r.ok) return candidate;
        if (r.status === 409 && r.data && r.data.code === "exists" && n < LAST) { n++; return next(); }
        QEL.toast(r.error, { kind: "error" });
        return "";
      });
    }
    return next();
  }

  // ---- One item ------------------------------------------------------------------

  function Tracker(host) {
    this.host = host;
    this.base = "";        // the revision the content was filled from ("" unknown)
    this.conflict = "";    // the file's revision while the bar stands
    this.bar = null;
    this.working = false;  // a choice of the bar is being carried out
    this.offered = null;   // the draft the bar offers (drafts.js)
    this.kept = "";        // the label of the version the unsent text was kept as
    var tr = this;
    if (host.watch !== false) {
      this.unwatch = watch({
        items: function () { return tr.items(); },
        changed: function (item, now) { tr.seen(item, now); },
      });
    }
  }

  Tracker.prototype.items = function () {
    var host = this.host;
    if (this.working || !this.base || host.busy() || this.offered) return [];
    return [{ kind: host.kind, path: host.path(), revision: this.conflict || this.base }];
  };

  // The check found the file at `now`.
  Tracker.prototype.seen = function (item, now) {
    var host = this.host;
    if (this.working || host.busy() || item.path !== host.path()) return;
    if (this.conflict) {
      // The bar follows the file: gone, or back from being gone.
      if (item.revision === this.conflict) { this.conflict = now; this.show(); }
      return;
    }
    if (item.revision !== this.base) return;  // saved or reloaded meanwhile
    // A file that is gone has nothing to reload: the bar says so, also
    // when nothing was typed.
    if (host.dirty() || now === GONE) this.changed(now);
    else host.reload(false);
  };

  // Whether the bar stands for a file that is gone.
  Tracker.prototype.gone = function () { return this.conflict === GONE; };

  // The member to send with a save: the base, or nothing when unknown.
  Tracker.prototype.member = function () { return this.base || undefined; };

  // The content now comes from bytes of this revision (a read, or a fresh
  // item): the bar goes.
  Tracker.prototype.loaded = function (revision) {
    this.base = typeof revision === "string" ? revision : "";
    this.clear();
    this.note();
  };

  // A save went through; its reply tells the revision now in the file.
  Tracker.prototype.saved = function (data) {
    this.base = data && typeof data.revision === "string" ? data.revision : "";
    announce(this.host.kind, this.host.path(), this.base);
    this.note(true);
  };

  // Whether the reply `r` of a save is a refusal because the file moved on;
  // the bar then stands.
  Tracker.prototype.refused = function (r) {
    if (r.status !== 409 || !r.data) return false;
    if (r.data.code !== "revision_conflict" && r.data.code !== "exists") return false;
    this.changed(typeof r.data.revision === "string" ? r.data.revision : "");
    return true;
  };

  // The file is at `revision` while the item holds unsaved changes.
  Tracker.prototype.changed = function (revision) {
    this.conflict = revision || this.conflict || "unknown";
    this.show();
  };

  // Saves are held while the bar stands (also while a choice of it is
  // being carried out: it goes once the choice is done).
  Tracker.prototype.blocked = function () { return !!this.conflict || !!this.offered; };

  // Something wanted the item saved (another item to open, a closing tab):
  // the bar asks to be dealt with first.
  Tracker.prototype.attention = function () {
    QEL.toast(this.offered ? td("resolveFirst") : t("resolveFirst"), { kind: "error" });
    if (!this.bar) return;
    this.bar.classList.remove("flash");
    void this.bar.offsetWidth;
    this.bar.classList.add("flash");
    var first = this.bar.querySelector("button.primary") || this.bar.querySelector("button");
    if (first) first.focus();
  };

  Tracker.prototype.clear = function () {
    this.conflict = "";
    this.offered = null;
    this.kept = "";
    if (this.bar) { this.bar.remove(); this.bar = null; }
  };

  Tracker.prototype.drop = function () {
    // What is still unsent (a save of it may be out) is kept at once.
    this.note(true);
    this.clear();
    if (this.unwatch) { this.unwatch(); this.unwatch = null; }
  };

  // The bar's two cases, a file changed elsewhere and one deleted: its
  // words, and its choices as [choice (a method below and its label), hint,
  // hint for a card]; the last choice is the primary one.
  var CASES = {
    changed: { title: "title", titleCard: "titleCard", message: "message", choices: [
      ["reload", "reloadHint", "reloadHintCard"],
      ["saveOver", "saveOverHint", "saveOverHintCard"],
      ["saveCopy", "saveCopyHint", "saveCopyHint"]] },
    gone: { title: "goneTitle", titleCard: "goneTitleCard", message: "goneMessage", choices: [
      ["close", "closeHint", "closeHintCard"],
      ["saveCopy", "goneCopyHint", "goneCopyHintCard"],
      ["saveAgain", "saveAgainHint", "saveAgainHintCard"]] },
  };

  // Puts up the bar for the case at hand, or the other case's bar in
  // place of the one that stands.
  Tracker.prototype.show = function () {
    var tr = this, host = this.host;
    var card = host.kind === "sticky";
    var which = this.gone() ? "gone" : "changed";
    if (this.bar && this.bar.dataset.case === which) return;
    var C = CASES[which], name = host.name ? host.name() : "", last = C.choices.length - 1;
    var actions = h("div", { class: "sync-bar-actions" });
    C.choices.forEach(function (c, i) {
      actions.appendChild(h("button", { type: "button", class: "btn small" + (i === last ? " primary" : ""), title: t(c[card ? 2 : 1]),
        dataset: { choice: c[0] }, onclick: function () { tr.act(c[0]); } }, t(c[0])));
    });
    var bar = h("div", { class: "sync-bar", role: "alert", dataset: { kind: host.kind, case: which } },
      h("span", { class: "sync-bar-mark", "aria-hidden": "true" }, QEL.icon("info")),
      h("div", { class: "sync-bar-text" },
        h("strong", { class: "sync-bar-title" }, card && name ? t(C.titleCard, { name: name }) : t(C.title)),
        h("span", { class: "sync-bar-message" }, t(C.message))),
      actions);
    if (this.bar) this.bar.replaceWith(bar);
    else host.place(bar);
    this.bar = bar;
  };

  // Carries out a choice of the bar; while it runs the buttons wait.
  Tracker.prototype.act = function (choice) {
    var tr = this, path = tr.host.path();
    if (tr.working) return Promise.resolve(false);
    var buttons = tr.bar ? tr.bar.querySelectorAll("button") : [];
    var hold = function (on) { Array.prototype.forEach.call(buttons, function (b) { b.disabled = on; }); };
    tr.working = true;
    hold(true);
    return Promise.resolve().then(function () { return tr[choice](); }).then(function (done) {
      tr.working = false;
      hold(false);
      if (done) tr.settle(path);
      return done;
    }, function (e) {
      tr.working = false;
      hold(false);
      console.error(e);
      return false;
    });
  };

  // Reload: the typed text goes into the version history (for a card, into
  // a card of the archive), then the file's version fills the editor.
  Tracker.prototype.reload = function () {
    var tr = this, host = this.host;
    var kept = host.keepMine ? host.keepMine() : keepVersion(host.kind, host.path(), t("labelMine"), host.text());
    return kept.then(function (ok) {
      if (!ok) return false;
      return Promise.resolve(host.reload(true)).then(function (done) {
        // Kept either way; a reload that could not be done leaves the bar.
        QEL.toast(t(host.keepMine ? "keptMineCard" : "keptMine"));
        if (done === false) return false;
        tr.clear();
        return true;
      });
    });
  };

  // Save mine over it, once confirmed: the file's version goes into the
  // history first (for a card, into a card of the archive); the save then
  // names the revision the file has now, so a change made in between is
  // refused again rather than replaced.
  Tracker.prototype.saveOver = function () {
    var tr = this, host = this.host, card = host.kind === "sticky";
    return QEL.confirm({ title: t("confirmTitle"), message: t(card ? "confirmMessageCard" : "confirmMessage"), ok: t("confirmOk") })
      .then(function (yes) {
        if (!yes) return false;
        return currentRevision(host.kind, host.path()).then(function (now) {
          if (!now) { QEL.toast(QEL.t("common.networkError"), { kind: "error" }); return false; }
          var kept = now === GONE ? Promise.resolve(true)
            : host.keepTheirs ? host.keepTheirs() : keepVersion(host.kind, host.path(), t("labelTheirs"));
          return kept.then(function (ok) { return ok && tr.saveOn(now); });
        });
      });
  };

  // The bar goes and the item's content is saved over the file at
  // `revision`; a change made in between is refused again.
  Tracker.prototype.saveOn = function (revision) {
    this.base = revision;
    this.clear();
    return Promise.resolve(this.host.saveNow()).then(function () { return true; });
  };

  // Save mine again (the file is gone): the save makes the file anew; one
  // that came back meanwhile refuses it, and the bar stands for that.
  Tracker.prototype.saveAgain = function () { return this.saveOn(GONE); };

  // Close (the file is gone): typed text goes into the version history
  // first (for a card, into a card of the archive), then the item is
  // dropped.
  Tracker.prototype.close = function () {
    var tr = this, host = this.host, typed = host.dirty();
    var kept = !typed ? Promise.resolve(true)
      : host.keepMine ? host.keepMine() : keepVersion(host.kind, host.path(), t("labelGone"), host.text());
    return kept.then(function (ok) {
      if (!ok) return false;
      if (typed) QEL.toast(t(host.keepMine ? "keptMineCard" : "keptMine"));
      tr.clear();
      return Promise.resolve(host.close ? host.close() : host.reload(true)).then(function () { return true; });
    });
  };

  // This page moved or renamed the item: a bar that stands may have come
  // from its old name being gone, so the file is asked again under the new
  // one. Back at the base, nothing changed elsewhere: the bar goes and the
  // typed text is saved.
  Tracker.prototype.moved = function () {
    var tr = this, host = this.host, path = host.path();
    if (!this.conflict || this.working) return;
    currentRevision(host.kind, path).then(function (now) {
      if (!now || !tr.conflict || tr.working || host.path() !== path) return;
      if (now !== tr.base) { tr.conflict = now; tr.show(); return; }
      tr.clear();
      if (host.dirty()) host.saveNow();
    });
  };

  // Save mine as a copy: the editor saves the typed content under a free
  // name beside the item and fills the item from its file.
  Tracker.prototype.saveCopy = function () {
    var tr = this;
    return Promise.resolve(this.host.saveCopy()).then(function (ok) {
      if (ok) tr.clear();
      return ok;
    });
  };

  // ---- Drafts: the unsent text kept in the browser (drafts.js) ----------------------

  // Whether the item holds something the server has not taken.
  Tracker.prototype.unsent = function () {
    var host = this.host;
    return !!host.path() && (host.dirty() || !!(host.sending && host.sending()));
  };

  // The content changed: its draft is written soon.
  Tracker.prototype.typed = function () { this.note(); };

  // Keeps the draft in step with the item soon (now: at once): its unsent
  // text with the base it was typed over, or none once nothing is unsent.
  // A note for an item the editor no longer holds by then is passed over.
  Tracker.prototype.note = function (now) {
    var tr = this, host = this.host;
    var path = host.drafts === false ? "" : host.path();
    if (!path) return;
    QEL.drafts.note(host.kind, path, function () {
      if (host.path() !== path) return undefined;
      return tr.unsent() ? { text: host.text(), base: tr.base, kept: tr.kept } : null;
    }, now);
  };

  // A choice of the bar was carried out for the item at `path`: its draft
  // follows what the editor holds now.
  Tracker.prototype.settle = function (path) {
    var host = this.host;
    if (host.drafts === false || !path) return;
    if (host.path() === path && this.unsent()) this.note(true);
    else QEL.drafts.drop(host.kind, path, false);
  };

  // At the open of the item: the draft kept for it (QEL.drafts.get) when
  // it holds other text than `content`, the file's (in the form the draft
  // is kept in); one that holds the same is dropped.
  Tracker.prototype.recall = function (draft, content) {
    if (!draft) return null;
    if (draft.text !== content) return draft;
    QEL.drafts.drop(this.host.kind, draft.path, true);
    return null;
  };

  // The editor holds the draft's text as unsaved changes over the file it
  // loaded: the base is the draft's, and the bar offers it.
  Tracker.prototype.offer = function (draft) {
    var changed = !!draft.base && draft.base !== this.base;
    this.clear();
    this.offered = draft;
    this.base = draft.base || "";
    this.kept = draft.kept || "";
    // This page holds it from now on.
    QEL.drafts.put(this.host.kind, draft.path, { text: draft.text, base: draft.base, kept: draft.kept, card: draft.card, at: draft.at });
    this.showDraft(draft, changed);
  };

  Tracker.prototype.showDraft = function (draft, changed) {
    var tr = this, host = this.host;
    var card = host.kind === "sticky", name = host.name ? host.name() : "";
    var btn = function (label, hint, cls, run) {
      return h("button", { type: "button", class: "btn small" + (cls ? " " + cls : ""), title: hint, onclick: run }, label);
    };
    var text = h("div", { class: "sync-bar-text" },
      h("strong", { class: "sync-bar-title" }, card && name ? td("titleCard", { name: name }) : td("title")),
      h("span", { class: "sync-bar-message" }, td(changed ? "messageChanged" : "message", { when: QEL.timeAgo(draft.at) })));
    var bar = this.bar = h("div", { class: "sync-bar", role: "alert", dataset: { kind: host.kind, draft: "" } },
      h("span", { class: "sync-bar-mark", "aria-hidden": "true" }, QEL.icon("info")), text,
      h("div", { class: "sync-bar-actions" },
        btn(td("keep"), td("keepHint"), "primary", function () { tr.act("keepDraft"); }),
        btn(td("drop"), td("dropHint"), "", function () { tr.act("dropDraft"); }),
        btn(t("saveCopy"), t("saveCopyHint"), "", function () { tr.act("saveCopy"); })));
    host.place(bar);
    // A page left while the bar of a change made elsewhere stood kept the
    // text as a version too: the bar says so once the version is found
    // (looked for again a moment later, in case the page that kept it sent
    // it only as it went).
    if (!draft.kept || card) return;
    var look = function (again) {
      keptVersion(host.kind, draft.path, draft.kept, draft.text).then(function (id) {
        if (tr.bar !== bar) return;
        if (!id) { if (again) setTimeout(function () { look(false); }, KEPT_AGAIN_MS); return; }
        text.appendChild(h("span", { class: "sync-bar-message sync-bar-kept" }, td("kept"), " ",
          h("button", { type: "button", class: "sync-bar-link", onclick: function () { QEL.history.open(host.kind, draft.path, { select: id }); } }, td("openKept"))));
      });
    };
    look(true);
  };

  // The id of the newest version of the item named `label` that holds
  // `content` ("" when none does); a few of the newest are looked at. The
  // JSON of a library item is kept re-indented: it is compared as data.
  function keptVersion(kind, path, label, content) {
    var form = function (text) {
      if (kind === "doc") return text;
      try { return JSON.stringify(JSON.parse(text)); } catch (e) { return text; }
    };
    var q = function (extra) { return new URLSearchParams(Object.assign({ kind: kind, path: path }, extra)); };
    return QEL.api("GET", "/api/versions?" + q({})).then(function (r) {
      var named = (r.ok && Array.isArray(r.data.versions) ? r.data.versions : [])
        .filter(function (v) { return v.named && v.label === label; }).slice(0, 5);
      var next = function (i) {
        if (i >= named.length) return "";
        return QEL.api("GET", "/api/version?" + q({ id: named[i].id })).then(function (got) {
          return got.ok && typeof got.data.content === "string" && form(got.data.content) === form(content) ? named[i].id : next(i + 1);
        });
      };
      return next(0);
    });
  }

  // Keep mine: the draft, already in the editor, is saved with the base it
  // was typed over; a file changed since refuses it, and the usual bar
  // stands.
  Tracker.prototype.keepDraft = function () {
    var host = this.host;
    this.clear();
    if (host.keepDraft) return host.keepDraft();
    return Promise.resolve(host.saveNow()).then(function () { return true; });
  };

  // Use the file: the draft goes, the editor shows the file.
  Tracker.prototype.dropDraft = function () {
    var tr = this, host = this.host, path = host.path();
    return Promise.resolve(host.reload(true)).then(function (done) {
      if (done === false) return false;
      QEL.drafts.drop(host.kind, path, true);
      tr.clear();
      return true;
    });
  };

  // A page that is being left with the bar standing keeps the typed text
  // in the history (keep-alive), so that closing the window loses nothing;
  // its draft says so.
  var trackers = [];
  window.addEventListener("pagehide", function () {
    trackers.forEach(function (tr) {
      if (!tr.conflict || tr.working) return;
      var host = tr.host;
      if (host.keepMine) { host.keepMine(true); return; }
      keepVersion(host.kind, host.path(), t("labelMine"), host.text(), true);
      tr.kept = t("labelMine");
      tr.note(true);
    });
  });
  // Leaving asks first while a text has not reached the server; one that a
  // bar offers from the browser's storage stays there either way.
  QEL.drafts.unsent(function () { return trackers.some(function (tr) { return !tr.offered && tr.unsent(); }); });

  QEL.itemSync = {
    item: function (host) {
      var tr = new Tracker(host);
      trackers.push(tr);
      var drop = tr.drop;
      tr.drop = function () {
        drop.call(tr);
        var i = trackers.indexOf(tr);
        if (i >= 0) trackers.splice(i, 1);
      };
      return tr;
    },
    watch: watch,
    check: check,
    announce: announce,
    keepVersion: keepVersion,
    createFree: createFree,
    currentRevision: currentRevision,
  };
})();
