"use strict";
// Proposal cards of the assistant: what a reply proposes to change in the
// vault, shown under the reply once its stream has ended, and applied only
// when the user confirms. Each proposal kind registers how its card looks
// and how it is applied; this file keeps the registry, the one-card-per-
// target rule, the card's frame and states, and the parts several kinds
// share (folder picker, free-name probe, line diff).
//
//   QEL.chatCards.register("doc_pending", {
//     creation: true,                      // one card per path over all creations
//     target: function (ev) { return ev.path; },   // optional, default ev.path
//     title: function (ev) { return "..."; },      // optional heading
//     exists: function (ev) { return Promise<boolean>; }, // creations, reopened
//     render: function (card) { ... },     // fills card.body, adds buttons
//   });
//
// render(card) is called once per card, in every state; the card gives:
//   card.kind, card.event (the payload as an object: a string payload is
//   {path}; a stored event is {path, content, mermaid, hits}), card.path
//   (the target), card.stored (reopened from a stored turn), card.state
//   ("pending", "done", "past", "cancelled"), card.conversationId,
//   card.reply (the reply's {conversationId, messageId}, for record()),
//   card.el (the card), card.body (its content), card.actions (button row);
//   card.apply(label, fn) a primary button shown only while pending; fn may
//     return a promise: buttons are disabled meanwhile, a rejection shows
//     its message in the card, and the card turns done unless fn settled
//     the state itself (card.done / card.fail);
//   card.cancel(label?) the "取消" button (pending only);
//   card.toggle(label, build) a button showing or hiding build()'s element
//     (or promised element) below the body, made on the first click;
//   card.done(note?), card.past(note?), card.fail(text), card.setNote(text).
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("chat.cards." + key, vars); };
  var h = QEL.h;
  var registry = {};

  function spec(kind) { return Object.prototype.hasOwnProperty.call(registry, kind) ? registry[kind] : null; }

  // A payload as an object: stream payloads of the plain kinds are the
  // path string; stored events carry their members beside `kind`.
  function normalise(value) {
    if (value == null) return { path: "" };
    if (typeof value !== "object") return { path: String(value) };
    var out = {};
    Object.keys(value).forEach(function (k) { if (k !== "kind") out[k] = value[k]; });
    if (out.path == null) out.path = "";
    return out;
  }

  function targetOf(s, ev) {
    var p = s.target ? s.target(ev) : ev.path;
    return p == null ? "" : String(p);
  }

  // The cards of one reply: [{kind, value}] in arrival order -> one entry
  // per target (creations by path, the others by kind and path), at the
  // place of its first event and holding its last.
  function collect(events) {
    var out = [], at = {};
    (events || []).forEach(function (e) {
      var s = spec(e.kind);
      if (!s) return;
      var ev = normalise(e.value);
      var path = targetOf(s, ev);
      var key = (s.creation ? "\u0000create" : e.kind) + "\u0000" + path;
      var entry = { kind: e.kind, event: ev, path: path };
      if (Object.prototype.hasOwnProperty.call(at, key)) out[at[key]] = entry;
      else { at[key] = out.length; out.push(entry); }
    });
    return out;
  }

  var STATES = ["pending", "done", "past", "cancelled"];

  function makeCard(entry, options) {
    var s = spec(entry.kind);
    var badge = h("span", { class: "chat-card-badge" });
    var title = h("span", { class: "chat-card-title" });
    var note = h("div", { class: "chat-card-note", role: "status" });
    var error = h("div", { class: "chat-card-error", role: "alert", hidden: true });
    var body = h("div", { class: "chat-card-body" });
    var extra = h("div", { class: "chat-card-extra" });
    var actions = h("div", { class: "chat-card-actions" });
    var el = h("div", { class: "chat-card", dataset: { kind: entry.kind, path: entry.path } },
      h("div", { class: "chat-card-head" }, title, badge), body, extra, note, error, actions);
    var busy = false;

    var card = {
      kind: entry.kind,
      event: entry.event,
      path: entry.path,
      stored: !!options.stored,
      conversationId: options.conversationId || 0,
      reply: options.reply || null,
      state: "pending",
      el: el,
      body: body,
      actions: actions,
      setNote: function (text) { note.textContent = text || ""; },
      fail: function (text) {
        error.textContent = text || t("failed");
        error.hidden = false;
      },
      done: function (text) { setState("done", text == null ? t("doneNote") : text); },
      past: function (text) { setState("past", text == null ? t("pastNote") : text); },
      apply: function (label, fn) { return button(label, fn, "apply"); },
      cancel: function (label) {
        return button(label || t("cancel"), function () { setState("cancelled", t("cancelledNote")); }, "cancel");
      },
      toggle: function (label, build) {
        var panel = null;
        var b = button(label, function () {
          if (panel) {
            panel.hidden = !panel.hidden;
            b.setAttribute("aria-expanded", String(!panel.hidden));
            return;
          }
          return Promise.resolve(build()).then(function (node) {
            panel = h("div", { class: "chat-card-panel" }, node || "");
            extra.appendChild(panel);
            b.setAttribute("aria-expanded", "true");
          });
        }, "view");
        b.setAttribute("aria-expanded", "false");
        return b;
      },
    };

    function setState(state, text) {
      if (STATES.indexOf(state) < 0) return;
      card.state = state;
      el.dataset.state = state;
      badge.textContent = t("state." + state);
      if (text != null) note.textContent = text;
      if (state !== "pending") {
        actions.querySelectorAll("[data-role=apply], [data-role=cancel]").forEach(function (b) { b.remove(); });
      }
      if (state === "done" || state === "cancelled") error.hidden = true;
    }

    function button(label, fn, role) {
      var b = h("button", { type: "button", class: "btn small" + (role === "apply" ? " primary" : ""), dataset: { role: role } }, label);
      if (role !== "view" && card.state !== "pending") return b; // past and done cards offer nothing to apply
      b.addEventListener("click", function () {
        if (busy) return;
        busy = true;
        error.hidden = true;
        var all = actions.querySelectorAll("button");
        all.forEach(function (x) { x.disabled = true; });
        var before = card.state;
        Promise.resolve().then(fn).then(function () {
          if (role === "apply" && card.state === before && error.hidden) card.done();
        }, function (e) {
          card.fail(e && e.message ? e.message : String(e || ""));
        }).then(function () {
          busy = false;
          actions.querySelectorAll("button").forEach(function (x) { x.disabled = false; });
        });
      });
      actions.appendChild(b);
      return b;
    }

    title.textContent = s.title ? s.title(entry.event) : entry.kind;
    setState(options.state || "pending", options.note);
    try {
      s.render(card);
    } catch (e) {
      console.error(e);
      card.fail(String(e && e.message || e));
    }
    return card;
  }

  // The state a reopened card starts in: a stored creation is done when
  // its target exists and still pending otherwise; a creation whose kind
  // cannot tell (its proposed content is not stored) and every other
  // stored proposal are past.
  function reopenedState(s, ev) {
    if (!s.creation || !s.exists) return Promise.resolve("past");
    return Promise.resolve().then(function () { return s.exists(ev); })
      .then(function (yes) { return yes ? "done" : "pending"; }, function () { return "pending"; });
  }

  // Shows the cards of `events` ([{kind, value}]) in host; resolves with
  // the cards. options: {stored, conversationId, reply}.
  function mount(host, events, options) {
    options = options || {};
    var entries = collect(events);
    if (!entries.length) return Promise.resolve([]);
    var states = entries.map(function (e) {
      return options.stored ? reopenedState(spec(e.kind), e.event) : Promise.resolve("pending");
    });
    return Promise.all(states).then(function (list) {
      var box = h("div", { class: "chat-cards" });
      var cards = entries.map(function (e, i) {
        var c = makeCard(e, {
          stored: options.stored,
          conversationId: options.conversationId,
          reply: options.reply,
          state: list[i],
          note: list[i] === "done" ? t("doneNote") : list[i] === "past" ? t("pastNote") : "",
        });
        box.appendChild(c.el);
        return c;
      });
      host.appendChild(box);
      return cards;
    });
  }

  // Keeps in the stored reply what the person made of its proposal
  // (POST /api/chat/outcome), so that the conversation opened again shows
  // it: outcome {kind: "doc_created" | "patch_applied", path, proposed}.
  // reply is {conversationId, messageId}; a reply just streamed has no id
  // yet: it is the last stored reply for which holds(message) is true.
  // Resolves with whether it was kept; the change itself is made already,
  // so a failure only leaves the reopened card to find it by itself.
  function record(reply, outcome, holds) {
    if (!reply || !reply.conversationId) return Promise.resolve(false);
    var id = reply.messageId ? Promise.resolve(reply.messageId) :
      QEL.api("GET", "/api/chat/session?id=" + encodeURIComponent(reply.conversationId)).then(function (r) {
        var found = (r.ok && r.data.messages || []).filter(function (m) { return m.role === "assistant" && holds(m); }).pop();
        if (found) reply.messageId = Number(found.id) || 0;
        return reply.messageId;
      });
    return id.then(function (messageId) {
      if (!messageId) return false;
      return QEL.api("POST", "/api/chat/outcome", {
        conversation_id: reply.conversationId,
        message_id: messageId,
        kind: outcome.kind,
        path: outcome.path || "",
        proposed: outcome.proposed || "",
      }).then(function (r) {
        if (!r.ok) console.warn("the outcome of a reply was not kept:", r.error);
        return r.ok;
      });
    });
  }

  // ---- Shared parts ---------------------------------------------------------------

  // A folder picker over a tree of {type: "dir"|"file", name, path,
  // children}. options: {load() -> Promise<nodes>, root (the root's value),
  // rootLabel, selected (preselected when the tree has it), label}.
  // Returns {el, value(), ready (resolves once the tree is shown)}.
  function folderPicker(options) {
    var root = options.root || "";
    var value = root;
    var list = h("div", { class: "chat-folders", role: "listbox", tabindex: "0", "aria-label": options.label || t("folder") });
    var current = h("span", { class: "chat-folder-current" });
    var el = h("div", { class: "chat-folder-picker" },
      h("div", { class: "chat-folder-head" }, h("span", null, options.label || t("folder")), current), list);

    function rows() { return Array.prototype.slice.call(list.querySelectorAll(".chat-folder")); }
    function choose(path, focus) {
      value = path;
      rows().forEach(function (r) {
        var on = r.dataset.path === path;
        r.setAttribute("aria-selected", String(on));
        if (on) {
          current.textContent = r.dataset.label;
          if (focus) r.focus();
        }
      });
    }
    function row(path, label, depth) {
      var r = h("div", { class: "chat-folder", role: "option", tabindex: "-1", dataset: { path: path, label: label }, title: label },
        QEL.icon("folder"), h("span", null, label.split("/").pop() || label));
      r.style.paddingLeft = 8 + depth * 14 + "px";
      r.addEventListener("click", function () { choose(path, true); });
      return r;
    }
    list.addEventListener("keydown", function (e) {
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      e.preventDefault();
      var all = rows(), i = all.findIndex(function (r) { return r.dataset.path === value; });
      var next = all[Math.max(0, Math.min(all.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)))];
      if (next) choose(next.dataset.path, true);
    });

    var ready = Promise.resolve().then(options.load).then(function (nodes) {
      var known = {};
      list.appendChild(row(root, options.rootLabel || t("rootFolder"), 0));
      known[root] = true;
      (function walk(ns, depth, prefix) {
        (ns || []).forEach(function (n) {
          if (n.type !== "dir") return;
          known[n.path] = true;
          var shown = prefix ? prefix + "/" + n.name : n.name;
          list.appendChild(row(n.path, shown, depth));
          walk(n.children, depth + 1, shown);
        });
      })(nodes, 1, "");
      choose(options.selected && known[options.selected] ? options.selected : root);
    }, function (e) {
      list.appendChild(h("div", { class: "chat-card-error" }, (e && e.message) || t("failed")));
      choose(root);
    });

    return { el: el, value: function () { return value; }, ready: ready };
  }

  // Whether GET `url` finds something: a name is free only when the route
  // answers 404 (the save routes overwrite, so anything else that is not a
  // plain 200 stops the search with the route's message).
  function probe(url) {
    return QEL.api("GET", url).then(function (r) {
      if (r.status === 404) return false;
      if (r.ok) return true;
      throw new Error(r.error || t("failed"));
    });
  }

  // The first free name of stem + ext, then stem + " (1)" + ext up to
  // " (200)"; taken(name) -> Promise<boolean>.
  var MAX_COUNTER = 200;
  function freeName(stem, ext, taken) {
    ext = ext || "";
    function attempt(n) {
      if (n > MAX_COUNTER) return Promise.reject(new Error(t("noFreeName", { name: stem + ext })));
      var name = n ? stem + " (" + n + ")" + ext : stem + ext;
      return Promise.resolve(taken(name)).then(function (yes) { return yes ? attempt(n + 1) : name; });
    }
    return attempt(0);
  }

  // Whether a tree of {type, name, path, children} holds an item of this
  // base name anywhere.
  function treeHas(nodes, name) {
    var base = String(name || "").split("/").pop();
    return (nodes || []).some(function (n) {
      if (n.type === "dir") return treeHas(n.children, base);
      return n.name === base || n.path === name;
    });
  }

  // The lines of a and b as [{op: "=" | "-" | "+", text}]: the common head
  // and tail, and a longest common subsequence of the lines between. Past
  // DIFF_CELLS pairs the middle is shown as removed then added.
  var DIFF_CELLS = 4e6;
  function diffLines(a, b) {
    var x = String(a == null ? "" : a).split("\n"), y = String(b == null ? "" : b).split("\n");
    var head = 0;
    while (head < x.length && head < y.length && x[head] === y[head]) head++;
    var tail = 0;
    while (tail < x.length - head && tail < y.length - head && x[x.length - 1 - tail] === y[y.length - 1 - tail]) tail++;
    var out = [];
    var i;
    for (i = 0; i < head; i++) out.push({ op: "=", text: x[i] });
    var xs = x.slice(head, x.length - tail), ys = y.slice(head, y.length - tail);
    var n = xs.length, m = ys.length;
    if (n * m > DIFF_CELLS) {
      xs.forEach(function (l) { out.push({ op: "-", text: l }); });
      ys.forEach(function (l) { out.push({ op: "+", text: l }); });
    } else if (n || m) {
      // lcs[i][j]: the common length of xs[i..] and ys[j..], row by row.
      var w = m + 1, lcs = new Uint32Array((n + 1) * w);
      for (var r = n - 1; r >= 0; r--) {
        for (var c = m - 1; c >= 0; c--) {
          lcs[r * w + c] = xs[r] === ys[c] ? lcs[(r + 1) * w + c + 1] + 1 : Math.max(lcs[(r + 1) * w + c], lcs[r * w + c + 1]);
        }
      }
      var p = 0, q = 0;
      while (p < n || q < m) {
        if (p < n && q < m && xs[p] === ys[q]) { out.push({ op: "=", text: xs[p] }); p++; q++; }
        else if (p < n && (q === m || lcs[(p + 1) * w + q] >= lcs[p * w + q + 1])) { out.push({ op: "-", text: xs[p] }); p++; }
        else { out.push({ op: "+", text: ys[q] }); q++; }
      }
    }
    for (i = x.length - tail; i < x.length; i++) out.push({ op: "=", text: x[i] });
    return out;
  }

  // The diff as an element: changed lines with three lines around them,
  // longer unchanged runs folded into one line.
  var CONTEXT = 3;
  function lineDiff(a, b) {
    var lines = diffLines(a, b);
    var box = h("div", { class: "chat-diff", role: "table" });
    var changed = lines.some(function (l) { return l.op !== "="; });
    if (!changed) {
      box.appendChild(h("div", { class: "chat-diff-same" }, t("noChange")));
      return box;
    }
    var near = new Uint8Array(lines.length);
    lines.forEach(function (l, i) {
      if (l.op === "=") return;
      for (var k = Math.max(0, i - CONTEXT); k <= Math.min(lines.length - 1, i + CONTEXT); k++) near[k] = 1;
    });
    var skipped = 0;
    function fold() {
      if (skipped) box.appendChild(h("div", { class: "chat-diff-fold" }, t("unchanged", { n: skipped })));
      skipped = 0;
    }
    lines.forEach(function (l, i) {
      if (!near[i]) { skipped++; return; }
      fold();
      var cls = l.op === "+" ? "ins" : l.op === "-" ? "del" : "same";
      box.appendChild(h("div", { class: "chat-diff-line " + cls, role: "row" },
        h("span", { class: "chat-diff-op", "aria-hidden": "true" }, l.op === "=" ? " " : l.op), h("span", null, l.text)));
    });
    fold();
    return box;
  }

  QEL.chatCards = {
    register: function (kind, s) {
      if (!kind || !s || typeof s.render !== "function") throw new Error("a card kind needs a name and a render function");
      registry[kind] = s;
    },
    has: function (kind) { return !!spec(kind); },
    kinds: function () { return Object.keys(registry); },
    collect: collect,
    mount: mount,
    record: record,
    folderPicker: folderPicker,
    probe: probe,
    freeName: freeName,
    treeHas: treeHas,
    diffLines: diffLines,
    lineDiff: lineDiff,
  };
})();
