#!/usr/bin/env node
// First paint of `/` in headless Chromium against a warm `qel server`:
// loads the page N times and prints the medians of first-paint,
// first-contentful-paint and DOMContentLoaded (milliseconds from the start of
// the navigation), once with a fresh browser context per load (nothing
// cached) and once reusing one context (the browser's cache warm).
//
//   node bench/first_paint.mjs build-release/qel [N=20]
import { writeFiles } from '../tests/browser/lib.mjs';
import { benchArgs, median, withServer } from './browser_lib.mjs';

const N = benchArgs('first_paint.mjs', 20);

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

await withServer('first-paint', (dir) => writeFiles(dir, { 'welcome.md': '# Welcome\n\nA note.\n' }), async ({ url, newContext }) => {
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
});
