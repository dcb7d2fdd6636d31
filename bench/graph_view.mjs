#!/usr/bin/env node
// The topic graph in headless Chromium against a warm `qel server` on a copy
// of graph_bench's vault (10,000 English documents with synthetic AI data;
// built once in $QEL_BENCH_DIR by build-release/bench/graph_bench):
//
// - open: from Ctrl+Shift+G to the first frame that draws the graph, the
//   reply cached by the vault's warm-up, N times with a fresh page of one
//   browser context (force-graph in the browser's cache) and N times with
//   a fresh context (force-graph fetched and compiled anew);
// - 2000 topics (max=2000, asked through the node cap's control): the
//   longest frame (between two animation frames) while the layout settles,
//   and while the largest topic is dragged around for two seconds.
//
// Prints the medians in milliseconds: of the wall time, and beside it of
// the page's main-thread CPU time (Chromium's ThreadTime), which a busy
// machine does not inflate: for the open, from the key press to the first
// frame; for the 2000 topics, per frame on average.
//
//   node bench/graph_view.mjs build-release/qel [N=10]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { benchArgs, median, withServer } from './browser_lib.mjs';

const N = benchArgs('graph_view.mjs', 10);
const VAULT = path.join(process.env.QEL_BENCH_DIR || '/tmp/qel-bench', 'graph-vault');
if (!fs.existsSync(path.join(VAULT, '.qel', 'built'))) {
  console.error(`graph_view: no bench vault in ${VAULT}: run build-release/bench/graph_bench once (it builds it)`);
  process.exit(1);
}
// The server writes into its vault (the lock, the boot steps): a copy.
const copy = (dir) => execFileSync('cp', ['-a', '--reflink=auto', `${VAULT}/.`, dir]);

// The page's main-thread CPU seconds so far.
async function cpu(page) {
  page.cdp ??= await page.context().newCDPSession(page);
  if (!page.cdpOn) {
    await page.cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    page.cdpOn = true;
  }
  const { metrics } = await page.cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'ThreadTime').value;
}

async function appPage(context, url) {
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.QEL && QEL.graph && QEL.docs && QEL.docs.state.loaded);
  return page;
}

// Milliseconds from the key press to the graph's first drawn frame.
async function openTime(page) {
  await page.evaluate(() => {
    window.__pressed = 0;
    const mark = (e) => {
      if (e.code !== 'KeyG') return;
      window.__pressed = performance.now();
      document.removeEventListener('keydown', mark, true);
    };
    document.addEventListener('keydown', mark, true);
  });
  const before = await cpu(page);
  await page.keyboard.press('Control+Shift+G');
  await page.waitForFunction(() => QEL.graph.state.firstFrameAt > 0, null, { timeout: 60000 });
  const wall = await page.evaluate(() => QEL.graph.state.firstFrameAt - window.__pressed);
  // (Up to the first frame, less the polls since; they are small.)
  return { wall, cpu: (await cpu(page)) - before };
}

// The gaps between animation frames while `during` runs.
async function frames(page, during) {
  const before = await cpu(page);
  await page.evaluate(() => {
    window.__gaps = [];
    window.__rec = true;
    let last = performance.now();
    const step = (ts) => {
      if (!window.__rec) return;
      window.__gaps.push(ts - last);
      last = ts;
      requestAnimationFrame(step);
    };
    requestAnimationFrame((ts) => { last = ts; requestAnimationFrame(step); });
  });
  await during();
  const gaps = await page.evaluate(() => { window.__rec = false; return window.__gaps; });
  gaps.cpuPerFrame = ((await cpu(page)) - before) * 1000 / Math.max(1, gaps.length);
  return gaps;
}

// The 2000-topic graph through the node cap's control, its layout settling,
// then a drag of the largest topic.
async function bigGraph(page) {
  await page.keyboard.press('Control+Shift+G');
  await page.waitForFunction(() => QEL.graph.state.frames > 0, null, { timeout: 60000 });
  await page.locator('.segmented[data-ctl=max] button[data-choice=set]').click();
  await page.locator('input[data-ctl=max]').evaluate((el) => {
    el.value = '2000';
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => QEL.graph.state.data && QEL.graph.state.data.nodes.length > 1000 && QEL.graph.state.frames > 0, null, { timeout: 120000 });
  const shape = await page.evaluate(() => [QEL.graph.state.data.nodes.length, QEL.graph.state.data.links.length]);
  const settle = await frames(page, () => page.waitForFunction(() => QEL.graph.state.settled, null, { timeout: 60000 }));
  // Let the fit-to-view end and the frame at rest be drawn.
  await page.waitForFunction(() => !QEL.graph.state.zooming && !QEL.graph.state.moving);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  // The pointer rests on one of the largest topics until it is lit (force-graph
  // finds topics on a hit canvas of its own, which follows the view within
  // 800 ms, and one where topics overlap can miss): that topic is dragged.
  let at = null;
  for (let i = 0; i < 20 && !at; i++) {
    const p = await page.evaluate((k) => {
      const n = QEL.graph.state.data.nodes[k];
      const s = QEL.graph.instance().graph2ScreenCoords(n.x, n.y);
      const r = document.querySelector('#graphView .graph-canvas').getBoundingClientRect();
      return { x: r.left + s.x, y: r.top + s.y };
    }, i);
    await page.mouse.move(p.x, p.y);
    const lit = await page.waitForFunction(() => !!QEL.graph.state.hover, null, { timeout: 2000 }).then(() => true, () => false);
    if (lit) at = p;
  }
  if (!at) throw new Error('no topic lit under the pointer');
  const drag = await frames(page, async () => {
    await page.mouse.down();
    const start = Date.now();
    for (let i = 0; Date.now() - start < 2000; i++) {
      const a = i / 10;
      await page.mouse.move(at.x + 120 * Math.sin(a), at.y + 80 * Math.sin(2 * a), { steps: 2 });
    }
    await page.mouse.up();
  });
  return { shape, settle, drag };
}

await withServer('graph-view', copy, async ({ server, url, newContext }) => {
  // The vault's boot steps end with the warm-up of the default graph.
  const until = Date.now() + 600000;
  while (!/graph warm-up: cached/.test(server.stderr())) {
    if (Date.now() > until || /graph warm-up for .* failed/.test(server.stderr())) throw new Error('no graph warm-up');
    await new Promise((r) => setTimeout(r, 200));
  }

  const open = { cached: [], fresh: [], cachedCPU: [], freshCPU: [] };
  const context = await newContext();
  for (let i = 0; i < 2; i++) await openTime(await appPage(context, url)); // warm both sides
  for (let i = 0; i < N; i++) {
    const page = await appPage(context, url);
    const r = await openTime(page);
    open.cached.push(r.wall);
    open.cachedCPU.push(r.cpu * 1000);
    await page.close();
  }
  for (let i = 0; i < N; i++) {
    const c = await newContext();
    const r = await openTime(await appPage(c, url));
    open.fresh.push(r.wall);
    open.freshCPU.push(r.cpu * 1000);
    await c.close();
  }

  const big = { settle: [], drag: [], frame: [], settleCPU: [], dragCPU: [] };
  let shape;
  const runs = Math.max(3, Math.ceil(N / 2));
  for (let i = 0; i < runs; i++) {
    const page = await appPage(context, url);
    const r = await bigGraph(page);
    shape = r.shape;
    big.settle.push(Math.max(...r.settle));
    big.drag.push(Math.max(...r.drag));
    big.frame.push(median(r.settle.concat(r.drag)));
    big.settleCPU.push(r.settle.cpuPerFrame);
    big.dragCPU.push(r.drag.cpuPerFrame);
    await page.close();
  }
  await context.close();

  const ms = (xs) => median(xs).toFixed(1);
  console.log(`load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
  console.log(`open, Ctrl+Shift+G to the first drawn frame (${N} runs): cached page ${ms(open.cached)} ms ` +
    `(CPU ${ms(open.cachedCPU)} ms), fresh context ${ms(open.fresh)} ms (CPU ${ms(open.freshCPU)} ms)`);
  console.log(`${shape[0]} topics, ${shape[1]} links (${runs} runs): longest frame while the layout settles ${ms(big.settle)} ms ` +
    `(CPU per frame ${ms(big.settleCPU)} ms), while a topic is dragged ${ms(big.drag)} ms (CPU per frame ${ms(big.dragCPU)} ms); ` +
    `median frame ${ms(big.frame)} ms`);
});
