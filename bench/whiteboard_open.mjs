#!/usr/bin/env node
// Opening the sample whiteboard in headless Chromium against a warm
// `qel server`: on the loaded page, the whiteboard view is chosen and the
// time until the board is drawn (the editor holds the sample's elements and
// has painted a frame) is taken, N times with a fresh browser context each
// (the editor's scripts fetched and compiled anew), N times in one context
// (the browser's cache warm) and N times in one page whose editor scripts
// already ran (the board closed and opened again). Prints the medians in
// milliseconds.
//
//   node bench/whiteboard_open.mjs build-release/qel [N=10]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchArgs, median, withServer } from './browser_lib.mjs';

const N = benchArgs('whiteboard_open.mjs', 10);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// Milliseconds from choosing the view to the first frame with the board;
// without `url` on the page as it is, its board closed first.
async function measure(page, url) {
  if (url) {
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.QEL && QEL.assets && QEL.prefs && QEL.prefs.loaded);
  } else {
    await page.evaluate(async () => {
      const L = QEL.assets.libs.whiteboard;
      await L.closeTab(L.active);
      QEL.main.home();
    });
  }
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const start = performance.now();
        QEL.views.show('whiteboard');
        const timeout = setTimeout(() => reject(new Error('the board did not open in 20 s')), 20000);
        const poll = () => {
          const doc = QEL.assets.libs.whiteboard.doc;
          const api = doc && doc.editor && doc.editor.api();
          if (api && api.getSceneElements().length) {
            // The frame that draws the scene.
            requestAnimationFrame(() => {
              clearTimeout(timeout);
              resolve(performance.now() - start);
            });
            return;
          }
          requestAnimationFrame(poll);
        };
        poll();
      }),
  );
}

const sample = (dir) => fs.cpSync(path.join(ROOT, 'sample_vault_en'), dir, { recursive: true });
await withServer('whiteboard-open', sample, async ({ url, newContext }) => {
  // Warm the server and the browser.
  {
    const context = await newContext();
    const page = await context.newPage();
    for (let i = 0; i < 2; i++) await measure(page, url);
    await context.close();
  }

  const runs = { fresh: [], cached: [], warm: [] };
  for (let i = 0; i < N; i++) {
    const context = await newContext();
    runs.fresh.push(await measure(await context.newPage(), url));
    await context.close();
  }
  const context = await newContext();
  for (let i = 0; i < N; i++) {
    const page = await context.newPage();
    runs.cached.push(await measure(page, url));
    await page.close();
  }
  const page = await context.newPage();
  await measure(page, url);
  for (let i = 0; i < N; i++) runs.warm.push(await measure(page));
  await context.close();

  console.log(`opening the sample whiteboard (${N} opens each, headless Chromium, median ms)`);
  for (const [kind, list] of Object.entries(runs)) {
    console.log(`  ${kind.padEnd(7)} ${median(list).toFixed(1)}  (min ${Math.min(...list).toFixed(1)}, max ${Math.max(...list).toFixed(1)})`);
  }
});
