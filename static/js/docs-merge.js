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
//    are the person's edits. (After an edit the editor writes footnote and
//    link definitions at the end; those are put back where the form has
//    them first.)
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

  // The line ends of a text worked on with LF ends (`lf`, made from
  // `text` by toLF): ends.base(from, to) is text's own part for
  // lf[from, to), ends.of(s) gives new text `s` the text's most common
  // line end.
  function lineEnds(text, lf) {
    if (lf === text) return { base: function (from, to) { return lf.slice(from, to); }, of: function (s) { return s; } };
    // Where in lf a CRLF became one LF.
    var folded = [], crlf = 0, lone = 0, lfs = 0;
    for (var i = text.indexOf("\r"), k = 0; i >= 0; i = text.indexOf("\r", i + 1)) {
      if (text.charCodeAt(i + 1) === 10) { folded.push(i - k); k++; crlf++; } else lone++;
    }
    for (var j = lf.indexOf("\n"); j >= 0; j = lf.indexOf("\n", j + 1)) lfs++;
    lfs -= crlf + lone;
    var usual = crlf >= lfs && crlf >= lone ? "\r\n" : lfs >= lone ? "\n" : "\r";
    var at = function (x) {
      var lo = 0, hi = folded.length;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        if (folded[mid] < x) lo = mid + 1;
        else hi = mid;
      }
      return x + lo;
    };
    return {
      base: function (from, to) { return text.slice(at(from), at(to)); },
      of: function (s) { return usual === "\n" ? s : s.replace(/\n/g, usual); },
    };
  }

  // `text` (LF line ends) with the line ends of `reference`: the lines
  // at the start and at the end that are the same keep theirs, the lines
  // between take the reference's most common one.
  function keepLineEnds(reference, text) {
    if (reference.indexOf("\r") < 0 || text.indexOf("\r") >= 0) return text;
    var lf = toLF(reference), ends = lineEnds(reference, lf);
    if (lf === text) return reference;
    var p = commonStart(lf, text);
    p = p > 0 ? lf.lastIndexOf("\n", p - 1) + 1 : 0;
    var q = lf.length - commonEnd(lf, text, Math.min(lf.length, text.length) - p);
    if (q > 0 && lf.charCodeAt(q - 1) !== 10) {
      var nl = lf.indexOf("\n", q);
      q = nl < 0 ? lf.length : nl + 1;
    }
    return ends.base(0, p) + ends.of(text.slice(p, text.length - (lf.length - q))) + ends.base(q, lf.length);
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
  // two anchors. A stretch without any is looked at again by the lines'
  // words (lineKey), and where that finds no anchor either, lines in the
  // same places that look alike pair up, or a short stretch gets Myers'
  // walk.
  function matchLines(a, b) {
    var ka = [], kb = [];
    var keys = function (k, lines, from, to) {
      for (var i = from; i < to; i++) if (k[i] === undefined) k[i] = lineKey(lines[i]);
      return k;
    };
    var pairs = [], ids = new Map();
    var id = function (s) {
      var v = ids.get(s);
      if (v === undefined) { v = ids.size; ids.set(s, v); }
      return v;
    };
    var stack = [[0, a.length, 0, b.length, false]];
    // Stretches are worked in text order: each pushes its parts back to front.
    while (stack.length) {
      var job = stack.pop();
      if (job.length === 2) { pairs.push(job); continue; }
      var a0 = job[0], a1 = job[1], b0 = job[2], b1 = job[3], loose = job[4];
      var A = loose ? keys(ka, a, a0, a1) : a, B = loose ? keys(kb, b, b0, b1) : b;
      while (a0 < a1 && b0 < b1 && A[a0] === B[b0]) pairs.push([a0++, b0++]);
      var tail = [];
      while (a1 > a0 && b1 > b0 && A[a1 - 1] === B[b1 - 1]) tail.push([--a1, --b1]);
      var parts = [];
      if (a0 < a1 && b0 < b1) {
        var anchors = uniqueAnchors(A, a0, a1, B, b0, b1);
        if (anchors.length) {
          var pa = a0, pb = b0;
          anchors.forEach(function (p) {
            parts.push([pa, p[0], pb, p[1], loose], p);
            pa = p[0] + 1;
            pb = p[1] + 1;
          });
          parts.push([pa, a1, pb, b1, loose]);
        } else if (!loose) {
          parts.push([a0, a1, b0, b1, true]);
        } else if (alike(A, a0, a1, B, b0, b1, parts)) {
          // (Each line rewritten in place, blank lines added or dropped.)
        } else if ((a1 - a0) + (b1 - b0) <= 4000) {
          var ia = [], ib = [];
          for (var i = a0; i < a1; i++) ia.push(id(A[i]));
          for (var j = b0; j < b1; j++) ib.push(id(B[j]));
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

  // Where a[a0, a1) and b[b0, b1) hold as many lines with text, each like
  // the one in its place on the other side, those pairs go to `out`.
  function alike(a, a0, a1, b, b0, b1, out) {
    var na = [], nb = [];
    for (var i = a0; i < a1; i++) if (a[i]) na.push(i);
    for (var j = b0; j < b1; j++) if (b[j]) nb.push(j);
    if (!na.length || na.length !== nb.length) return false;
    for (var k = 0; k < na.length; k++) {
      var x = a[na[k]], y = b[nb[k]], n = Math.min(x.length, y.length), p = 0, s = 0;
      while (p < n && x[p] === y[p]) p++;
      while (s < n - p && x[x.length - 1 - s] === y[y.length - 1 - s]) s++;
      if (p + s < Math.min(8, Math.ceil(n / 2))) return false;
    }
    for (var t = 0; t < na.length; t++) out.push([na[t], nb[t]]);
    return true;
  }

  // Lines that occur once in a[a0, a1) and once in b[b0, b1), as [i, j]
  // pairs forming the longest run increasing on both sides.
  function uniqueAnchors(a, a0, a1, b, b0, b1) {
    // line -> its index on that side, or -1 when it occurs more than once
    var inA = new Map(), inB = new Map();
    for (var i = a0; i < a1; i++) inA.set(a[i], inA.has(a[i]) ? -1 : i);
    for (var j = b0; j < b1; j++) inB.set(b[j], inB.has(b[j]) ? -1 : j);
    // In b's order; patience sorting over a's side.
    var ci = [], cj = [];
    for (j = b0; j < b1; j++) {
      var x = inA.get(b[j]);
      if (x !== undefined && x >= 0 && inB.get(b[j]) === j) { ci.push(x); cj.push(j); }
    }
    if (!ci.length) return [];
    var tops = [], prev = new Int32Array(ci.length);
    for (var c = 0; c < ci.length; c++) {
      var lo = 0, hi = tops.length;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        if (ci[tops[mid]] < ci[c]) lo = mid + 1;
        else hi = mid;
      }
      prev[c] = lo ? tops[lo - 1] : -1;
      tops[lo] = c;
    }
    var out = [];
    for (var t = tops[tops.length - 1]; t >= 0; t = prev[t]) out.push([ci[t], cj[t]]);
    return out.reverse();
  }

  // ---- Sections ---------------------------------------------------------------------

  // The lines of text[from, to) that hold more than spaces, and where each
  // starts. (Blank lines only part blocks: they go with what lies between
  // two lines.)
  function linesOf(text, from, to) {
    var lines = [], starts = [];
    for (var pos = from; ;) {
      var nl = text.indexOf("\n", pos);
      if (nl < 0 || nl >= to) nl = to;
      var c = text.charCodeAt(pos);
      if (nl > pos && ((c !== 32 && c !== 9) || !SPACES.test(text.slice(pos, nl)))) {
        lines.push(text.slice(pos, nl));
        starts.push(pos);
      }
      if (nl >= to) break;
      pos = nl + 1;
    }
    return { lines: lines, starts: starts };
  }

  // Lines are matched by their words: the editor's rewrite of a line
  // changes its spacing (a table row's padding, a list item's indent) or
  // the case of a task's mark, rarely more.
  function lineKey(line) {
    return line.replace(/[ \t]+/g, "").toLowerCase();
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
  // character but spaces and tabs alone), as ids and their offsets. A
  // character alone is its own code; longer words get numbers from `ids`
  // (word -> number) above those.
  function words(text, ids) {
    var id = [], at = [], end = [];
    var n = text.length;
    for (var i = 0; i < n;) {
      var c = text.charCodeAt(i), j = i + 1;
      if (c === 32 || c === 9) { i++; continue; }
      if (isAlnum(c)) while (j < n && isAlnum(text.charCodeAt(j))) j++;
      else if (c >= 0xd800 && c < 0xdc00 && j < n) j++;
      var v = c;
      if (j > i + 1) {
        var w = text.slice(i, j);
        v = ids.get(w);
        if (v === undefined) { v = 65536 + ids.size; ids.set(w, v); }
      }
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
      // Spaces of different widths (a table's padding, say) say nothing
      // about which of them match.
      if (SPACES.test(a.slice(ca, ea)) && SPACES.test(b.slice(cb, eb))) {
        if (la === lb) add(ca, cb, la);
        return;
      }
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

  // A task ticked in the editor: the editor writes "[X]", the box takes
  // the base's own mark ("x" unless the base ticks with "X" only).
  var TASK = /^[ \t]*(?:>[ \t]*)*(?:[-*+]|\d{1,9}[.)])[ \t]+\[$/;
  function tickIn(base, form, x, y, text) {
    if (text !== "X" || form.slice(x, y) !== " " || form[y] !== "]") return text;
    var line = lineAround(form, x);
    if (!TASK.test(form.slice(line.start, x))) return text;
    return /\[X\]/.test(base) && !/\[x\]/.test(base) ? "X" : "x";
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
    var rows = carryRows(base, form, edited);
    if (rows !== null) return rows;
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
        // y lies in such spaces: they end at the next run, and the spaces
        // the base has before that run stay.
        var q = runs[runAt(runs, y)], y1 = q ? q[1] : form.length;
        if (!SPACES.test(form.slice(y, y1))) return false;
        by = q ? q[0] : base.length;
        while (by > bx && by > at && (base[by - 1] === " " || base[by - 1] === "\t")) by--;
      }
      if (bx < at || by < bx) return false;
      out.push(base.slice(at, bx), tickIn(base, form, x, y, edited.slice(u, v)));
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

  // ---- Tables -----------------------------------------------------------------------
  //
  // The editor pads every cell of a table to its column's width, and pads
  // anew when a cell grows: an edit in one cell comes back as a change of
  // every row. Rows are worked cell by cell instead: a cell whose text the
  // person changed takes the new text inside the base's own spacing, every
  // other cell, and every row whose cells are unchanged, stays the base's.

  var ROW = /^[ \t]*\|/;

  // The cells of a table row: the text between its unescaped bars, and
  // whether the row has its outer bars.
  function cellsOf(line) {
    var cells = [], at = 0;
    for (var i = 0; i < line.length; i++) {
      if (line[i] === "\\") i++;
      else if (line[i] === "|") { cells.push(line.slice(at, i)); at = i + 1; }
    }
    cells.push(line.slice(at));
    var lead = /^[ \t]*$/.test(cells[0]) && cells.length > 1, trail = /^[ \t]*$/.test(cells[cells.length - 1]) && cells.length > 1;
    return { cells: cells.slice(lead ? 1 : 0, trail ? cells.length - 1 : cells.length), lead: lead ? cells[0] + "|" : "", trail: trail ? "|" + cells[cells.length - 1] : "" };
  }

  // What a cell says: its text (a rule line's dashes counted as one).
  function cellKey(cell) {
    var t = cell.trim();
    return /^:?-+:?$/.test(t) ? t.replace(/-+/g, "-") : t;
  }

  function rowKey(line) {
    return cellsOf(line).cells.map(cellKey).join("|");
  }

  // Row `b` of the base, `f` as the editor wrote it, `e` as it is now.
  function carryRow(b, f, e) {
    var cb = cellsOf(b), cf = cellsOf(f), ce = cellsOf(e);
    if (cb.cells.length !== cf.cells.length || cf.cells.length !== ce.cells.length) return e;
    var out = cb.cells.map(function (cell, k) {
      if (cellKey(cf.cells[k]) === cellKey(ce.cells[k])) return cell;
      var m = /^([ \t]*)([\s\S]*?)([ \t]*)$/.exec(cell);
      return m[1] + ce.cells[k].trim() + m[3];
    });
    return cb.lead + out.join("|") + cb.trail;
  }

  // base, form and edited of a stretch of table rows, row by row; null
  // when the stretch is not only table rows.
  function carryRows(base, form, edited) {
    var bl = base.split("\n"), fl = form.split("\n"), el = edited.split("\n");
    if (bl.length !== fl.length || !fl.every(function (l) { return ROW.test(l); }) ||
        !bl.every(function (l) { return ROW.test(l) || l.indexOf("|") >= 0; }) ||
        !el.every(function (l) { return ROW.test(l); })) return null;
    var pairs = matchLines(fl.map(rowKey), el.map(rowKey));
    var out = [], i = 0, j = 0;
    var between = function (i1, j1) {
      // Rows changed in place pair up; otherwise the base's go and the
      // editor's come.
      if (i1 - i === j1 - j) for (; i < i1; i++, j++) out.push(carryRow(bl[i], fl[i], el[j]));
      else for (; j < j1; j++) out.push(el[j]);
      i = i1;
      j = j1;
    };
    pairs.forEach(function (p) {
      between(p[0], p[1]);
      out.push(rowKey(fl[i]) === rowKey(el[j]) ? bl[i] : carryRow(bl[i], fl[i], el[j]));
      i++;
      j++;
    });
    between(fl.length, el.length);
    return out.join("\n");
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
    var ends = null;           // the base's line ends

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

    // The common runs of sections from .. to, from those of each, for the
    // stretch that starts `cut` characters into the first (an equal one
    // when cut) and is `length` characters long on the form's side.
    function runsOver(from, to, cut, length) {
      var out = [];
      for (var k = from; k <= to; k++) {
        var r = runsOf(k);
        if (!r) return null;
        var da = parts[k].a0 - parts[from].a0 - cut, db = parts[k].b0 - parts[from].b0 - cut;
        for (var i = 0; i < r.length; i++) {
          var x = r[i][1] + db, y = Math.min(x + r[i][2], length), skip = Math.max(0, -x);
          if (y > x + skip) out.push([r[i][0] + da + skip, x + skip, y - x - skip]);
        }
      }
      return out;
    }

    function mergeLF(edited) {
      var f = theForm(), S = theParts();
      // The person's edits: where form and edited differ, each cut down
      // to the characters that differ.
      edited = definitionsBack(f, edited);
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
      // What is not touched is the base's own text, line ends and all;
      // what is carried gets the base's usual line end.
      var out = [], at = 0;
      ends = ends || lineEnds(base, lf);
      groups.forEach(function (g) {
        // The stretch worked on: the sections touched, equal ones at its
        // ends cut down to the lines the edits are on. Where all are
        // equal, the edits apply as they stand.
        var a = S[g.from], z = S[g.to], eq = true;
        for (var k = g.from; k <= g.to && eq; k++) eq = S[k].eq;
        var fa = a.eq ? Math.max(a.b0, f.lastIndexOf("\n", g.first.a0 - 1) + 1) : a.b0;
        var nl = f.indexOf("\n", g.last.a1), fz = z.eq && nl >= 0 ? Math.min(z.b1, nl) : z.b1;
        var ba = a.a0 + (fa - a.b0), bz = z.a1 - (z.b1 - fz);
        var mine = edited.slice(g.first.b0 - (g.first.a0 - fa), g.last.b1 + (fz - g.last.a1));
        var text = eq ? mine : carry(lf.slice(ba, bz), f.slice(fa, fz), mine, runsOver(g.from, g.to, fa - a.b0, fz - fa));
        out.push(ends.base(at, ba), ends.of(text === null ? mine : text));
        at = bz;
      });
      out.push(ends.base(at, lf.length));
      return out.join("");
    }

    function merge(edited) {
      edited = String(edited);
      try {
        if (edited === theForm()) return base;
        return mergeLF(edited);
      } catch (e) {
        // Never lose what was typed: the editor's own text then.
        if (typeof console !== "undefined") console.error(e);
        return keepLineEnds(base, edited);
      }
    }

    // (prepare: the work merge does first, done ahead, when the page is
    // idle.)
    return { base: base, prepare: function () { theParts(); }, merge: merge };
  }

  // The sections of a and b, the common start and end left as they are.
  function sectionsOf(a, b) {
    var p = commonStart(a, b), s = commonEnd(a, b, Math.min(a.length, b.length) - p);
    var from = p > 0 ? a.lastIndexOf("\n", p - 1) + 1 : 0;
    // The common end from the start of a line (a line cut there would
    // line up a part of a line with a whole one).
    var ea = a.length - s, eb = b.length - s;
    while (s > 0 && a.charCodeAt(ea) !== 10) { ea++; eb++; s--; }
    var out = sections(a, b, from, ea, eb);
    return out.length ? out : [{ a0: 0, a1: 0, b0: 0, b1: 0, eq: true }];
  }

  // After an edit the editor writes every footnote and link definition at
  // the end of the text. `e` with those the form has elsewhere back where
  // the form has them, each as the editor now writes it (an edit in one is
  // kept); those new to the form stay at the end.
  var DEFINITION = /^ {0,3}(\[\^?[^\]\n]+\]):/;
  function labelOf(line) {
    var m = DEFINITION.exec(line);
    return m ? m[1] : null;
  }

  // Where the end of `text` made of lines `ok` takes (and blank lines)
  // starts.
  function tailOf(text, ok) {
    var at = text.length;
    for (;;) {
      var nl = text.lastIndexOf("\n", at - 1), line = text.slice(nl + 1, at);
      if (nl < 0 || !(SPACES.test(line) || ok(line))) return at === text.length ? at : at + 1;
      at = nl;
    }
  }

  function definitionsBack(f, e) {
    if (f.indexOf("]:") < 0 || e.indexOf("]:") < 0) return e;
    var inForm = new Set();
    f.split("\n").forEach(function (line) {
      var l = labelOf(line);
      if (l) inForm.add(l);
    });
    var te = tailOf(e, labelOf), now = new Map(), extra = [];
    e.slice(te).split("\n").forEach(function (line) {
      var l = labelOf(line);
      if (l && inForm.has(l) && !now.has(l)) now.set(l, line);
      else if (l) extra.push(line);
    });
    if (!now.size) return e;
    // The form's own end of definitions, each as it is now.
    var ours = function (line) { return now.has(labelOf(line)); };
    var tf = tailOf(f, ours);
    var back = e.slice(0, te) + f.slice(tf).replace(/^.*$/gm, function (line) { return ours(line) ? now.get(labelOf(line)) : line; });
    var left = new Set();
    back.split("\n").forEach(function (line) { left.add(labelOf(line)); });
    var held = function (line) {
      var l = labelOf(line);
      return l && now.has(l) && !left.has(l) ? now.get(l) : null;
    };
    back = sectionsOf(f, back).map(function (s) {
      return s.eq ? back.slice(s.b0, s.b1) : putBack(f.slice(s.a0, s.a1), back.slice(s.b0, s.b1), held, s.a0 > 0 && f.charCodeAt(s.a0 - 1) !== 10);
    }).join("");
    // (Whatever did not find its place goes at the end.)
    back.split("\n").forEach(function (line) { now.delete(labelOf(line)); });
    extra = Array.from(now.values()).concat(extra);
    return extra.length ? back.replace(/\n*$/, "\n\n") + extra.join("\n") + "\n" : back;
  }

  // `mine` (the edited side of a stretch) with the definitions of `was`
  // (the form's side) that `held` gives a line for put back: where the
  // blank lines between two lines of text of `was` hold such definitions,
  // the same gap of `mine` (counted in lines of text) becomes that of
  // `was`. A stretch that starts at the end of a line of text counts that
  // one as its first.
  function putBack(was, mine, held, afterText) {
    var gaps = function (text, pick) {
      var out = [], at = 0, last = afterText ? 0 : -1, found = null;
      text.split("\n").forEach(function (line) {
        var start = at, put = pick ? held(line) : null;
        at += line.length + 1;
        if (put !== null) {
          (found = found || []).push([start - (last < 0 ? 0 : last), start + line.length - (last < 0 ? 0 : last), put]);
        } else if (!SPACES.test(line)) {
          out.push({ from: last < 0 ? 0 : last, to: start, found: found });
          last = start + line.length;
          found = null;
        }
      });
      out.push({ from: last < 0 ? 0 : last, to: text.length, found: found });
      return out;
    };
    var g = gaps(was, true), h = gaps(mine, false), put = new Map();
    g.forEach(function (x, i) {
      if (!x.found) return;
      // The gap with each definition as it is now.
      var gap = was.slice(x.from, x.to), text = "", at = 0;
      x.found.forEach(function (d) { text += gap.slice(at, d[0]) + d[2]; at = d[1]; });
      var j = Math.min(i, h.length - 1);
      put.set(j, (put.get(j) || "") + text + gap.slice(at));
    });
    if (!put.size) return mine;
    var out = [], done = 0;
    h.forEach(function (y, j) {
      if (!put.has(j)) return;
      out.push(mine.slice(done, y.from), put.get(j));
      done = y.to;
    });
    out.push(mine.slice(done));
    return out.join("");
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

  // The lengths of the common start of a and b, and of their common end
  // (at most `max`), found a block of characters at a time first.
  function commonStart(a, b) {
    var n = Math.min(a.length, b.length), i = 0;
    for (var step = 4096; step >= 16; step >>= 4) {
      while (i + step <= n && a.slice(i, i + step) === b.slice(i, i + step)) i += step;
    }
    while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
    return i;
  }

  function commonEnd(a, b, max) {
    var na = a.length, nb = b.length, i = 0;
    for (var step = 4096; step >= 16; step >>= 4) {
      while (i + step <= max && a.slice(na - i - step, na - i) === b.slice(nb - i - step, nb - i)) i += step;
    }
    while (i < max && a.charCodeAt(na - 1 - i) === b.charCodeAt(nb - 1 - i)) i++;
    return i;
  }

  return { start: start, keepLineEnds: keepLineEnds, toLF: toLF };
});
