"use strict";
// The Write view's text, given back in the file's own bytes. Vditor keeps a
// document as its DOM and hands back Markdown of its own make: tables
// padded, "[X]" for a done task, list items renumbered, trailing spaces,
// blank lines and the final newline dropped. Saving that text would
// rewrite the whole file for one keystroke. So each text the editor is
// filled with is kept beside the editor's own text of it (its "form"), and
// on the way out only what the person changed between that form and the
// editor's text now is carried into the file's text:
//
//   base  --(the editor's rewrite)-->  form  --(the person's edits)-->  edited
//
// 1. base and form are lined up line by line (lines the rewrite left alone
//    are the same in both): the result is a list of sections, each either
//    equal in both or a stretch the rewrite changed.
// 2. form and edited are lined up the same way; the stretches that differ
//    are the person's edits.
// 3. Each edit is carried into the base through the sections it touches:
//    within an equal section it applies as it stands; in a rewritten one the
//    base and the form are lined up word by word, and each change lands
//    where its neighbouring text sits in the base. What the editor only
//    re-laid out around an edit (a table's padding and rule, list numbers)
//    is left out. Where a change cannot be placed, the editor's text of the
//    sections it touches replaces the base's: what was typed is never lost.
//
// Everything the person did not touch keeps the base's bytes: front matter,
// the final newline, spacing, list markers, footnotes, line ends. A text
// with CRLF line ends is worked on with LF ends and given its own back.
// Plain functions: node's test runner loads this file as well
// (module.exports there, QEL.docMerge in the page).
//
//   var kept = QEL.docMerge.start(fileText, function () { return vditor.getValue(); });
//   ... later: save(kept.merge(vditor.getValue()));
(function (root, factory) {
  var api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else {
    root.QEL = root.QEL || {};
    root.QEL.docMerge = api;
  }
})(typeof self !== "undefined" ? self : this, function () {
  // Bounds on the word-level alignments: edits (Myers' D) and the work
  // they may take. Beyond them a stretch counts as not placeable.
  var MAX_EDITS = 2000;
  var MAX_WORK = 4e7;

  // ---- Line ends ------------------------------------------------------------------

  function toLF(text) {
    return text.indexOf("\r") < 0 ? text : text.replace(/\r\n?/g, "\n");
  }

  // `text` (LF line ends) with the line ends of `reference`: lines equal
  // to the reference's at the start and at the end keep theirs, the lines
  // between take the reference's most common one.
  function keepLineEnds(reference, text) {
    if (reference.indexOf("\r") < 0 || text.indexOf("\r") >= 0) return text;
    var ref = [], ends = [], re = /\r\n|\r|\n/g, at = 0, m, count = { "\n": 0, "\r\n": 0, "\r": 0 };
    while ((m = re.exec(reference))) {
      ref.push(reference.slice(at, m.index));
      ends.push(m[0]);
      count[m[0]]++;
      at = m.index + m[0].length;
    }
    ref.push(reference.slice(at));
    var usual = count["\r\n"] >= count["\n"] && count["\r\n"] >= count["\r"] ? "\r\n" : count["\n"] >= count["\r"] ? "\n" : "\r";
    var cur = text.split("\n"), n = ref.length, k = cur.length;
    var a = 0;
    while (a < n && a < k && ref[a] === cur[a]) a++;
    var z = 0;
    while (z < n - a && z < k - a && ref[n - 1 - z] === cur[k - 1 - z]) z++;
    var out = new Array(2 * k - 1);
    for (var i = 0; i < k; i++) {
      out[2 * i] = cur[i];
      if (i === k - 1) break;
      // The end after line i: the reference's where the line before it
      // or the line after it is one of the unchanged ones.
      var end = usual;
      if (i < a && i < n - 1) end = ends[i];
      else if (i + 1 >= k - z && n - k + i >= 0) end = ends[n - k + i];
      out[2 * i + 1] = end;
    }
    return out.join("");
  }

  // ---- Sequences --------------------------------------------------------------------

  // The common runs of a[a0, a1) and b[b0, b1) (arrays of numbers) as
  // [ai, bi, length], in order, by Myers' walk; null past `maxD` edits.
  // trace[d] keeps the furthest reach of diagonals -d-1 .. d+1 before
  // step d.
  function myers(a, a0, a1, b, b0, b1, maxD) {
    var n = a1 - a0, m = b1 - b0;
    if (maxD > n + m) maxD = n + m;
    var off = maxD + 1, v = new Int32Array(2 * maxD + 3), trace = [];
    for (var d = 0; d <= maxD; d++) {
      trace.push(v.slice(off - d - 1, off + d + 2));
      for (var k = -d; k <= d; k += 2) {
        var x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
        var y = x - k;
        while (x < n && y < m && a[a0 + x] === b[b0 + y]) { x++; y++; }
        v[off + k] = x;
        if (x >= n && y >= m) return backtrack(trace, d, k, n, a0, b0);
      }
    }
    return null;
  }

  function backtrack(trace, d, k, x, a0, b0) {
    var runs = [];
    for (; d > 0; d--) {
      var v = trace[d], at = d + 1;
      var down = k === -d || (k !== d && v[at + k - 1] < v[at + k + 1]);
      var pk = down ? k + 1 : k - 1;
      var px = v[at + pk], py = px - pk;
      var sx = down ? px : px + 1, sy = down ? py + 1 : py;
      if (x > sx) runs.push([a0 + sx, b0 + sy, x - sx]);
      x = px;
      k = pk;
    }
    if (x > 0) runs.push([a0, b0, x]);
    return runs.reverse();
  }

  // The matching lines of two lists of lines as [i, j] pairs in order:
  // equal lines at both ends, then lines found once on each side as
  // anchors (their longest increasing run), then the same between each
  // two anchors; a short stretch without any gets Myers' walk.
  function matchLines(a, b) {
    var pairs = [];
    var ids = new Map();
    var id = function (s) {
      var v = ids.get(s);
      if (v === undefined) { v = ids.size; ids.set(s, v); }
      return v;
    };
    var stack = [[0, a.length, 0, b.length]];
    // Stretches are worked in text order: each pushes its parts back to front.
    while (stack.length) {
      var job = stack.pop();
      if (job.length === 2) { pairs.push(job); continue; }
      var a0 = job[0], a1 = job[1], b0 = job[2], b1 = job[3];
      while (a0 < a1 && b0 < b1 && a[a0] === b[b0]) pairs.push([a0++, b0++]);
      var tail = [];
      while (a1 > a0 && b1 > b0 && a[a1 - 1] === b[b1 - 1]) tail.push([--a1, --b1]);
      var parts = [];
      if (a0 < a1 && b0 < b1) {
        var anchors = uniqueAnchors(a, a0, a1, b, b0, b1);
        if (anchors.length) {
          var pa = a0, pb = b0;
          anchors.forEach(function (p) {
            parts.push([pa, p[0], pb, p[1]], p);
            pa = p[0] + 1;
            pb = p[1] + 1;
          });
          parts.push([pa, a1, pb, b1]);
        } else if ((a1 - a0) + (b1 - b0) <= 4000) {
          var ia = [], ib = [];
          for (var i = a0; i < a1; i++) ia.push(id(a[i]));
          for (var j = b0; j < b1; j++) ib.push(id(b[j]));
          var runs = myers(ia, 0, ia.length, ib, 0, ib.length, 400) || [];
          runs.forEach(function (r) {
            for (var t = 0; t < r[2]; t++) parts.push([a0 + r[0] + t, b0 + r[1] + t]);
          });
        }
      }
      for (var q = tail.length - 1; q >= 0; q--) parts.push(tail[q]);
      for (var w = parts.length - 1; w >= 0; w--) stack.push(parts[w]);
    }
    return pairs;
  }

  // Lines that occur once in a[a0, a1) and once in b[b0, b1), as [i, j]
  // pairs forming the longest run increasing on both sides.
  function uniqueAnchors(a, a0, a1, b, b0, b1) {
    var seen = new Map();
    for (var i = a0; i < a1; i++) {
      var e = seen.get(a[i]);
      if (e) e.na++;
      else seen.set(a[i], { na: 1, nb: 0, i: i, j: -1 });
    }
    for (var j = b0; j < b1; j++) {
      var f = seen.get(b[j]);
      if (f) { f.nb++; f.j = j; }
    }
    var cand = [];
    seen.forEach(function (v) { if (v.na === 1 && v.nb === 1) cand.push(v); });
    if (!cand.length) return [];
    cand.sort(function (x, y) { return x.i - y.i; });
    // Patience sorting over the b side.
    var tops = [], prev = new Array(cand.length);
    for (var c = 0; c < cand.length; c++) {
      var lo = 0, hi = tops.length;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        if (cand[tops[mid]].j < cand[c].j) lo = mid + 1;
        else hi = mid;
      }
      prev[c] = lo ? tops[lo - 1] : -1;
      tops[lo] = c;
    }
    var out = [];
    for (var t = tops[tops.length - 1]; t >= 0; t = prev[t]) out.push([cand[t].i, cand[t].j]);
    return out.reverse();
  }

  // ---- Sections ---------------------------------------------------------------------

  function linesOf(text, from, to) {
    var lines = [], starts = [];
    for (var pos = from; ;) {
      var nl = text.indexOf("\n", pos);
      if (nl < 0 || nl >= to) nl = to;
      lines.push(text.slice(pos, nl));
      starts.push(pos);
      if (nl >= to) break;
      pos = nl + 1;
    }
    return { lines: lines, starts: starts };
  }

  // a and b as sections {a0, a1, b0, b1, eq} covering both texts in order:
  // an eq section holds the same text on both sides, the others one
  // changed line or what lies between two matched lines. Only a[from, aTo)
  // and b[from, bTo) are looked at: the texts are known to be equal before
  // and after.
  function sections(a, b, from, aTo, bTo) {
    var la = linesOf(a, from, aTo), lb = linesOf(b, from, bTo);
    var pairs = matchLines(la.lines, lb.lines);
    var out = [];
    var push = function (a0, a1, b0, b1) {
      if (a0 === a1 && b0 === b1) return;
      var eq = a1 - a0 === b1 - b0 && a.slice(a0, a1) === b.slice(b0, b1);
      var last = out[out.length - 1];
      if (last && last.eq && eq) { last.a1 = a1; last.b1 = b1; return; }
      out.push({ a0: a0, a1: a1, b0: b0, b1: b1, eq: eq });
    };
    push(0, from, 0, from);
    var pa = from, pb = from;
    for (var p = 0; p < pairs.length; p++) {
      var i = pairs[p][0], j = pairs[p][1];
      var sa = la.starts[i], sb = lb.starts[j];
      // What lies between this line and the one matched before (line ends
      // included), then the line itself.
      push(pa, sa, pb, sb);
      pa = sa + la.lines[i].length;
      pb = sb + lb.lines[j].length;
      push(sa, pa, sb, pb);
    }
    push(pa, aTo, pb, bTo);
    push(aTo, a.length, bTo, b.length);
    return out;
  }

  // ---- Words ------------------------------------------------------------------------

  // The words of `text` (runs of ASCII letters and digits, and every other
  // character but spaces and tabs alone), as ids (word -> number in `ids`)
  // and their offsets.
  function words(text, ids) {
    var id = [], at = [], end = [];
    var n = text.length;
    for (var i = 0; i < n;) {
      var c = text.charCodeAt(i), j = i + 1;
      if (c === 32 || c === 9) { i++; continue; }
      if (isAlnum(c)) while (j < n && isAlnum(text.charCodeAt(j))) j++;
      else if (c >= 0xd800 && c < 0xdc00 && j < n) j++;
      var w = text.slice(i, j), v = ids.get(w);
      if (v === undefined) { v = ids.size; ids.set(w, v); }
      id.push(v);
      at.push(i);
      end.push(j);
      i = j;
    }
    return { id: id, at: at, end: end };
  }

  function isAlnum(c) {
    return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
  }

  // The common runs of two texts as [ai, bi, length] character runs, in
  // order: the words they share (spaces between them do not count), and
  // the common ends of each two differing stretches between. null when
  // they are too far apart to line up.
  function alignText(a, b) {
    if (a === b) return a.length ? [[0, 0, a.length]] : [];
    var ids = new Map(), wa = words(a, ids), wb = words(b, ids);
    var na = wa.id.length, nb = wb.id.length;
    var p = 0;
    while (p < na && p < nb && wa.id[p] === wb.id[p]) p++;
    var s = 0;
    while (s < na - p && s < nb - p && wa.id[na - 1 - s] === wb.id[nb - 1 - s]) s++;
    var budget = Math.min(MAX_EDITS, Math.floor(MAX_WORK / Math.max(1, na + nb - 2 * p - 2 * s)));
    var mid = myers(wa.id, p, na - s, wb.id, p, nb - s, budget);
    if (!mid) return null;
    var wordRuns = [];
    if (p) wordRuns.push([0, 0, p]);
    wordRuns = wordRuns.concat(mid);
    if (s) wordRuns.push([na - s, nb - s, s]);
    var runs = [];
    var add = function (ai, bi, len) {
      if (len <= 0) return;
      var last = runs[runs.length - 1];
      if (last && last[0] + last[2] === ai && last[1] + last[2] === bi) last[2] += len;
      else runs.push([ai, bi, len]);
    };
    var ca = 0, cb = 0;
    // Differing stretches a[ca, ea) and b[cb, eb): their common ends.
    var gap = function (ea, eb) {
      var x = 0, la = ea - ca, lb = eb - cb;
      while (x < la && x < lb && a.charCodeAt(ca + x) === b.charCodeAt(cb + x)) x++;
      var y = 0;
      while (y < la - x && y < lb - x && a.charCodeAt(ea - 1 - y) === b.charCodeAt(eb - 1 - y)) y++;
      add(ca, cb, x);
      add(ea - y, eb - y, y);
    };
    wordRuns.forEach(function (r) {
      // Words r[0].. and r[1].. match one for one; so do the spaces
      // between them where they are the same.
      for (var t = 0; t < r[2]; t++) {
        var ia = r[0] + t, ib = r[1] + t;
        gap(wa.at[ia], wb.at[ib]);
        add(wa.at[ia], wb.at[ib], wa.end[ia] - wa.at[ia]);
        ca = wa.end[ia];
        cb = wb.end[ib];
      }
    });
    gap(a.length, b.length);
    return runs;
  }

  // ---- Carrying edits into the base ------------------------------------------------

  var SPACES = /^[ \t]*$/;
  var RULE_LINE = /^[ \t]*\|?(?:[ \t]*:?-+:?[ \t]*\|)+(?:[ \t]*:?-+:?[ \t]*)?$/;
  var ORDERED = /^[ \t]*(?:>[ \t]*)*\d{1,9}[.)]/;

  function lineAround(text, x) {
    var s = text.lastIndexOf("\n", x - 1) + 1, e = text.indexOf("\n", x);
    return { start: s, text: text.slice(s, e < 0 ? text.length : e) };
  }

  // What the editor re-lays out by itself around an edit, never what a
  // person types: the padding of a table's cells, the dashes of its rule
  // line, the number of an ordered list's item (where the base numbers
  // its items otherwise). `placed`: whether the change has a place in the
  // base.
  function isLayout(form, x, y, text, placed) {
    var removed = form.slice(x, y);
    if (SPACES.test(removed) && SPACES.test(text)) {
      var l = x, r = y;
      while (l > 0 && (form[l - 1] === " " || form[l - 1] === "\t")) l--;
      while (r < form.length && (form[r] === " " || form[r] === "\t")) r++;
      return !placed || form[l - 1] === "|" || form[r] === "|";
    }
    var line = lineAround(form, x);
    if (/^[-:]*$/.test(removed) && /^[-:]*$/.test(text)) return RULE_LINE.test(line.text);
    if (!placed && /^\d*$/.test(removed) && /^\d*$/.test(text)) {
      var m = ORDERED.exec(line.text);
      return !!m && y < line.start + m[0].length;
    }
    return false;
  }

  // The place in the base of position `x` of the form, given their common
  // runs [base, form, length]: inside a run, or at the end of one (before
  // what the base has there of its own), or at the start of one. -1 when
  // the position lies in text only the form has.
  function placeOf(runs, x) {
    var r = runs[runAt(runs, x)];
    return r && r[1] <= x ? r[0] + (x - r[1]) : -1;
  }

  // The first run that ends at or after form position x.
  function runAt(runs, x) {
    var lo = 0, hi = runs.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (runs[mid][1] + runs[mid][2] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // One stretch of the base, the form and the edited text, with the runs
  // the base and the form share: the base with the edits between form
  // and edited carried into it, or null when one of them has no place.
  function carry(base, form, edited, runs) {
    if (!runs) return null;
    var same = alignText(form, edited);
    if (!same) return null;
    var out = [], at = 0;
    // form[x, y) became edited[u, v).
    var change = function (x, y, u, v) {
      if (x === y && u === v) return true;
      var bx = placeOf(runs, x), by = y === x ? bx : placeOf(runs, y);
      if (isLayout(form, x, y, edited.slice(u, v), bx >= at && by >= bx)) return true;
      var k = runAt(runs, x);
      if (bx < 0) {
        // x lies in spaces only the form has (a table cell's padding, say):
        // the change reaches back over them to the run before, and what
        // the edited text has there goes with it.
        var r = runs[k - 1], x0 = r ? r[1] + r[2] : 0, u0 = u - (x - x0);
        if (u0 < 0 || !SPACES.test(form.slice(x0, x)) || form.slice(x0, x) !== edited.slice(u0, u)) return false;
        bx = r ? r[0] + r[2] : 0;
        u = u0;
      }
      if (by < 0) {
        // y lies in such spaces: they end at the next run.
        var q = runs[runAt(runs, y)], y1 = q ? q[1] : form.length;
        if (!SPACES.test(form.slice(y, y1))) return false;
        by = q ? q[0] : base.length;
      }
      if (bx < at || by < bx) return false;
      out.push(base.slice(at, bx), edited.slice(u, v));
      at = by;
      return true;
    };
    var x = 0, u = 0;
    for (var i = 0; i <= same.length; i++) {
      var r = same[i] || [form.length, edited.length, 0];
      if (!change(x, r[0], u, r[1])) return null;
      x = r[0] + r[2];
      u = r[1] + r[2];
    }
    out.push(base.slice(at));
    return out.join("");
  }

  // ---- The kept text ---------------------------------------------------------------

  // The text the editor was filled with, in the file's form; `form`: the
  // editor's own text of it, or a function that gives it when first
  // needed. merge(edited) -> the file's text for the editor's text now.
  function start(base, form) {
    var lf = toLF(base);
    var formText = typeof form === "string" ? form : null;
    var parts = null;          // base | form sections
    var aligned = new Map();   // section index -> common runs of a rewritten section

    function theForm() {
      if (formText === null) formText = String(form());
      return formText;
    }

    function theParts() {
      if (!parts) parts = sectionsOf(lf, theForm());
      return parts;
    }

    function runsOf(k) {
      var s = parts[k];
      if (s.eq) return [[0, 0, s.a1 - s.a0]];
      if (!aligned.has(k)) aligned.set(k, alignText(lf.slice(s.a0, s.a1), formText.slice(s.b0, s.b1)));
      return aligned.get(k);
    }

    // The common runs of sections from .. to, from those of each.
    function runsOver(from, to) {
      var out = [];
      for (var k = from; k <= to; k++) {
        var r = runsOf(k);
        if (!r) return null;
        var da = parts[k].a0 - parts[from].a0, db = parts[k].b0 - parts[from].b0;
        for (var i = 0; i < r.length; i++) out.push([r[i][0] + da, r[i][1] + db, r[i][2]]);
      }
      return out;
    }

    function mergeLF(edited) {
      var f = theForm(), S = theParts();
      // The person's edits: where form and edited differ, each cut down
      // to the characters that differ.
      var edits = sectionsOf(f, edited).filter(function (s) { return !s.eq; });
      edits.forEach(function (e) { narrow(f, edited, e); });
      // Each edit with the sections of base | form it touches; edits
      // touching the same sections go together.
      var groups = [];
      edits.forEach(function (e) {
        var r = touched(S, e.a0, e.a1);
        var g = groups[groups.length - 1];
        if (g && r[0] <= g.to) {
          g.to = Math.max(g.to, r[1]);
          g.last = e;
        } else {
          groups.push({ from: r[0], to: r[1], first: e, last: e });
        }
      });
      var out = [], at = 0;
      groups.forEach(function (g) {
        var a = S[g.from], z = S[g.to];
        var e0 = g.first.b0 - (g.first.a0 - a.b0), e1 = g.last.b1 + (z.b1 - g.last.a1);
        var mine = edited.slice(e0, e1);
        var text = carry(lf.slice(a.a0, z.a1), f.slice(a.b0, z.b1), mine, runsOver(g.from, g.to));
        out.push(lf.slice(at, a.a0), text === null ? mine : text);
        at = z.a1;
      });
      out.push(lf.slice(at));
      return out.join("");
    }

    function merge(edited) {
      edited = String(edited);
      try {
        if (edited === theForm()) return base;
        return keepLineEnds(base, mergeLF(edited));
      } catch (e) {
        // Never lose what was typed: the editor's own text then.
        if (typeof console !== "undefined") console.error(e);
        return keepLineEnds(base, edited);
      }
    }

    return { base: base, form: theForm, merge: merge };
  }

  // The sections of a and b, the common start and end left as they are.
  function sectionsOf(a, b) {
    var p = commonStart(a, b);
    var n = Math.min(a.length, b.length) - p, s = 0;
    while (s < n && a.charCodeAt(a.length - 1 - s) === b.charCodeAt(b.length - 1 - s)) s++;
    var from = p > 0 ? a.lastIndexOf("\n", p - 1) + 1 : 0;
    // The common end from the start of a line (a line cut there would
    // line up a part of a line with a whole one).
    var ea = a.length - s, eb = b.length - s;
    while (s > 0 && a.charCodeAt(ea) !== 10) { ea++; eb++; s--; }
    var out = sections(a, b, from, ea, eb);
    return out.length ? out : [{ a0: 0, a1: 0, b0: 0, b1: 0, eq: true }];
  }

  // An edit {a0, a1 (form), b0, b1 (edited)} cut down to where the two
  // differ.
  function narrow(f, e, s) {
    var la = s.a1 - s.a0, lb = s.b1 - s.b0, x = 0;
    while (x < la && x < lb && f.charCodeAt(s.a0 + x) === e.charCodeAt(s.b0 + x)) x++;
    var y = 0;
    while (y < la - x && y < lb - x && f.charCodeAt(s.a1 - 1 - y) === e.charCodeAt(s.b1 - 1 - y)) y++;
    s.a0 += x; s.b0 += x; s.a1 -= y; s.b1 -= y;
  }

  // The first and last of the sections S (by their form side) that the
  // form's stretch [x0, x1) touches; a bare insertion goes to the equal
  // section it borders.
  function touched(S, x0, x1) {
    var lo = 0, hi = S.length - 1;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (S[mid].b1 < x0 || (S[mid].b1 === x0 && x1 > x0)) lo = mid + 1;
      else hi = mid;
    }
    var first = lo;
    if (x1 === x0) {
      var next = S[first + 1];
      if (!S[first].eq && S[first].b1 === x0 && next && next.eq && next.b0 === x0) first++;
      return [first, first];
    }
    var last = first;
    while (last + 1 < S.length && S[last + 1].b0 < x1) last++;
    return [first, last];
  }

  function commonStart(a, b) {
    var n = Math.min(a.length, b.length), i = 0;
    while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
    return i;
  }

  return { start: start, keepLineEnds: keepLineEnds, toLF: toLF, alignText: alignText };
});
