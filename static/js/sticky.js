"use strict";
// The sticky-note wall: cards grouped in lists, laid out on a grid or freely,
// with an archive below. The page holds the whole wall and saves it whole
// 800 ms after the last change, merging back what the backend reports
// (cards it did not know, cards the assistant changed meanwhile). Windows of
// one vault keep their walls in step through local storage.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("sticky." + key, vars); };
  var h = QEL.h;

  var DEFAULT_LIST = "默认";
  var COLORS = ["yellow", "green", "blue", "pink", "purple", "gray"];
  var LOOKS = ["tape-top", "tape-two", "tape-diag", "tape-corners", "tape-side"];
  var CARD_W = 260, MAX_W = 560, MIN_H = 180, MAX_H = 640, GRID_H = 260, GAP = 18, EDGE = 10, DRAG_START = 5;
  var SAVE_DELAY = 800;
  var REMOTE_KEY = "qel_sticky_remote";

  var S = {
    cards: [],
    deleted: {},        // ids deleted since the last successful save
    lists: [],          // every list name in order, the default included
    active: DEFAULT_LIST,
    layout: "grid",
    archiveOpen: false,
    editing: "",        // id of the card being edited
    draft: "",          // its text as typed so far
    loaded: false,
    loading: null,
    saveTimer: 0,
    saving: null,
    refreshing: null,
    refused: 0,         // saves refused in a row because cards changed elsewhere
    failed: false,      // the last save did not go through
  };

  // The revisions of the cards and their bars (sticky-sync.js).
  var sync = QEL.stickySync({
    S: S,
    find: find,
    render: render,
    changed: changed,
    save: save,
    place: function (bar) { els.bars.appendChild(bar); },
    title: plainTitle,
    copy: function (card, text, archived) {
      var c = addCard(text, { list: storedList(listOf(card)), color: card.color, look: card.look, archived: archived });
      return c;
    },
    draft: function (id) { return S.editing === id ? S.draft : null; },
    setDraft: function (id, text) { if (S.editing === id) { S.draft = text; S.caret = null; } },
    endEdit: function (id) { if (S.editing === id) S.editing = ""; },
  });

  // ---- Lists ----------------------------------------------------------------------

  // The default list has no name in the file: its cards carry no list (in
  // either language); walls written before keep "默认", read as the same.
  function listOf(card) { return card.list || DEFAULT_LIST; }
  function storedList(name) { return name === DEFAULT_LIST ? "" : name; }
  function listLabel(name) { return name === DEFAULT_LIST ? t("defaultList") : name; }

  function restoreLists() {
    var order = QEL.store.getJSON("qel_sticky_list_order") || QEL.store.getJSON("qel_sticky_lists") || [];
    S.lists = Array.isArray(order) ? order.filter(function (n) { return typeof n === "string" && n; }) : [];
    S.active = QEL.store.get("qel_sticky_list") || DEFAULT_LIST;
  }

  // Every list named by a card joins the order; the default is always there.
  function syncLists() {
    var seen = {};
    var lists = [];
    S.lists.forEach(function (n) { if (!seen[n]) { seen[n] = 1; lists.push(n); } });
    if (!seen[DEFAULT_LIST]) { seen[DEFAULT_LIST] = 1; lists.unshift(DEFAULT_LIST); }
    S.cards.forEach(function (c) { var n = listOf(c); if (!seen[n]) { seen[n] = 1; lists.push(n); } });
    S.lists = lists;
    if (lists.indexOf(S.active) < 0) S.active = DEFAULT_LIST;
  }

  function persistLists() {
    QEL.store.setJSON("qel_sticky_lists", S.lists);
    QEL.store.setJSON("qel_sticky_list_order", S.lists);
    QEL.store.set("qel_sticky_list", S.active);
    if (QEL.popout) return; // preferences are sent from the main window only
    QEL.prefs.save({ sticky: {
      lists: S.lists.filter(function (n) { return n !== DEFAULT_LIST; }),
      list_order: S.lists.filter(function (n) { return n !== DEFAULT_LIST; }),
      active: S.active,
    } });
  }

  function adoptPrefs(prefs) {
    var st = prefs && prefs.sticky;
    if (st && !QEL.store.get("qel_sticky_list_order")) {
      var order = st.list_order || st.lists || [];
      if (order.length) S.lists = order.slice();
      if (st.active) S.active = st.active;
    }
    var layout = prefs && prefs.views && prefs.views.sticky_layout;
    if (layout === "free" || layout === "grid") S.layout = layout;
    syncLists();
    render();
  }

  // ---- Cards ----------------------------------------------------------------------

  function now() {
    var d = new Date();
    var p = function (n) { return (n < 10 ? "0" : "") + n; };
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + "T" + p(d.getHours()) + ":" + p(d.getMinutes());
  }

  function newID() {
    var b = new Uint8Array(4);
    crypto.getRandomValues(b);
    return Array.prototype.map.call(b, function (v) { return (v < 16 ? "0" : "") + v.toString(16); }).join("");
  }

  function find(id) {
    for (var i = 0; i < S.cards.length; i++) if (S.cards[i].id === id) return S.cards[i];
    return null;
  }

  // A new card of the active list; `fields` may set others (a copy's list,
  // colour and look).
  function addCard(text, fields) {
    var b = new Uint8Array(1);
    crypto.getRandomValues(b);
    var card = Object.assign({
      id: newID(), list: storedList(S.active || DEFAULT_LIST), text: text || "", color: COLORS[b[0] % COLORS.length],
      look: "tape-top", x: -1, y: -1, w: 0, h: 0, col: -1, row: -1,
      pinned: false, collapsed: false, archived: false, created: now(), updated: now(),
    }, fields || {});
    S.cards.push(card);
    changed();
    sync.typed(card.id);
    return card;
  }

  function touch(card, fields) {
    Object.assign(card, fields, { updated: now() });
    changed();
    if ("text" in fields) sync.typed(card.id);
  }

  function removeCards(ids) {
    ids.forEach(function (id) { S.deleted[id] = true; });
    S.cards = S.cards.filter(function (c) { return ids.indexOf(c.id) < 0; });
    if (ids.indexOf(S.editing) >= 0) S.editing = "";
    sync.forget(ids);
    broadcast("deleted", ids);
    changed();
  }

  // ---- Loading and saving ---------------------------------------------------------

  // The wall as the files have it; once loaded, a read merges into the
  // wall (sticky-sync.js) rather than replacing it.
  function load() {
    if (S.loaded) return refresh();
    if (S.loading) return S.loading;
    S.loading = QEL.api("GET", "/api/stickies").then(function (res) {
      S.loading = null;
      if (!res.ok) {
        S.cards = [];
        if (visible()) QEL.toast(t("loadFailed"), { kind: "error" });
      } else {
        S.cards = (res.data.stickies || []).filter(function (c) { return !S.deleted[c.id]; });
        sync.reset(S.cards);
      }
      S.loaded = true;
      syncLists();
      render();
      QEL.home.render();
      // Texts typed here before that never reached their files.
      if (res.ok) return sync.recall().then(function (n) { if (n) syncLists(); });
    });
    return S.loading;
  }

  // Reads the wall again and merges what changed elsewhere; a merge that
  // leaves changes of this window to save saves them.
  function refresh() {
    if (S.refreshing) return S.refreshing;
    var p = S.refreshing = (S.saving || Promise.resolve()).then(function () {
      return QEL.api("GET", "/api/stickies");
    }).then(function (res) {
      if (S.refreshing === p) S.refreshing = null;
      if (!res.ok) return false;
      var need = sync.merge(res.data.stickies || []);
      syncLists();
      render();
      QEL.home.render();
      if (need && !S.saveTimer) S.saveTimer = setTimeout(save, SAVE_DELAY);
      return true;
    });
    return S.refreshing;
  }

  function changed() {
    syncLists();
    persistLists();
    render();
    clearTimeout(S.saveTimer);
    S.saveTimer = setTimeout(save, SAVE_DELAY);
  }

  // Saves the whole wall; resolves whether it went through. `leaving`: the
  // page is being left (a keep-alive request).
  function save(leaving) {
    clearTimeout(S.saveTimer);
    S.saveTimer = 0;
    if (S.saving || S.refreshing) { S.saveTimer = setTimeout(save, SAVE_DELAY); return S.saving || S.refreshing; }
    var deleted = Object.keys(S.deleted);
    var post = sync.posted();
    var body = { stickies: post.cards, deleted: deleted };
    var opts = leaving === true && JSON.stringify(body).length < 60000 ? { keepalive: true } : undefined;
    S.saving = QEL.api("POST", "/api/stickies", body, opts).then(function (res) {
      S.saving = null;
      if (res.status === 409 && res.data.code === "revision_conflict") {
        // Cards changed elsewhere: nothing was written. The wall takes them
        // in and saves again at once (a few times at most, in case it keeps
        // being refused); the promise tells how that save went.
        if (++S.refused > 3) { S.refused = 0; QEL.toast(t("saveFailed"), { kind: "error" }); return false; }
        // A read begun while this save was out waits for this very promise:
        // waiting for it in turn would leave both pending for good (and the
        // wall unsaved). This one reads afresh.
        S.refreshing = null;
        return refresh().then(function () { return S.saveTimer ? save(leaving) : false; });
      }
      if (!res.ok) {
        S.failed = true;
        if (res.status !== 503) QEL.toast(t("saveFailed"), { kind: "error" });
        return false;
      }
      S.failed = false;
      S.refused = 0;
      sync.saved(post.snaps, res.data.revisions);
      deleted.forEach(function (id) { delete S.deleted[id]; });
      (res.data.added || []).forEach(function (c) {
        if (!find(c.id) && !S.deleted[c.id]) { S.cards.push(c); sync.seen(c); }
      });
      (res.data.conflicts || []).forEach(function (c) { takeText(c); });
      syncLists();
      render();
      QEL.itemSync.announce("sticky", "", "");
      return true;
    });
    return S.saving;
  }

  // A newer text from elsewhere (the assistant, an undo, another window).
  // A card being edited keeps the user's text and takes only ai_rev.
  function takeText(c) {
    var card = find(c.id);
    if (!card) return false;
    if (S.editing === c.id) {
      // What is being typed meets the other text in the merge: the bar
      // asks when both changed it.
      refresh();
      return true;
    }
    card.text = c.text;
    card.updated = c.updated;
    card.ai_rev = c.ai_rev;
    return true;
  }

  function broadcast(op, payload) {
    QEL.store.set(REMOTE_KEY, JSON.stringify({ op: op, payload: payload, t: Date.now() }));
  }

  window.addEventListener("storage", function (e) {
    if (e.key !== REMOTE_KEY || !e.newValue) return;
    var msg;
    try { msg = JSON.parse(e.newValue); } catch (err) { return; }
    if (!msg || !msg.op) return;
    if (msg.op === "deleted") {
      var ids = Array.isArray(msg.payload) ? msg.payload : [];
      if (ids.indexOf(S.editing) >= 0) S.editing = "";
      S.cards = S.cards.filter(function (c) { return ids.indexOf(c.id) < 0; });
      sync.forget(ids);
    } else if (msg.payload && msg.payload.id) {
      if (!takeText(msg.payload)) S.cards.push(msg.payload);
      // The revisions its file now has.
      refresh();
    }
    syncLists();
    render();
  });

  // The assistant's changes, applied through the confirmation of a
  // proposal: the card is replaced and the other windows told.
  function adopt(card, op) {
    if (!takeText(card)) S.cards.push(card);
    broadcast(op, card);
    syncLists();
    render();
    refresh();
  }

  // Undoes a change the assistant made: `before` is the text before it,
  // `after` the text it wrote.
  function revert(id, before, after) {
    if (QEL.popout) { QEL.toast(t("undoInMain"), { kind: "error" }); return Promise.resolve(false); }
    if (S.editing === id) { QEL.toast(t("undoWhileEditing"), { kind: "error" }); return Promise.resolve(false); }
    return QEL.api("POST", "/api/stickies/revert", { id: id, text: before, expect: after }).then(function (res) {
      if (res.data && res.data.sticky) adopt(res.data.sticky, "revert");
      if (!res.ok) QEL.toast(res.error || t("undoFailed"), { kind: "error" });
      else QEL.toast(t("undone"));
      return res.ok;
    });
  }

  // ---- Markdown of a card ---------------------------------------------------------

  // The card's text through marked (GitHub flavour, single line ends kept)
  // and DOMPurify; without marked, the text as it is.
  function renderMarkdown(text) {
    var html;
    if (window.marked && window.marked.parse) {
      html = window.marked.parse(String(text || ""), { gfm: true, breaks: true, async: false });
    } else {
      var div = document.createElement("div");
      div.textContent = String(text || "");
      html = "<p>" + div.innerHTML.replace(/\n/g, "<br>") + "</p>";
    }
    return QEL.sanitize(html);
  }

  // The first line with text, as plain text: for one-line views.
  function plainTitle(text) {
    var lines = String(text || "").split("\n").filter(function (l) { return l.trim(); });
    if (!lines.length) return t("blank");
    var div = document.createElement("div");
    div.innerHTML = renderMarkdown(lines[0].replace(/^\s*(?:[-*+]\s+)?\[[ xX]\]\s*/, ""));
    return div.textContent.trim() || t("blank");
  }

  // Links of cards open outside, and only for http, https and mailto.
  function onBodyClick(e) {
    var a = e.target.closest && e.target.closest("a[href]");
    if (!a) return;
    e.preventDefault();
    var url = QEL.safeExternalURL(a.getAttribute("href"));
    if (url) window.open(url, "_blank", "noopener,noreferrer");
  }

  // ---- Layout ---------------------------------------------------------------------

  function cardWidth(c) { return c.w > CARD_W ? Math.min(c.w, MAX_W) : CARD_W; }
  function fixedHeight(c) {
    if (c.collapsed) return 0;
    if (c.h >= MIN_H) return Math.min(c.h, MAX_H);
    return S.layout === "grid" ? GRID_H : 0;
  }

  function shown() {
    return S.cards.filter(function (c) { return listOf(c) === S.active && !c.archived; });
  }
  function archived() {
    return S.cards.filter(function (c) { return listOf(c) === S.active && c.archived; })
      .sort(function (a, b) { return a.updated < b.updated ? 1 : a.updated > b.updated ? -1 : 0; });
  }

  // Grid: each card keeps its column and place in it; unplaced cards go to
  // the shortest column. Free: unplaced cards go to the first free spot.
  // A narrow window shows the columns past its edge in its last column
  // without changing where the cards are kept.
  function placeGrid(cards, columns) {
    var cols = [];
    for (var i = 0; i < columns; i++) cols.push([]);
    var unplaced = [];
    cards.forEach(function (c) {
      if (c.col >= 0 && c.row >= 0) cols[Math.min(c.col, columns - 1)].push(c);
      else unplaced.push(c);
    });
    cols.forEach(function (col) {
      col.sort(function (a, b) { return a.col - b.col || a.row - b.row; });
    });
    unplaced.forEach(function (c) {
      var best = 0;
      for (var k = 1; k < columns; k++) if (cols[k].length < cols[best].length) best = k;
      var rows = cols[best].filter(function (o) { return o.col === best; }).map(function (o) { return o.row; });
      c.col = best;
      c.row = rows.length ? Math.max.apply(null, rows) + 1 : 0;
      cols[best].push(c);
    });
    return { cols: cols, moved: unplaced.length > 0 };
  }

  function overlaps(r, rects) {
    return rects.some(function (o) {
      return r.x < o.x + o.w + GAP && r.x + r.w + GAP > o.x && r.y < o.y + o.h + GAP && r.y + r.h + GAP > o.y;
    });
  }

  function placeFree(cards, width) {
    var rects = [];
    var moved = false;
    cards.forEach(function (c) {
      if (c.x >= 0 && c.x <= 1.5 && c.y >= 0) { c.x = Math.round(c.x * width); moved = true; } // older form
      if (c.x >= 0 && c.y >= 0) rects.push({ x: c.x, y: c.y, w: cardWidth(c), h: fixedHeight(c) || 200 });
    });
    cards.forEach(function (c) {
      if (c.x >= 0 && c.y >= 0) return;
      var w = cardWidth(c), hgt = fixedHeight(c) || 200;
      for (var y = EDGE; ; y += 40) {
        for (var x = EDGE; x + w <= Math.max(width, w + 2 * EDGE); x += 40) {
          var r = { x: x, y: y, w: w, h: hgt };
          if (!overlaps(r, rects)) { c.x = x; c.y = y; rects.push(r); moved = true; return; }
        }
      }
    });
    return moved;
  }

  // ---- Drawing --------------------------------------------------------------------

  var els = {};

  function visible() { return !!els.wall && !els.wall.hidden; }

  function iconBtn(icon, title, onClick, extra) {
    var b = h("button", Object.assign({ type: "button", class: "icon-btn", title: title, "aria-label": title }, extra || {}), QEL.icon(icon));
    b.addEventListener("click", function (e) { e.stopPropagation(); onClick(e); });
    return b;
  }

  function colorMenu(card, anchor) {
    var entries = [{ heading: t("color") }];
    COLORS.forEach(function (c) {
      entries.push({ label: t("colors." + c), checked: card.color === c, swatch: "var(--sticky-" + c + ")",
        onClick: function () { touch(card, { color: c }); } });
    });
    entries.push({ separator: true }, { heading: t("look") });
    LOOKS.forEach(function (l) {
      entries.push({ label: t("looks." + l), checked: card.look === l, onClick: function () { touch(card, { look: l }); } });
    });
    var lists = S.lists.filter(function (n) { return n !== listOf(card); });
    if (lists.length) {
      entries.push({ separator: true }, { heading: t("moveTo") });
      lists.forEach(function (n) {
        entries.push({ label: listLabel(n), onClick: function () { touch(card, { list: storedList(n), col: -1, row: -1, x: -1, y: -1 }); } });
      });
    }
    QEL.menu.open(anchor, entries);
  }

  function startEdit(card) {
    if (S.editing && S.editing !== card.id) commitEdit();
    S.editing = card.id;
    S.draft = card.text;
    S.caret = null;
    render();
  }

  function commitEdit() {
    var id = S.editing;
    if (!id) return;
    var card = find(id);
    var text = S.draft.replace(/\s+$/, "");
    S.editing = "";
    if (card && text !== card.text) touch(card, { text: text });
    else render();
  }

  function drawCard(card, style) {
    var el = h("article", {
      class: "sticky-card color-" + (COLORS.indexOf(card.color) >= 0 ? card.color : "yellow") +
        (card.look ? " " + card.look : "") + (card.pinned ? " pinned" : "") + (card.collapsed ? " collapsed" : "") +
        (S.editing === card.id ? " editing" : "") + (sync.conflicted(card.id) ? " conflict" : ""),
      dataset: { id: card.id },
      tabindex: "0",
    });
    Object.assign(el.style, style);
    var bar = h("header", { class: "sticky-bar" });
    // To the minute; the title gives the time it was made to the second.
    bar.appendChild(h("span", { class: "sticky-date", title: card.created ? t("created", { time: card.created.replace("T", " ") }) : "" },
      (card.updated || card.created || "").replace("T", " ").slice(0, 16)));
    var tools = h("div", { class: "sticky-tools" });
    tools.appendChild(iconBtn("palette", t("style"), function (e) { colorMenu(card, e.currentTarget); }));
    tools.appendChild(iconBtn("pin", card.pinned ? t("unpin") : t("pin"), function () { touch(card, { pinned: !card.pinned }); },
      { "aria-pressed": String(!!card.pinned) }));
    tools.appendChild(iconBtn(card.collapsed ? "chevron-down" : "chevron-up", card.collapsed ? t("expand") : t("collapse"),
      function () { touch(card, { collapsed: !card.collapsed }); }));
    tools.appendChild(iconBtn("archive", t("archive"), function () { archiveCard(card); }));
    tools.appendChild(iconBtn("trash", t("delete"), function () { deleteCard(card); }));
    bar.appendChild(tools);
    el.appendChild(bar);

    if (S.editing === card.id) {
      var area = h("textarea", { class: "sticky-editor", "aria-label": t("text"), placeholder: t("placeholder") });
      area.value = S.draft;
      area.addEventListener("input", function () { S.draft = area.value; sync.typed(card.id); });
      area.addEventListener("keydown", function (e) {
        if (e.key === "Escape" || (e.key === "Enter" && (e.ctrlKey || e.metaKey))) { e.preventDefault(); e.stopPropagation(); commitEdit(); }
      });
      // A redraw replaces the editor: only a real blur ends the edit.
      area.addEventListener("blur", function () {
        setTimeout(function () { if (S.editing === card.id && area.isConnected && document.activeElement !== area) commitEdit(); }, 0);
      });
      el.appendChild(area);
      var caret = S.caret != null ? S.caret : area.value.length;
      setTimeout(function () { if (area.isConnected) { area.focus(); area.setSelectionRange(caret, caret); } }, 0);
      area.addEventListener("keyup", function () { S.caret = area.selectionStart; });
      area.addEventListener("click", function () { S.caret = area.selectionStart; });
    } else {
      var body = h("div", { class: "sticky-body" });
      if (card.text.trim()) body.innerHTML = renderMarkdown(card.text);
      else body.appendChild(h("p", { class: "sticky-empty" }, t("placeholder")));
      body.addEventListener("dblclick", function () { startEdit(card); });
      body.addEventListener("click", onBodyClick);
      el.appendChild(body);
    }
    el.addEventListener("keydown", function (e) {
      if (e.target === el && e.key === "Enter") { e.preventDefault(); startEdit(card); }
    });
    bar.addEventListener("pointerdown", function (e) { beginDrag(e, card, el); });
    return el;
  }

  function archiveCard(card) {
    QEL.confirm({ title: t("archive"), message: t("archiveAsk"), ok: t("archive") }).then(function (yes) {
      if (yes) touch(card, { archived: true });
    });
  }
  function unarchive(card) { touch(card, { archived: false, x: -1, y: -1, col: -1, row: -1 }); }
  function deleteCard(card) {
    QEL.confirm({ title: t("delete"), message: t("deleteAsk"), ok: t("delete"), danger: true }).then(function (yes) {
      if (yes) removeCards([card.id]);
    });
  }

  // Drags start after 5 pixels. Free layout: the card follows the pointer.
  // Grid layout: it drops into the column and place under the pointer.
  function beginDrag(e, card, el) {
    if (e.button !== 0 || e.target.closest("button")) return;
    var startX = e.clientX, startY = e.clientY, dragging = false;
    var origin = { left: el.offsetLeft, top: el.offsetTop };
    var free = S.layout === "free";
    var dx = 0, dy = 0;
    function move(ev) {
      dx = ev.clientX - startX;
      dy = ev.clientY - startY;
      if (!dragging && Math.abs(dx) + Math.abs(dy) < DRAG_START) return;
      if (!dragging) { dragging = true; el.classList.add("dragging"); }
      // Free cards sit at their place; grid cards move from where they flow.
      el.style.left = (free ? Math.max(0, origin.left + dx) : dx) + "px";
      el.style.top = (free ? Math.max(0, origin.top + dy) : dy) + "px";
    }
    function up() {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      if (!dragging) return;
      var left = Math.max(0, origin.left + dx), top = Math.max(0, origin.top + dy);
      if (S.layout === "free") {
        touch(card, { x: Math.round(left), y: Math.round(top) });
        return;
      }
      var col = Math.max(0, Math.round((left - EDGE) / (CARD_W + GAP)));
      var peers = shown().filter(function (c) { return c.col === col && c.id !== card.id; })
        .sort(function (a, b) { return a.row - b.row; });
      var row = 0;
      var cardsEls = els.board.querySelectorAll(".sticky-card");
      peers.forEach(function (p) {
        for (var i = 0; i < cardsEls.length; i++) {
          if (cardsEls[i].dataset.id === p.id && cardsEls[i].offsetTop + cardsEls[i].offsetHeight / 2 < top) row++;
        }
      });
      peers.splice(row, 0, card);
      peers.forEach(function (p, i) { p.col = col; p.row = i; });
      touch(card, {});
    }
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  }

  function drawBoard() {
    var board = els.board;
    board.textContent = "";
    board.className = "sticky-board " + S.layout;
    var cards = shown();
    if (!cards.length) {
      board.appendChild(h("div", { class: "sticky-none" },
        h("p", null, S.loaded ? t("emptyList") : t("loading")),
        S.loaded ? h("button", { type: "button", class: "btn primary", onclick: function () { startEdit(addCard("")); } },
          QEL.icon("plus"), t("newCard")) : null));
      return false;
    }
    var width = Math.max(board.clientWidth, CARD_W + 2 * EDGE);
    var moved;
    var order = function (a, b) { return (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0); };
    if (S.layout === "grid") {
      var columns = Math.max(1, Math.floor((width - 2 * EDGE + GAP) / (CARD_W + GAP)));
      var placed = placeGrid(cards, columns);
      moved = placed.moved;
      placed.cols.forEach(function (col, ci) {
        var colEl = h("div", { class: "sticky-col" });
        col.forEach(function (c) {
          colEl.appendChild(drawCard(c, { width: cardWidth(c) + "px", height: fixedHeight(c) ? fixedHeight(c) + "px" : "" }));
        });
        board.appendChild(colEl);
        if (ci === columns - 1) colEl.classList.add("last");
      });
    } else {
      moved = placeFree(cards, width);
      var bottom = 0;
      cards.slice().sort(order).reverse().forEach(function (c) {
        var hgt = fixedHeight(c);
        board.appendChild(drawCard(c, { left: c.x + "px", top: c.y + "px", width: cardWidth(c) + "px", height: hgt ? hgt + "px" : "" }));
        bottom = Math.max(bottom, c.y + (hgt || 260));
      });
      board.style.minHeight = bottom + EDGE + "px";
    }
    return moved;
  }

  function drawArchive() {
    var box = els.archive;
    var cards = archived();
    box.textContent = "";
    box.hidden = !cards.length;
    if (!cards.length) return;
    var head = h("button", { type: "button", class: "sticky-archive-head", "aria-expanded": String(S.archiveOpen) },
      QEL.icon(S.archiveOpen ? "chevron-down" : "chevron-right"), h("span", null, t("archived", { count: cards.length })));
    head.addEventListener("click", function () {
      S.archiveOpen = !S.archiveOpen;
      if (!QEL.popout) QEL.prefs.save({ views: { sticky_archive_open: S.archiveOpen ? "on" : "off" } });
      drawArchive();
    });
    box.appendChild(head);
    if (!S.archiveOpen) return;
    var list = h("div", { class: "sticky-archive-list" });
    cards.forEach(function (c) {
      var title = plainTitle(c.text);
      var row = h("div", { class: "sticky-archived color-" + (COLORS.indexOf(c.color) >= 0 ? c.color : "yellow") },
        h("div", { class: "sticky-archived-main" },
          h("div", { class: "sticky-archived-text", title: title }, title),
          h("span", { class: "sticky-date" }, (c.updated || "").replace("T", " "))));
      row.appendChild(iconBtn("restore", t("unarchive"), function () { unarchive(c); }));
      row.appendChild(iconBtn("trash", t("delete"), function () { deleteCard(c); }));
      list.appendChild(row);
    });
    box.appendChild(list);
  }

  function drawSide() {
    var box = els.sideList;
    if (!box) return;
    box.textContent = "";
    S.lists.forEach(function (name) {
      var count = S.cards.filter(function (c) { return listOf(c) === name && !c.archived; }).length;
      var item = h("button", { type: "button", class: "side-item sticky-list-item", "aria-current": String(name === S.active) },
        QEL.icon("sticky"), h("span", { class: "side-item-text" }, h("span", { class: "side-item-title" }, listLabel(name))),
        h("span", { class: "sticky-count" }, String(count)));
      item.addEventListener("click", function () { setActive(name); showWall(); });
      item.addEventListener("contextmenu", function (e) { e.preventDefault(); listMenu(name, item); });
      box.appendChild(item);
    });
  }

  function render() {
    drawSide();
    if (!visible()) return;
    els.title.textContent = listLabel(S.active);
    els.layoutBtns.forEach(function (b) { b.setAttribute("aria-pressed", String(b.dataset.layout === S.layout)); });
    var moved = drawBoard();
    drawArchive();
    // Placing cards that had no place is a change worth keeping.
    if (moved && S.loaded) { clearTimeout(S.saveTimer); S.saveTimer = setTimeout(save, SAVE_DELAY); }
  }

  function setActive(name) {
    if (S.editing) commitEdit();
    S.active = name;
    persistLists();
    render();
  }

  function validListName(name, except) {
    if (!name) return QEL.t("common.nameRequired");
    if (S.lists.some(function (n) { return n !== except && n === name; })) return t("listExists");
    return "";
  }

  function newList() {
    QEL.promptName({ title: t("newList"), placeholder: t("listName"), validate: function (n) { return validListName(n); } })
      .then(function (name) {
        if (!name) return;
        S.lists.push(name.slice(0, 80));
        setActive(name.slice(0, 80));
        showWall();
      });
  }

  function listMenu(name, anchor) {
    QEL.menu.open(anchor, [
      { label: t("renameList"), disabled: name === DEFAULT_LIST, onClick: function () { renameList(name); } },
      { label: t("deleteList"), disabled: S.lists.length <= 1 && !S.cards.some(function (c) { return listOf(c) === name; }),
        onClick: function () { deleteList(name); } },
    ]);
  }

  function renameList(name) {
    QEL.promptName({ title: t("renameList"), value: name, validate: function (n) { return validListName(n, name); } })
      .then(function (next) {
        if (!next || next === name) return;
        S.lists = S.lists.map(function (n) { return n === name ? next : n; });
        S.cards.forEach(function (c) { if (listOf(c) === name) c.list = next; });
        if (S.active === name) S.active = next;
        changed();
      });
  }

  function deleteList(name) {
    var ids = S.cards.filter(function (c) { return listOf(c) === name; }).map(function (c) { return c.id; });
    QEL.confirm({ title: t("deleteList"), message: t("deleteListAsk", { name: listLabel(name), count: ids.length }),
      ok: t("delete"), danger: true }).then(function (yes) {
      if (!yes) return;
      S.lists = S.lists.filter(function (n) { return n !== name; });
      if (S.active === name) S.active = S.lists[0] || DEFAULT_LIST;
      if (ids.length) removeCards(ids);
      else changed();
    });
  }

  // ---- Mounting -------------------------------------------------------------------

  function mount() {
    var main = QEL.$("main");
    var side = QEL.$("sideViews");
    if (!main || !side) return false;
    els.side = h("section", { id: "viewSticky", class: "side-view", hidden: true });
    var head = h("div", { class: "side-section-head" }, h("span", null, t("lists")));
    head.appendChild(iconBtn("plus", t("newList"), newList));
    els.sideList = h("div", { class: "side-list" });
    els.side.appendChild(h("div", { class: "side-section" }, head, els.sideList));
    side.appendChild(els.side);

    els.title = h("h1", { class: "sticky-title" });
    els.layoutBtns = ["grid", "free"].map(function (l) {
      var b = h("button", { type: "button", dataset: { layout: l } }, t("layouts." + l));
      b.addEventListener("click", function () {
        S.layout = l;
        if (!QEL.popout) QEL.prefs.save({ views: { sticky_layout: l } });
        render();
      });
      return b;
    });
    var add = h("button", { type: "button", class: "btn primary" }, QEL.icon("plus"), t("newCard"));
    add.addEventListener("click", function () { startEdit(addCard("")); });
    var bar = h("div", { class: "sticky-toolbar" }, els.title,
      h("div", { class: "segmented", role: "group", "aria-label": t("layout") }, els.layoutBtns[0], els.layoutBtns[1]), add,
      iconBtn("close", QEL.t("common.close"), function () { hideWall(); }));
    els.board = h("div", { class: "sticky-board" });
    els.archive = h("section", { class: "sticky-archive", hidden: true });
    els.bars = h("div", { class: "sticky-bars" });
    els.wall = h("section", { id: "stickyWall", class: "sticky-wall", hidden: true }, bar, els.bars, els.board, els.archive);
    QEL.main.add(els.wall, { onHide: function () { if (S.editing) commitEdit(); } });

    els.board.addEventListener("dblclick", function (e) {
      if (e.target !== els.board || S.layout !== "free") return;
      var card = addCard("");
      var r = els.board.getBoundingClientRect();
      card.x = Math.round(e.clientX - r.left);
      card.y = Math.round(e.clientY - r.top);
      startEdit(card);
    });
    window.addEventListener("resize", function () { if (visible() && !S.editing) render(); });
    return true;
  }

  function showWall() {
    QEL.main.show(els.wall);
    if (!S.loaded) load();
    render();
  }

  function hideWall() {
    if (!els.wall || els.wall.hidden) return;
    QEL.main.home();
  }

  if (!mount()) return;
  restoreLists();
  syncLists();
  QEL.views.register({ id: "sticky", icon: "sticky", title: "sticky.title", action: "view-sticky", element: els.side, onShow: showWall });
  // Another view taking the side bar gives the main area back.
  document.addEventListener("click", function (e) {
    var btn = e.target.closest && e.target.closest(".activity-btn[data-view]");
    if (btn && btn.dataset.view !== "sticky") hideWall();
  });
  QEL.keymap.handle("view-sticky", function () {
    if (QEL.dialog.anyOpen()) return false;
    return QEL.views.show("sticky");
  });
  // The home screen shows the latest notes; each opens the wall at its list.
  QEL.home.addSection(function () {
    var recent = S.cards.filter(function (c) { return !c.archived; })
      .sort(function (a, b) { return a.updated < b.updated ? 1 : a.updated > b.updated ? -1 : 0; }).slice(0, 2);
    var grid = h("div", { class: "home-grid" });
    recent.forEach(function (c) {
      var first = plainTitle(c.text);
      var open = h("button", { type: "button", class: "home-card sticky-home color-" + (COLORS.indexOf(c.color) >= 0 ? c.color : "yellow") },
        h("div", { class: "home-card-top" }, h("span", { class: "sticky-home-title" }, first)),
        h("div", { class: "home-card-sub" }, listLabel(listOf(c)) + " · " + (c.updated || c.created || "").replace("T", " ")));
      open.addEventListener("click", function () { setActive(listOf(c)); QEL.views.show("sticky"); });
      grid.appendChild(open);
    });
    var all = h("button", { type: "button", class: "home-card" },
      h("div", { class: "home-card-top" }, QEL.icon("sticky"), h("span", null, t("title")),
        QEL.keymap.combo("view-sticky") ? h("span", { class: "kbd" }, QEL.keymap.combo("view-sticky")) : null),
      h("div", { class: "home-card-sub" }, S.loaded && S.cards.length ? t("homeCount", { count: S.cards.filter(function (c) { return !c.archived; }).length }) : t("homeSub")));
    all.addEventListener("click", function () { QEL.views.show("sticky"); });
    grid.appendChild(all);
    return h("div", null, h("h2", { class: "home-heading" }, t("recent")), grid);
  });
  QEL.home.hold(QEL.prefs.ready.then(function (prefs) {
    adoptPrefs(prefs);
    if (prefs && prefs.views && prefs.views.sticky_archive_open === "on") S.archiveOpen = true;
    return QEL.vault.ready;
  }).then(load));
  // Leaving the page: the card being written is done, and what waits is
  // sent (keep-alive); the page asks first while something is unsent.
  window.addEventListener("pagehide", function () {
    if (S.editing) commitEdit();
    if (S.saveTimer || S.failed) save(true);
  });
  QEL.drafts.unsent(function () {
    var card = S.editing ? find(S.editing) : null;
    return !!(S.saveTimer || S.saving || S.failed || (card && S.draft !== card.text));
  });
  QEL.on("access-restored", function () { if (S.failed && !S.saveTimer) save(); });
  // The cards of the list shown are compared with their files; a change
  // found, or the page coming back while the wall shows, reads the wall.
  QEL.itemSync.watch({
    items: function () {
      return S.loaded ? sync.items(S.cards.filter(function (c) { return listOf(c) === S.active || c.id === S.editing; })) : [];
    },
    changed: function () { refresh(); },
    focus: function () { if (S.loaded && visible()) refresh(); },
  });

  QEL.sticky = {
    state: S,
    load: load,
    save: save,
    add: addCard,
    show: function () { return QEL.views.show("sticky"); },
    revert: revert,
    // The card as the backend gave it after an assistant's change was
    // applied or a card was created through a proposal.
    adopt: function (card) { adopt(card, "apply"); },
    render: renderMarkdown,
    flush: function () { return S.saveTimer ? save() : S.saving || Promise.resolve(); },
  };
})();
