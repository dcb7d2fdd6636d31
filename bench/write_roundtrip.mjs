#!/usr/bin/env node
// The Write view's round trip over the corpora of ../shared/bench, in
// headless Chromium against `qel server`: each document opened in the
// Write view, a word typed at its end (Ctrl+End, then the keys), saved
// with the save key; then the file is compared with the corpus file. A
// document counts as kept when the file is the corpus file but for the
// typed word. Prints the share for each corpus, every miss with the lines
// where it differs, and the time a save took in the page (median).
//
//   node bench/write_roundtrip.mjs build-release/qel [ENGLISH=10000] [PAGES=2]
import fs from 'node:fs';
import path from 'node:path';
import { benchArgs, corpus, median, withServer } from './browser_lib.mjs';

const ENGLISH = benchArgs('write_roundtrip.mjs', 10000);
const PAGES = Number(process.argv[4] || 2);
const WORD = 'qelword';

const sets = [
  ['English', 'en', corpus('corpus-en-10k').slice(0, ENGLISH)],
  ['Chinese', 'zh', corpus('corpus-zh-weekly')],
];

// Where the file and the corpus text first and last differ, as lines.
function where(want, got) {
  const a = want.split('\n'), b = got.split('\n');
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  let z = 0;
  while (z < a.length - i && z < b.length - i && a[a.length - 1 - z] === b[b.length - 1 - z]) z++;
  const cut = (lines) => JSON.stringify(lines.join('\n').slice(0, 240));
  return `line ${i + 1}: ${cut(a.slice(i, a.length - z))} became ${cut(b.slice(i, b.length - z))}`;
}

let vault = '';
await withServer('write-roundtrip', (dir) => {
  vault = dir;
  for (const [, folder, docs] of sets) {
    for (const d of docs) {
      const p = path.join(dir, 'personal/post', folder, d.name);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, d.text);
    }
  }
}, async ({ url, newContext }) => {
  const pages = [];
  for (let i = 0; i < PAGES; i++) {
    const context = await newContext();
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    await page.addInitScript(() => {
      try {
        localStorage.removeItem('qel_doc_last');
        localStorage.setItem('qel_doc_mode', 'write');
      } catch {
        // (frames without storage)
      }
    });
    await page.goto(url);
    await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
    // The time of each save in the page: the editor's text read and
    // merged into the file's (QEL.docEditor.text does both).
    await page.evaluate(() => { window.__mergeMs = []; });
    pages.push(page);
  }

  async function roundTrip(page, rel, text) {
    const opened = await page.evaluate((p) => QEL.docs.open(p), rel);
    if (!opened) return 'did not open';
    if ((await page.evaluate(() => QEL.docEditor.mode())) !== 'write') return 'not opened in the Write view';
    await page.locator('.doc-write .vditor-ir .vditor-reset').focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(WORD);
    await page.evaluate(() => {
      const t0 = performance.now();
      QEL.docEditor.text();
      window.__mergeMs.push(performance.now() - t0);
    });
    const saved = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/doc');
    await page.keyboard.press('Control+s');
    if ((await saved).status() !== 200) return 'the save failed';
    const got = fs.readFileSync(path.join(vault, rel), 'utf8');
    if (got.includes(WORD) && got.replace(WORD, '') === text) return '';
    if (!got.includes(WORD)) return `the typed word is not in the file; ${where(text, got)}`;
    return where(text, got.replace(WORD, ''));
  }

  for (const [name, folder, docs] of sets) {
    const misses = [];
    let next = 0, done = 0;
    const t0 = Date.now();
    await Promise.all(pages.map(async (page) => {
      while (next < docs.length) {
        const d = docs[next++];
        const rel = `personal/post/${folder}/${d.name}`;
        const miss = await roundTrip(page, rel, d.text);
        if (miss) misses.push(`${d.name}: ${miss}`);
        if (++done % 500 === 0) console.error(`${name}: ${done} of ${docs.length}`);
      }
    }));
    const crlf = docs.filter((d) => d.text.includes('\r\n')).length;
    const kept = docs.length - misses.length;
    console.log(`${name} corpus: ${kept} of ${docs.length} documents (${(100 * kept / docs.length).toFixed(2)}%) ` +
      `byte-identical but for the word typed at the end (${crlf} with CRLF line ends; ${((Date.now() - t0) / 1000).toFixed(0)} s)`);
    for (const m of misses) console.log(`  miss: ${m}`);
  }
  const times = (await Promise.all(pages.map((p) => p.evaluate(() => window.__mergeMs)))).flat();
  console.log(`the editor's text read and merged, per save: median ${median(times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms`);
  const errors = pages.flatMap((p) => p.errors);
  if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
});
