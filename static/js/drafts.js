"use strict";
// Drafts: the unsent text of every editor, kept in the browser's own storage
// (IndexedDB) as it is typed, so that a server that stops, a machine that
// sleeps or a tab that closes before a save lands loses nothing. One record
// per item of the open vault, keyed [vault token, kind, path]:
//   {key, text, base (the revision the text was typed over), at (ms),
//    owner (the page that wrote it), kept (the label of the version the
//    text was also kept as, when it was), card (a sticky card's fields)}
// The editors write through item-sync.js (the wall through sticky-sync.js);
// a record goes when a save of its text lands, and on the next open of the
// item it is offered when it differs from the file.
//
//   QEL.drafts.get(kind, path) -> Promise<record or null>, with its path
//   QEL.drafts.list(kind) -> Promise<[record]>, each with its path
//     (neither gives a record that another page still open holds: that
//     page shows it as unsaved and sends it itself)
//   QEL.drafts.put(kind, path, {text, base, kept, card, at}): written now
//   QEL.drafts.drop(kind, path, any): removed if this page wrote it (any:
//     whoever did)
//   QEL.drafts.note(kind, path, read, now): a write soon (300 ms after the
//     last note of the item, at most 2 s after the first; now: at once):
//     read() then gives the fields to put, null to drop this page's
//     record, undefined for nothing
//   QEL.drafts.flush(): every note now (the page is being hidden or left)
//   QEL.drafts.unsent(check): check() -> whether something of the page has
//     not reached the server; leaving the page asks first while one says so
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var NAME = "qel-drafts", STORE = "drafts";
  var IDLE_MS = 300, MAX_MS = 2000, ALIVE_MS = 300;
  var vault = QEL.state.vaultToken;
  // This page, among the pages and tabs of the origin that write drafts.
  var page = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);

  var handle = null;   // the open database, once open
  var opening = null;  // Promise<IDBDatabase or null>
  function open() {
    if (handle) return Promise.resolve(handle);
    if (opening) return opening;
    opening = new Promise(function (resolve) {
      var req;
      try { req = window.indexedDB.open(NAME, 1); } catch (e) { resolve(null); return; }
      req.onupgradeneeded = function () { req.result.createObjectStore(STORE, { keyPath: "key" }); };
      req.onsuccess = function () {
        handle = req.result;
        handle.onversionchange = function () { handle.close(); handle = null; opening = null; };
        resolve(handle);
      };
      // Storage refused (a private window, a full disk): the page goes on
      // without drafts.
      req.onerror = function () { console.warn("drafts: storage unavailable", req.error); resolve(null); };
      req.onblocked = function () { resolve(null); };
    });
    return opening;
  }

  // Runs fn(store) in a transaction; resolves what fn's request gave (null
  // when storage failed). A write of one request is committed at once (a
  // page being left may not live to the end of its task); fn returning no
  // request makes more of its own, and the transaction ends by itself.
  function run(mode, fn) {
    if (!vault) return Promise.resolve(null);
    var go = function (db) {
      if (!db) return null;
      return new Promise(function (resolve) {
        var tx, req;
        try {
          tx = db.transaction(STORE, mode);
          req = fn(tx.objectStore(STORE));
          if (mode === "readwrite" && req && tx.commit) tx.commit();
        } catch (e) { console.warn("drafts:", e); resolve(null); return; }
        tx.oncomplete = function () { resolve(req ? req.result : null); };
        tx.onerror = tx.onabort = function (e) { e.preventDefault(); resolve(null); };
      });
    };
    // Once open, the transaction starts in this very task.
    return handle ? go(handle) : open().then(go);
  }

  function keyOf(kind, path) { return [vault, kind, path]; }

  // The pages of the origin answer whether they still run.
  var channel = window.BroadcastChannel ? new BroadcastChannel("qel-drafts") : null;
  var asked = {}, questions = 0;
  if (channel) {
    channel.onmessage = function (e) {
      var m = e.data || {};
      if (m.ask === page) channel.postMessage({ here: m.id });
      else if (m.here && asked[m.here]) asked[m.here](true);
    };
  }
  function alive(owner) {
    if (!channel || !owner || owner === page) return Promise.resolve(false);
    var id = page + ":" + ++questions;
    return new Promise(function (resolve) {
      var timer = setTimeout(function () { answer(false); }, ALIVE_MS);
      function answer(yes) { clearTimeout(timer); delete asked[id]; resolve(yes); }
      asked[id] = answer;
      channel.postMessage({ ask: owner, id: id });
    });
  }

  // The records among `rs` that no other open page holds.
  function unheld(rs) {
    return Promise.all(rs.map(function (r) { return alive(r.owner); })).then(function (live) {
      return rs.filter(function (r, i) { return !live[i]; });
    });
  }

  function get(kind, path) {
    return run("readonly", function (st) { return st.get(keyOf(kind, path)); }).then(function (r) {
      return r && typeof r.text === "string" ? unheld([Object.assign({ path: path }, r)]) : [];
    }).then(function (rs) { return rs[0] || null; });
  }

  function list(kind) {
    return run("readonly", function (st) { return st.getAll(IDBKeyRange.bound([vault, kind], [vault, kind, []])); }).then(function (rs) {
      return unheld((rs || []).filter(function (r) { return typeof r.text === "string"; }).map(function (r) {
        return Object.assign({ path: r.key[2] }, r);
      }));
    });
  }

  function put(kind, path, fields) {
    if (QEL.state.frozen) return Promise.resolve(null);
    var rec = { key: keyOf(kind, path), text: String(fields.text), base: fields.base || "", at: fields.at || Date.now(), owner: page };
    if (fields.kept) rec.kept = fields.kept;
    if (fields.card) rec.card = fields.card;
    return run("readwrite", function (st) { return st.put(rec); });
  }

  function drop(kind, path, any) {
    cancel(kind, path);
    return run("readwrite", function (st) {
      var key = keyOf(kind, path);
      if (any) return st.delete(key);
      var req = st.get(key);
      req.onsuccess = function () { if (req.result && req.result.owner === page) st.delete(key); };
      return null;
    });
  }

  // ---- Writing as it is typed -----------------------------------------------------

  var notes = {};  // JSON of the key -> {kind, path, read, timer, first}

  function fire(id) {
    var n = notes[id];
    if (!n) return;
    clearTimeout(n.timer);
    delete notes[id];
    var fields;
    try { fields = n.read(); } catch (e) { console.error(e); return; }
    if (fields === undefined) return;
    if (fields) put(n.kind, n.path, fields);
    else drop(n.kind, n.path, false);
  }

  function note(kind, path, read, now) {
    if (!vault || !path) return;
    var id = JSON.stringify([kind, path]);
    var n = notes[id];
    var t = Date.now();
    if (!n) n = notes[id] = { kind: kind, path: path, first: t };
    n.read = read;
    clearTimeout(n.timer);
    if (now) { fire(id); return; }
    n.timer = setTimeout(function () { fire(id); }, Math.max(0, Math.min(IDLE_MS, n.first + MAX_MS - t)));
  }

  function cancel(kind, path) {
    var id = JSON.stringify([kind, path]);
    if (notes[id]) { clearTimeout(notes[id].timer); delete notes[id]; }
  }

  function flush() { Object.keys(notes).forEach(fire); }

  // ---- Leaving the page ------------------------------------------------------------

  var checks = [];
  function unsent() {
    return checks.some(function (check) {
      try { return !!check(); } catch (e) { console.error(e); return false; }
    });
  }

  document.addEventListener("visibilitychange", function () { if (document.visibilityState === "hidden") flush(); });
  window.addEventListener("pagehide", flush);
  window.addEventListener("beforeunload", function (e) {
    flush();
    // A page of a vault no longer open reloads itself: nothing of it is sent.
    if (QEL.state.frozen || !unsent()) return;
    e.preventDefault();
    e.returnValue = "";
  });

  if (vault) open();

  QEL.drafts = {
    get: get,
    list: list,
    put: put,
    drop: drop,
    note: note,
    flush: flush,
    unsent: function (check) { checks.push(check); },
    // Whether something of the page has not reached the server.
    pending: unsent,
  };
})();
