"use strict";
// The revisions of the sticky wall's cards: the bytes of its file each card
// was last seen in, what a whole-wall save posts for each card, and the
// merge of cards changed elsewhere (another window, the assistant, a sync
// tool) into the wall. Changes merge field by field, this window's winning
// where both changed the same field; a card whose text changed both here
// and in its file gets the bar of item-sync.js, and until it is answered the
// wall's saves post the file's version of that card, so the rest of the
// wall goes on being saved.
//
// QEL.stickySync(wall) -> the bookkeeping; wall: {S (the wall's state),
// find(id), render(), changed() (a change to save), save(leaving) ->
// Promise<bool>, place(bar), title(text), copy(card, text, archived) (a new
// card beside `card`), draft(id) (the text being typed into the card, or
// null), setDraft(id, text), endEdit(id)}.
//
// A card's text that has not reached its file is kept in the browser as it
// is typed (drafts.js, kind "sticky", the card's id); at the next load of
// the wall a kept text that differs from the card's file is put back into
// the card (or the card back on the wall) and its bar offers it.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var FIELDS = ["list", "text", "color", "look", "x", "y", "w", "h", "col", "row", "pinned", "collapsed",
    "folded", "colw", "archived", "created", "updated", "ai_rev"];
  var TEXT = FIELDS.indexOf("text");

  function value(card, f) { return card[f] === undefined ? null : card[f]; }
  function snap(card) { return JSON.stringify(FIELDS.map(function (f) { return value(card, f); })); }

  QEL.stickySync = function (w) {
    var base = {};    // id -> {rev, snap}: the card as last read from or written to its file
    var theirs = {};  // id -> the file's card (null when gone) while the card's bar stands
    var bars = {};    // id -> the tracker of the card's bar

    function seen(card) { base[card.id] = { rev: typeof card.revision === "string" ? card.revision : "", snap: snap(card) }; }
    function dirty(card) { return !base[card.id] || base[card.id].snap !== snap(card); }
    // The card's text as this window has it: what is being typed, else the card's.
    function mine(card) { var d = w.draft(card.id); return d != null ? d : card.text; }

    function done(id) {
      if (bars[id]) { bars[id].drop(); delete bars[id]; }
      delete theirs[id];
      if (drafted[id]) keep(id);
    }

    // The card takes the file's version (gone: it leaves the wall).
    function takeTheirs(card) {
      var s = theirs[card.id];
      done(card.id);
      w.endEdit(card.id);
      if (s === null) {
        delete base[card.id];
        w.S.cards = w.S.cards.filter(function (c) { return c !== card; });
      } else if (s) {
        FIELDS.forEach(function (f) { card[f] = s[f]; });
        seen(s);
      }
      w.render();
    }

    // A fresh read of the card's file: {ok, card (null when gone)}.
    function fetchTheirs(id) {
      return QEL.api("GET", "/api/stickies").then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return { ok: false }; }
        var s = (r.data.stickies || []).filter(function (c) { return c.id === id; })[0] || null;
        return { ok: true, card: s };
      });
    }

    // The card's bar: its file changed (s: the file's card, null when gone)
    // while this window changed its text too, or (draft) a text kept from
    // before that differs from the file's is offered.
    function conflict(card, s, draft) {
      theirs[card.id] = s;
      if (bars[card.id]) return;
      var tr = bars[card.id] = QEL.itemSync.item({
        kind: "sticky",
        watch: false,
        drafts: false,
        path: function () { return card.id; },
        name: function () { return w.title(mine(card)); },
        place: w.place,
        dirty: function () { return true; },
        busy: function () { return false; },
        text: function () { return mine(card); },
        // Reload: this window's text is kept as a card of the archive.
        keepMine: function (leaving) {
          w.copy(card, mine(card), true);
          return w.save(leaving);
        },
        // Save mine over it: the file's text is kept as a card of the archive.
        keepTheirs: function () {
          return fetchTheirs(card.id).then(function (got) {
            if (!got.ok) return false;
            theirs[card.id] = got.card;
            if (!got.card) return true;
            w.copy(card, got.card.text, true);
            return w.save();
          });
        },
        reload: function () { takeTheirs(card); return w.save(); },
        // The base is the revision of the card whose text went to the
        // archive (its save may have moved it on), or the one just asked.
        saveNow: saveNow,
        // Keep mine of a kept text: saved over the file's card when that is
        // still the one the text was typed over, else the card's file
        // changed since and the bar of a change made elsewhere stands.
        keepDraft: function () {
          var s = theirs[card.id], now = s ? s.revision || "" : "none";
          if (draft && draft.base === now) return saveNow();
          tr.changed(now);
          return Promise.resolve(false);
        },
        saveCopy: function () {
          w.copy(card, mine(card), false);
          takeTheirs(card);
          return w.save();
        },
      });
      function saveNow() {
        var s = theirs[card.id];
        base[card.id] = { rev: s && s.revision ? s.revision : tr.base, snap: s ? snap(s) : "" };
        done(card.id);
        w.endEdit(card.id);
        w.changed();
        return w.save();
      }
      if (draft) {
        tr.loaded(s ? s.revision || "" : "none");
        tr.offer(draft);
      } else {
        tr.changed(s ? s.revision : "none");
      }
      w.render();
    }

    // The server's cards ({stickies} of a read) into the wall. Resolves
    // whether the wall holds changes to save.
    function merge(list) {
      var S = w.S, byId = {}, need = false;
      list.forEach(function (c) { byId[c.id] = c; });
      S.cards = S.cards.filter(function (c) {
        var s = byId[c.id], b = base[c.id];
        if (!b && s) {
          // Learnt from another window before its file was read here.
          FIELDS.forEach(function (f) { c[f] = s[f]; });
          seen(s);
          return true;
        }
        if (!b) { need = true; return true; }  // made here, not saved yet
        if (bars[c.id]) { theirs[c.id] = s || null; return true; }
        var same = s && (b.rev ? s.revision === b.rev : snap(s) === b.snap);
        if (same) { need = need || dirty(c); return true; }
        // (No snapshot: the card was being saved over its file's.)
        var old = b.snap ? JSON.parse(b.snap) : null, text = mine(c);
        if (!s) {
          if (old && !dirty(c) && text === old[TEXT]) { delete base[c.id]; return false; }
          conflict(c, null);
          return true;
        }
        if (!old) old = JSON.parse(snap(Object.assign({}, s, { text: text })));
        if (text !== old[TEXT] && s.text !== old[TEXT] && text !== s.text) { conflict(c, s); return true; }
        // What changed here stays; the rest comes from the file.
        FIELDS.forEach(function (f, i) { if (JSON.stringify(value(c, f)) === JSON.stringify(old[i])) c[f] = s[f]; });
        if (w.draft(c.id) === old[TEXT]) w.setDraft(c.id, s.text);
        seen(s);
        need = need || dirty(c);
        return true;
      });
      list.forEach(function (s) {
        if (!w.find(s.id) && !S.deleted[s.id]) { S.cards.push(s); seen(s); }
      });
      Object.keys(drafted).forEach(function (id) { keep(id); });
      return need;
    }

    // The cards of a whole-wall save, each with the revision it was read
    // at ("none" for a card made here); `snaps` is what the save records
    // as seen once it went through.
    function posted() {
      var cards = [], snaps = {};
      w.S.cards.forEach(function (c) {
        var s = Object.prototype.hasOwnProperty.call(theirs, c.id) ? theirs[c.id] : undefined;
        if (s === null) return;  // gone from its file: nothing until its bar is answered
        var out = Object.assign({}, s || c);
        delete out.revision;
        var b = base[c.id];
        var rev = s ? s.revision : b ? b.rev : "none";
        if (rev) out.base_revision = rev;
        if (!s) snaps[c.id] = snap(c);
        cards.push(out);
      });
      return { cards: cards, snaps: snaps };
    }

    // A save of `snaps` went through; `revisions` ({id: hex}) names the
    // cards it wrote.
    function saved(snaps, revisions) {
      revisions = revisions || {};
      Object.keys(snaps).forEach(function (id) {
        var b = base[id];
        base[id] = { rev: revisions[id] || (b ? b.rev : ""), snap: snaps[id] };
        if (drafted[id]) keep(id, true);
      });
      Object.keys(theirs).forEach(function (id) { if (theirs[id] && revisions[id]) theirs[id].revision = revisions[id]; });
    }

    // ---- Drafts: the card texts that have not reached their files --------------------

    var drafted = {};  // id -> true: a text of the card may be kept

    // The card's fields as kept with its text, to put it back on the wall.
    function fields(card) {
      var out = {};
      FIELDS.forEach(function (f) { if (f !== "text" && card[f] !== undefined) out[f] = card[f]; });
      return out;
    }

    // The card's kept text follows it soon (now: at once): its text while
    // that is not its file's, none once it is (or the card is gone).
    function keep(id, now) {
      drafted[id] = true;
      QEL.drafts.note("sticky", id, function () {
        var card = w.find(id), b = base[id];
        var text = card ? mine(card) : "";
        var same = !card || (b && b.snap ? text === JSON.parse(b.snap)[TEXT] : !b && !text.trim());
        if (same) { delete drafted[id]; return null; }
        return { text: text, base: b ? b.rev : "none", card: fields(card) };
      }, now);
    }

    // After the first read of the wall: the texts kept from before, each
    // put back into its card (the card back on the wall when its file has
    // none), its bar offering it; one that its file holds already goes.
    function recall() {
      return QEL.drafts.list("sticky").then(function (list) {
        var shown = 0;
        list.forEach(function (d) {
          var id = d.path, card = w.find(id);
          if (bars[id] || w.S.deleted[id]) return;
          if (card ? d.text === mine(card) : !d.text.trim()) { QEL.drafts.drop("sticky", id, true); return; }
          var s = null;
          if (card) {
            s = Object.assign({}, card);
            card.text = d.text;
          } else {
            card = Object.assign({ list: "", color: "yellow", look: "tape-top", x: -1, y: -1, w: 0, h: 0, col: -1, row: -1,
              pinned: false, collapsed: false, archived: false }, d.card || {}, { id: id, text: d.text });
            w.S.cards.push(card);
          }
          drafted[id] = true;
          conflict(card, s, d);
          shown++;
        });
        if (shown) w.render();
        return shown;
      });
    }

    return {
      // A full read: every card as its file has it.
      reset: function (cards) {
        base = {};
        cards.forEach(seen);
      },
      seen: seen,
      merge: merge,
      posted: posted,
      saved: saved,
      recall: recall,
      // The card's text changed here.
      typed: function (id) { keep(id); },
      forget: function (ids) {
        ids.forEach(function (id) {
          done(id);
          delete base[id];
          if (drafted[id]) { delete drafted[id]; QEL.drafts.drop("sticky", id, true); }
        });
      },
      conflicted: function (id) { return !!bars[id]; },
      // The cards to compare with their files: [{kind, path, revision}].
      items: function (cards) {
        return cards.filter(function (c) { return base[c.id] && base[c.id].rev && !bars[c.id]; }).map(function (c) {
          return { kind: "sticky", path: c.id, revision: base[c.id].rev };
        });
      },
    };
  };
})();
