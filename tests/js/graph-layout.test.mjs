// The graph's repulsion under node's own runner: with theta 0 every topic
// is pushed by each other one exactly as the many-body law says (the
// pairwise sum, the near limit included); with the usual theta the far
// groups taken as one stay close to it; coincident and lone topics, an
// empty list and large trees (which grow the arrays) come out whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const L = require('../../static/js/graph-layout.js');

function seeded(seed) {
  return () => (seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32;
}

// The push on every node by every other, as d3's forceManyBody defines it
// with no approximation: strength × alpha / l along the pair, l the squared
// distance raised to distanceMin² where it is smaller (as √(min² · l)).
function exact(nodes, strength, alpha, min2 = 1) {
  return nodes.map((a, i) => {
    let vx = 0, vy = 0;
    nodes.forEach((b, j) => {
      if (i === j) return;
      const x = b.x - a.x, y = b.y - a.y;
      let l = x * x + y * y;
      if (l < min2) l = Math.sqrt(min2 * l);
      vx += (x * strength * alpha) / l;
      vy += (y * strength * alpha) / l;
    });
    return [vx, vy];
  });
}

function layout(n, random, spread = 800) {
  return Array.from({ length: n }, (_, i) => {
    const c = i % 12;
    return { x: Math.cos(c) * spread * 0.4 + random() * spread * 0.1, y: Math.sin(c * 1.7) * spread * 0.3 + random() * spread * 0.1, vx: 0, vy: 0 };
  });
}

function pushes(nodes, theta, strength = -60, alpha = 0.5) {
  const f = L.manyBody().strength(strength).theta(theta);
  f.initialize(nodes, seeded(1));
  f(alpha);
  return nodes.map((n) => [n.vx, n.vy]);
}

const largest = (vs) => Math.max(...vs.map(([x, y]) => Math.hypot(x, y)));

test('with theta 0 each topic gets the exact pairwise push; with 0.9 one close to it', () => {
  const random = seeded(7);
  const base = layout(600, random);
  // Two topics closer than the near limit, and a far lone one.
  base.push({ x: base[3].x + 0.3, y: base[3].y + 0.2, vx: 0, vy: 0 }, { x: 5000, y: -4000, vx: 0, vy: 0 });
  const want = exact(base, -60, 0.5);
  const scale = largest(want);
  for (const [theta, tolerance] of [[0, 1e-9], [0.9, 0.05]]) {
    const got = pushes(base.map((n) => ({ ...n })), theta);
    const worst = Math.max(...got.map(([x, y], i) => Math.hypot(x - want[i][0], y - want[i][1])));
    assert.ok(worst <= tolerance * scale, `theta ${theta}: worst difference ${worst} of ${scale}`);
  }
});

test('coincident topics push each other apart in a random direction, never by an endless or empty number', () => {
  const nodes = [{ x: 10, y: 10 }, { x: 10, y: 10 }, { x: 10, y: 10 }, { x: 40, y: 10 }].map((n) => ({ ...n, vx: 0, vy: 0 }));
  const got = pushes(nodes, 0.9);
  for (const [vx, vy] of got) assert.ok(Number.isFinite(vx) && Number.isFinite(vy));
  // Each of the three gets about strength × alpha from each other one (the
  // near limit), the lone one the three's push away, to the right.
  for (const [vx, vy] of got.slice(0, 3)) assert.ok(Math.hypot(vx, vy) > 1 && Math.hypot(vx, vy) <= 2 * 30 * Math.SQRT2 + 1);
  assert.ok(Math.abs(got[3][0] - 3) < 1e-6 && Math.abs(got[3][1]) < 1e-6, `the lone one: ${got[3]}`);
});

test('a strength function, distanceMax, no topics and a tree larger than the first arrays', () => {
  const f = L.manyBody();
  f.initialize([]);
  f(1); // nothing to do
  assert.equal(f.theta(), 0.9);
  assert.equal(f.distanceMin(), 1);

  // Only the left topic pushes; beyond distanceMax nothing does.
  const nodes = [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 1000, y: 0 }].map((n) => ({ ...n, vx: 0, vy: 0 }));
  const g = L.manyBody().strength((n, i) => (i === 0 ? -100 : 0)).distanceMax(50).theta(0);
  g.initialize(nodes, seeded(2));
  g(1);
  const near = (a, b) => Math.abs(a - b) < 1e-6;
  assert.deepEqual(nodes.map((n) => [near(n.vx, 0), near(n.vy, 0)]), [[true, true], [false, true], [true, true]]);
  assert.ok(near(nodes[1].vx, 10));

  // Many topics packed close (deep trees) keep every push finite.
  const random = seeded(3);
  const dense = Array.from({ length: 5000 }, () => ({ x: random() * 1e-3, y: random() * 1e-3, vx: 0, vy: 0 }));
  const got = pushes(dense, 0.9);
  assert.ok(got.every(([vx, vy]) => Number.isFinite(vx) && Number.isFinite(vy)));
});
