"use strict";
// The repulsion that spreads the topics of the graph (js/graph.js) apart:
// the many-body force of d3 (Barnes-Hut over a quadtree, each topic pushed
// by every other one, far groups of topics taken as one), in two dimensions
// over flat arrays rebuilt each step. force-graph's own copy works for any
// number of dimensions and makes a small array at every cell it visits;
// with thousands of topics that was most of each frame. Plain functions:
// node's test runner loads this file as well (module.exports there,
// QEL.graphLayout in the page).
//
//   graph.d3Force("charge", QEL.graphLayout.manyBody().strength(-60));
(function (root, factory) {
  var api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else {
    root.QEL = root.QEL || {};
    root.QEL.graphLayout = api;
  }
})(typeof self !== "undefined" ? self : this, function () {
  // A cell this small holds its points as one: points closer than that are
  // taken to coincide (their distance is below what the push can tell).
  var MIN_CELL = 1e-9;

  // A d3 force (force(alpha), force.initialize(nodes, random)) with d3's
  // forceManyBody settings: strength (a number or a function of the node),
  // theta, distanceMin and distanceMax.
  function manyBody() {
    var nodes = [];
    var strength = function () { return -30; };
    var strengths = new Float64Array(0);
    var theta2 = 0.81;
    var min2 = 1;
    var max2 = Infinity;
    var random = Math.random;

    // The points of this step and the tree, cell k: its square (x0, y0,
    // size), its four children (child[4k..4k+3], -1 for none) or, for a
    // leaf, the first of its points (first[k]; further coincident points
    // follow through next[]); and, once summed up, the total strength
    // (value) and its centre (cx, cy).
    var px = new Float64Array(0), py = new Float64Array(0), next = new Int32Array(0);
    var cap = 0, cells = 0;
    var x0, y0, size, cx, cy, value, child, first;
    var stack = new Int32Array(0);
    var open = new Float64Array(0);

    function grow(n) {
      var old = { x0: x0, y0: y0, size: size, child: child, first: first };
      cap = Math.max(64, n);
      x0 = new Float64Array(cap);
      y0 = new Float64Array(cap);
      size = new Float64Array(cap);
      cx = new Float64Array(cap);
      cy = new Float64Array(cap);
      value = new Float64Array(cap);
      child = new Int32Array(4 * cap);
      first = new Int32Array(cap);
      if (old.x0) {
        x0.set(old.x0);
        y0.set(old.y0);
        size.set(old.size);
        child.set(old.child);
        first.set(old.first);
      }
    }

    function cell(x, y, s, point) {
      if (cells === cap) grow(cap * 2);
      var k = cells++;
      x0[k] = x;
      y0[k] = y;
      size[k] = s;
      child[4 * k] = child[4 * k + 1] = child[4 * k + 2] = child[4 * k + 3] = -1;
      first[k] = point;
      return k;
    }

    // The quadrant of point i in cell k, 0 to 3.
    function quadrant(k, i) {
      var h = size[k] / 2;
      return (px[i] >= x0[k] + h ? 1 : 0) + (py[i] >= y0[k] + h ? 2 : 0);
    }

    function childCell(k, q, point) {
      var h = size[k] / 2;
      return cell(x0[k] + (q & 1 ? h : 0), y0[k] + (q & 2 ? h : 0), h, point);
    }

    function insert(i) {
      var k = 0;
      for (;;) {
        var p = first[k];
        if (p >= 0) {
          // A leaf: the same place (or no room left to tell) joins its
          // list, else the leaf splits and its point moves down a level.
          if ((px[p] === px[i] && py[p] === py[i]) || size[k] < MIN_CELL) {
            next[i] = p;
            first[k] = i;
            return;
          }
          first[k] = -1;
          // (Made before it is stored: making a cell may grow the arrays.)
          var qp = quadrant(k, p);
          var down = childCell(k, qp, p);
          child[4 * k + qp] = down;
        }
        var q = quadrant(k, i);
        var c = child[4 * k + q];
        if (c < 0) {
          var leaf = childCell(k, q, i);
          child[4 * k + q] = leaf;
          return;
        }
        k = c;
      }
    }

    function build() {
      var n = nodes.length;
      var xmin = Infinity, ymin = Infinity, xmax = -Infinity, ymax = -Infinity;
      for (var i = 0; i < n; i++) {
        var x = +nodes[i].x, y = +nodes[i].y;
        px[i] = x;
        py[i] = y;
        next[i] = -1;
        if (x < xmin) xmin = x;
        if (x > xmax) xmax = x;
        if (y < ymin) ymin = y;
        if (y > ymax) ymax = y;
      }
      if (cap < 2 * n + 1) grow(2 * n + 1);
      cells = 0;
      // The root's square holds every point, the far edges included.
      var s = Math.max(xmax - xmin, ymax - ymin);
      s = s > 0 ? s * (1 + 1e-9) + 1e-9 : 1;
      cell(xmin, ymin, s, -1);
      for (i = 0; i < n; i++) insert(i);
      // Children are made after their parents: summed up from the last.
      for (var k = cells - 1; k >= 0; k--) {
        var p = first[k];
        if (p >= 0) {
          var v = 0;
          for (var j = p; j >= 0; j = next[j]) v += strengths[j];
          value[k] = v;
          cx[k] = px[p];
          cy[k] = py[p];
          continue;
        }
        var sum = 0, weight = 0, sx = 0, sy = 0;
        for (var c = 0; c < 4; c++) {
          var ch = child[4 * k + c];
          if (ch < 0) continue;
          var w = Math.abs(value[ch]);
          sum += value[ch];
          if (!w) continue;
          weight += w;
          sx += w * cx[ch];
          sy += w * cy[ch];
        }
        value[k] = sum;
        cx[k] = weight ? sx / weight : x0[k] + size[k] / 2;
        cy[k] = weight ? sy / weight : y0[k] + size[k] / 2;
      }
    }

    function jiggle() { return (random() - 0.5) * 1e-6; }

    // The push on node i from every cell, nearer cells opened up. (The
    // tree's arrays are taken into locals: the walk is the hot loop.)
    function apply(i, alpha, open, value, cx, cy, first, child, next, stack) {
      var nx = px[i], ny = py[i];
      var vx = 0, vy = 0;
      var top = 0;
      stack[top++] = 0;
      while (top > 0) {
        var k = stack[--top];
        var v = value[k];
        if (!v) continue;
        var x = cx[k] - nx, y = cy[k] - ny;
        var l = x * x + y * y;
        if (open[k] < l) {
          // Far enough: the cell pushes as one body.
          if (l < max2) {
            if (x === 0) x = jiggle(), l += x * x;
            if (y === 0) y = jiggle(), l += y * y;
            if (l < min2) l = Math.sqrt(min2 * l);
            v *= alpha / l;
            vx += x * v;
            vy += y * v;
          }
          continue;
        }
        var p = first[k];
        if (p < 0) {
          var c = 4 * k;
          if (child[c] >= 0) stack[top++] = child[c];
          if (child[c + 1] >= 0) stack[top++] = child[c + 1];
          if (child[c + 2] >= 0) stack[top++] = child[c + 2];
          if (child[c + 3] >= 0) stack[top++] = child[c + 3];
          continue;
        }
        if (l >= max2) continue;
        if (p !== i || next[p] >= 0) {
          if (x === 0) x = jiggle(), l += x * x;
          if (y === 0) y = jiggle(), l += y * y;
          if (l < min2) l = Math.sqrt(min2 * l);
        }
        for (var j = p; j >= 0; j = next[j]) {
          if (j === i) continue;
          var s = strengths[j] * alpha / l;
          vx += x * s;
          vy += y * s;
        }
      }
      var node = nodes[i];
      node.vx += vx;
      node.vy += vy;
    }

    function force(alpha) {
      var n = nodes.length;
      if (!n) return;
      build();
      // A cell is opened up when it is nearer than its size over theta.
      if (open.length < cells) open = new Float64Array(cap);
      for (var k = 0; k < cells; k++) open[k] = size[k] * size[k] / theta2;
      // A walk puts each cell on the stack once at most.
      if (stack.length < cells) stack = new Int32Array(cap);
      for (var i = 0; i < n; i++) apply(i, alpha, open, value, cx, cy, first, child, next, stack);
    }

    function initialize() {
      var n = nodes.length;
      strengths = new Float64Array(n);
      for (var i = 0; i < n; i++) strengths[i] = +strength(nodes[i], i, nodes);
      px = new Float64Array(n);
      py = new Float64Array(n);
      next = new Int32Array(n);
    }

    force.initialize = function (list) {
      nodes = list || [];
      for (var a = 1; a < arguments.length; a++) if (typeof arguments[a] === "function") random = arguments[a];
      initialize();
    };
    force.strength = function (s) {
      if (!arguments.length) return strength;
      strength = typeof s === "function" ? s : function () { return +s; };
      initialize();
      return force;
    };
    force.theta = function (t) {
      if (!arguments.length) return Math.sqrt(theta2);
      theta2 = t * t;
      return force;
    };
    force.distanceMin = function (d) {
      if (!arguments.length) return Math.sqrt(min2);
      min2 = d * d;
      return force;
    };
    force.distanceMax = function (d) {
      if (!arguments.length) return Math.sqrt(max2);
      max2 = d * d;
      return force;
    };
    return force;
  }

  return { manyBody: manyBody };
});
