// The topic graph in the browser, on the English sample vault (its manual
// tags give topics without any AI): Ctrl+Shift+G opens the view, the canvas
// draws every topic of the reply, a topic lists its documents in display
// form and one opens in the editor; every control sends only values the
// route accepts, once it settles; the search box and Ctrl+F find a topic
// and centre it; the view in both languages and a light and a dark theme;
// an empty vault and a failed reply each show their line; a graph of many
// links draws only its heaviest ones, plainly, while it moves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openApp, openAppIn, pointAt, treeFiles, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const s = useSuite({ vault: 'sample', args: ['--lang', 'en-US'], files: treeFiles(path.join(ROOT, 'sample_vault_en')) });
const empty = useSuite({ vault: 'empty', args: ['--lang', 'en-US'] });

// The values GET /api/graph accepts; anything else it quietly replaces by
// its automatic value, so the page must never send it.
const between = (v, lo, hi) => /^\d+(\.\d+)?$/.test(v) && Number(v) >= lo && Number(v) <= hi;
const ACCEPTED = {
  days: (v) => /^\d+$/.test(v) && (v === '0' || between(v, 7, 365)),
  min: (v) => v === 'auto' || between(v, 0.3, 0.9),
  max: (v) => v === 'auto' || (/^\d+$/.test(v) && between(v, 10, 2000)),
  merge: (v) => v === 'auto' || v === 'off' || between(v, 0.8, 0.98),
};
function refused(url) {
  const q = new URL(url).searchParams;
  return [...q.entries()].filter(([k, v]) => !ACCEPTED[k] || !ACCEPTED[k](v)).map(([k, v]) => `${k}=${v}`);
}

// The page with the graph open and drawn; page.graphRequests
// collects the URLs of every graph request.
async function openGraph(suite, options = {}) {
  const page = await suite.newPage({ reducedMotion: 'reduce', ...options });
  page.graphRequests = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/graph') page.graphRequests.push(r.url()); });
  await openApp(suite, page);
  await page.keyboard.press('Control+Shift+G');
  await page.waitForFunction(() => QEL.graph.state.frames > 0 || QEL.graph.state.error || (QEL.graph.state.data && !QEL.graph.state.data.nodes.length));
  return page;
}
const settled = (page) => page.waitForFunction(() => QEL.graph.state.settled && QEL.graph.state.frames > 0);

// Waits for the requests of the controls to go quiet: the settle delay
// passed with nothing new.
async function quiet(page) {
  await page.waitForFunction(() => !QEL.graph.state.timer && !QEL.graph.state.loading);
}

test('Ctrl+Shift+G draws every topic of the reply, and a topic lists its documents, one opening in the editor', async () => {
  const page = await openGraph(s);
  assert.deepEqual(page.graphRequests.map((u) => new URL(u).search), [''], 'the first request asks the warmed graph');
  const reply = await (await s.get('/api/graph')).text();
  const nodes = JSON.parse(reply).nodes;
  assert.ok(nodes.length >= 10, `topics of the sample's tags: ${nodes.length}`);
  await settled(page);
  await until(() => page.evaluate(() => QEL.graph.state.drawn), 'a drawn frame');
  assert.equal(await page.evaluate(() => QEL.graph.state.drawn), nodes.length);
  assert.equal(await page.locator('#graphView .graph-counts').textContent(), `${nodes.length} topics · ${JSON.parse(reply).links.length} links`);
  const kinds = [...new Set(JSON.parse(reply).links.map((l) => l.kind))].sort();
  assert.deepEqual(kinds, ['ref', 'usertag']);
  assert.deepEqual((await page.locator('#graphView .graph-legend-row:visible').evaluateAll((els) => els.map((e) => e.dataset.kind))).sort(), kinds);

  const at = await pointAt(page, 'project');
  await page.mouse.click(at.x, at.y);
  const list = page.locator('#graphView .graph-docs');
  await list.waitFor();
  assert.equal(await list.locator('.graph-docs-title').textContent(), 'project');
  assert.deepEqual(await list.locator('.graph-doc').evaluateAll((els) => els.map((e) => e.title)),
    ['Projects/Catalogue data model', 'Projects/Home library catalogue', 'Projects/Weekly review']);
  assert.doesNotMatch(await list.innerText(), /personal\/|\.md\b/);
  await list.locator('.graph-doc', { hasText: 'Weekly review' }).click();
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/Projects/Weekly review.md' && QEL.docEditor.mode());
  assert.equal(await page.locator('#graphView').isHidden(), true);

  // Shown again, the graph is asked again: unchanged, it keeps its layout;
  // a new tag meanwhile gives a new topic.
  const where = () => page.evaluate(() => QEL.graph.state.data.nodes.map((n) => [n.label, Math.round(n.x), Math.round(n.y)]));
  const laid = await where();
  const shown = async () => {
    const n = page.graphRequests.length;
    await page.click('.activity-btn[data-view="graph"]');
    await until(() => page.graphRequests.length === n + 1, 'a new request');
    await page.waitForFunction(() => !QEL.graph.state.loading);
  };
  await shown();
  assert.deepEqual(await where(), laid);
  const tagged = await page.evaluate(() => QEL.api('POST', '/api/doc/tags',
    { path: 'personal/post/Projects/Weekly review.md', tags: ['project', 'review', 'template', 'Planning'] }));
  assert.equal(tagged.status, 200);
  await page.keyboard.press('Control+Shift+E');
  await shown();
  assert.ok((await where()).some(([label]) => label === 'Planning'));
  assert.deepEqual(s.foreignRequests(page), []);
});

test('each control sends one accepted value once it settles, and the reply\'s thresholds show beside it', async () => {
  const page = await openGraph(s);
  await quiet(page);
  const side = page.locator('#viewGraph');
  const sent = () => page.graphRequests.length;
  let before = sent();

  for (const days of ['7', '30', '90', '365', '0']) {
    await side.locator('select[data-ctl=days]').selectOption(days);
    await quiet(page);
  }
  assert.equal(sent() - before, 5);

  // A slider dragged through its range, as a pointer (input events, one
  // change) and as the keyboard (an input and a change a step) moves it:
  // one request each; then its two ends.
  for (const key of ['min', 'max', 'merge']) {
    await side.locator(`.segmented[data-ctl=${key}] button[data-choice=set]`).click();
    await quiet(page);
    for (const changeEveryStep of [false, true]) {
      // Counted from before the drag: on a busy machine its request can go
      // before the drag's evaluation has even returned.
      before = sent();
      await side.locator(`input[data-ctl=${key}]`).evaluate((el, every) => {
        for (let i = 0; i <= 40; i++) {
          el.value = String(Number(el.min) + ((Number(el.max) - Number(el.min)) * i) / 40);
          el.dispatchEvent(new Event('input', { bubbles: true }));
          if (every) el.dispatchEvent(new Event('change', { bubbles: true }));
        }
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }, changeEveryStep);
      await quiet(page);
      assert.equal(sent() - before, 1, `${key}: one request for a whole drag`);
    }
    await side.locator(`input[data-ctl=${key}]`).focus();
    for (const k of ['Home', 'End']) {
      await page.keyboard.press(k);
      await quiet(page);
    }
  }
  await side.locator('.segmented[data-ctl=merge] button[data-choice=off]').click();
  await quiet(page);
  const last = new URL(page.graphRequests.at(-1)).searchParams;
  assert.deepEqual(Object.fromEntries(last), { min: '0.90', max: '2000', merge: 'off' });
  assert.equal(await side.locator('.graph-ctl-used').nth(0).textContent(), 'In use: 0.90');
  assert.equal(await side.locator('.graph-ctl-used').nth(2).textContent(), 'No merging by vectors');
  assert.match(await side.locator('.graph-bridge').textContent(), /^Documents with vectors: 0$/);

  await side.locator('.segmented[data-ctl=min] button[data-choice=auto]').click();
  await side.locator('.segmented[data-ctl=merge] button[data-choice=set]').click();
  await quiet(page);
  assert.equal(await side.locator('.graph-ctl-used').nth(0).textContent(), 'In use: 0.50 (auto)');

  assert.ok(page.graphRequests.length >= 19);
  assert.deepEqual(page.graphRequests.flatMap(refused), [], 'a value the route refuses');
});

test('the search box and Ctrl+F find a topic and centre it', async () => {
  const page = await openGraph(s);
  await settled(page);
  await page.keyboard.press('Control+F');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('graph-search')), true);
  await page.keyboard.type('book');
  const centred = () => page.evaluate(() => {
    const n = QEL.graph.state.data.nodes.find((x) => x.label === 'books');
    const c = QEL.graph.instance().centerAt();
    return Math.hypot(c.x - n.x, c.y - n.y) < 1 && n.found;
  });
  await until(centred, 'the found topic in the middle');
  assert.equal(await page.locator('#graphView .graph-find-count').textContent(), '1/1');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => QEL.graph.state.matches.length), 0);
});

test('the view in both languages and in a light and a dark theme', async () => {
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'nord'], ['zh-CN', 'dawn'], ['zh-CN', 'dark']]) {
    const page = await openAppIn(s, locale, theme);
    await page.click('.activity-btn[data-view="graph"]');
    await settled(page);
    const at = await pointAt(page, 'getting-started');
    await page.mouse.click(at.x, at.y);
    await page.locator('#graphView .graph-docs').waitFor();
    const body = await page.locator('body').innerText();
    assert.doesNotMatch(body, /\bgraph\.[a-zA-Z]/, 'a raw text key on screen');
    assert.match(body, locale === 'en-US' ? /Shared manual tags/ : /共用手动标签/);
    // The canvas takes the theme's colours, again after a change.
    const bg = () => page.evaluate(() => QEL.graph.state.theme.bg);
    assert.equal(await bg(), await page.evaluate(() => getComputedStyle(document.querySelector('.graph-stage')).backgroundColor));
    await s.screenshot(page, `graph-${locale}-${theme}`);
    if (theme === 'dark') {
      // (Last, as the change is saved to the preferences too.)
      const was = await bg();
      await page.evaluate(() => QEL.theme.set('latte'));
      assert.notEqual(await bg(), was);
    }
    await page.close();
  }
});

test('an empty vault shows the line that tags fill it, and a failed reply shows its error', async () => {
  const page = await openGraph(empty);
  const note = page.locator('#graphView .graph-note');
  assert.equal(await note.textContent(), 'No topics yet: tag your documents and the graph grows from their tags.');
  assert.equal(await page.locator('#graphView .graph-legend').isHidden(), true);
  await s.screenshot(page, 'graph-empty');

  await page.route(/\/api\/graph\?/, (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Failed to build the knowledge graph: disk I/O error"}' }));
  page.expectErrors.push(/status of 500/);
  await page.locator('#viewGraph select[data-ctl=days]').selectOption('30');
  await until(async () => (await note.textContent()) === 'Failed to build the knowledge graph: disk I/O error', 'the error line');
  assert.equal(await note.evaluate((el) => el.classList.contains('error')), true);
  assert.deepEqual(empty.foreignRequests(page), []);
});

test('a graph of many links draws its heaviest ones plainly while it moves and all of them at rest', async () => {
  const nodes = Array.from({ length: 80 }, (_, i) => ({ id: `topic:t${i}`, type: 'topic', label: `t${i}`, val: 1 + (i % 9) }));
  const links = [];
  for (let i = 0; i < 80 && links.length < 3000; i++) {
    for (let j = i + 1; j < 80 && links.length < 3000; j++) {
      links.push({ source: `topic:t${i}`, target: `topic:t${j}`, kind: ['co', 'cotag', 'semantic'][(i + j) % 3], weight: 1 + ((i * j) % 7) });
    }
  }
  const reply = { days: 0, nodes, links, semantic_min: 0.5, semantic_auto: true, bridge_docs: 0, merge_min: 0.87, merge_auto: true };
  const page = await empty.newPage({ reducedMotion: 'reduce' });
  await page.route(/\/api\/graph$/, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) }));
  await openApp(empty, page);
  await page.keyboard.press('Control+Shift+G');
  // What the last frame drew of the links.
  const drawn = () => page.evaluate(() => ({ moving: QEL.graph.state.moving, topics: QEL.graph.state.drawn, ...QEL.graph.state.linkStats }));
  await page.waitForFunction(() => QEL.graph.state.frames > 1 && QEL.graph.state.moving);
  const moving = await drawn();
  if (moving.moving) {
    // (A link that strays out of view between two fits of the view is left out.)
    assert.ok(moving.shown > 700 && moving.shown <= 800, `links drawn while moving: ${moving.shown}`);
    assert.equal(moving.dashed, 0);
    assert.ok(moving.lightest >= moving.heaviestLeft, 'the lightest links wait for the rest');
    // The view follows the spreading layout: every topic stays in it.
    assert.equal(moving.topics, nodes.length);
  }
  await page.waitForFunction(() => QEL.graph.state.settled && !QEL.graph.state.moving && !QEL.graph.state.zooming);
  const rest = await drawn();
  assert.equal(rest.shown, 3000);
  assert.equal(rest.dashed, links.filter((l) => l.kind !== 'cotag').length);
});
