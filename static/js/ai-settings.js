"use strict";
// The AI section of the settings: the five model slots (own endpoint,
// inherited, or off) with their provider, base, key and model, the stored
// keys, each platform's model list, the image-text switch, connection tests
// and the progress of a re-embedding a save started. The page sends only
// what the user changed; keys come back masked and a masked key sent back
// keeps the stored one.
(function () {
  var h = QEL.h;
  var t = function (key, vars) { return QEL.t("ai." + key, vars); };

  var SLOTS = ["chat", "vision", "search", "embed", "rerank"];
  var PARENT = { vision: "chat", search: "chat", embed: "chat", rerank: "embed" };
  var POLL_MS = 1500;

  var S = {
    view: null,       // GET /api/config/ai
    presets: [],      // GET /api/config/ai/presets
    edits: {},        // slot -> {mode, provider, base, key, model, extra_models} as changed
    platforms: {},    // domain -> edited model list (names)
    imageOCR: null,   // edited switch, or null
    results: {},      // slot -> last test result
    modelResults: {}, // domain + "\n" + model -> last test result
    pane: null,
    pollTimer: 0,
    busy: false,
  };

  function presetByID(id) {
    for (var i = 0; i < S.presets.length; i++) if (S.presets[i].id === id) return S.presets[i];
    return null;
  }

  function slotName(slot) { return t("slot." + slot); }

  // The slot as the page shows it: stored values overlaid with the edits.
  function slotState(slot) {
    var stored = (S.view && S.view.slots[slot]) || {};
    var e = S.edits[slot] || {};
    var out = {};
    ["mode", "provider", "base", "model"].forEach(function (k) { out[k] = k in e ? e[k] : (stored[k] || ""); });
    if (slot === "chat") out.mode = "own";
    out.key = e.key || "";
    out.masked = stored.masked_key || "";
    out.extra = "extra_models" in e ? e.extra_models : (stored.extra_models || []);
    return out;
  }

  function edit(slot, field, value) {
    S.edits[slot] = S.edits[slot] || {};
    S.edits[slot][field] = value;
    // A test of the values before this edit says nothing of the new ones.
    if (S.results[slot] && !S.results[slot].pending) {
      delete S.results[slot];
      var line = S.pane && S.pane.querySelector('.ai-slot[data-slot="' + slot + '"] .ai-result');
      if (line) line.remove();
    }
    markDirty();
    refreshBadges();
  }

  // Whether the page holds changes of the slot, or of the slot it uses.
  function edited(slot) {
    if (S.edits[slot] && Object.keys(S.edits[slot]).length) return true;
    var mode = slotState(slot).mode;
    return !!PARENT[slot] && mode !== "own" && mode !== "off" && edited(PARENT[slot]);
  }

  function refreshBadges() {
    if (!S.pane) return;
    SLOTS.forEach(function (slot) {
      var old = S.pane.querySelector('.ai-slot[data-slot="' + slot + '"] .ai-badge');
      if (old) old.replaceWith(badge(slot));
    });
  }

  function isDirty() {
    return Object.keys(S.edits).length > 0 || Object.keys(S.platforms).length > 0 || S.imageOCR !== null;
  }

  function markDirty() {
    var bar = S.pane && S.pane.querySelector(".ai-actions");
    if (bar) bar.classList.toggle("dirty", isDirty());
  }

  // The request of a save or a slot test: only what changed.
  function patch() {
    var body = {};
    var slots = {};
    Object.keys(S.edits).forEach(function (slot) {
      var e = S.edits[slot];
      var r = {};
      Object.keys(e).forEach(function (k) { if (k !== "key" || e.key.trim()) r[k] = e[k]; });
      // A model typed for the main or vision slot joins its platform's list.
      if ((slot === "chat" || slot === "vision") && r.model && r.model.trim()) {
        var extra = r.extra_models || slotState(slot).extra || [];
        if (extra.indexOf(r.model.trim()) < 0) r.extra_models = [r.model.trim()].concat(extra);
      }
      if (Object.keys(r).length) slots[slot] = r;
    });
    if (Object.keys(slots).length) body.slots = slots;
    if (S.imageOCR !== null) body.image_ocr = S.imageOCR;
    var lists = Object.keys(S.platforms).map(function (domain) {
      var p = platformOf(domain) || {};
      return { provider: p.provider === "custom" ? "" : (p.provider || ""), base: p.base || "", models: S.platforms[domain] };
    });
    if (lists.length) body.platform_models = lists;
    return body;
  }

  function platformOf(domain) {
    var list = (S.view && S.view.platform_models) || [];
    for (var i = 0; i < list.length; i++) if (list[i].domain === domain) return list[i];
    return null;
  }

  // ---- Loading and saving ---------------------------------------------------

  function load() {
    return Promise.all([QEL.api("GET", "/api/config/ai"), QEL.api("GET", "/api/config/ai/presets")]).then(function (r) {
      if (!r[0].ok) throw new Error(r[0].error);
      S.view = r[0].data;
      S.presets = (r[1].data && r[1].data.presets) || [];
      S.edits = {};
      S.platforms = {};
      S.imageOCR = null;
    });
  }

  function save() {
    if (S.busy) return;
    S.busy = true;
    render();
    QEL.api("POST", "/api/config/ai", patch()).then(function (res) {
      S.busy = false;
      if (!res.ok) {
        QEL.toast(res.error || t("saveFailed"), { kind: "error", timeout: 6000 });
        render();
        return;
      }
      QEL.toast(t("saved"));
      load().then(function () {
        render();
        if (res.data.reembedding) pollReembed();
      }, renderError);
    });
  }

  function discard() {
    S.edits = {};
    S.platforms = {};
    S.imageOCR = null;
    render();
  }

  // ---- Connection tests -----------------------------------------------------

  function testSlots(slots) {
    var body = patch();
    body.targets = slots;
    slots.forEach(function (s) { S.results[s] = { pending: true }; });
    render();
    QEL.api("POST", "/api/config/ai/test", body).then(function (res) {
      var got = (res.ok && res.data.results) || [];
      slots.forEach(function (s) { S.results[s] = { ok: false, detail: res.error || t("testFailed") }; });
      got.forEach(function (r) { if (r.slot) S.results[r.slot] = r; });
      render();
    });
  }

  function testModel(platform, name) {
    var key = platform.domain + "\n" + name;
    S.modelResults[key] = { pending: true };
    render();
    var body = {
      target: modelTarget(platform, name),
      provider: platform.provider === "custom" ? "" : platform.provider,
      base: platform.base,
      model: name,
    };
    QEL.api("POST", "/api/config/ai/test", body).then(function (res) {
      S.modelResults[key] = res.ok ? res.data : { ok: false, detail: res.error };
      render();
    });
  }

  // Embedding and rerank names are tested as such, the rest as chat models.
  function modelTarget(platform, name) {
    var p = presetByID(platform.provider);
    if (p && p.embed_model === name) return "embed";
    if (p && p.rerank_model === name) return "rerank";
    var eff = S.view.effective;
    if (eff.embed.model === name && sameDomain(eff.embed.base, platform)) return "embed";
    if (eff.rerank.model === name && sameDomain(eff.rerank.base, platform)) return "rerank";
    return "text";
  }

  function sameDomain(base, platform) {
    return !!base && base.replace(/\/+$/, "").toLowerCase() === String(platform.base || "").replace(/\/+$/, "").toLowerCase();
  }

  function resultLine(r) {
    if (!r) return null;
    if (r.pending) return h("div", { class: "ai-result pending" }, t("testing"));
    var cls = "ai-result " + (r.ok ? (r.warning ? "warn" : "ok") : "fail");
    var parts = [];
    if (r.ok) {
      parts.push(t("testOK", { ms: r.latency_ms || 0 }));
      if (r.dims) parts.push(t("dims", { dims: r.dims }));
      if (r.hits) parts.push(t("hits", { hits: r.hits }));
    }
    var text = parts.join(" · ");
    var detail = r.ok ? r.warning : r.detail;
    return h("div", { class: cls, role: "status" },
      text ? h("span", { class: "ai-result-head" }, text) : null,
      detail ? h("span", { class: "ai-result-detail" }, detail) : null);
  }

  // ---- Re-embedding progress ------------------------------------------------

  function pollReembed() {
    clearTimeout(S.pollTimer);
    QEL.api("GET", "/api/config/ai/reembed").then(function (res) {
      var box = S.pane && S.pane.querySelector(".ai-reembed");
      if (!res.ok || !box) return;
      var p = res.data;
      box.hidden = !p.active;
      if (p.active) {
        var pct = p.total ? Math.round((p.done / p.total) * 100) : 0;
        var text = t("reembedding", { done: p.done, total: p.total });
        if (p.failed) text += " · " + t("reembedFailed", { failed: p.failed });
        box.querySelector(".ai-reembed-text").textContent = text;
        box.querySelector(".ai-progress-bar").style.width = pct + "%";
        box.querySelector(".ai-progress").setAttribute("aria-valuenow", String(pct));
        S.pollTimer = setTimeout(pollReembed, POLL_MS);
      } else if (box.dataset.shown === "1") {
        QEL.toast(t("reembedDone"));
      }
      box.dataset.shown = p.active ? "1" : "";
    });
  }

  // ---- Rendering ------------------------------------------------------------

  function badge(slot) {
    var eff = S.view.effective[slot];
    var st = slotState(slot);
    if (slot !== "chat" && st.mode === "off") return h("span", { class: "ai-badge off" }, t("badge.off"));
    // The stored state says nothing of values not saved yet; a test of
    // them does.
    if (edited(slot)) {
      var r = S.results[slot];
      if (r && r.ok && !r.pending) return h("span", { class: "ai-badge tested" }, t("badge.testedUnsaved"));
      return h("span", { class: "ai-badge unsaved" }, t("badge.unsaved"));
    }
    if (eff.ok) {
      return h("span", { class: "ai-badge ok" },
        eff.inherited ? t("badge.inherits", { from: slotName(eff.from) }) : t("badge.ready"));
    }
    if (!eff.has_key) return h("span", { class: "ai-badge bad" }, t("badge.noKey"));
    if (!eff.model) return h("span", { class: "ai-badge bad" }, t("badge.noModel"));
    return h("span", { class: "ai-badge bad" }, t("badge.unsupported"));
  }

  function field(label, control, hint) {
    return h("label", { class: "ai-field" }, h("span", { class: "field-label" }, label), control,
      hint ? h("span", { class: "field-hint" }, hint) : null);
  }

  function input(attrs, onInput) {
    var el = h("input", Object.assign({ class: "field", type: "text", spellcheck: "false", autocomplete: "off" }, attrs));
    el.addEventListener("input", function () { onInput(el.value); });
    return el;
  }

  // Model names the platform of a base offers, for the model suggestions.
  function suggestions(slot, st) {
    var names = [];
    var add = function (n) { if (n && names.indexOf(n) < 0) names.push(n); };
    var p = presetByID(st.provider);
    (S.view.platform_models || []).forEach(function (pl) {
      if (pl.base && st.base && sameDomain(st.base, pl)) pl.models.forEach(function (m) { add(m.name); });
    });
    if (p) {
      if (slot === "embed") add(p.embed_model);
      else if (slot === "rerank") add(p.rerank_model);
      else if (slot === "search" && p.search_model) add(p.search_model);
      else (slot === "vision" ? p.vision_models || [] : p.chat_models || []).forEach(add);
    }
    return names;
  }

  function modeSwitch(slot, st) {
    var seg = h("div", { class: "segmented", role: "group", "aria-label": t("modeLabel") });
    [["own", t("mode.own")], ["", t("mode.inherit", { parent: slotName(PARENT[slot]) })], ["off", t("mode.off")]].forEach(function (m) {
      var b = h("button", { type: "button", "aria-pressed": String(st.mode === m[0]), dataset: { mode: m[0] } }, m[1]);
      b.addEventListener("click", function () {
        edit(slot, "mode", m[0]);
        if (m[0] === "own" && !slotState(slot).provider && !slotState(slot).base) {
          var parent = S.view.effective[PARENT[slot]];
          edit(slot, "provider", parent.provider || "custom");
          edit(slot, "base", parent.base || "");
        }
        render();
      });
      seg.appendChild(b);
    });
    return seg;
  }

  function providerSelect(slot, st) {
    var sel = h("select", { class: "field", id: "aiProvider-" + slot });
    var current = st.provider || (st.base ? "custom" : "");
    if (!current) sel.appendChild(h("option", { value: "" }, t("pickProvider")));
    S.presets.forEach(function (p) {
      var opt = h("option", { value: p.id }, p.label);
      if (p.id === current) opt.selected = true;
      sel.appendChild(opt);
    });
    sel.addEventListener("change", function () {
      var p = presetByID(sel.value);
      edit(slot, "provider", sel.value);
      edit(slot, "base", p && p.id !== "custom" ? p.base : "");
      var def = p ? (slot === "embed" ? p.embed_model : slot === "rerank" ? p.rerank_model :
        slot === "vision" ? (p.vision_models || [])[0] : (p.chat_models || [])[0]) : "";
      edit(slot, "model", def || "");
      render();
    });
    return sel;
  }

  function slotCard(slot) {
    var st = slotState(slot);
    var eff = S.view.effective[slot];
    var own = slot === "chat" || st.mode === "own";
    var card = h("section", { class: "ai-slot", dataset: { slot: slot } });
    var test = h("button", { type: "button", class: "btn small", dataset: { test: slot } }, t("test"));
    test.addEventListener("click", function () { testSlots([slot]); });
    card.appendChild(h("header", { class: "ai-slot-head" },
      h("div", { class: "ai-slot-title" }, h("h5", null, slotName(slot)), badge(slot)),
      h("div", { class: "ai-slot-tools" }, test)));
    card.appendChild(h("p", { class: "setting-desc ai-slot-desc" }, t("slotDesc." + slot)));
    if (slot !== "chat") card.appendChild(modeSwitch(slot, st));

    var body = h("div", { class: "ai-slot-body" });
    if (own) {
      var preset = presetByID(st.provider);
      var fixedBase = preset && preset.id !== "custom";
      var providerField = field(t("provider"), providerSelect(slot, st));
      if (preset && (preset.note || preset.key_url)) {
        var note = h("span", { class: "field-hint" }, preset.note || "");
        var url = preset.key_url && QEL.safeExternalURL ? QEL.safeExternalURL(preset.key_url) : preset.key_url;
        if (url) note.appendChild(h("a", { href: url, target: "_blank", rel: "noopener noreferrer" }, " " + t("getKey")));
        providerField.appendChild(note);
      }
      body.appendChild(providerField);
      body.appendChild(field(t("base"), input({ value: st.base, id: "aiBase-" + slot, placeholder: "https://…/v1", readonly: fixedBase },
        function (v) { edit(slot, "base", v); if (!st.provider) edit(slot, "provider", "custom"); })));
      body.appendChild(field(t("key"), input({
        type: "password", value: st.key, id: "aiKey-" + slot,
        placeholder: st.masked ? t("keyKept", { masked: st.masked }) : t("keyEmpty"),
      }, function (v) { edit(slot, "key", v); })));
    } else if (st.mode !== "off") {
      body.appendChild(h("p", { class: "ai-inherit" }, t("inheritsFrom", {
        parent: slotName(eff.from || PARENT[slot]),
        endpoint: eff.base || t("none"),
      })));
    }
    // Embed and rerank keep a model of their own also when they inherit.
    if (st.mode !== "off" && (own || slot === "embed" || slot === "rerank")) {
      var listID = "aiModels-" + slot;
      var dl = h("datalist", { id: listID });
      suggestions(slot, st).forEach(function (n) { dl.appendChild(h("option", { value: n })); });
      body.appendChild(field(t("model"), input({ value: st.model, id: "aiModel-" + slot, list: listID,
        placeholder: eff.model || "" }, function (v) { edit(slot, "model", v); })));
      body.appendChild(dl);
    }
    if (own && (slot === "chat" || slot === "vision")) {
      body.appendChild(field(t("extraModels"), input({ value: (st.extra || []).join(", "), id: "aiExtra-" + slot, placeholder: t("extraHint") },
        function (v) { edit(slot, "extra_models", v.split(/[,，\n]/).map(function (s) { return s.trim(); }).filter(Boolean)); })));
    }
    card.appendChild(body);
    var res = resultLine(S.results[slot]);
    if (res) card.appendChild(res);
    return card;
  }

  function usedByChips(list) {
    var wrap = h("span", { class: "ai-used" });
    (list || []).forEach(function (s) { wrap.appendChild(h("span", { class: "ai-chip" }, slotName(s))); });
    if (!list || !list.length) wrap.appendChild(h("span", { class: "muted" }, t("unused")));
    return wrap;
  }

  function keysGroup() {
    var g = h("div", { class: "settings-group" }, h("h4", { class: "settings-group-title" }, t("keys")));
    var keys = S.view.keys || [];
    if (!keys.length) g.appendChild(h("p", { class: "setting-desc" }, t("noKeys")));
    keys.forEach(function (k) {
      g.appendChild(h("div", { class: "setting-row ai-key", dataset: { key: k.id } },
        h("div", { class: "setting-text" },
          h("div", { class: "setting-label" }, k.label),
          k.label !== k.base ? h("div", { class: "setting-desc mono" }, k.base) : null),
        h("div", { class: "setting-control ai-key-side" },
          h("span", { class: "mono ai-masked" }, k.masked || t("keyHidden")), usedByChips(k.used_by))));
    });
    return g;
  }

  function platformCard(p) {
    var names = S.platforms[p.domain] || p.models.map(function (m) { return m.name; });
    var builtin = {};
    p.models.forEach(function (m) { if (m.builtin) builtin[m.name] = true; });
    var card = h("section", { class: "ai-platform", dataset: { domain: p.domain } });
    card.appendChild(h("header", { class: "ai-slot-head" },
      h("div", { class: "ai-slot-title" }, h("h5", null, p.label), usedByChips(p.used_by)),
      h("span", { class: "mono muted ai-masked" }, p.masked_key || "")));
    if (p.label !== p.base) card.appendChild(h("p", { class: "setting-desc mono" }, p.base));
    var list = h("ul", { class: "ai-models" });
    if (!names.length) list.appendChild(h("li", { class: "muted" }, t("noModels")));
    names.forEach(function (name) {
      var testBtn = h("button", { type: "button", class: "btn ghost small", title: t("testModel") }, t("test"));
      testBtn.addEventListener("click", function () { testModel(p, name); });
      var rm = h("button", { type: "button", class: "icon-btn small", title: t("removeModel"), "aria-label": t("removeModel") }, QEL.icon("close"));
      rm.addEventListener("click", function () {
        S.platforms[p.domain] = names.filter(function (n) { return n !== name; });
        markDirty();
        render();
      });
      list.appendChild(h("li", { class: "ai-model" },
        h("span", { class: "ai-model-name mono" }, name),
        builtin[name] ? h("span", { class: "ai-chip subtle" }, t("builtin")) : null,
        h("span", { class: "ai-model-tools" }, testBtn, rm),
        resultLine(S.modelResults[p.domain + "\n" + name])));
    });
    card.appendChild(list);
    var add = h("input", { class: "field", type: "text", placeholder: t("addModel"), spellcheck: "false" });
    var addBtn = h("button", { type: "button", class: "btn small" }, QEL.icon("plus"), t("add"));
    var doAdd = function () {
      var n = add.value.trim();
      if (!n || names.indexOf(n) >= 0) return;
      S.platforms[p.domain] = names.concat([n]);
      markDirty();
      render();
    };
    addBtn.addEventListener("click", doAdd);
    add.addEventListener("keydown", function (e) { if (e.key === "Enter") { e.preventDefault(); doAdd(); } });
    card.appendChild(h("div", { class: "field-row ai-add" }, add, addBtn));
    return card;
  }

  function render() {
    var pane = S.pane;
    if (!shown()) return;
    var scroll = pane.scrollTop;
    pane.textContent = "";
    if (!S.view) { pane.appendChild(h("p", { class: "setting-desc" }, t("loading"))); return; }

    if (S.view.credentials_unavailable) {
      pane.appendChild(h("div", { class: "ai-banner", role: "alert" }, QEL.icon("info"), h("span", null, t("credentialsUnavailable"))));
    }
    var prog = h("div", { class: "ai-reembed", hidden: true },
      h("div", { class: "ai-reembed-text" }, ""),
      h("div", { class: "ai-progress", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100" }, h("div", { class: "ai-progress-bar" })));
    pane.appendChild(prog);

    var slots = h("div", { class: "settings-group" }, h("h4", { class: "settings-group-title" }, t("slots")));
    SLOTS.forEach(function (s) { slots.appendChild(slotCard(s)); });
    pane.appendChild(slots);
    pane.appendChild(keysGroup());

    var plats = h("div", { class: "settings-group" }, h("h4", { class: "settings-group-title" }, t("platforms")),
      h("p", { class: "setting-desc" }, t("platformsDesc")));
    (S.view.platform_models || []).forEach(function (p) { plats.appendChild(platformCard(p)); });
    pane.appendChild(plats);

    var other = h("div", { class: "settings-group" }, h("h4", { class: "settings-group-title" }, t("other")));
    var ocr = h("input", { type: "checkbox", id: "aiImageOCR" });
    ocr.checked = S.imageOCR !== null ? S.imageOCR : !!S.view.image_ocr;
    ocr.addEventListener("change", function () { S.imageOCR = ocr.checked; markDirty(); });
    other.appendChild(h("div", { class: "setting-row" },
      h("div", { class: "setting-text" }, h("div", { class: "setting-label" }, t("imageOCR")), h("div", { class: "setting-desc" }, t("imageOCRDesc"))),
      h("div", { class: "setting-control" }, h("label", { class: "switch" }, ocr, h("span", { class: "switch-track" })))));
    pane.appendChild(other);

    var saveBtn = h("button", { type: "button", class: "btn primary", id: "aiSave", disabled: S.busy }, S.busy ? t("saving") : t("save"));
    saveBtn.addEventListener("click", save);
    var testAll = h("button", { type: "button", class: "btn", id: "aiTestAll" }, t("testAll"));
    testAll.addEventListener("click", function () { testSlots(SLOTS.slice()); });
    var reset = h("button", { type: "button", class: "btn ghost", id: "aiDiscard" }, t("discard"));
    reset.addEventListener("click", discard);
    pane.appendChild(h("div", { class: "ai-actions" + (isDirty() ? " dirty" : "") },
      h("span", { class: "ai-dirty-note" }, t("unsaved")), reset, testAll, saveBtn));
    pane.scrollTop = scroll;
    pollReembed();
  }

  // The settings pane shows this section (it is shared by all of them).
  function shown() {
    return !!(S.pane && S.pane.isConnected && S.pane.dataset.section === "ai");
  }

  function renderError(err) {
    if (!shown()) return;
    S.pane.textContent = "";
    S.pane.appendChild(h("p", { class: "field-error" }, (err && err.message) || t("loadFailed")));
  }

  QEL.aiSettings = {
    // The stored configuration changed elsewhere (the stored keys were
    // cleared): what is held goes, and a shown section loads it again.
    reload: function () {
      S.view = null;
      S.edits = {};
      S.platforms = {};
      S.imageOCR = null;
      S.results = {};
      S.modelResults = {};
      if (!shown()) return Promise.resolve();
      render();
      return load().then(render, renderError);
    },
  };

  QEL.settings.addSection({
    id: "ai",
    icon: "sparkle",
    title: "ai.title",
    render: function (pane) {
      S.pane = pane;
      render();
      load().then(render, renderError);
    },
  });
})();
