#!/usr/bin/env node
// The document editor with a 200 KB document in headless Chromium against a
// warm `qel server`:
//  - open: from QEL.docs.open to the first frame that shows the document's
//    first words in the editor, for the source view (where a long document
//    opens) and the split view (the preview's first screen filled too);
//    the median of N opens in a page whose editor scripts already ran
//    (alternating with a small document), and the first open of a fresh
//    page;
//  - typing: 300 keys 30 ms apart in the middle of the text, per view; the
//    longest task of the page's main thread over the typing and the 4 s
//    after it (saves, the preview), taken from Chromium's trace (every task,
//    not only those the Long Tasks API reports from 50 ms on), and the
//    median and longest time from a key to the next frame.
// The rich editor is not offered for a document this long; that is checked.
//
//   node bench/doc_editor.mjs build-release/qel [N=10]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { benchArgs, bigDocument, mainThreadTasks, median, withServer } from './browser_lib.mjs';

const N = benchArgs('doc_editor.mjs', 10);
const DOC = 'personal/post/big.md';
const SMALL = 'personal/post/small.md';
const ms = (x) => `${x.toFixed(1)} ms`;

const text = bigDocument();

await withServer('doc-editor', (dir) => {
  fs.mkdirSync(path.join(dir, 'personal/post'), { recursive: true });
  fs.writeFileSync(path.join(dir, DOC), text);
  fs.writeFileSync(path.join(dir, SMALL), '# Small\n\nA note.\n');
}, async ({ browser, url, newContext }) => {
  const context = await newContext();

  async function freshPage(mode) {
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error('page error:', String(e)));
    await page.addInitScript((m) => {
      localStorage.removeItem('qel_doc_last');
      localStorage.setItem('qel_doc_mode', m);
    }, mode);
    await page.goto(url);
    await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
    return page;
  }

  // ms from the call to the first frame showing the document's first words
  // in the editor; in the split view also to the frame after the preview
  // shows them.
  const timeOpen = (page, rel) => page.evaluate(([p, marker]) => new Promise((resolve) => {
    const t0 = performance.now();
    const out = {};
    QEL.docs.open(p);
    const inEditor = () => [...document.querySelectorAll('#docPane .cm-content, #docPane .vditor-ir .vditor-reset')]
      .some((el) => el.offsetParent && el.textContent.includes(marker));
    const inPreview = () => QEL.docEditor.mode() !== 'split' ||
      [...document.querySelectorAll('#docPane .doc-preview .md-block:not(.pending)')].some((el) => el.textContent.includes(marker));
    const check = () => {
      if (out.text === undefined && inEditor()) {
        out.text = -1;
        requestAnimationFrame(() => setTimeout(() => { out.text = performance.now() - t0; }, 0));
      }
      if (out.preview === undefined && inPreview() && inEditor()) {
        out.preview = -1;
        requestAnimationFrame(() => setTimeout(() => { out.preview = performance.now() - t0; }, 0));
      }
      if (out.text > 0 && out.preview > 0) resolve(out);
      else requestAnimationFrame(check);
    };
    check();
  }), [rel, rel === DOC ? 'START-MARKER' : 'A note']);

  console.log(`document: ${(text.length / 1024).toFixed(0)} K characters (${(Buffer.byteLength(text) / 1024).toFixed(0)} KiB as UTF-8)`);

  for (const mode of ['source', 'split']) {
    const page = await freshPage(mode);
    const first = await timeOpen(page, DOC);
    const opens = [];
    for (let i = 0; i < N; i++) {
      await timeOpen(page, SMALL);
      opens.push(await timeOpen(page, DOC));
    }
    const shown = await page.evaluate(() => QEL.docEditor.mode());
    const text = opens.map((o) => o.text);
    let line = `open (${shown} view): text shown median ${ms(median(text))}, max ${ms(Math.max(...text))}; first in a fresh page ${ms(first.text)}`;
    if (shown === 'split') line += `; preview shown median ${ms(median(opens.map((o) => o.preview)))}`;
    console.log(line);
    if (mode === 'source') {
      const write = await page.locator('.segmented button[data-mode="write"]').isDisabled();
      console.log(`write view for this document: ${write ? 'not offered (split and source only)' : 'OFFERED'}`);
    }
    await page.close();
  }

  for (const mode of ['split', 'source']) {
    const page = await freshPage(mode);
    await timeOpen(page, DOC);
    await page.evaluate(() => {
      window.__lat = [];
      document.addEventListener('keydown', () => {
        const t0 = performance.now();
        requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0));
      }, true);
      const cm = QEL.docEditor.state.cm;
      const mid = cm.state.doc.lineAt(cm.state.doc.length >> 1).to;
      cm.dispatch({ selection: { anchor: mid }, scrollIntoView: true });
      cm.focus();
    });
    await page.waitForTimeout(500);
    const trace = path.join(os.tmpdir(), `qel-doc-editor-${process.pid}-${mode}.json`);
    await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
    await page.keyboard.type('typing along in the middle of a long document '.repeat(7).slice(0, 300), { delay: 30 });
    await page.waitForTimeout(4000);
    await browser.stopTracing();
    const tasks = mainThreadTasks(trace);
    fs.rmSync(trace, { force: true });
    const got = await page.evaluate(() => ({ lat: window.__lat, saved: document.querySelector('.doc-status').dataset.state }));
    const over = tasks.filter((d) => d >= 50).length;
    console.log(`typing (${mode} view): longest task ${ms(Math.max(...tasks))} of ${tasks.length} (${over} of 50 ms or more);` +
      ` key to next frame median ${ms(median(got.lat))}, max ${ms(Math.max(...got.lat))}; status ${got.saved}`);
    await page.close();
  }
});
