"use strict";
// The assistant's panel beside the main area: one conversation at a time,
// its turns streamed from POST /api/chat (server-sent events read from the
// response body), the steps and sources of each reply, stop and retry, the
// list of stored conversations, the composer with its linked item,
// @-references, pictures and text files, and the model picker. Proposals
// of a reply become cards (js/chat-cards.js) once its stream has ended.
//
// The panel's state (open, conversation, linked item, pinned model, send
// key) is the `chat` section of the preferences, and qel_chat in local
// storage for this vault.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("chat." + key, vars); };
  var h = QEL.h;
  var ACTIVITY = ["docs_searched", "doc_read", "web_searched", "stickies_listed", "sticky_read"];
  var PATCH_FENCE = "```qel-patch";
  var MIN_W = 300, MAX_W = 760, DEFAULT_W = 400;

  var S = {
    open: false,
    conversationId: 0,
    title: "",
    doc: "",           // chat link of the linked item
    model: "",         // the pinned model id; "" is automatic
    ctrlEnter: null,   // null: the default (Ctrl+Enter sends)
    thinking: false,
    models: null,      // GET /api/chat/models, once
    stream: null,      // {controller, turn} while a turn streams
    refs: [],          // [{link, label}]
    images: [],        // attachment URLs
    files: [],         // [{name, content}]
    loadedId: -1,      // the conversation the log shows
    chats: [],
  };
  var els = {};

  // ---- State kept in the preferences ------------------------------------------------

  function persist() {
    syncDistill();
    // (null puts the send key back to its default.)
    var chat = { open: S.open, conversation_id: S.conversationId, doc: S.doc, model: S.model, ctrl_enter_send: S.ctrlEnter };
    QEL.store.setJSON("qel_chat", chat);
    QEL.prefs.save({ chat: chat });
  }

  // The distil action needs a stored conversation and no turn running.
  function syncDistill() {
    if (els.distillBtn) els.distillBtn.disabled = !S.conversationId || !!S.stream;
  }

  function adopt(chat) {
    if (!chat) return;
    S.conversationId = Number(chat.conversation_id) > 0 ? Number(chat.conversation_id) : 0;
    S.doc = typeof chat.doc === "string" ? chat.doc : "";
    S.model = typeof chat.model === "string" && chat.model !== "auto" ? chat.model : "";
    S.ctrlEnter = typeof chat.ctrl_enter_send === "boolean" ? chat.ctrl_enter_send : null;
    S.open = !!chat.open;
    syncDistill();
  }

  var linkLabel = QEL.chatComposer.linkLabel;
  var linkIcon = QEL.chatComposer.linkIcon;

  // ---- Rendering a reply ------------------------------------------------------------

  // marked with the document preview's extensions, loaded once.
  function markdownReady() {
    return QEL.docEditor && QEL.docEditor.loadMarkdown ? Promise.resolve(QEL.docEditor.loadMarkdown()).catch(function () {}) : Promise.resolve();
  }

  function markdownInto(el, text) {
    var html = QEL.docEditor && QEL.docEditor.renderHTML ? QEL.docEditor.renderHTML(text) : null;
    if (html == null) el.textContent = text;
    else el.innerHTML = html;
  }

  // A reply view: {el, text, events, proposals, ...}; rendered at most once
  // per frame while it streams.
  function newTurn() {
    var turn = {
      text: "",
      blocks: [],        // the rendered blocks: [{start, src, el}]
      proposals: [],
      steps: 0,
      frame: 0,
      streaming: true,
      conversationId: 0,
      body: null,
    };
    turn.stepsList = h("ol", { class: "chat-steps-list" });
    turn.stepsHead = h("summary", null, "");
    turn.stepsEl = h("details", { class: "chat-steps", hidden: true }, turn.stepsHead, turn.stepsList);
    turn.reply = h("div", { class: "chat-reply markdown-body" });
    turn.wait = h("div", { class: "chat-wait" }, h("span", { class: "chat-dots", "aria-hidden": "true" }), t("waiting"));
    turn.note = h("div", { class: "chat-stopped", hidden: true }, t("stopped"));
    turn.errorEl = h("div", { class: "chat-error", role: "alert", hidden: true });
    turn.cards = h("div", { class: "chat-cards-host" });
    turn.meta = h("div", { class: "chat-meta", hidden: true });
    turn.el = h("div", { class: "chat-msg assistant" },
      turn.stepsEl, turn.wait, turn.reply, turn.note, turn.errorEl, turn.cards, turn.meta);
    return turn;
  }

  // A reply is rendered block by block as the document preview cuts it:
  // while it grows only its last block and the new ones are rendered, and
  // at most `budget` ms of them at a time (0: all); false when blocks are
  // left for the next slice. Text only ever grows at its end.
  var SLICE_MS = 8;
  function renderBlocks(turn, text, budget) {
    var scan = QEL.docEditor && QEL.docEditor.scanBlocks;
    if (!scan) { markdownInto(turn.reply, text); return true; }
    var have = turn.blocks;
    var base = have.length ? have.length - 1 : 0;
    var blocks = scan(text, have.length ? have[base].start : 0).blocks, j = 0;
    while (base + j < have.length && j < blocks.length && have[base + j].src === blocks[j].src) j++;
    for (var k = have.length - 1; k >= base + j; k--) have[k].el.remove();
    have.length = base + j;
    var end = performance.now() + budget;
    for (; j < blocks.length; j++) {
      if (budget && performance.now() > end) return false;
      var el = h("div", { class: "chat-block" });
      markdownInto(el, blocks[j].src);
      turn.reply.appendChild(el);
      have.push({ start: blocks[j].start, src: blocks[j].src, el: el });
    }
    return true;
  }

  // The reply as the person reads it: a patch block is for the apply
  // button, not for reading. While a reply streams, everything from its
  // fence on waits.
  function shownText(turn) {
    var text = turn.text;
    var at = text.indexOf(PATCH_FENCE);
    if (at < 0) return text;
    turn.el.dataset.patch = "1";
    if (turn.streaming) return text.slice(0, at);
    return text.replace(/```qel-patch\s*\n[\s\S]*?(```|$)/g, "").trim();
  }

  // Shows what the turn holds; true once all of it is rendered.
  function renderTurn(turn, budget) {
    turn.frame = 0;
    var text = shownText(turn);
    if (text === turn.shown) return true;
    var done = renderBlocks(turn, text, budget || 0);
    if (done) turn.shown = text;
    if (text || !turn.streaming) turn.wait.hidden = true;
    if (turn.follow) scrollDown();
    return done;
  }

  // The rest of a reply whose stream has ended, in slices.
  function finishRender(turn) {
    if (turn.frame) cancelAnimationFrame(turn.frame);
    turn.frame = 0;
    return new Promise(function (resolve) {
      (function slice() {
        if (renderTurn(turn, SLICE_MS)) resolve();
        else setTimeout(slice, 0);
      })();
    });
  }

  function scheduleRender(turn) {
    if (turn.frame) return;
    turn.follow = nearBottom();
    turn.frame = requestAnimationFrame(function frame() {
      if (!renderTurn(turn, SLICE_MS)) turn.frame = requestAnimationFrame(frame);
    });
  }

  function addStep(turn, kind, path) {
    var shown = kind === "doc_read" ? QEL.baseName(path).replace(/\.md$/i, "") : path;
    var text = QEL.hasText("chat.step." + kind) ? t("step." + kind, { path: shown }) : kind + ": " + shown;
    turn.stepsList.appendChild(h("li", { dataset: { kind: kind } }, text));
    turn.steps++;
    turn.stepsHead.textContent = t("steps", { n: turn.steps });
    turn.stepsEl.hidden = false;
  }

  function showMeta(turn, sources, model, usage) {
    var meta = turn.meta;
    meta.textContent = "";
    var list = null;
    if (sources && sources.length) {
      list = h("div", { class: "chat-sources", hidden: true });
      sources.forEach(function (s) {
        var b = h("button", { type: "button", class: "chat-source", title: s.rel_path }, QEL.icon("file"), h("span", null, s.title || linkLabel(s.rel_path)));
        b.addEventListener("click", function () { QEL.docs.open(s.rel_path); });
        list.appendChild(b);
      });
      var toggle = h("button", { type: "button", class: "chat-meta-btn", "aria-expanded": "false" }, QEL.icon("book"), t("sources", { n: sources.length }));
      toggle.addEventListener("click", function () {
        list.hidden = !list.hidden;
        toggle.setAttribute("aria-expanded", String(!list.hidden));
      });
      meta.appendChild(toggle);
    }
    if (model) meta.appendChild(h("span", { class: "chat-tag" }, model));
    var total = usage ? (Number(usage.prompt) || 0) + (Number(usage.completion) || 0) : 0;
    if (total) meta.appendChild(h("span", { class: "chat-tokens" }, t("tokens", { n: total })));
    // The source list takes a line of its own below the tags.
    if (list) meta.appendChild(list);
    meta.hidden = !meta.firstChild;
  }

  function showError(turn, obj, retry) {
    var box = turn.errorEl;
    box.textContent = "";
    var config = obj.code === "ai_config_required";
    box.classList.toggle("config", config);
    box.appendChild(h("div", { class: "chat-error-title" }, config ? t("configTitle") : t("errorTitle")));
    box.appendChild(h("div", { class: "chat-error-text" }, config ? t("configText") : obj.error || ""));
    if (config && obj.error) box.appendChild(h("div", { class: "chat-error-detail" }, obj.error));
    var row = h("div", { class: "chat-error-actions" });
    if (config) {
      var go = h("button", { type: "button", class: "btn small primary" }, t("openSettings"));
      go.addEventListener("click", function () { QEL.settings.open("ai"); });
      row.appendChild(go);
    }
    if (retry) {
      var again = h("button", { type: "button", class: "btn small" + (config ? "" : " primary") }, t("retry"));
      again.addEventListener("click", retry);
      row.appendChild(again);
    }
    box.appendChild(row);
    box.hidden = false;
  }

  function userBubble(text, images, files, refs) {
    var el = h("div", { class: "chat-msg user" });
    if (text) el.appendChild(h("div", { class: "chat-user-text" }, text));
    if ((images && images.length) || (files && files.length) || (refs && refs.length)) {
      var att = h("div", { class: "chat-user-att" });
      (images || []).forEach(function (u) {
        var safe = /^\/attachments\//.test(u) ? u : "";
        if (safe) att.appendChild(h("img", { class: "chat-thumb", src: safe, alt: "", width: "48", height: "48" }));
      });
      (files || []).forEach(function (f) { att.appendChild(h("span", { class: "chat-chip" }, QEL.icon("paperclip"), h("span", null, f.name))); });
      (refs || []).forEach(function (r) { att.appendChild(h("span", { class: "chat-chip" }, QEL.icon(linkIcon(r.link)), h("span", null, "@" + r.label))); });
      el.appendChild(att);
    }
    return el;
  }

  // ---- The stream -------------------------------------------------------------------

  // Reads an event stream body: blocks split on a blank line, each "data:"
  // block parsed as JSON (blocks that do not parse are skipped).
  function readEvents(res, onEvent) {
    var reader = res.body.getReader();
    var decoder = new TextDecoder();
    var buf = "";
    function blocks(final) {
      var parts = buf.split("\n\n");
      buf = final ? "" : parts.pop();
      parts.forEach(function (block) {
        var s = block.trim();
        if (s.indexOf("data:") !== 0) return;
        var obj;
        try { obj = JSON.parse(s.slice(5)); } catch (e) { return; }
        if (obj && typeof obj === "object") onEvent(obj);
      });
    }
    function pump() {
      return reader.read().then(function (r) {
        if (r.done) {
          buf += decoder.decode();
          blocks(true);
          return;
        }
        buf += decoder.decode(r.value, { stream: true });
        blocks(false);
        return pump();
      });
    }
    return pump();
  }

  function isProposal(kind) { return QEL.chatCards && QEL.chatCards.has(kind); }

  // The first member present and truthy decides what an event is.
  function dispatch(turn, obj) {
    if (obj.delta) {
      turn.text += String(obj.delta);
      scheduleRender(turn);
      return;
    }
    if (obj.error) { turn.failure = obj; rememberId(obj.conversation_id); return; }
    var keys = Object.keys(obj);
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i];
      if (!obj[k]) continue;
      if (ACTIVITY.indexOf(k) >= 0) { addStep(turn, k, String(obj[k])); return; }
      if (isProposal(k)) { turn.proposals.push({ kind: k, value: obj[k] }); return; }
    }
    if (obj.done) {
      rememberId(obj.conversation_id);
      turn.finished = obj;
      return;
    }
    if (obj.conversation_id) rememberId(obj.conversation_id);
  }

  function rememberId(id) {
    id = Number(id) || 0;
    if (id <= 0 || id === S.conversationId) return;
    S.conversationId = id;
    S.loadedId = id;
    persist();
  }

  function setStreaming(on) {
    els.send.textContent = "";
    els.send.appendChild(QEL.icon(on ? "stop" : "send"));
    els.send.appendChild(h("span", null, on ? t("stop") : t("send")));
    els.send.classList.toggle("danger", on);
    els.send.classList.toggle("primary", !on);
    els.panel.classList.toggle("streaming", on);
    syncDistill();
  }

  // One turn: body as the route takes it; `retryOf` is the turn view a
  // retry replaces.
  function runTurn(body, retryOf) {
    if (S.stream) return Promise.resolve();
    clearEmpty();
    var turn = newTurn();
    if (retryOf && retryOf.el.parentNode) retryOf.el.replaceWith(turn.el);
    else els.log.appendChild(turn.el);
    scrollDown();
    var controller = new AbortController();
    S.stream = { controller: controller, turn: turn };
    setStreaming(true);
    var retry = function () {
      var again = Object.assign({}, body, { regenerate: true, conversation_id: S.conversationId });
      runTurn(again, turn);
    };
    return window.fetch("/api/chat", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "same-origin",
      signal: controller.signal,
    }).then(function (res) {
      if (!res.ok) {
        return res.json().catch(function () { return {}; }).then(function (data) {
          turn.failure = { error: data.error || QEL.t("common.requestFailed", { status: res.status }), code: data.code };
        });
      }
      return readEvents(res, function (obj) { dispatch(turn, obj); });
    }).then(function () {
      if (!turn.finished && !turn.failure) turn.failure = { error: QEL.t("common.networkError") };
    }, function (e) {
      if (e && e.name === "AbortError") turn.stopped = true;
      else turn.failure = { error: QEL.t("common.networkError") };
    }).then(markdownReady).then(function () {
      turn.streaming = false;
      return finishRender(turn);
    }).then(function () {
      turn.wait.hidden = true;
      if (turn.stopped) turn.note.hidden = false;
      if (turn.failure) showError(turn, turn.failure, retry);
      if (turn.finished) showMeta(turn, turn.finished.sources, turn.finished.model, turn.finished.usage);
      S.stream = null;
      setStreaming(false);
      // The stored reply is found when an outcome is recorded for it.
      var reply = { conversationId: S.conversationId, messageId: 0 };
      var cards = QEL.chatCards ? QEL.chatCards.mount(turn.cards, turn.proposals, { conversationId: S.conversationId, reply: reply }) : Promise.resolve();
      return cards.then(function () {
        turn.el.dataset.state = turn.stopped ? "stopped" : turn.failure ? "error" : "done";
        if (turn.el.dataset.patch) QEL.emit("chat-patch", { el: turn.el, text: turn.text, doc: S.doc, instruction: body.message || "", reply: reply });
        chatsChanged();
        if (turn.follow !== false) scrollDown();
      });
    });
  }

  function send() {
    if (S.stream) { S.stream.controller.abort(); return; }
    // A conversation still being read is shown before the new turn.
    if (S.loading) return S.loading.then(send);
    var message = els.input.value;
    if (!message.trim() && !S.images.length && !S.files.length) { els.input.focus(); return; }
    var model = els.composer.currentModel();
    var body = {
      conversation_id: S.conversationId,
      message: message,
      current_doc: S.doc,
      images: S.images.slice(),
      files: S.files.slice(),
      refs: S.refs.map(function (r) { return r.link; }),
      deep_thinking: !!(model && model.thinking && S.thinking),
      model_choice: S.model || "auto",
      regenerate: false,
    };
    clearEmpty();
    els.log.appendChild(userBubble(message, body.images, body.files, S.refs));
    els.composer.clear();
    return runTurn(body, null);
  }

  // ---- Conversations ----------------------------------------------------------------

  function clearEmpty() { if (els.empty && els.empty.parentNode) els.empty.remove(); }

  function showEmpty() {
    els.log.textContent = "";
    els.log.appendChild(els.empty);
  }

  function newChat() {
    if (S.stream) S.stream.controller.abort();
    S.conversationId = 0;
    S.loadedId = 0;
    S.title = "";
    els.convTitle.textContent = "";
    showEmpty();
    persist();
    closeList();
    els.input.focus();
  }

  // Shows a stored conversation, its replies with their steps and cards.
  function openConversation(id, title) {
    id = Number(id) || 0;
    if (!id) return Promise.resolve();
    if (S.stream) S.stream.controller.abort();
    S.conversationId = id;
    S.loadedId = id;
    S.title = title || titleOf(id);
    els.convTitle.textContent = S.title;
    persist();
    closeList();
    els.log.textContent = "";
    var read = QEL.api("GET", "/api/chat/session?id=" + encodeURIComponent(id));
    var loading = S.loading = Promise.all([read, markdownReady()]).then(function (got) {
      var r = got[0];
      // Only the latest load fills the log: a second open of the same
      // conversation while this one is read (the panel restoring it as the
      // page starts, then a click) would show every message twice.
      if (S.loading !== loading || S.loadedId !== id) return;
      if (!r.ok) {
        els.log.appendChild(h("div", { class: "chat-empty error" }, t("loadFailed", { error: r.error })));
        return;
      }
      var msgs = r.data.messages || [];
      if (!msgs.length) { showEmpty(); return; }
      var pending = [];
      var asked = null;  // the user message a reply answers
      msgs.forEach(function (m) {
        if (m.role === "user") {
          asked = m;
          els.log.appendChild(userBubble(m.content, m.images, null, null));
          return;
        }
        var turn = newTurn();
        turn.streaming = false;
        turn.wait.hidden = true;
        els.log.appendChild(turn.el);
        var proposals = [], stopped = false, applied = false;
        (m.tool_events || []).forEach(function (ev) {
          if (!ev || !ev.kind) return;
          if (ev.kind === "stopped") stopped = true;
          else if (ev.kind === "patch_applied") applied = true;
          else if (ACTIVITY.indexOf(ev.kind) >= 0) addStep(turn, ev.kind, ev.path || "");
          else if (isProposal(ev.kind)) proposals.push({ kind: ev.kind, value: ev });
        });
        turn.text = m.content || "";
        renderTurn(turn);
        showMeta(turn, null, m.model, m.usage);
        turn.note.hidden = !stopped;
        turn.el.dataset.state = stopped ? "stopped" : "done";
        var reply = { conversationId: id, messageId: Number(m.id) || 0 };
        var cards = proposals.length ? QEL.chatCards.mount(turn.cards, proposals, { stored: true, conversationId: id, reply: reply }) : Promise.resolve();
        // Suggested changes to the document the question was linked to.
        if (turn.el.dataset.patch) {
          var question = asked;
          cards = cards.then(function () {
            QEL.emit("chat-patch", {
              el: turn.el, text: turn.text, doc: (question && question.linked_doc) || "",
              instruction: (question && question.content) || "", reply: reply, applied: applied,
            });
          });
        }
        pending.push(cards);
      });
      scrollDown();
      return Promise.all(pending);
    }).catch(function (e) { console.error(e); }).then(function () {
      if (S.loading === loading) S.loading = null;
    });
    return loading;
  }

  function titleOf(id) {
    var c = S.chats.filter(function (x) { return x.id === id; })[0];
    return c ? c.title || t("untitled") : "";
  }

  function loadList() {
    return QEL.api("GET", "/api/chat/sessions").then(function (r) {
      S.chats = r.ok && Array.isArray(r.data.conversations) ? r.data.conversations : [];
      if (S.conversationId && !S.title) {
        S.title = titleOf(S.conversationId);
        els.convTitle.textContent = S.title;
      }
      renderList();
    });
  }

  function chatsChanged() {
    loadList();
    QEL.emit("chats-changed");
  }

  function renderList() {
    var box = els.list;
    box.textContent = "";
    if (!S.chats.length) {
      box.appendChild(h("div", { class: "chat-list-empty" }, t("noChats")));
      return;
    }
    S.chats.forEach(function (c) {
      var when = Date.parse(c.updated_at || c.created_at || "");
      var open = h("button", { type: "button", class: "chat-list-open", dataset: { id: String(c.id) } },
        h("span", { class: "chat-list-title" }, c.title || t("untitled")),
        h("span", { class: "chat-list-when" }, when && QEL.timeAgo ? QEL.timeAgo(when) : ""));
      open.addEventListener("click", function () { openConversation(c.id, c.title); });
      var del = h("button", { type: "button", class: "icon-btn", title: t("deleteChat"), "aria-label": t("deleteChat") }, QEL.icon("trash"));
      del.addEventListener("click", function () { removeConversation(c); });
      box.appendChild(h("div", { class: "chat-list-row" + (c.id === S.conversationId ? " current" : "") }, open, del));
    });
  }

  function removeConversation(c) {
    return QEL.confirm({
      title: t("deleteChat"),
      message: t("deleteAsk", { title: c.title || t("untitled") }),
      ok: t("delete"),
      danger: true,
    }).then(function (yes) {
      if (!yes) return;
      return QEL.api("DELETE", "/api/chat/session?id=" + encodeURIComponent(c.id)).then(function (r) {
        if (!r.ok) { QEL.toast(r.error, { kind: "error" }); return; }
        QEL.toast(t("deleted"));
        if (c.id === S.conversationId) newChat();
        chatsChanged();
      });
    });
  }

  function toggleList() {
    if (!els.list.hidden) { closeList(); return; }
    els.list.hidden = false;
    els.historyBtn.setAttribute("aria-pressed", "true");
    loadList();
  }
  function closeList() {
    els.list.hidden = true;
    els.historyBtn.setAttribute("aria-pressed", "false");
  }

  // ---- The panel ------------------------------------------------------------------------

  function nearBottom(slack) {
    var log = els.log;
    return log.scrollHeight - log.scrollTop - log.clientHeight < (slack || 80);
  }
  function scrollDown() { els.log.scrollTop = els.log.scrollHeight; }

  function setWidth(w, save) {
    w = Math.max(MIN_W, Math.min(MAX_W, Math.round(w)));
    document.documentElement.style.setProperty("--chat-width", w + "px");
    if (save) {
      QEL.store.set("qel_ai_w", String(w));
      QEL.prefs.save({ panes: { ai: w } });
    }
  }

  function setOpen(on, focus) {
    var changed = S.open !== !!on;
    S.open = !!on;
    els.panel.hidden = !S.open;
    els.resizer.hidden = !S.open;
    els.toggle.setAttribute("aria-pressed", String(S.open));
    if (changed) persist();
    if (!S.open) {
      if (els.panel.contains(document.activeElement)) document.activeElement.blur();
      closeList();
      return;
    }
    markdownReady();
    els.composer.loadModels();
    loadList();
    if (S.loadedId !== S.conversationId) {
      if (S.conversationId) openConversation(S.conversationId, "");
      else { S.loadedId = 0; showEmpty(); }
    }
    if (focus !== false) els.input.focus();
  }

  function toggle() { setOpen(!S.open); return true; }

  function build() {
    var iconBtn = function (icon, key, onClick) {
      var b = h("button", { type: "button", class: "icon-btn", title: t(key), "aria-label": t(key) }, QEL.icon(icon));
      b.addEventListener("click", onClick);
      return b;
    };
    els.convTitle = h("span", { class: "chat-conv-title" });
    els.distillBtn = iconBtn("file-plus", "distill.action", function () { QEL.chatDistill.open(S.conversationId, S.title); });
    els.historyBtn = iconBtn("history", "history", toggleList);
    els.historyBtn.setAttribute("aria-pressed", "false");
    var moreBtn = iconBtn("more", "more", function () {
      QEL.menu.open(moreBtn, [
        { label: t("sendCtrlEnter"), checked: S.ctrlEnter !== false, onClick: function () { S.ctrlEnter = null; persist(); els.composer.refresh(); } },
        { label: t("sendEnter"), checked: S.ctrlEnter === false, onClick: function () { S.ctrlEnter = false; persist(); els.composer.refresh(); } },
      ]);
    });
    var head = h("header", { class: "chat-head" },
      h("span", { class: "chat-head-title" }, QEL.icon("sparkle"), h("span", null, t("title"))), els.convTitle,
      h("span", { class: "chat-head-actions" },
        iconBtn("plus", "newChat", newChat), els.distillBtn, els.historyBtn, moreBtn, iconBtn("close", "close", function () { setOpen(false); })));
    els.list = h("div", { class: "chat-list", hidden: true });
    els.findHost = h("div", { class: "chat-find" });
    els.empty = h("div", { class: "chat-empty" }, QEL.icon("sparkle"), h("p", null, t("empty")));
    els.log = h("div", { class: "chat-log", tabindex: "-1" });
    els.log.addEventListener("click", onLogClick);

    els.composer = QEL.chatComposer.build(S, { persist: persist, send: send });
    els.input = els.composer.input;
    els.send = els.composer.send;

    els.panel = h("aside", { id: "chatPanel", class: "chat-panel", hidden: true, "aria-label": t("title") },
      head, els.list, els.findHost, els.log, els.composer.el);
    els.resizer = h("div", { class: "resizer chat-resizer", role: "separator", "aria-orientation": "vertical", hidden: true });
    var app = QEL.$("app");
    app.appendChild(els.resizer);
    app.appendChild(els.panel);
    wireResizer();

    els.toggle = h("button", { type: "button", id: "btnChat", class: "activity-btn", "aria-pressed": "false", dataset: { action: "toggle-ai" }, "data-i18n-title": "chat.title" }, QEL.icon("chat"));
    els.toggle.addEventListener("click", toggle);
    var group = QEL.$("btnTrash") && QEL.$("btnTrash").parentNode;
    if (group) group.insertBefore(els.toggle, group.firstChild);
    QEL.applyI18n(els.toggle.parentNode);
    setStreaming(false);
    showEmpty();
  }

  function wireResizer() {
    var handle = els.resizer;
    handle.addEventListener("pointerdown", function (e) {
      e.preventDefault();
      handle.setPointerCapture(e.pointerId);
      handle.classList.add("dragging");
      var startX = e.clientX, startW = els.panel.getBoundingClientRect().width;
      var move = function (ev) { setWidth(startW - (ev.clientX - startX), false); };
      var up = function (ev) {
        handle.releasePointerCapture(ev.pointerId);
        handle.classList.remove("dragging");
        handle.removeEventListener("pointermove", move);
        handle.removeEventListener("pointerup", up);
        setWidth(els.panel.getBoundingClientRect().width, true);
      };
      handle.addEventListener("pointermove", move);
      handle.addEventListener("pointerup", up);
    });
    handle.addEventListener("dblclick", function () { setWidth(DEFAULT_W, true); });
  }

  // Links of a reply: wiki links and document paths open the document,
  // outside links open in a new window for http, https and mailto only.
  function onLogClick(e) {
    var a = e.target.closest && e.target.closest("a[href]");
    if (!a || !els.log.contains(a)) return;
    e.preventDefault();
    var href = a.getAttribute("href") || "";
    var doc = QEL.docs ? QEL.docs.resolveLink(href) : "";
    if (doc && (a.classList.contains("wikilink") || !/^[a-z]+:/i.test(href))) { QEL.docs.open(doc); return; }
    var url = /^[a-z]+:/i.test(href) ? QEL.safeExternalURL(href) : "";
    if (url) window.open(url, "_blank", "noopener");
  }

  // Find in the chat while the panel holds the focus.
  var findBar = null;
  function openFind() {
    if (!S.open || !els.panel.contains(document.activeElement)) return false;
    if (!findBar) findBar = QEL.find.bar(els.findHost, QEL.find.textFinder(function () { return els.log; }));
    findBar.open(false, String(window.getSelection() || "").trim());
    return true;
  }

  function follow(link) {
    if (!link || link === S.doc) return;
    S.doc = link;
    persist();
    els.composer.refresh();
  }

  build();
  var w = parseInt(QEL.store.get("qel_ai_w"), 10);
  if (w) setWidth(w, false);
  var stored = QEL.store.getJSON("qel_chat");
  if (stored) adopt(stored);
  QEL.prefs.ready.then(function (prefs) {
    if (!stored && prefs) adopt(prefs.chat);
    if (!QEL.store.get("qel_ai_w") && prefs && prefs.panes && prefs.panes.ai) setWidth(prefs.panes.ai, false);
    els.composer.refresh();
    if (S.open) setOpen(true, false);
  });

  QEL.keymap.handle("toggle-ai", function () {
    if (QEL.dialog.anyOpen()) return false;
    return toggle();
  });
  if (QEL.find) QEL.find.provide("chat", openFind);
  QEL.on("open-chat", function (d) {
    if (!d || !d.id) return;
    if (!S.open) {
      S.conversationId = S.loadedId = Number(d.id);
      setOpen(true);
    }
    openConversation(d.id, d.title);
  });
  QEL.on("doc-open", function (d) { if (d && d.path) follow(d.path); });
  QEL.on("asset-opened", function (d) { if (d && d.kind && d.path) follow(d.kind + ":" + d.path); });

  QEL.chat = {
    state: S,
    open: function () { setOpen(true); return true; },
    close: function () { setOpen(false); },
    toggle: toggle,
    isOpen: function () { return S.open; },
    newChat: newChat,
    openConversation: openConversation,
    send: send,
    stop: function () { if (S.stream) S.stream.controller.abort(); },
    link: follow,
  };
})();
