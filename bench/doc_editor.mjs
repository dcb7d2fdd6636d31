#!/usr/bin/env node
// The document editor with a 200 KB document in headless Chromium against a
// `qel server`:
//  - open: from QEL.docs.open to the document's text painted in the editor
//    (median of N opens of a page whose editor libraries are loaded, and the
//    first open of a fresh page with the browser cache warm);
//  - typing: 300 keys 30 ms apart in the middle of the text, for each editor
//    view; the longest main-thread task seen (Long Tasks API, which reports
//    tasks of 50 ms and more) over the typing and the 4 s after it (saves,
//    the preview), and the median and longest time from a key to the next
//    frame with the main thread free again.
//
//   node bench/doc_editor.mjs build-release/qel [N=10]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServerAndBrowser, writeFiles } from '../tests/browser/lib.mjs';

const [bin, countArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node bench/doc_editor.mjs path/to/qel [N]');
  process.exit(2);
}
process.env.QEL_BIN = bin;
const N = Number(countArg || 10);
const DOC = 'personal/post/big.md';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;

// About 200 KB of mixed Markdown: headings, paragraphs in English and
// Chinese, lists, code, links and a formula now and then.
function bigDocument() {
  const parts = ['# Big document\n\nSTART-MARKER the first line.\n'];
  let i = 0;
  while (parts.join('').length < 200 * 1024) {
    i++;
    parts.push(`\n## Section ${i}\n\n`);
    parts.push('A paragraph of plain words that goes on for a while, with **bold**, *italic* and `code`, ' +
      `and a [link](https://example.com/${i}) to somewhere, and [[Note ${i % 7}]].\n\n`);
    parts.push('这是一段中文的段落，用来检查中文排版与输入是否顺畅，其中有**强调**和一些标点。\n\n');
    parts.push(`- item one of ${i}\n- item two\n  - nested item\n- item three\n\n`);
    if (i % 5 === 0) parts.push('```js\nfunction f(x) {\n  return x * 2;\n}\n```\n\n');
    if (i % 9 === 0) parts.push('$$\nE = mc^2\n$$\n\n');
  }
  return parts.join('');
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-doc-editor-'));
let server;
let browser;
try {
  const vaultDir = path.join(tmp, 'vaults', 'bench');
  const text = bigDocument();
  writeFiles(vaultDir, { [DOC]: text, 'personal/post/small.md': '# Small\n\nA note.\n' });
  ({ server, browser } = await startServerAndBrowser({ tmp, vaultDir, args: ['--lang', 'en-US'] }));
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addCookies([{ name: 'qel_token', value: server.token, url: server.base }]);

  async function freshPage(mode) {
    const page = await context.newPage();
    await page.addInitScript((m) => {
      localStorage.removeItem('qel_doc_last');
      if (m) localStorage.setItem('qel_doc_mode', m);
      else localStorage.removeItem('qel_doc_mode');
    }, mode || '');
    await page.goto(`${server.base}/`);
    await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
    return page;
  }

  // ms from the call to the first paint showing the start marker.
  const timeOpen = (page, rel) => page.evaluate((p) => new Promise((resolve) => {
    const t0 = performance.now();
    QEL.docs.open(p);
    const check = () => {
      const shown = [...document.querySelectorAll('#docPane .cm-content, #docPane .vditor-ir .vditor-reset')]
        .some((el) => el.offsetParent && el.textContent.includes('START-MARKER'));
      if (shown) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      else requestAnimationFrame(check);
    };
    check();
  }), rel);

  console.log(`document: ${(text.length / 1024).toFixed(0)} KB (${Buffer.byteLength(text) / 1024 | 0} KiB as UTF-8)`);

  // Opening, with the editor libraries loaded: alternate with a small document.
  {
    const page = await freshPage();
    const first = await timeOpen(page, DOC);
    const opens = [];
    for (let i = 0; i < N; i++) {
      await timeOpen(page, 'personal/post/small.md');
      opens.push(await timeOpen(page, DOC));
    }
    const mode = await page.evaluate(() => QEL.docEditor.mode());
    console.log(`open (${mode} view): first in a fresh page ${ms(first)}, then median ${ms(median(opens))}, max ${ms(Math.max(...opens))}`);
    await page.close();
  }

  // Typing, per view.
  for (const mode of ['split', 'source', 'write']) {
    const page = await freshPage(mode);
    await timeOpen(page, DOC);
    await page.evaluate(() => {
      window.__long = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); })
        .observe({ type: 'longtask', buffered: false });
      window.__lat = [];
      document.addEventListener('keydown', () => {
        const t0 = performance.now();
        requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0));
      }, true);
    });
    // The middle of the text.
    const box = await page.locator(mode === 'write' ? '#docPane .vditor-ir .vditor-reset' : '#docPane .cm-content').boundingBox();
    await page.mouse.click(box.x + 200, box.y + 300);
    if (mode !== 'write') {
      await page.evaluate(() => {
        const cm = QEL.docEditor.state.cm;
        const mid = cm.state.doc.lineAt(cm.state.doc.length >> 1).to;
        cm.dispatch({ selection: { anchor: mid }, scrollIntoView: true });
        cm.focus();
      });
    }
    await page.keyboard.type('typing along in the middle of a long document '.repeat(7).slice(0, 300), { delay: 30 });
    await page.waitForTimeout(4000);
    const got = await page.evaluate(() => ({ long: window.__long, lat: window.__lat, saved: document.querySelector('.doc-status').dataset.state }));
    const longest = got.long.length ? Math.max(...got.long) : 0;
    console.log(`typing (${mode} view): longest task ${longest ? ms(longest) : 'under 50 ms (no long task)'}` +
      ` (${got.long.length} long tasks); key to free frame median ${ms(median(got.lat))}, max ${ms(Math.max(...got.lat))}; status ${got.saved}`);
    await page.close();
  }
} finally {
  await browser?.close();
  await server?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
