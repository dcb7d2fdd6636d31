"use strict";
// The geometry of model-drawn whiteboards, before and after the editor's
// skeleton converter (js/assets/whiteboard.js) turns the elements into a
// scene: swimlane stencils expanded into their rectangles, lanes as long as
// their contents, elements placed and centred in their lanes, arrows bound
// at both ends routed at right angles around the shapes in their way, and
// their labels put where they have room. Pure functions over plain objects:
// no page, no editor, so node's test runner loads this file as well
// (module.exports there, QEL.wbGeometry in the page).
//
//   var prep = prepare(elements);      // expanded and placed; throws on faults
//   var skeleton = routeArrows(prep);  // what the converter gets
//   ... scene = convert(skeleton) ...
//   if (recentre(prep, scene)) { skeleton = routeArrows(prep); scene = convert(skeleton); }
//   finishScene(scene);
//
// Faults stop the conversion with an Error whose `code` (and `vars`) the
// page words: "stencilName", "laneCount", "stencilNumber", "laneLength",
// "laneRange", "noPool".
(function (root, factory) {
  var api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else {
    root.QEL = root.QEL || {};
    root.QEL.wbGeometry = api;
  }
})(typeof self !== "undefined" ? self : this, function () {
  var TITLE_H = 36;
  var PART_BG = "#e9ecef";
  var H = { header: 70, lane: 110, length: 410 };   // swimlane-h
  var V = { lane: 150, header: 36, length: 328 };   // swimlane-v
  var LANE_SLACK = 40;
  var MAX_LANES = 12;

  var CLEARANCE = 24;      // of a detour beyond the obstacles; cap on parallel spacing
  var BORDER_MARGIN = 6;   // a detour keeps from its lane border
  var MIN_DETOUR = 4;      // a detour worth taking; margin around a label
  var TOL = 1;             // obstacle and border tests; cost of an obstacle crossed
  var BORDER_COST = 0.5;   // a segment along a lane border
  var MID_TOL = 0.5;       // a label already at the route's middle
  var LABEL_GAP = 8;       // a label from a segment's ends
  var LABEL_HEAD_GAP = 25; // a label from the arrowhead
  var LABEL_FONT = 20;
  var LINE_HEIGHT = 1.25;
  var FILLER = 2;

  function fail(code, vars) {
    var e = new Error(code);
    e.code = code;
    e.vars = vars || {};
    return e;
  }
  function num(v) { return typeof v === "number" && isFinite(v); }
  function has(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  function copy(o) { return JSON.parse(JSON.stringify(o)); }
  function clamp(v, lo, hi) { return Math.max(lo, Math.min(hi, v)); }

  // The size an element is placed with.
  function sizeOf(el) {
    if (num(el.width) && num(el.height)) return { w: el.width, h: el.height };
    if (Array.isArray(el.points) && el.points.length) {
      var xs = el.points.map(function (p) { return p[0]; }), ys = el.points.map(function (p) { return p[1]; });
      return { w: Math.max.apply(null, xs) - Math.min.apply(null, xs), h: Math.max.apply(null, ys) - Math.min.apply(null, ys) };
    }
    return { w: num(el.width) ? el.width : 0, h: num(el.height) ? el.height : LINE_HEIGHT * (num(el.fontSize) ? el.fontSize : 16) };
  }

  // ---- Stencils ---------------------------------------------------------------------

  // The pool a stencil draws: its direction, lanes, length and bodies.
  function poolOf(stencil, laneLength) {
    if (stencil.name !== "swimlane-h" && stencil.name !== "swimlane-v") throw fail("stencilName", { name: String(stencil.name) });
    var lanes = Array.isArray(stencil.lanes) ? stencil.lanes : [];
    if (lanes.length < 1 || lanes.length > MAX_LANES) throw fail("laneCount", { count: lanes.length });
    var x = has(stencil, "x") ? stencil.x : 0, y = has(stencil, "y") ? stencil.y : 0;
    if (!num(x) || !num(y)) throw fail("stencilNumber");
    if (!num(laneLength)) throw fail("stencilNumber");
    if (!(laneLength > 0)) throw fail("laneLength");
    var vertical = stencil.name === "swimlane-v";
    var pool = { stencil: stencil, vertical: vertical, x: x, y: y, lanes: lanes.length, length: laneLength, bodies: [] };
    for (var k = 0; k < lanes.length; k++) {
      pool.bodies.push(vertical
        ? { x: x + V.lane * k, y: y + TITLE_H + V.header, w: V.lane, h: laneLength }
        : { x: x + H.header, y: y + TITLE_H + H.lane * k, w: laneLength, h: H.lane });
    }
    // Border lines between and around the lanes: {horizontal, at, from, to}.
    var first = pool.bodies[0], last = pool.bodies[pool.bodies.length - 1];
    pool.borders = pool.bodies.map(function (b) {
      return vertical ? { horizontal: false, at: b.x, from: b.y, to: b.y + b.h } : { horizontal: true, at: b.y, from: b.x, to: b.x + b.w };
    });
    pool.borders.push(vertical
      ? { horizontal: false, at: last.x + last.w, from: first.y, to: first.y + first.h }
      : { horizontal: true, at: last.y + last.h, from: first.x, to: first.x + first.w });
    return pool;
  }

  // The rectangles of a pool: title, then header and body of each lane.
  function stencilParts(pool) {
    var s = pool.stencil;
    var id = typeof s.id === "string" && s.id.trim() ? s.id : "";
    var title = typeof s.title === "string" && s.title ? s.title : "标题";
    var parts = [];
    function part(suffix, box, text, bg) {
      var p = { type: "rectangle", x: box.x, y: box.y, width: box.w, height: box.h };
      if (id) p.id = id + suffix;
      if (bg) p.backgroundColor = bg;
      if (text != null) p.label = { text: text };
      if (Array.isArray(s.groupIds)) p.groupIds = s.groupIds.slice();
      parts.push(p);
    }
    var width = pool.vertical ? V.lane * pool.lanes : H.header + pool.length;
    part("-title", { x: pool.x, y: pool.y, w: width, h: TITLE_H }, title, PART_BG);
    pool.bodies.forEach(function (b, k) {
      var name = typeof s.lanes[k] === "string" && s.lanes[k] ? s.lanes[k] : "泳道 " + (k + 1);
      var header = pool.vertical
        ? { x: b.x, y: pool.y + TITLE_H, w: V.lane, h: V.header }
        : { x: pool.x, y: b.y, w: H.header, h: H.lane };
      part("-lane" + k + "-header", header, name, PART_BG);
      part("-lane" + k + "-body", b, null, null);
    });
    return parts;
  }

  // ---- Expansion and placement ------------------------------------------------------

  // The stencil an element's lane refers to: its `stencil` id, else the
  // batch's only stencil; null when there is none.
  function stencilFor(el, stencils) {
    if (typeof el.stencil === "string" && el.stencil !== "") {
      for (var i = 0; i < stencils.length; i++) if (stencils[i].id === el.stencil) return stencils[i];
      return null;
    }
    return stencils.length === 1 ? stencils[0] : null;
  }

  // The elements with stencils expanded and lane contents placed, with what
  // routing and re-centring need: {elements, pools, parts (a Set of the
  // stencils' rectangles), placements [{element, vertical, start, size}]}.
  function prepare(input) {
    var elements = (Array.isArray(input) ? input : []).map(copy);
    var stencils = elements.filter(function (el) { return el && el.type === "stencil"; });
    // Lane lengths: the largest end along a pool's lanes plus some slack.
    var needed = new Map();
    elements.forEach(function (el) {
      if (!el || !has(el, "lane")) return;
      var s = stencilFor(el, stencils);
      if (!s) return;
      var vertical = s.name === "swimlane-v";
      var along = vertical ? el.y : el.x;
      var size = sizeOf(el);
      var end = (num(along) ? along : 0) + (vertical ? size.h : size.w);
      needed.set(s, Math.max(needed.has(s) ? needed.get(s) : -Infinity, end + LANE_SLACK));
    });
    var pools = new Map();
    stencils.forEach(function (s) {
      var own = has(s, "laneLength") ? s.laneLength : 0;
      var length;
      if (needed.has(s) && needed.get(s) > (num(own) ? own : 0)) length = needed.get(s);
      else length = has(s, "laneLength") ? s.laneLength : s.name === "swimlane-v" ? V.length : H.length;
      pools.set(s, poolOf(s, length));
    });
    var out = [], parts = new Set(), placements = [];
    elements.forEach(function (el) {
      if (el && el.type === "stencil") {
        stencilParts(pools.get(el)).forEach(function (p) { parts.add(p); out.push(p); });
        return;
      }
      if (el && has(el, "lane")) {
        var s = stencilFor(el, stencils);
        if (!s) throw fail("noPool");
        var pool = pools.get(s);
        var lane = el.lane;
        if (!num(lane) || lane < 0 || lane >= pool.lanes || Math.floor(lane) !== lane) throw fail("laneRange", { lane: String(lane), lanes: pool.lanes });
        var body = pool.bodies[lane];
        var size = sizeOf(el);
        var placement = { element: el, vertical: pool.vertical, start: pool.vertical ? body.x : body.y, band: pool.vertical ? body.w : body.h };
        if (pool.vertical) {
          el.y = body.y + (num(el.y) ? el.y : 0);
          el.x = body.x + (body.w - size.w) / 2;
        } else {
          el.x = body.x + (num(el.x) ? el.x : 0);
          el.y = body.y + (body.h - size.h) / 2;
        }
        placement.size = pool.vertical ? size.w : size.h;
        placements.push(placement);
        delete el.lane;
        delete el.stencil;
      }
      out.push(el);
    });
    var list = [];
    pools.forEach(function (p) { list.push(p); });
    return { elements: out, pools: list, parts: parts, placements: placements };
  }

  // ---- Routing ------------------------------------------------------------------------

  function isShape(el) { return el && (el.type === "rectangle" || el.type === "ellipse" || el.type === "diamond"); }
  function boxOf(el) {
    if (!el || !num(el.x) || !num(el.y) || !num(el.width) || !num(el.height)) return null;
    return { x: el.x, y: el.y, w: el.width, h: el.height, cx: el.x + el.width / 2, cy: el.y + el.height / 2 };
  }

  function borderLines(pools) {
    var out = [];
    pools.forEach(function (p) { out.push.apply(out, p.borders); });
    return out;
  }

  // Whether segment a-b runs through box (shrunk by TOL on every side).
  function crosses(a, b, box) {
    var x1 = Math.min(a[0], b[0]), x2 = Math.max(a[0], b[0]), y1 = Math.min(a[1], b[1]), y2 = Math.max(a[1], b[1]);
    return x1 <= box.x + box.w - TOL && x2 >= box.x + TOL && y1 <= box.y + box.h - TOL && y2 >= box.y + TOL;
  }

  function segmentObstacles(a, b, obstacles) {
    return obstacles.filter(function (o) { return crosses(a, b, o); });
  }

  function score(points, obstacles, borders) {
    var s = 0;
    for (var i = 0; i + 1 < points.length; i++) {
      var a = points[i], b = points[i + 1];
      s += segmentObstacles(a, b, obstacles).length * TOL;
      var horizontal = a[1] === b[1], vertical = a[0] === b[0];
      borders.forEach(function (l) {
        if (l.horizontal ? !horizontal : !vertical) return;
        var at = l.horizontal ? a[1] : a[0];
        var lo = l.horizontal ? Math.min(a[0], b[0]) : Math.min(a[1], b[1]);
        var hi = l.horizontal ? Math.max(a[0], b[0]) : Math.max(a[1], b[1]);
        if (Math.abs(at - l.at) <= TOL && lo <= l.to && hi >= l.from) s += BORDER_COST;
      });
    }
    return s;
  }

  // The lane band, across `horizontal` borders, that holds point p:
  // [lo, hi], or null.
  function bandAt(p, borders, horizontal) {
    var lines = borders.filter(function (l) {
      var along = horizontal ? p[0] : p[1];
      return l.horizontal === horizontal && along >= l.from - TOL && along <= l.to + TOL;
    }).map(function (l) { return l.at; }).sort(function (a, b) { return a - b; });
    var v = horizontal ? p[1] : p[0];
    for (var i = 0; i + 1 < lines.length; i++) if (v >= lines[i] && v <= lines[i + 1]) return [lines[i], lines[i + 1]];
    return null;
  }

  // Candidate routes from A to B: [{points, main}], the default first
  // among the straight ones, in the order ties go to.
  function candidates(A, B, off, obstacles, borders) {
    var s = Math.min(A.y + A.h, B.y + B.h) - Math.max(A.y, B.y);
    var c = Math.min(A.x + A.w, B.x + B.w) - Math.max(A.x, B.x);
    var out = [];
    if (s > 0 && (c <= 0 || s >= c)) {
      var lo = Math.max(A.y, B.y), y = clamp(lo + s / 2 + off, lo, lo + s);
      var right = B.cx >= A.cx;
      var straight = [[right ? A.x + A.w : A.x, y], [right ? B.x : B.x + B.w, y]];
      out.push({ points: straight, main: true });
      detours(out, straight, A, B, obstacles, borders, true);
    } else if (c > 0) {
      var left = Math.max(A.x, B.x), x = clamp(left + c / 2 + off, left, left + c);
      var down = B.cy >= A.cy;
      var line = [[x, down ? A.y + A.h : A.y], [x, down ? B.y : B.y + B.h]];
      out.push({ points: line, main: true });
      detours(out, line, A, B, obstacles, borders, false);
    } else {
      var r = B.cx >= A.cx, d = B.cy >= A.cy;
      var hsx = r ? A.x + A.w : A.x, hex = r ? B.x : B.x + B.w;
      var hsy = clamp(A.cy + off, A.y, A.y + A.h), hey = clamp(B.cy + off, B.y, B.y + B.h);
      var mx = (hsx + hex) / 2 + off;
      var vsy = d ? A.y + A.h : A.y, vey = d ? B.y : B.y + B.h;
      var vsx = clamp(A.cx + off, A.x, A.x + A.w), vex = clamp(B.cx + off, B.x, B.x + B.w);
      var my = (vsy + vey) / 2 + off;
      var hz = [[hsx, hsy], [mx, hsy], [mx, hey], [hex, hey]];
      var vz = [[vsx, vsy], [vsx, my], [vex, my], [vex, vey]];
      var hv = [[hsx, hsy], [vex, hsy], [vex, vey]];
      var vh = [[vsx, vsy], [vsx, hey], [hex, hey]];
      if (Math.abs(B.cx - A.cx) >= Math.abs(B.cy - A.cy)) {
        out.push({ points: hz, main: true }, { points: vz }, { points: hv }, { points: vh });
      } else {
        out.push({ points: vz, main: true }, { points: hz }, { points: vh }, { points: hv });
      }
    }
    return out;
  }

  // The two detours of a straight route that crosses obstacles: above and
  // below a horizontal one, left and right of a vertical one.
  function detours(out, straight, A, B, obstacles, borders, horizontal) {
    var hit = segmentObstacles(straight[0], straight[1], obstacles);
    if (!hit.length) return;
    var boxes = [A, B].concat(hit);
    var lo = Math.min.apply(null, boxes.map(function (b) { return horizontal ? b.y : b.x; }));
    var hi = Math.max.apply(null, boxes.map(function (b) { return horizontal ? b.y + b.h : b.x + b.w; }));
    var band = bandAt(straight[0], borders, horizontal);
    var before = lo - CLEARANCE, after = hi + CLEARANCE;
    if (band) {
      before = Math.max(before, band[0] + BORDER_MARGIN);
      after = Math.min(after, band[1] - BORDER_MARGIN);
    }
    if (horizontal) {
      if (before <= lo - MIN_DETOUR) out.push({ points: [[A.cx, A.y], [A.cx, before], [B.cx, before], [B.cx, B.y]] });
      if (after >= hi + MIN_DETOUR) out.push({ points: [[A.cx, A.y + A.h], [A.cx, after], [B.cx, after], [B.cx, B.y + B.h]] });
    } else {
      if (before <= lo - MIN_DETOUR) out.push({ points: [[A.x, A.cy], [before, A.cy], [before, B.cy], [B.x, B.cy]] });
      if (after >= hi + MIN_DETOUR) out.push({ points: [[A.x + A.w, A.cy], [after, A.cy], [after, B.cy], [B.x + B.w, B.cy]] });
    }
  }

  function bestRoute(list, obstacles, borders) {
    var scored = list.map(function (c, i) { return { c: c, i: i, s: score(c.points, obstacles, borders) }; });
    scored.sort(function (a, b) {
      return a.s - b.s || (b.c.main ? 1 : 0) - (a.c.main ? 1 : 0) || a.c.points.length - b.c.points.length || a.i - b.i;
    });
    return scored[0].c.points.map(function (p) { return p.slice(); });
  }

  // ---- Labels -----------------------------------------------------------------------

  function labelSize(label) {
    var size = num(label.fontSize) ? label.fontSize : LABEL_FONT;
    var lines = String(label.text).split("\n");
    var widest = 0;
    lines.forEach(function (line) {
      var w = 0;
      for (var ch of line) w += ch.codePointAt(0) > 0x2e7f ? size : 0.6 * size;
      widest = Math.max(widest, w);
    });
    return { w: widest, h: lines.length * size * LINE_HEIGHT };
  }

  // Where on the route a label of `size` fits: [x, y] and its segment, or
  // null when no segment has room.
  function labelPoint(points, size, obstacles, borders) {
    for (var i = 0; i + 1 < points.length; i++) {
      var a = points[i], b = points[i + 1];
      var horizontal = a[1] === b[1], vertical = a[0] === b[0];
      if (horizontal === vertical) continue;  // oblique, or no length
      var ax = horizontal ? 0 : 1, cx = 1 - ax;
      var dir = b[ax] >= a[ax] ? 1 : -1, len = Math.abs(b[ax] - a[ax]);
      var half = (horizontal ? size.w : size.h) / 2, crossHalf = (horizontal ? size.h : size.w) / 2;
      var lo = LABEL_GAP + half, hi = len - (i + 2 === points.length ? LABEL_HEAD_GAP : LABEL_GAP) - half;
      if (lo > hi) continue;
      var cross = a[cx], bandLo = cross - crossHalf - MIN_DETOUR, bandHi = cross + crossHalf + MIN_DETOUR;
      var segLo = Math.min(a[ax], b[ax]), segHi = Math.max(a[ax], b[ax]);
      var parallel = borders.some(function (l) {
        return l.horizontal === horizontal && l.at > bandLo && l.at < bandHi && l.from < segHi && l.to > segLo;
      });
      if (parallel) continue;
      var toT = function (v) { return (v - a[ax]) * dir; };
      var blocked = [];
      function block(from, to) {
        var t1 = toT(from - half - MIN_DETOUR), t2 = toT(to + half + MIN_DETOUR);
        blocked.push([Math.min(t1, t2), Math.max(t1, t2)]);
      }
      borders.forEach(function (l) {
        if (l.horizontal !== horizontal && cross >= l.from && cross <= l.to) block(l.at, l.at);
      });
      obstacles.forEach(function (o) {
        var oLo = horizontal ? o.y : o.x, oHi = horizontal ? o.y + o.h : o.x + o.w;
        if (oLo < bandHi && oHi > bandLo) block(horizontal ? o.x : o.y, horizontal ? o.x + o.w : o.y + o.h);
      });
      var mid = len / 2;
      var options = [mid, lo, hi];
      blocked.forEach(function (r) { options.push(r[0], r[1]); });
      var best = null;
      options.forEach(function (t) {
        if (t < lo || t > hi) return;
        if (blocked.some(function (r) { return t > r[0] && t < r[1]; })) return;
        var d = Math.abs(t - mid);
        if (best === null || d < best.d || (d === best.d && t < best.t)) best = { t: t, d: d };
      });
      if (!best) continue;
      var p = a.slice();
      p[ax] = a[ax] + dir * best.t;
      return { point: p, segment: i };
    }
    return null;
  }

  // The route with `at` made its middle point: the point goes into its
  // segment with filler points FILLER apart on the side with fewer points.
  // Unchanged when the middle is already there or the segment has no room.
  function centreLabel(points, at) {
    var n = points.length;
    var m = n % 2 ? points[(n - 1) / 2] : [(points[n / 2 - 1][0] + points[n / 2][0]) / 2, (points[n / 2 - 1][1] + points[n / 2][1]) / 2];
    var p = at.point, i = at.segment;
    if (Math.hypot(m[0] - p[0], m[1] - p[1]) <= MID_TOL) return points;
    var before = i + 1, after = n - i - 1, k = Math.abs(before - after);
    var towards = before < after ? points[i] : points[i + 1];
    var dist = Math.hypot(towards[0] - p[0], towards[1] - p[1]);
    if (k && FILLER * k >= dist) return points;
    var ux = (towards[0] - p[0]) / (dist || 1), uy = (towards[1] - p[1]) / (dist || 1);
    var fillers = [];
    for (var j = 1; j <= k; j++) fillers.push([p[0] + ux * FILLER * j, p[1] + uy * FILLER * j]);
    var mid = before < after ? fillers.reverse().concat([p.slice()]) : [p.slice()].concat(fillers);
    return points.slice(0, i + 1).concat(mid, points.slice(i + 1));
  }

  // The skeleton the converter gets: the prepared elements with every arrow
  // bound at both ends to boxes routed, and lane members gone.
  function routeArrows(prep) {
    var els = prep.elements.map(copy);
    var byId = new Map();
    els.forEach(function (el) { if (el && typeof el.id === "string" && !byId.has(el.id)) byId.set(el.id, el); });
    var parts = new Set();
    prep.elements.forEach(function (el, i) { if (prep.parts.has(el)) parts.add(els[i]); });
    // A binding to what the batch does not hold (a stencil is expanded into
    // its parts) is dropped: the arrow keeps the points it was given.
    els.forEach(function (el) {
      if (!el || el.type !== "arrow") return;
      ["start", "end"].forEach(function (key) {
        var ref = el[key];
        if (ref && typeof ref === "object" && typeof ref.id === "string" && !byId.has(ref.id)) delete el[key];
      });
    });
    var borders = borderLines(prep.pools);
    function endOf(arrow, key) {
      var ref = arrow[key];
      return ref && typeof ref === "object" && typeof ref.id === "string" ? byId.get(ref.id) : undefined;
    }
    var routed = els.filter(function (el) {
      if (!el || el.type !== "arrow") return false;
      return !!(boxOf(endOf(el, "start")) && boxOf(endOf(el, "end")));
    });
    // Arrows joining the same pair, in either direction, side by side.
    var pairs = new Map();
    routed.forEach(function (el) {
      var a = el.start.id, b = el.end.id;
      var key = a < b ? a + "\u0000" + b : b + "\u0000" + a;
      if (!pairs.has(key)) pairs.set(key, []);
      pairs.get(key).push(el);
    });
    routed.forEach(function (el) {
      var a = endOf(el, "start"), b = endOf(el, "end");
      var A = boxOf(a), B = boxOf(b);
      var key = el.start.id < el.end.id ? el.start.id + "\u0000" + el.end.id : el.end.id + "\u0000" + el.start.id;
      var group = pairs.get(key), h = group.length, p = group.indexOf(el);
      var off = h > 1 ? (p - (h - 1) / 2) * Math.min(CLEARANCE, Math.min(A.w, A.h, B.w, B.h) / h) : 0;
      var obstacles = els.filter(function (o) { return isShape(o) && o !== a && o !== b && !parts.has(o); }).map(boxOf).filter(Boolean);
      var points = bestRoute(candidates(A, B, off, obstacles, borders), obstacles, borders);
      if (el.label && typeof el.label.text === "string" && el.label.text.trim()) {
        var at = labelPoint(points, labelSize(el.label), obstacles, borders);
        if (at) points = centreLabel(points, at);
      }
      el.x = points[0][0];
      el.y = points[0][1];
      el.points = points.map(function (q) { return [q[0] - el.x, q[1] - el.y]; });
      delete el.lane;
      delete el.stencil;
    });
    return els;
  }

  // ---- After conversion -------------------------------------------------------------

  // The scene elements that stand for the skeleton's, one each (the label
  // texts the converter adds are left out); null when they do not match.
  function matchScene(skeleton, scene) {
    var own = (scene || []).filter(function (el) { return !(el.type === "text" && el.containerId); });
    if (own.length !== skeleton.length) return null;
    for (var i = 0; i < own.length; i++) if (!skeleton[i] || own[i].type !== skeleton[i].type) return null;
    return own;
  }

  // Shapes the converter grew to fit their labels are centred again in
  // their lanes; true when any moved (route and convert once more).
  function recentre(prep, scene) {
    var own = matchScene(prep.elements, scene);
    if (!own) return false;
    var moved = false;
    prep.placements.forEach(function (pl) {
      var i = prep.elements.indexOf(pl.element);
      var conv = own[i];
      if (i < 0 || !conv) return;
      var size = pl.vertical ? conv.width : conv.height;
      if (!num(size) || size === pl.size) return;
      if (pl.vertical) {
        pl.element.width = size;
        pl.element.x = pl.start + (pl.band - size) / 2;
      } else {
        pl.element.height = size;
        pl.element.y = pl.start + (pl.band - size) / 2;
      }
      pl.size = size;
      moved = true;
    });
    return moved;
  }

  // Arrows and lines start at their own (0, 0); label texts join their
  // container's groups.
  function finishScene(scene) {
    var byId = new Map();
    scene.forEach(function (el) { byId.set(el.id, el); });
    scene.forEach(function (el) {
      if ((el.type === "arrow" || el.type === "line") && Array.isArray(el.points) && el.points.length) {
        var dx = el.points[0][0], dy = el.points[0][1];
        if (dx !== 0 || dy !== 0) {
          el.x += dx;
          el.y += dy;
          el.points = el.points.map(function (p) { return [p[0] - dx, p[1] - dy]; });
        }
      }
      if (el.type === "text" && el.containerId && byId.has(el.containerId)) {
        var groups = byId.get(el.containerId).groupIds;
        el.groupIds = Array.isArray(groups) ? groups.slice() : [];
      }
    });
    return scene;
  }

  return {
    sizeOf: sizeOf,
    poolOf: poolOf,
    stencilParts: stencilParts,
    prepare: prepare,
    candidates: candidates,
    score: score,
    labelSize: labelSize,
    labelPoint: labelPoint,
    centreLabel: centreLabel,
    routeArrows: routeArrows,
    matchScene: matchScene,
    recentre: recentre,
    finishScene: finishScene,
  };
});
