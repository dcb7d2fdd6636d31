// The geometry of model-drawn whiteboards under node's own runner: pools
// and their lanes, placement in lanes, arrow routes and their labels, and
// what is mended after the editor's conversion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const G = require('../../static/js/assets/wb-geometry.js');

const rect = (id, x, y, w = 100, h = 60, extra = {}) => ({ type: 'rectangle', id, x, y, width: w, height: h, ...extra });
const arrow = (from, to, extra = {}) => ({ type: 'arrow', start: { id: from }, end: { id: to }, ...extra });
const byId = (list, id) => list.find((e) => e.id === id);
const bounds = (list) => ({
  x: Math.min(...list.map((e) => e.x)),
  y: Math.min(...list.map((e) => e.y)),
  right: Math.max(...list.map((e) => e.x + e.width)),
  bottom: Math.max(...list.map((e) => e.y + e.height)),
});

test('an empty two-lane pool is 480 × 256, its parts named after the stencil', () => {
  const prep = G.prepare([{ type: 'stencil', id: 'p', name: 'swimlane-h', title: '审批', lanes: ['销售', ''] }]);
  assert.deepEqual(bounds(prep.elements), { x: 0, y: 0, right: 480, bottom: 256 });
  assert.deepEqual(prep.elements.map((e) => e.id), ['p-title', 'p-lane0-header', 'p-lane0-body', 'p-lane1-header', 'p-lane1-body']);
  assert.deepEqual(prep.elements.map((e) => e.label && e.label.text), ['审批', '销售', undefined, '泳道 2', undefined]);
  assert.equal(byId(prep.elements, 'p-title').backgroundColor, '#e9ecef');
  assert.equal(byId(prep.elements, 'p-lane1-body').backgroundColor, undefined);

  // Without an id the editor names the parts; the stencil's offset and
  // groups carry over.
  const moved = G.prepare([{ type: 'stencil', name: 'swimlane-h', x: 10, y: 20, lanes: ['a'], groupIds: ['g'] }]).elements;
  assert.deepEqual(bounds(moved), { x: 10, y: 20, right: 490, bottom: 166 });
  assert.ok(moved.every((e) => e.id === undefined && e.groupIds[0] === 'g'));
});

test('a shape in a lane goes along it and is centred across it; the lane grows to fit', () => {
  const horizontal = G.prepare([
    { type: 'stencil', id: 'p', name: 'swimlane-h', lanes: ['a', 'b'] },
    { type: 'rectangle', id: 'r', lane: 1, x: 300, width: 120, height: 60 },
  ]);
  const r = byId(horizontal.elements, 'r');
  assert.deepEqual([r.x, r.y, r.lane, r.stencil], [370, 146 + 25, undefined, undefined]);
  assert.equal(byId(horizontal.elements, 'p-lane1-body').width, 460);
  assert.equal(byId(horizontal.elements, 'p-title').width, 530);

  // The vertical pool is the mirror image.
  const vertical = G.prepare([
    { type: 'stencil', id: 'p', name: 'swimlane-v', lanes: ['a', 'b'] },
    { type: 'rectangle', id: 'r', lane: 1, y: 300, width: 100, height: 120 },
  ]);
  const v = byId(vertical.elements, 'r');
  assert.deepEqual([v.x, v.y], [150 + 25, 72 + 300]);
  assert.equal(byId(vertical.elements, 'p-lane1-body').height, 460);
  assert.equal(byId(vertical.elements, 'p-title').width, 300);
  assert.deepEqual(bounds(G.prepare([{ type: 'stencil', name: 'swimlane-v', lanes: ['a', 'b'] }]).elements),
    { x: 0, y: 0, right: 300, bottom: 400 });

  // A longer laneLength of the stencil's own stays; the one pool of a
  // batch is found without its id.
  const own = G.prepare([
    { type: 'stencil', name: 'swimlane-h', lanes: ['a'], laneLength: 900 },
    { type: 'text', lane: 0, x: 10, text: 't' },
  ]);
  assert.equal(own.elements[0].width, 970);
  assert.deepEqual([own.elements[3].x, own.elements[3].y], [80, 36 + (110 - 20) / 2]);
});

test('faults the converter cannot draw stop it with their code', () => {
  const cases = [
    [[{ type: 'stencil', name: 'swimlane-x', lanes: ['a'] }], 'stencilName'],
    [[{ type: 'stencil', name: 'swimlane-h', lanes: [] }], 'laneCount'],
    [[{ type: 'stencil', name: 'swimlane-h', lanes: Array(13).fill('a') }], 'laneCount'],
    [[{ type: 'stencil', name: 'swimlane-h', lanes: ['a'], x: '1' }], 'stencilNumber'],
    [[{ type: 'stencil', name: 'swimlane-h', lanes: ['a'], laneLength: -5 }], 'laneLength'],
    [[{ type: 'stencil', name: 'swimlane-h', lanes: ['a'] }, rect('r', 0, 0, 10, 10, { lane: 1 })], 'laneRange'],
    [[rect('r', 0, 0, 10, 10, { lane: 0 })], 'noPool'],
    [[{ type: 'stencil', id: 's', name: 'swimlane-h', lanes: ['a'] }, rect('r', 0, 0, 10, 10, { lane: 0, stencil: 't' })], 'noPool'],
  ];
  for (const [elements, code] of cases) {
    assert.throws(() => G.prepare(elements), (e) => e.code === code, code);
  }
});

test('two arrows between one pair run side by side', () => {
  const prep = G.prepare([rect('a', 0, 0), rect('b', 300, 0), arrow('a', 'b', { id: 'x' }), arrow('b', 'a', { id: 'y' })]);
  const out = G.routeArrows(prep);
  const x = byId(out, 'x'), y = byId(out, 'y');
  assert.deepEqual([x.x, x.y, x.points], [100, 30 - 12, [[0, 0], [200, 0]]]);
  assert.deepEqual([y.x, y.y, y.points], [300, 30 + 12, [[0, 0], [-200, 0]]]);
  // The prepared list is left as it was, for a second routing.
  assert.equal(prep.elements[2].points, undefined);

  // Boxes apart on both axes get an elbow, horizontal first when they lie
  // further apart across than down.
  const elbow = byId(G.routeArrows(G.prepare([rect('a', 0, 0), rect('b', 400, 200), arrow('a', 'b', { id: 'z' })])), 'z');
  assert.deepEqual([elbow.x, elbow.y, elbow.points], [100, 30, [[0, 0], [150, 0], [150, 200], [300, 200]]]);

  // A binding to a stencil, gone into its parts, is dropped; the arrow
  // keeps its own points.
  const loose = G.routeArrows(G.prepare([
    { type: 'stencil', id: 'p', name: 'swimlane-h', lanes: ['a'] },
    { type: 'arrow', id: 'w', x: 5, y: 6, points: [[0, 0], [10, 0]], start: { id: 'p-title' }, end: { id: 'p' } },
  ]));
  assert.deepEqual(byId(loose, 'w'), { type: 'arrow', id: 'w', x: 5, y: 6, points: [[0, 0], [10, 0]], start: { id: 'p-title' } });
});

test('a connector that would cross a shape takes the cheaper detour, 6 px inside its lane band', () => {
  const pool = { type: 'stencil', id: 'p', name: 'swimlane-h', lanes: ['a', 'b'] };
  const inLane = (id, x) => ({ type: 'rectangle', id, lane: 0, x, width: 100, height: 60 });
  // Lane 0 spans y 36–146; the shapes sit at 61–121. A small box above the
  // middle shape makes the way over it cost more than the way under.
  const out = G.routeArrows(G.prepare([
    pool, inLane('a', 0), inLane('c', 200), inLane('b', 400), rect('d', 300, 30, 40, 16), arrow('a', 'b', { id: 'x' }),
  ]));
  const x = byId(out, 'x');
  assert.deepEqual([x.x, x.y], [120, 121]);
  assert.deepEqual(x.points, [[0, 0], [0, 19], [400, 19], [400, 0]]);  // y 140 = 146 - 6

  // Without the box both detours cost nothing and the first, above, wins.
  const free = byId(G.routeArrows(G.prepare([pool, inLane('a', 0), inLane('c', 200), inLane('b', 400), arrow('a', 'b', { id: 'x' })])), 'x');
  assert.deepEqual([free.x, free.y, free.points], [120, 61, [[0, 0], [0, -19], [400, -19], [400, 0]]]);
});

test('a label goes where its segment has room, or keeps the editor\'s place', () => {
  // Too long for the only segment: the route stays as it is.
  const tight = byId(G.routeArrows(G.prepare([rect('a', 0, 0), rect('b', 160, 0), arrow('a', 'b', { id: 'x', label: { text: '很长很长很长的标签' } })])), 'x');
  assert.deepEqual(tight.points, [[0, 0], [60, 0]]);
  assert.deepEqual(G.labelSize({ text: '是ab\nc', fontSize: 10 }), { w: 22, h: 25 });

  // On an elbow the label lands on the first segment with room, away from
  // the shape in its way, and becomes the route's middle point.
  const points = [[0, 0], [100, 0], [100, 100], [200, 100]];
  const at = G.labelPoint(points, { w: 20, h: 25 }, [{ x: 30, y: -10, w: 10, h: 20 }], []);
  assert.deepEqual(at, { point: [54, 0], segment: 0 });
  assert.deepEqual(G.centreLabel(points, at), [[0, 0], [50, 0], [52, 0], [54, 0], [100, 0], [100, 100], [200, 100]]);
  assert.deepEqual(G.centreLabel(points, { point: [150, 100], segment: 2 }),
    [[0, 0], [100, 0], [100, 100], [150, 100], [152, 100], [154, 100], [200, 100]]);
  // Already the middle, or no room for the fillers: unchanged.
  assert.equal(G.centreLabel([[0, 0], [10, 0]], { point: [5, 0], segment: 0 }).length, 2);
  assert.deepEqual(G.centreLabel(points, { point: [3, 0], segment: 0 }), points);
  // A lane border along the segment rules it out.
  assert.equal(G.labelPoint([[0, 0], [200, 0]], { w: 20, h: 20 }, [], [{ horizontal: true, at: 10, from: 0, to: 300 }]), null);
});

test('after conversion: grown shapes centred again, lines from (0, 0), label texts in their groups', () => {
  const prep = G.prepare([
    { type: 'stencil', id: 'p', name: 'swimlane-h', lanes: ['a'] },
    { type: 'rectangle', id: 'r', lane: 0, x: 0, width: 100, height: 60, label: { text: 'x' } },
  ]);
  const skeleton = G.routeArrows(prep);
  const scene = skeleton.map((e) => ({ ...e, id: 'n-' + e.id }));
  scene.splice(4, 0, { type: 'text', id: 't', containerId: 'n-r' });
  assert.equal(G.recentre(prep, scene), false);  // nothing grew
  scene[3] = { ...scene[3], height: 90 };
  assert.equal(G.recentre(prep, scene), true);
  assert.deepEqual([byId(prep.elements, 'r').y, byId(prep.elements, 'r').height], [36 + 10, 90]);
  assert.equal(G.recentre(prep, scene.slice(1)), false);  // not one for one

  const done = G.finishScene([
    { type: 'rectangle', id: 'c', groupIds: ['g'] },
    { type: 'text', id: 't', containerId: 'c', groupIds: [] },
    { type: 'arrow', id: 'a', x: 10, y: 10, points: [[5, 5], [15, 5]] },
    { type: 'line', id: 'l', x: 0, y: 0, points: [[0, 0], [1, 1]] },
  ]);
  assert.deepEqual(done[1].groupIds, ['g']);
  assert.deepEqual([done[2].x, done[2].y, done[2].points], [15, 15, [[0, 0], [10, 0]]]);
  assert.deepEqual(done[3].points, [[0, 0], [1, 1]]);
});
