"use strict";
// The topic graph: the vault's topics as nodes sized by their documents and
// their relations as links drawn by kind, on force-graph's canvas. The main
// area shows the graph with its search box, legend and the document list of
// a clicked topic; the side bar holds the controls (time window, semantic
// threshold, node cap, merging) beside the values the last reply used.
//
// Requests: the first asks GET /api/graph with no parameters (the graph
// built at vault open answers it); a control asks again once it settles,
// with only the values the route accepts.
//
// force-graph runs the layout (its repulsion replaced by js/graph-layout.js)
// and finds the topic under the pointer; the links and topics of each frame
// are drawn here.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("graph." + key, vars); };
  var h = QEL.h;
  var LIB = "/static/vendor/force-graph-1.52.1/force-graph.min.js";

  var KINDS = ["usertag", "ref", "cotag", "co", "aspect", "semantic", "concept"];
  var DASH = { usertag: null, ref: null, cotag: null, co: [6, 3], aspect: [2, 3], semantic: [5, 4], concept: [1, 3] };
  var DAYS = [0, 7, 30, 90, 365];
  // The ranges the route accepts; anything outside falls back to auto there,
  // so the page never sends it.
  var RANGES = {
    min: { lo: 0.3, hi: 0.9, step: 0.01, def: 0.6, digits: 2 },
    max: { lo: 10, hi: 2000, step: 10, def: 200, digits: 0 },
    merge: { lo: 0.8, hi: 0.98, step: 0.01, def: 0.87, digits: 2 },
  };
  var SETTLE_MS = 400;
  // A graph with more links draws only this many of its heaviest ones, and
  // those without dashes and at most a pixel wide (the canvas draws such
  // lines as hairlines, at a fraction of the cost), while anything moves or
  // a topic is hovered, so that every frame of the layout, a drag or a zoom
  // stays short; at rest it draws them all at their widths.
  var LIGHT_LINKS = 800;
  // Dashed lines cost several times a plain one: a graph with more links
  // than this draws every kind as a plain line (its colour still tells).
  var DASHED_LINKS = 8000;
  var still = window.matchMedia && matchMedia("(prefers-reduced-motion: reduce)");
  function motion() { return still && still.matches ? 0 : 150; }
  var FADED = 0.14;
  var ALPHA_MIN = 0.002;
  // The margin of a fitted view, in pixels: room for the outer topics'
  // labels and for the legend in the corner.
  var FIT_PADDING = 80;

  var els = {};
  var S = {
    // The controls: days 0 = all time; min, max and merge "auto", a number,
    // and for merge also "off".
    ctl: { days: 0, min: "auto", max: "auto", merge: "auto" },
    graph: null, // the ForceGraph instance
    data: null, // the last reply
    seq: 0,
    loading: false,
    error: "",
    timer: 0,
    nbrs: {}, // node id -> {neighbour id: true}
    hover: null,
    pressed: false, // a button is held on the canvas
    viewTouched: false, // the view was zoomed, panned or a topic dragged since the graph came
    selected: null,
    matches: [],
    match: -1,
    theme: null,
    frames: 0, // frames drawn of the current data
    drawn: 0, // nodes painted in the last frame
    firstFrameAt: 0,
    settled: false,
    ticks: 0, // layout steps of the current data
    moving: false, // the layout runs or the view pans or zooms
    zooming: false,
    light: false, // the graph has more than LIGHT_LINKS links
    linkStats: null, // what the last frame drew of the links: {shown, dashed, lightest, heaviestLeft}
  };

  // ---- Values sent to the route ---------------------------------------------------

  function clampTo(key, v) {
    var r = RANGES[key];
    v = Math.min(r.hi, Math.max(r.lo, Number(v)));
    return Number(v.toFixed(r.digits));
  }
  function formatValue(key, v) { return Number(v).toFixed(RANGES[key].digits); }

  function requestPath() {
    var q = [];
    var c = S.ctl;
    if (DAYS.indexOf(c.days) > 0) q.push("days=" + c.days);
    if (typeof c.min === "number") q.push("min=" + formatValue("min", clampTo("min", c.min)));
    if (typeof c.max === "number") q.push("max=" + formatValue("max", clampTo("max", c.max)));
    if (c.merge === "off") q.push("merge=off");
    else if (typeof c.merge === "number") q.push("merge=" + formatValue("merge", clampTo("merge", c.merge)));
    return "/api/graph" + (q.length ? "?" + q.join("&") : "");
  }

  // ---- Theme ------------------------------------------------------------------------

  // The theme's colours as the canvas takes them (resolved through a probe,
  // so color-mix() and var() arrive as rgb()).
  function readTheme() {
    var probe = h("span", { hidden: true });
    document.body.appendChild(probe);
    function color(name) {
      probe.style.color = "var(" + name + ")";
      return getComputedStyle(probe).color;
    }
    function faded(c) { return c.replace(/^rgba?\(([^,]+),([^,]+),([^,)]+)(,[^)]*)?\)$/, "rgba($1,$2,$3, " + FADED + ")"); }
    var T = {
      bg: color("--bg"),
      fg: color("--fg"),
      muted: color("--fg-muted"),
      node: color("--graph-node"),
      accent: color("--accent"),
      font: getComputedStyle(document.documentElement).getPropertyValue("--font-ui").trim() || "sans-serif",
      kind: {},
      kindFaded: {},
    };
    KINDS.forEach(function (k) {
      T.kind[k] = color("--graph-" + k);
      T.kindFaded[k] = faded(T.kind[k]);
    });
    probe.remove();
    return T;
  }

  // ---- Drawing ----------------------------------------------------------------------

  // Node size grows with the number of documents, slower than linearly so
  // that a topic of hundreds does not cover the rest.
  function sizeOf(node) { return 1 + 2.2 * Math.log2(Math.max(1, node.val || 1)); }
  function radiusOf(node) { return node.r0 || (node.r0 = Math.sqrt(sizeOf(node)) * 4); }

  function isNear(node) { return !S.hover || node === S.hover || !!S.nbrs[S.hover.id][node.id]; }
  // The part of the graph in view, in its own units.
  function viewRect() {
    var g = S.graph;
    var a = g.screen2GraphCoords(0, 0), b = g.screen2GraphCoords(g.width(), g.height());
    return { x0: Math.min(a.x, b.x), x1: Math.max(a.x, b.x), y0: Math.min(a.y, b.y), y1: Math.max(a.y, b.y) };
  }

  function touchesHover(link) { return !S.hover || link.source === S.hover || link.target === S.hover; }

  function lightFrame() { return S.light && (S.moving || S.zooming || !!S.hover); }

  function widthOf(link, light) {
    var w = link.weight || 1;
    if (light) return w >= 3 ? 1 : 0.8;
    return w >= 8 ? 2.4 : w >= 3 ? 1.6 : w >= 2 ? 1.2 : 0.8;
  }

  // The links of a frame, under the topics: those of one look (kind,
  // width, dash, faded or not) as one path stroked once. A large graph
  // draws, while it moves, zooms or a topic is hovered, only its
  // LIGHT_LINKS heaviest links and the hovered topic's own, plain and at
  // most a pixel wide (the canvas draws such lines as hairlines, at a
  // fraction of the cost). Links wholly to one side of the view are
  // skipped. What was drawn is counted in S.linkStats.
  function paintLinks(ctx, scale, view) {
    var T = S.theme;
    var d = S.data;
    var light = lightFrame();
    var plain = light || d.links.length > DASHED_LINKS;
    var x0 = view.x0, x1 = view.x1, y0 = view.y0, y1 = view.y1;
    var looks = {};
    var order = [];
    var stats = { shown: 0, dashed: 0, lightest: Infinity, heaviestLeft: light ? d.heaviestLeft : null };
    function add(link) {
      var s = link.source, t = link.target;
      if ((s.x < x0 && t.x < x0) || (s.x > x1 && t.x > x1) || (s.y < y0 && t.y < y0) || (s.y > y1 && t.y > y1)) return;
      var kind = T.kind[link.kind] ? link.kind : "cotag";
      var lit = touchesHover(link);
      var width = widthOf(link, light);
      var dash = plain ? null : DASH[kind];
      var key = kind + (lit ? "" : "~") + width;
      var look = looks[key];
      if (!look) {
        look = looks[key] = { color: lit ? T.kind[kind] : T.kindFaded[kind], lit: lit ? 1 : 0, width: width, dash: dash, links: [] };
        order.push(look);
      }
      look.links.push(link);
      stats.shown++;
      if (dash) stats.dashed++;
      if (link.weight < stats.lightest) stats.lightest = link.weight;
    }
    if (light) {
      // The heaviest, then the hovered topic's links that are not among them.
      d.heavy.forEach(add);
      if (S.hover) d.linksOf[S.hover.id].forEach(function (l) { if (!l.heavy) add(l); });
    } else {
      d.links.forEach(add);
    }
    // Faded looks first, so lit links lie over them.
    order.sort(function (p, q) { return p.lit - q.lit; });
    order.forEach(function (look) {
      ctx.beginPath();
      look.links.forEach(function (l) {
        ctx.moveTo(l.source.x, l.source.y);
        ctx.lineTo(l.target.x, l.target.y);
      });
      ctx.strokeStyle = look.color;
      ctx.lineWidth = look.width / scale;
      ctx.setLineDash(look.dash || []);
      ctx.stroke();
    });
    ctx.setLineDash([]);
    S.linkStats = stats;
  }

  // Labels thin out as the view zooms out: a label shows while its node is
  // large enough on screen, and always for the hovered topic, its
  // neighbours, the found and the chosen one and the few largest.
  function labelled(node, r, scale) {
    if (S.hover) return isNear(node);
    return r * scale >= 7 || node.rank < 6 || node === S.selected || node.found;
  }

  // At most this many labels are set in a frame, the largest topics'
  // first (text is the dearest thing a frame draws): fewer while the graph
  // moves, is zoomed or panned, or a button is held on it.
  var MOVING_LABELS = 60;
  var RESTING_LABELS = 300;

  // Every topic of a frame, painted after the links: the discs (a topic of
  // less than 2.5 pixels' radius on screen as a square of the same area,
  // which looks the same at that size and paints in a fraction of the
  // time), the rings of the chosen and found ones, then the labels over
  // all of them. Topics out of view are skipped; S.drawn counts the others.
  function paintNodes(ctx, scale, view) {
    var T = S.theme;
    var nodes = S.data.nodes;
    var x0 = view.x0, x1 = view.x1, y0 = view.y0, y1 = view.y1;
    var tiny = 2.5 / scale;
    var shown = [];
    var alpha = -1, fill = "";
    for (var i = 0; i < nodes.length; i++) {
      var n = nodes[i];
      if (typeof n.x !== "number") continue;
      var r = radiusOf(n);
      if (n.x + r < x0 || n.x - r > x1 || n.y + r < y0 || n.y - r > y1) continue;
      n.r = r;
      shown.push(n);
      var al = isNear(n) ? 1 : 0.22;
      var fi = n === S.hover || n.found ? T.accent : T.node;
      if (al !== alpha) ctx.globalAlpha = alpha = al;
      if (fi !== fill) ctx.fillStyle = fill = fi;
      if (r < tiny) {
        var side = r * 1.772;
        ctx.fillRect(n.x - side / 2, n.y - side / 2, side, side);
        continue;
      }
      ctx.beginPath();
      ctx.arc(n.x, n.y, r, 0, 2 * Math.PI);
      ctx.fill();
    }
    S.drawn = shown.length;
    ctx.globalAlpha = 1;
    ctx.lineWidth = 2 / scale;
    ctx.strokeStyle = T.fg;
    shown.forEach(function (n) {
      if (n !== S.selected && !n.found) return;
      ctx.beginPath();
      ctx.arc(n.x, n.y, n.r, 0, 2 * Math.PI);
      ctx.stroke();
    });

    paintLabels(ctx, scale, shown);
  }

  function special(n) { return n === S.hover || n === S.selected || !!n.found; }

  // The labels over the topics, in rank order with the hovered, chosen and
  // found ones first: one that would cover a label already set is left out,
  // so the largest topics' names stay readable however crowded the view.
  function paintLabels(ctx, scale, shown) {
    var T = S.theme;
    var busy = S.moving || S.zooming || S.pressed;
    var most = busy ? MOVING_LABELS : RESTING_LABELS;
    var wanted = shown.filter(function (n) { return labelled(n, n.r, scale); });
    wanted = wanted.filter(special).concat(wanted.filter(function (n) { return !special(n); }));
    // Widths at 12 px, measured once a topic (and again after a theme change).
    ctx.font = "12px " + T.font;
    var size = 12 / scale;
    var height = 15 / scale;
    var cell = 128 / scale;
    var grid = {};
    function cells(b, fn) {
      for (var cx = Math.floor(b[0] / cell); cx <= Math.floor(b[2] / cell); cx++) {
        for (var cy = Math.floor(b[1] / cell); cy <= Math.floor(b[3] / cell); cy++) {
          if (fn(cx + ":" + cy)) return true;
        }
      }
      return false;
    }
    function covers(b) {
      return cells(b, function (key) {
        var list = grid[key];
        return !!list && list.some(function (o) { return b[0] < o[2] && o[0] < b[2] && b[1] < o[3] && o[1] < b[3]; });
      });
    }
    var placed = [];
    for (var i = 0; i < wanted.length; i++) {
      var n = wanted[i];
      var must = special(n);
      if (placed.length >= most && !must) break;
      if (!n.lw) n.lw = ctx.measureText(n.label).width || 1;
      var w = n.lw / scale;
      var y = n.y + n.r + 2 / scale;
      var box = [n.x - w / 2, y, n.x + w / 2, y + height];
      if (!must && covers(box)) continue;
      cells(box, function (key) { (grid[key] = grid[key] || []).push(box); });
      n.ly = y;
      placed.push(n);
    }
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    ctx.lineJoin = "round";
    ctx.lineWidth = 3 / scale;
    ctx.strokeStyle = T.bg;
    ctx.fillStyle = T.fg;
    var plain = size + "px " + T.font;
    ctx.font = plain;
    placed.forEach(function (n) {
      ctx.globalAlpha = isNear(n) ? 1 : 0.22;
      if (n === S.hover) ctx.font = "600 " + plain;
      // The halo that keeps a label readable over links costs most of a
      // label's time: drawn while the graph rests.
      if (!busy) ctx.strokeText(n.label, n.x, n.ly);
      ctx.fillText(n.label, n.x, n.ly);
      if (n === S.hover) ctx.font = plain;
    });
    ctx.globalAlpha = 1;
  }

  // force-graph paints neither topics nor links itself: paintLinks and
  // paintNodes do, after its layout step.
  function noPaint() {}
  function noLink() { return false; }

  // Paints again while the layout rests (setting the painter asks for a
  // frame).
  function redraw() {
    if (S.graph) S.graph.nodeCanvasObject(noPaint);
  }

  function makeGraph() {
    var g = new window.ForceGraph(els.canvas)
      .backgroundColor("rgba(0,0,0,0)")
      .nodeId("id")
      .nodeVal(sizeOf)
      .nodeLabel(function () { return ""; })
      .nodeCanvasObjectMode(function () { return "replace"; })
      .nodeCanvasObject(noPaint)
      // The pointer's targets: a topic's square (one rectangle each is
      // far cheaper to paint than a disc, and a corner's hit is harmless).
      .nodePointerAreaPaint(function (node, color, ctx) {
        var r = radiusOf(node);
        ctx.fillStyle = color;
        ctx.fillRect(node.x - r, node.y - r, 2 * r, 2 * r);
      })
      // (Links are no pointer targets either.)
      .linkVisibility(noLink)
      // The layout comes to rest after about 200 steps.
      .d3AlphaDecay(0.03)
      .d3AlphaMin(ALPHA_MIN)
      .cooldownTime(10000)
      .minZoom(0.05)
      .maxZoom(12)
      .onNodeHover(function (node) {
        // force-graph looks for no topic under a held button (a drag):
        // the held topic stays lit, and the frame light, until it is let go.
        if (!node && S.pressed) return;
        S.hover = node || null;
        els.canvas.style.cursor = node ? "pointer" : "";
        redraw();
      })
      .onNodeClick(function (node) { selectNode(node); })
      .onBackgroundClick(function () { if (S.selected) selectNode(null); })
      // A drag warms the layout up again from rest, slowly: from below the
      // floor of ALPHA_MIN the engine would stop on its first step, and each
      // move would draw a still frame of every link. No floor while a topic
      // is held; let go, the layout cools down and stops as usual.
      .onNodeDrag(function () { if (g.d3AlphaMin()) g.d3AlphaMin(0); })
      .onNodeDragEnd(function () { g.d3AlphaMin(ALPHA_MIN); })
      .onRenderFramePost(function (ctx, scale) {
        if (!S.data) {
          S.drawn = 0;
          return;
        }
        if (S.theme) {
          var view = viewRect();
          paintLinks(ctx, scale, view);
          paintNodes(ctx, scale, view);
        }
        if (!S.frames++) S.firstFrameAt = performance.now();
      })
      .onEngineTick(function () {
        S.moving = true;
        // A new graph spreads out in view: the view follows its layout
        // until it rests or the view is moved by hand.
        // (Every fifth step: a step moves it little.)
        if (!S.settled && !S.viewTouched && S.data && S.data.nodes.length && ++S.ticks % 5 === 1) g.zoomToFit(0, FIT_PADDING);
      })
      .onZoom(function () { S.zooming = true; })
      .onZoomEnd(function () {
        S.zooming = false;
        redraw();
      })
      .onEngineStop(function () {
        S.moving = false;
        redraw();
        if (S.settled) return;
        S.settled = true;
        if (S.data && S.data.nodes.length) g.zoomToFit(motion(), FIT_PADDING);
      });
    g.d3Force("charge", QEL.graphLayout.manyBody().strength(-60).theta(1.5));
    g.d3Force("link").distance(function (l) { return l.kind === "usertag" || l.kind === "ref" ? 40 : 60; });
    return g;
  }

  function fitCanvas() {
    if (!S.graph || !els.canvas) return;
    var r = els.canvas.getBoundingClientRect();
    var w = Math.round(r.width), ht = Math.round(r.height);
    // (Each change of size makes the canvases anew: only real changes.)
    if (!w || !ht) return;
    if (w !== S.graph.width()) S.graph.width(w);
    if (ht !== S.graph.height()) S.graph.height(ht);
  }

  // ---- Data -------------------------------------------------------------------------

  // What a reply draws: its topics with their sizes and its links.
  function signature(nodes, links) {
    return nodes.map(function (n) { return n.id + ":" + n.val; }).join("|") + "#" +
      links.map(function (l) { return l.source + ">" + l.target + ":" + l.kind + ":" + l.weight; }).join("|");
  }

  function adopt(data) {
    var nodes = Array.isArray(data.nodes) ? data.nodes : [];
    var links = Array.isArray(data.links) ? data.links : [];
    // The same graph again (the view shown anew) keeps its layout.
    var sig = signature(nodes, links);
    if (S.data && S.data.sig === sig) {
      S.data.reply = data;
      renderStatus();
      renderUsed();
      return;
    }
    var byId = {};
    S.nbrs = {};
    nodes.forEach(function (n, i) {
      n.rank = i;
      n.r = 0;
      n.r0 = 0;
      n.lw = 0; // the label's width at 12 px
      n.ly = 0;
      n.found = false;
      // A held topic gets fx and fy, and force-graph (1.52) marks it with
      // __initialDragPos and __dragged: every topic has them from the
      // start, so a drag does not give one topic a shape of its own, which
      // sends the layout's compiled loops back to be compiled again in the
      // middle of the drag.
      n.fx = undefined;
      n.fy = undefined;
      n.__initialDragPos = undefined;
      n.__dragged = undefined;
      byId[n.id] = n;
      S.nbrs[n.id] = {};
    });
    links = links.filter(function (l) { return byId[l.source] && byId[l.target] && l.source !== l.target; });
    links.forEach(function (l) {
      S.nbrs[l.source][l.target] = true;
      S.nbrs[l.target][l.source] = true;
    });
    S.data = { nodes: nodes, links: links, reply: data, sig: sig };
    S.light = links.length > LIGHT_LINKS;
    var byWeight = links.slice().sort(function (a, b) { return (b.weight || 0) - (a.weight || 0); });
    byWeight.forEach(function (l, i) { l.heavy = i < LIGHT_LINKS; });
    S.data.heavy = byWeight.slice(0, LIGHT_LINKS);
    S.data.heaviestLeft = byWeight.length > LIGHT_LINKS ? byWeight[LIGHT_LINKS].weight : null;
    S.data.linksOf = {};
    nodes.forEach(function (n) { S.data.linksOf[n.id] = []; });
    links.forEach(function (l) {
      S.data.linksOf[l.source].push(l);
      S.data.linksOf[l.target].push(l);
    });
    S.hover = null;
    S.selected = null;
    S.frames = 0;
    S.firstFrameAt = 0;
    S.settled = false;
    S.viewTouched = false;
    S.ticks = 0;
    renderDocs();
    if (S.graph) {
      fitCanvas();
      S.graph.graphData({ nodes: nodes, links: links });
    }
    if (els.search.value) findTopic(els.search.value, 0);
    renderStatus();
    renderUsed();
  }

  function load() {
    var seq = ++S.seq;
    S.loading = true;
    S.error = "";
    renderStatus();
    return Promise.all([QEL.api("GET", requestPath()), ensureLib()]).then(function (res) {
      if (seq !== S.seq) return;
      S.loading = false;
      var reply = res[0];
      if (!reply.ok) {
        failed(reply.error);
        return;
      }
      if (!S.graph) {
        S.theme = S.theme || readTheme();
        S.graph = makeGraph();
        fitCanvas();
        if (els.pane.hidden) S.graph.pauseAnimation();
      }
      adopt(reply.data || {});
    }, function (err) {
      if (seq !== S.seq) return;
      S.loading = false;
      failed(String((err && err.message) || err));
    });
  }

  // A failed reply leaves no older graph on the canvas, only its error.
  function failed(text) {
    S.error = text;
    S.data = null;
    S.selected = null;
    renderDocs();
    if (S.graph) S.graph.graphData({ nodes: [], links: [] });
    renderStatus();
  }

  // force-graph, loaded when the graph is first opened.
  var lib = null;
  function ensureLib() {
    if (window.ForceGraph) return Promise.resolve();
    lib = lib || new Promise(function (resolve, reject) {
      var el = h("script", { src: LIB });
      el.onload = function () { resolve(); };
      el.onerror = function () { lib = null; reject(new Error(LIB)); };
      document.head.appendChild(el);
    });
    return lib;
  }

  // A control changed: one request once the controls have been still for a
  // moment, never one per slider step.
  function settle() {
    clearTimeout(S.timer);
    S.timer = setTimeout(function () { S.timer = 0; load(); }, SETTLE_MS);
  }

  // ---- The status line, the empty and error notes -----------------------------------

  function renderStatus() {
    var d = S.data;
    var note = "";
    var isError = false;
    if (S.error) { note = S.error; isError = true; }
    else if (S.loading && !d) note = t("loading");
    else if (d && !d.nodes.length) note = t("empty");
    els.note.textContent = note;
    els.note.hidden = !note;
    els.note.classList.toggle("error", isError);
    els.counts.textContent = S.loading ? t("loading") :
      d ? t("topics", { count: d.nodes.length }) + " · " + t("links", { count: d.links.length }) : "";
    // The legend names the kinds the graph draws.
    var kinds = {};
    if (d) d.links.forEach(function (l) { kinds[l.kind] = true; });
    els.legend.querySelectorAll(".graph-legend-row").forEach(function (row) { row.hidden = !kinds[row.dataset.kind]; });
    els.legend.hidden = !d || !d.links.length;
  }

  // The values the last reply used, beside the controls.
  function renderUsed() {
    var r = S.data && S.data.reply;
    if (!r) return;
    var num = function (v) { return Number(v || 0).toFixed(2); };
    els.used.min.textContent = t(r.semantic_auto ? "usedAuto" : "used", { value: num(r.semantic_min) });
    els.used.max.textContent = t("shown", { n: S.data.nodes.length });
    els.used.merge.textContent = !r.merge_min && !r.merge_auto ? t("usedOff") :
      t(r.merge_auto ? "usedAuto" : "used", { value: num(r.merge_min) });
    els.bridge.textContent = t("bridgeDocs", { n: r.bridge_docs || 0 });
  }

  // ---- The document list of a topic -------------------------------------------------

  function selectNode(node) {
    S.selected = node || null;
    renderDocs();
    redraw();
  }

  function renderDocs() {
    var node = S.selected;
    els.docs.hidden = !node;
    els.docList.textContent = "";
    if (!node) return;
    els.docTitle.textContent = node.label;
    var docs = node.docs || [];
    els.docCount.textContent = t("docs", { count: docs.length });
    docs.forEach(function (d) {
      var folder = QEL.docPath.folder(d.path);
      var btn = h("button", { type: "button", class: "side-item graph-doc", title: QEL.docPath.display(d.path), dataset: { path: d.path } },
        QEL.icon("file"),
        h("span", { class: "side-item-text" },
          h("span", { class: "side-item-title" }, d.title || QEL.docPath.title(d.path)),
          folder ? h("span", { class: "side-item-sub" }, folder) : null));
      btn.addEventListener("click", function () { QEL.emit("open-doc", { path: d.path }); });
      els.docList.appendChild(btn);
    });
  }

  // ---- Finding a topic --------------------------------------------------------------

  function clearFound() {
    S.matches.forEach(function (n) { n.found = false; });
    S.matches = [];
    S.match = -1;
  }

  // Marks the topics whose label holds the text and centres the one at
  // `index` (wrapping); returns {index, total}.
  function findTopic(text, index) {
    clearFound();
    var q = String(text || "").trim().toLowerCase();
    if (q && S.data) {
      S.matches = S.data.nodes.filter(function (n) { return String(n.label).toLowerCase().indexOf(q) >= 0; });
    }
    S.matches.forEach(function (n) { n.found = true; });
    var total = S.matches.length;
    if (total) {
      S.match = ((index % total) + total) % total;
      var node = S.matches[S.match];
      if (S.graph && typeof node.x === "number") {
        S.graph.centerAt(node.x, node.y, motion());
        if (S.graph.zoom() < 2) S.graph.zoom(2, motion());
      }
    }
    els.findCount.textContent = !q ? "" : total ? t("matches", { i: S.match + 1, n: total }) : t("noMatch");
    els.findCount.classList.toggle("empty", !!q && !total);
    redraw();
    return { index: S.match, total: total };
  }

  // ---- Controls ---------------------------------------------------------------------

  function segmented(label, choices, current, onPick) {
    var group = h("div", { class: "segmented", role: "group", "aria-label": label });
    var buttons = choices.map(function (c) {
      var b = h("button", { type: "button", dataset: { choice: c }, "aria-pressed": String(c === current) }, t(c));
      b.addEventListener("click", function () {
        buttons.forEach(function (x) { x.setAttribute("aria-pressed", String(x === b)); });
        onPick(c);
      });
      return b;
    });
    buttons.forEach(function (b) { group.appendChild(b); });
    return group;
  }

  // A numeric control: auto (and for merge off) or a value on a slider.
  function numericControl(key, label, choices) {
    var r = RANGES[key];
    var value = h("span", { class: "graph-ctl-value" });
    var slider = h("input", {
      type: "range", class: "graph-slider", min: r.lo, max: r.hi, step: r.step, value: r.def,
      "aria-label": label, disabled: true, dataset: { ctl: key },
    });
    var used = h("div", { class: "graph-ctl-used" });
    els.used[key] = used;
    function show() {
      var v = S.ctl[key];
      slider.disabled = typeof v !== "number";
      value.textContent = typeof v === "number" ? formatValue(key, v) : "";
    }
    var seg = segmented(label, choices, "auto", function (c) {
      S.ctl[key] = c === "set" ? clampTo(key, slider.value) : c;
      show();
      settle();
    });
    seg.dataset.ctl = key;
    slider.addEventListener("input", function () {
      S.ctl[key] = clampTo(key, slider.value);
      show();
    });
    slider.addEventListener("change", function () {
      S.ctl[key] = clampTo(key, slider.value);
      show();
      settle();
    });
    show();
    return h("div", { class: "graph-ctl" },
      h("div", { class: "graph-ctl-head" }, h("span", { class: "field-label" }, label), value),
      seg, slider, used);
  }

  function buildControls() {
    var days = h("select", { class: "field graph-days", "aria-label": t("window"), dataset: { ctl: "days" } });
    DAYS.forEach(function (d) { days.appendChild(h("option", { value: String(d) }, t("days." + d))); });
    days.addEventListener("change", function () {
      S.ctl.days = Number(days.value);
      settle();
    });
    els.used = {};
    els.bridge = h("div", { class: "graph-ctl-used graph-bridge" });
    return h("div", { class: "graph-controls" },
      h("div", { class: "graph-ctl" }, h("label", { class: "field-label" }, t("window")), days),
      numericControl("min", t("semantic"), ["auto", "set"]),
      numericControl("max", t("maxNodes"), ["auto", "set"]),
      numericControl("merge", t("merge"), ["auto", "off", "set"]),
      els.bridge);
  }

  function buildLegend() {
    var legend = h("div", { class: "graph-legend", hidden: true, role: "list", "aria-label": t("legend") });
    KINDS.forEach(function (k) {
      var line = '<svg viewBox="0 0 28 8" width="28" height="8" aria-hidden="true"><line x1="1" y1="4" x2="27" y2="4" ' +
        'stroke="var(--graph-' + k + ')" stroke-width="2"' +
        (DASH[k] ? ' stroke-dasharray="' + DASH[k].join(" ") + '"' : "") + "/></svg>";
      var swatch = h("span", { class: "graph-legend-line" });
      swatch.innerHTML = line;
      legend.appendChild(h("div", { class: "graph-legend-row", role: "listitem", dataset: { kind: k } }, swatch, h("span", null, t("kinds." + k))));
    });
    return legend;
  }

  // ---- Mounting ---------------------------------------------------------------------

  function mount() {
    var side = QEL.$("sideViews");
    if (!side || !QEL.$("main")) return false;

    els.search = h("input", { type: "search", class: "field graph-search", autocomplete: "off", spellcheck: "false", "aria-label": t("search") });
    els.findCount = h("span", { class: "graph-find-count", "aria-live": "polite" });
    els.counts = h("span", { class: "graph-counts" });
    var close = h("button", { type: "button", class: "icon-btn", title: t("close"), "aria-label": t("close") }, QEL.icon("close"));
    close.addEventListener("click", hideGraph);
    var bar = h("div", { class: "graph-toolbar" },
      h("h1", { class: "graph-title" }, t("title")),
      h("div", { class: "graph-find" }, els.search, els.findCount),
      els.counts, close);

    els.canvas = h("div", { class: "graph-canvas" });
    els.note = h("div", { class: "graph-note", hidden: true, role: "status" });
    els.legend = buildLegend();
    els.docTitle = h("span", { class: "graph-docs-title" });
    els.docCount = h("span", { class: "graph-docs-count" });
    var closeDocs = h("button", { type: "button", class: "icon-btn", title: t("closeDocs"), "aria-label": t("closeDocs") }, QEL.icon("close"));
    closeDocs.addEventListener("click", function () { selectNode(null); });
    els.docList = h("div", { class: "side-list graph-doc-list" });
    els.docs = h("aside", { class: "graph-docs", hidden: true },
      h("div", { class: "graph-docs-head" }, h("div", { class: "graph-docs-name" }, els.docTitle, els.docCount), closeDocs),
      els.docList);
    var stage = h("div", { class: "graph-stage" }, els.canvas, els.note, els.legend, els.docs);
    els.pane = h("section", { id: "graphView", class: "graph-view", hidden: true }, bar, stage);
    QEL.main.add(els.pane, { onHide: function () { if (S.graph) S.graph.pauseAnimation(); } });

    els.side = h("section", { id: "viewGraph", class: "side-view", hidden: true },
      h("div", { class: "side-section" },
        h("div", { class: "side-section-head" }, h("span", null, t("controls"))),
        buildControls()));
    side.appendChild(els.side);

    var findTimer = 0;
    function hint() { els.search.placeholder = t("search") + QEL.keymap.hint("find-in-doc"); }
    hint();
    QEL.on("keymap", hint);
    els.search.addEventListener("input", function () {
      clearTimeout(findTimer);
      findTimer = setTimeout(function () { findTopic(els.search.value, 0); }, 120);
    });
    els.search.addEventListener("keydown", function (e) {
      if (e.key === "Enter") {
        e.preventDefault();
        clearTimeout(findTimer);
        var step = S.matches.length && els.search.value ? (e.shiftKey ? -1 : 1) : 0;
        findTopic(els.search.value, S.match < 0 ? 0 : S.match + step);
      } else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        els.search.value = "";
        findTopic("", 0);
        els.search.blur();
      }
    });

    if (window.ResizeObserver) new ResizeObserver(fitCanvas).observe(els.canvas);
    els.canvas.addEventListener("pointerdown", function () {
      S.pressed = true;
      S.viewTouched = true;
    });
    els.canvas.addEventListener("wheel", function () { S.viewTouched = true; }, { passive: true });
    window.addEventListener("pointerup", function () {
      if (!S.pressed) return;
      S.pressed = false;
      // Lit again on the next frame if the pointer is still over a topic.
      S.hover = null;
      redraw();
    }, true);
    return true;
  }

  function showGraph() {
    QEL.main.show(els.pane);
    if (S.graph) {
      S.graph.resumeAnimation();
      fitCanvas();
    }
    // Asked again each time: the graph may have changed meanwhile (the
    // server answers an unchanged one from its cache).
    if (!S.loading) load();
  }

  function hideGraph() {
    if (!els.pane || els.pane.hidden) return;
    QEL.main.home();
  }

  if (!mount()) return;
  QEL.views.register({ id: "graph", icon: "graph", title: "graph.title", action: "view-graph", element: els.side, onShow: showGraph });
  // Another view taking the side bar gives the main area back.
  document.addEventListener("click", function (e) {
    var btn = e.target.closest && e.target.closest(".activity-btn[data-view]");
    if (btn && btn.dataset.view !== "graph") hideGraph();
  });
  QEL.keymap.handle("view-graph", function () {
    if (QEL.dialog.anyOpen()) return false;
    return QEL.views.show("graph");
  });
  // The last target of find-in-doc: the graph's search box while it shows.
  if (QEL.find) {
    QEL.find.provide("graph", function () {
      if (els.pane.hidden) return false;
      els.search.focus();
      els.search.select();
      return true;
    });
  }
  QEL.on("theme", function () {
    if (!S.graph) return;
    S.theme = readTheme();
    if (S.data) S.data.nodes.forEach(function (n) { n.lw = 0; });
    redraw();
  });

  QEL.graph = {
    state: S,
    show: function () { return QEL.views.show("graph"); },
    reload: load,
    instance: function () { return S.graph; },
    requestPath: requestPath,
  };
})();
