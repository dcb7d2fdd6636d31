#!/usr/bin/env node
// First paint of `/` in headless Chromium against a warm `qel server`:
// loads the page N times and prints the medians of first-paint,
// first-contentful-paint and DOMContentLoaded (milliseconds from the start of
// the navigation), once with a fresh browser context per load (nothing
// cached) and once reusing one context (the browser's cache warm).
//
//   node bench/first_paint.mjs build-release/qel [N=20]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServerAndBrowser, writeFiles } from '../tests/browser/lib.mjs';

const [bin, countArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/first_paint.mjs path/to/qel [N]');
  process.exit(2);
}
process.env.QEL_BIN = bin;
const N = Number(countArg || 20);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The paint entries once first-contentful-paint is in (or 5 s passed), and
// the navigation's DOMContentLoaded end.
async function measure(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const done = () => {
          const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
          const nav = performance.getEntriesByType('navigation')[0];
          resolve({ fp: paint['first-paint'], fcp: paint['first-contentful-paint'], dcl: nav.domContentLoadedEventEnd });
        };
        if (performance.getEntriesByName('first-contentful-paint').length) return done();
        new PerformanceObserver((list, obs) => {
          if (list.getEntriesByName('first-contentful-paint').length) {
            obs.disconnect();
            done();
          }
        }).observe({ type: 'paint', buffered: true });
        setTimeout(done, 5000);
      }),
  );
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-first-paint-'));
let server;
let browser;
try {
  const vaultDir = path.join(tmp, 'vaults', 'bench');
  writeFiles(vaultDir, { 'welcome.md': '# Welcome\n\nA note.\n' });
  ({ server, browser } = await startServerAndBrowser({ tmp, vaultDir }));
  const cookie = [{ name: 'qel_token', value: server.token, url: server.base }];
  const url = `${server.base}/`;
  const newContext = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addCookies(cookie);
    return context;
  };

  // Warm the server (templates, the packed tree, the vault) and the browser.
  {
    const context = await newContext();
    const page = await context.newPage();
    for (let i = 0; i < 3; i++) await measure(page, url);
    await context.close();
  }

  const runs = { fresh: [], cached: [] };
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
  await context.close();

  console.log(`first paint of / (${N} loads each, headless Chromium, median ms)`);
  for (const [kind, list] of Object.entries(runs)) {
    const fmt = (k) => {
      const xs = list.map((r) => r[k]).filter((x) => typeof x === 'number');
      return xs.length === list.length ? median(xs).toFixed(1) : 'n/a';
    };
    console.log(`  ${kind.padEnd(7)} first-paint ${fmt('fp')}  first-contentful-paint ${fmt('fcp')}  DOMContentLoaded ${fmt('dcl')}`);
  }
} finally {
  await browser?.close();
  await server?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
