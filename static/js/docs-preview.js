"use strict";
// The preview of the document editor's split view, rendered block by
// block: the text is cut at blank lines outside fenced code and $$ math;
// after a change only the stretch of blocks from the first changed one to
// where the cuts fall as before is cut again and swapped (each block's HTML
// is kept by its text), and a block is rendered only once it comes near the
// visible part of the preview (found by its offset on a scroll, not by an
// observer over every block: that one costs the whole list on each frame).
// A long document so never holds the main thread. (Reference-style link
// definitions apply within their own block; a footnote's definition takes
// its indented paragraphs into its block.)
//
// It shows the source editor's text of the pane that docs-editor.js hands
// over (bind): schedulePreview() after a change, renderPreview() at once,
// clearPreview() when the pane shows something else.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var h = QEL.h;
  var renderHTML = QEL.docMarkdown.renderHTML, loadMarkdown = QEL.docMarkdown.loadMarkdown;
  var drawDiagrams = QEL.docDiagrams.drawDiagrams;
  var PREVIEW_MS = 250;
  // The editor pane's state and elements.
  var P = null, els = null;

  function schedulePreview() {
    clearTimeout(P.previewTimer);
    P.previewTimer = setTimeout(renderPreview, PREVIEW_MS);
  }

  var NEAR_PX = 800;
  var FENCE = /^\s{0,3}(`{3,}|~{3,})/, MATH = /^\s*\$\$\s*$/;
  var NOTE_DEF_LINE = QEL.docMarkdown.NOTE_DEF_LINE, INDENTED = /^( {4}|\t)/;
  // blocks: [{start, src, el}] in text order; the first `built` of them
  // have their elements, the children of body (a long document's are made
  // in slices after the first screen).
  var FIRST_BLOCKS = 120, SLICE_BLOCKS = 400;
  var preview = { cache: new Map(), body: null, frame: 0, text: "", blocks: [], built: 0, slice: 0 };

  // The blocks of `text` from `from` (0 or a block's start, where no fence
  // or formula is open): [{start, src}]. Before each further block,
  // `stopAt(offset)` may end the scan: {blocks, stop} (stop -1 at the end).
  function scanBlocks(text, from, stopAt) {
    var out = [], fence = "", math = false, start = -1, end = 0;
    // In a footnote's definition, a blank line ends the block only when
    // the next line is not indented.
    var note = false, gap = false;
    for (var pos = from; pos <= text.length;) {
      var nl = text.indexOf("\n", pos);
      if (nl < 0) nl = text.length;
      var line = text.slice(pos, nl);
      if (!fence && !math && line.trim() === "") {
        if (start >= 0 && note) {
          gap = true;
        } else {
          if (start >= 0) out.push({ start: start, src: text.slice(start, end) });
          start = -1;
        }
      } else {
        if (gap) {
          gap = false;
          if (!INDENTED.test(line)) {
            out.push({ start: start, src: text.slice(start, end) });
            start = -1;
          }
        }
        if (start < 0) {
          if (stopAt && out.length && stopAt(pos)) return { blocks: out, stop: pos };
          start = pos;
          note = NOTE_DEF_LINE.test(line);
        }
        var m = FENCE.exec(line);
        if (fence) {
          if (m && m[1][0] === fence[0] && m[1].length >= fence.length) fence = "";
        } else if (m) {
          fence = m[1];
        } else if (MATH.test(line)) {
          math = !math;
        }
        end = nl;
      }
      pos = nl + 1;
    }
    if (start >= 0) out.push({ start: start, src: text.slice(start, end) });
    return { blocks: out, stop: -1 };
  }

  // How many characters `old` and `text` share at their start (a) and, of
  // the rest, at their end (z).
  function sameEnds(old, text) {
    var n = Math.min(old.length, text.length), a = 0, z = 0;
    while (a < n && old.charCodeAt(a) === text.charCodeAt(a)) a++;
    while (z < n - a && old.charCodeAt(old.length - 1 - z) === text.charCodeAt(text.length - 1 - z)) z++;
    return { a: a, z: z };
  }

  // The change from `old` to `text` as blocks: the old blocks [from, to)
  // give way to `blocks`; the old blocks from `to` on move by `delta`.
  function changedBlocks(old, text, oldBlocks) {
    var ends = sameEnds(old, text), a = ends.a, z = ends.z;
    var delta = text.length - old.length;
    // The last block starting at or before the first change.
    var lo = 0, hi = oldBlocks.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (oldBlocks[mid].start <= a) lo = mid + 1;
      else hi = mid;
    }
    var from = Math.max(0, lo - 1);
    var begin = lo ? oldBlocks[from].start : 0;
    var to = oldBlocks.length;
    var tailFrom = old.length - z;
    var scan = scanBlocks(text, begin, function (pos) {
      var was = pos - delta;
      if (was < tailFrom) return false;
      var l = from, r = oldBlocks.length;
      while (l < r) {
        var m = (l + r) >> 1;
        if (oldBlocks[m].start < was) l = m + 1;
        else r = m;
      }
      if (l < oldBlocks.length && oldBlocks[l].start === was) { to = l; return true; }
      return false;
    });
    if (scan.stop < 0) to = oldBlocks.length;
    return { from: from, to: to, blocks: scan.blocks, delta: delta };
  }

  function blockHTML(src) {
    var html = preview.cache.get(src);
    if (html === undefined) {
      html = renderHTML(src);
      if (html == null) html = h("div", null, src).innerHTML;
      preview.cache.set(src, html);
    }
    return html;
  }

  function blockEl(src) {
    var el = h("div", { class: /^ {0,3}#{1,3}[ \t]/.test(src) ? "md-block md-head pending" : "md-block pending" });
    el._src = src;
    el._pending = true;
    // Rough height until it is rendered: a line per 70 characters.
    el.style.minHeight = Math.min(40, 1 + Math.ceil(src.length / 70)) * 1.6 + "em";
    return el;
  }

  // Renders the pending blocks within NEAR_PX of the visible part. The
  // blocks stand in text order, so a binary search finds the first one.
  function fillVisible() {
    preview.frame = 0;
    var body = preview.body;
    if (!body || P.mode !== "split" || els.preview.hidden) return;
    var blocks = body.children, n = blocks.length;
    if (!n) return;
    var top = els.preview.scrollTop - NEAR_PX;
    var bottom = els.preview.scrollTop + els.preview.clientHeight + NEAR_PX;
    var lo = 0, hi = n - 1;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      var b = blocks[mid];
      if (b.offsetTop + b.offsetHeight < top) lo = mid + 1;
      else hi = mid;
    }
    // Filling changes heights below: read each block's place as it comes.
    for (var i = lo; i < n && blocks[i].offsetTop < bottom; i++) {
      var el = blocks[i];
      if (!el._pending) continue;
      el._pending = false;
      el.classList.remove("pending");
      el.style.minHeight = "";
      el.innerHTML = blockHTML(el._src);
      drawDiagrams(el);
    }
  }

  function scheduleFill() {
    if (!preview.frame) preview.frame = requestAnimationFrame(fillVisible);
  }

  function clearPreview() {
    if (preview.frame) cancelAnimationFrame(preview.frame);
    clearTimeout(preview.slice);
    preview.frame = preview.slice = 0;
    preview.body = null;
    preview.text = "";
    preview.blocks = [];
    preview.built = 0;
    els.preview.textContent = "";
  }

  // Makes the elements of up to `count` more blocks.
  function buildBlocks(count) {
    var list = preview.blocks, stop = Math.min(list.length, preview.built + count);
    if (preview.built >= stop) return;
    var frag = document.createDocumentFragment();
    for (var i = preview.built; i < stop; i++) list[i].el = frag.appendChild(blockEl(list[i].src));
    preview.body.appendChild(frag);
    preview.built = stop;
  }

  function buildRest() {
    clearTimeout(preview.slice);
    preview.slice = 0;
    if (!preview.body || preview.built >= preview.blocks.length) return;
    preview.slice = setTimeout(function () {
      buildBlocks(SLICE_BLOCKS);
      scheduleFill();
      buildRest();
    }, 0);
  }

  function renderPreview() {
    clearTimeout(P.previewTimer);
    if (P.mode !== "split") return;
    loadMarkdown().then(function () {
      if (P.mode !== "split" || !P.cm) return;
      var text = P.cm.state.doc.toString();
      if (!preview.body || preview.body.parentNode !== els.preview) {
        clearPreview();
        preview.body = els.preview.appendChild(h("div", { class: "markdown-body doc-preview-body" }));
      } else if (text === preview.text) {
        return;
      }
      var old = preview.blocks, built = preview.built;
      var c = changedBlocks(preview.text, text, old);
      // Only the elements of built blocks are swapped; the rest are made
      // when their turn comes.
      if (c.from < built) {
        var stop = Math.min(c.to, built);
        var anchor = c.to < built ? old[c.to].el : null;
        for (var i = c.from; i < stop; i++) old[i].el.remove();
        var frag = document.createDocumentFragment();
        c.blocks.forEach(function (b) { b.el = frag.appendChild(blockEl(b.src)); });
        preview.body.insertBefore(frag, anchor);
        built = c.to <= built ? built + c.blocks.length - (c.to - c.from) : c.from + c.blocks.length;
      }
      for (var k = c.to; k < old.length; k++) old[k].start += c.delta;
      preview.blocks = old.slice(0, c.from).concat(c.blocks, old.slice(c.to));
      preview.built = built;
      preview.text = text;
      // The cache keeps what the blocks hold, and what they held lately.
      if (preview.cache.size > 2 * preview.blocks.length + 200) {
        var keep = new Map();
        preview.blocks.forEach(function (b) { if (preview.cache.has(b.src)) keep.set(b.src, preview.cache.get(b.src)); });
        preview.cache = keep;
      }
      buildBlocks(FIRST_BLOCKS - preview.built);
      buildRest();
      scheduleFill();
    });
  }

  QEL.docPreview = {
    bind: function (state, elements) { P = state; els = elements; },
    schedulePreview: schedulePreview,
    renderPreview: renderPreview,
    clearPreview: clearPreview,
    scheduleFill: scheduleFill,
    scanBlocks: scanBlocks,
    sameEnds: sameEnds,
  };
})();
