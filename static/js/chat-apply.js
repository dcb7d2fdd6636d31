"use strict";
// Applying a reply's suggested changes to the document the chat is linked
// to. A reply that ends with a ```qel-patch block gets an apply box: the
// page flushes the editor's pending edits, reads the stored text as the
// base, asks POST /api/ai/apply-patch for the exact patch and, when that
// gives no text, POST /api/ai/apply-doc (the model finishes the job, which
// may take minutes: a progress line and a cancel). The revised text is
// shown as a line diff against the base and saved through POST /api/doc
// only when the person confirms, and only while both the editor and the
// stored document still hold the base; otherwise the box shows the
// difference against the current text and offers a new run, so nothing
// typed meanwhile is ever overwritten.
(function () {
  if (window.QEL_SETTINGS_PAGE || !QEL.chatCards) return;
  var t = function (key, vars) { return QEL.t("chat.apply." + key, vars); };
  var h = QEL.h;
  var FENCE = "```qel-patch";

  // The reply without its patch block (the suggestion) and the block from
  // its fence to the end of the reply (the patch; the server drops the
  // fence lines). Search texts may hold fences of their own, so the block
  // is not cut at the first closing fence.
  function splitReply(text) {
    text = String(text || "");
    var at = text.indexOf(FENCE);
    if (at < 0) return { suggestion: text.trim(), patch: "" };
    return { suggestion: text.slice(0, at).trim(), patch: text.slice(at).trim() };
  }

  function isDocLink(link) { return !!link && !/^(mindmap|whiteboard|sheet|sticky):/.test(link); }
  function docURL(path) { return "/api/doc?" + new URLSearchParams({ path: path }); }

  // The editor's text when it holds the document, else null.
  function editorText(path) {
    var ed = QEL.docEditor;
    return ed && ed.text ? ed.text(path) : null;
  }

  function readStored(path, signal) {
    return QEL.api("GET", docURL(path), undefined, { signal: signal }).then(function (r) {
      if (!r.ok) throw new Error(r.error);
      return String(r.data.content || "");
    });
  }

  // One apply box under a reply: {path, instruction, suggestion, patch,
  // reply, applied (the stored reply says it was saved)}.
  function mount(host, job) {
    var title = h("span", { class: "chat-card-title" }, t("title", { name: QEL.docs ? QEL.docs.fileTitle(job.path) : job.path }));
    var badge = h("span", { class: "chat-card-badge" });
    var status = h("div", { class: "chat-apply-status", role: "status" });
    var body = h("div", { class: "chat-card-body" });
    var error = h("div", { class: "chat-card-error", role: "alert", hidden: true });
    var actions = h("div", { class: "chat-card-actions" });
    var box = h("div", { class: "chat-card chat-apply", dataset: { path: job.path } },
      h("div", { class: "chat-card-head" }, title, badge), status, body, error, actions);
    host.appendChild(box);
    var run = null;   // {controller} while a revision is computed

    function button(label, fn, primary, role) {
      var b = h("button", { type: "button", class: "btn small" + (primary ? " primary" : ""), dataset: { role: role } }, label);
      b.addEventListener("click", fn);
      actions.appendChild(b);
      return b;
    }

    // state: idle, working, review, conflict, saved, failed.
    function show(state, note) {
      box.dataset.state = state;
      badge.textContent = t("state." + state);
      status.textContent = "";
      if (note) status.appendChild(typeof note === "string" ? document.createTextNode(note) : note);
      body.textContent = "";
      actions.textContent = "";
      error.hidden = true;
    }

    function idle(note) {
      show("idle", note || t("hint"));
      button(t("apply"), start, true, "apply");
    }

    function fail(data) {
      var config = data && data.code === "ai_config_required";
      show("failed");
      error.textContent = config ? t("configText") : (data && data.error) || t("failed");
      error.hidden = false;
      if (config) button(t("openSettings"), function () { QEL.settings.open("ai"); }, true, "settings");
      button(t("retry"), start, !config, "apply");
    }

    function working(text) {
      show("working", h("span", { class: "chat-apply-progress" }, h("span", { class: "chat-dots", "aria-hidden": "true" }), h("span", null, text)));
      button(t("cancel"), function () { if (run) run.controller.abort(); }, false, "cancel");
    }

    // The revised text for the base: the exact patch first, then the
    // assisted path for any failure of it (or no text).
    function compute(base, signal) {
      var viaDoc = function () {
        if (signal.aborted) return null;
        working(t("workingModel"));
        return QEL.api("POST", "/api/ai/apply-doc", {
          path: job.path, instruction: job.instruction, suggestion: job.suggestion, patch: job.patch,
        }, { signal: signal }).then(function (r) {
          if (signal.aborted) return null;
          if (!r.ok) throw { error: r.error, code: r.data && r.data.code };
          return String(r.data.content || "");
        });
      };
      if (!job.patch.trim()) return viaDoc();
      return QEL.api("POST", "/api/ai/apply-patch", { path: job.path, patch: job.patch }, { signal: signal }).then(function (r) {
        if (signal.aborted) return null;
        if (r.ok && r.data && typeof r.data.content === "string" && r.data.content) return r.data.content;
        return viaDoc();
      });
    }

    function start() {
      if (run) return;
      var controller = new AbortController();
      var mine = run = { controller: controller };
      var base = null;
      working(t("working"));
      var flushed = QEL.docEditor && QEL.docEditor.currentPath && QEL.docEditor.currentPath() === job.path ? QEL.docEditor.flush() : Promise.resolve();
      Promise.resolve(flushed).then(function () {
        return readStored(job.path, controller.signal);
      }).then(function (stored) {
        base = stored;
        return compute(base, controller.signal);
      }).then(function (revised) {
        run = null;
        if (controller.signal.aborted || revised == null) { idle(t("cancelled")); return; }
        return review(base, revised);
      }, function (e) {
        if (run === mine) run = null;
        if (controller.signal.aborted) { idle(t("cancelled")); return; }
        fail(e && (e.error || e.code) ? e : { error: e && e.message });
      });
    }

    // The text now: the editor's when it holds the document (what it
    // holds is what its next save writes), and the stored one.
    function current() {
      return readStored(job.path).then(function (stored) {
        var typed = editorText(job.path);
        return { stored: stored, text: typed == null ? stored : typed, same: function (base) { return stored === base && (typed == null || typed === base); } };
      });
    }

    function review(base, revised) {
      return current().then(function (now) {
        if (!now.same(base)) { conflict(now.text, revised); return; }
        show("review", t("review"));
        body.appendChild(QEL.chatCards.lineDiff(base, revised));
        if (revised === base) {
          button(t("discard"), function () { idle(); }, false, "discard");
          return;
        }
        button(t("save"), function () { save(base, revised); }, true, "save");
        button(t("discard"), function () { idle(t("discarded")); }, false, "discard");
      });
    }

    function conflict(text, revised) {
      show("conflict", t("changed"));
      body.appendChild(QEL.chatCards.lineDiff(text, revised));
      button(t("again"), start, true, "again");
      button(t("discard"), function () { idle(t("discarded")); }, false, "discard");
    }

    function save(base, revised) {
      actions.querySelectorAll("button").forEach(function (b) { b.disabled = true; });
      current().then(function (now) {
        if (!now.same(base)) { conflict(now.text, revised); return; }
        return QEL.api("POST", "/api/doc", { path: job.path, content: revised }).then(function (r) {
          if (!r.ok) throw new Error(r.error);
          QEL.emit("doc-saved", { path: job.path });
          var typed = editorText(job.path);
          // Text typed while the save ran stays in the editor, whose next
          // save keeps it; otherwise the editor shows the saved text.
          if (typed != null && typed !== base) { conflict(typed, revised); return; }
          var reloaded = typed != null ? QEL.docEditor.reload(job.path) : null;
          saved();
          QEL.chatCards.record(job.reply, { kind: "patch_applied", path: job.path }, function (m) {
            return String(m.content || "").indexOf(FENCE) >= 0;
          });
          return reloaded;
        });
      }).catch(function (e) {
        actions.querySelectorAll("button").forEach(function (b) { b.disabled = false; });
        error.textContent = (e && e.message) || t("failed");
        error.hidden = false;
      });
    }

    function saved() {
      show("saved", t("saved"));
      button(t("open"), function () { QEL.docs.open(job.path); }, false, "open");
    }

    if (job.applied) saved();
    else idle();
    return box;
  }

  QEL.on("chat-patch", function (d) {
    if (!d || !d.el || !isDocLink(d.doc)) return;
    var parts = splitReply(d.text);
    if (!parts.patch && !parts.suggestion) return;
    var host = d.el.querySelector(".chat-cards-host") || d.el;
    var slot = h("div", { class: "chat-cards" });
    host.insertBefore(slot, host.firstChild);
    mount(slot, {
      path: d.doc, instruction: d.instruction || "", suggestion: parts.suggestion || parts.patch, patch: parts.patch,
      reply: d.reply || null, applied: !!d.applied,
    });
  });

  QEL.chatApply = { splitReply: splitReply };
})();
