// The print document of the document pane, as the desktop window's PDF
// export receives it and as the browser's own print shows it: KaTeX's
// stylesheet linked and each formula typeset once (no MathML copy), the
// diagrams drawn into it as SVG in print colours whatever the page's theme,
// no script and nothing DOMPurify would take out, wide tables, pictures
// and code inside the page's width. Read as the desktop's print view reads
// it (no script) and, for the browser's print, as Chromium prints it to PDF
// (read back with pdftotext where poppler-utils is installed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openAppIn, openDoc, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sample = (rel) => fs.readFileSync(path.join(ROOT, rel), 'utf8');
const EN = 'personal/post/Formulas and diagrams.md';
const ZH = 'personal/post/公式与图表.md';
const WIDE = 'personal/post/Wide.md';
const cells = (n, text) => `| ${Array.from({ length: n }, (_, i) => `${text}${i}`).join(' | ')} |`;
const WIDE_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="2400" height="200"><rect width="2400" height="200" fill="#c93c37"/></svg>';

const s = useSuite({
  vault: 'print',
  args: ['--lang', 'en-US'],
  expectErrors: [{ pattern: /404.*\/nothing\.png/, reason: 'the raw HTML of the wide document shows a picture that is not there' }],
  files: {
    [EN]: sample('sample_vault_en/personal/post/Writing/Formulas and diagrams.md'),
    [ZH]: sample('sample_vault/personal/post/写作/公式与图表.md'),
    'personal/attachments/2025/wide.svg': WIDE_SVG,
    [WIDE]: [
      '# Wide',
      '',
      cells(12, 'heading'),
      `|${' --- |'.repeat(12)}`,
      cells(12, 'averyveryverylongwordthatdoesnotbreak'),
      '',
      '![wide](/attachments/2025/wide.svg)',
      '',
      '```',
      `const line = "${'x'.repeat(400)}";`,
      '```',
      '',
      'Raw HTML: <img src="/nothing.png" onerror="window.__ran = 1"> <script>window.__ran = 2</script>',
      '',
    ].join('\n'),
  },
});

// Formulas as the file holds them (display blocks and inline ones).
function formulasIn(text) {
  const body = text.replace(/```[\s\S]*?```/g, '');
  const blocks = body.match(/^\$\$$[\s\S]*?^\$\$$/gm) || [];
  return blocks.length + (body.replace(/^\$\$$[\s\S]*?^\$\$$/gm, '').match(/\$[^$\n]+\$/g) || []).length;
}

// A page in the dark theme with the desktop's export stood in for: the
// print document the page posts is kept, the reply says "cancelled".
async function desktopPage() {
  const page = await openAppIn(s, 'en-US', 'dark');
  page.posted = [];
  await page.route(`${s.base}/api/desktop/export-pdf`, async (route) => {
    page.posted.push(JSON.parse(route.request().postData()));
    await route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: '{"status":"cancelled"}' });
  });
  await page.evaluate(() => { QEL.state.desktop = true; });
  return page;
}

async function exported(page, rel) {
  const before = page.posted.length;
  await openDoc(page, rel);
  await page.click('.doc-bar button[aria-label="Export PDF"]');
  await until(() => page.posted.length > before, `the print document of ${rel}`);
  return page.posted[page.posted.length - 1];
}

// The print document as the desktop's print view shows it: no script, at
// the width of an A4 page less its margins (178 mm), for print.
async function printView(html, label) {
  const page = await s.newPage({ javaScriptEnabled: false, viewport: { width: 673, height: 950 } });
  await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
  await page.route(`${s.base}/__print__`, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.emulateMedia({ media: 'print' });
  await page.goto(`${s.base}/__print__`);
  await page.evaluate(() => document.fonts.ready);
  await s.screenshot(page, label);
  return page;
}

// What the print shows of formulas, diagrams and wide things.
function looked(root) {
  root = root ? document.querySelector(root) : document.body;
  const article = root.querySelector('article.markdown-body').getBoundingClientRect();
  const inside = (el) => { const r = el.getBoundingClientRect(); return r.left >= article.left - 1 && r.right <= article.right + 1; };
  return {
    formulas: root.querySelectorAll('.katex').length,
    mathml: root.querySelectorAll('.katex-mathml, math').length,
    // KaTeX's own fonts and sizes: its stylesheet is there.
    katexFont: [...root.querySelectorAll('.katex')].every((k) => /KaTeX_Main/.test(getComputedStyle(k).fontFamily)),
    roots: [...root.querySelectorAll('.katex .sqrt svg')].map((svg) => Math.round(svg.getBoundingClientRect().height)),
    lines: [...root.querySelectorAll('.katex .frac-line')].map((l) => Math.round(l.getBoundingClientRect().width)),
    diagrams: [...root.querySelectorAll('.diagram svg')].map((svg) => ({
      labels: [...svg.querySelectorAll('text')].map((t) => t.textContent.trim()).filter(Boolean).length,
      // The shapes' fills (boxes and actors; arrow heads take the lines' colour).
      fills: [...new Set([...svg.querySelectorAll('rect')].map((r) => getComputedStyle(r).fill))],
      inside: inside(svg),
    })),
    sources: root.querySelectorAll('code.language-mermaid').length,
    text: root.textContent,
    wide: [...root.querySelectorAll('table, img, pre')].map((el) => [el.localName, inside(el), el.scrollWidth <= el.clientWidth + 1]),
    width: article.width,
  };
}

const light = (rgb) => rgb.match(/\d+/g).slice(0, 3).map(Number).every((v) => v >= 200);

test('the desktop export: the print document links KaTeX, draws its diagrams and runs nothing', async () => {
  const page = await desktopPage();
  for (const [rel, lang, count] of [[EN, 'en-US', formulasIn(sample(`sample_vault_en/personal/post/Writing/Formulas and diagrams.md`))],
    [ZH, 'zh-CN', formulasIn(sample('sample_vault/personal/post/写作/公式与图表.md'))]]) {
    const { name, html } = await exported(page, rel);
    assert.equal(name, rel === EN ? 'Formulas and diagrams' : '公式与图表');
    assert.match(html, new RegExp(`^<!doctype html><html lang="${lang}" data-font="\\w+">`));
    assert.match(html, /<link rel="stylesheet" href="\/static\/vendor\/katex-[\d.]+\/katex\.min\.css">/);
    assert.match(html, /<link rel="stylesheet" href="\/static\/css\/print\.css">/);
    const view = await printView(html, `desktop-${lang}`);
    const l = await view.evaluate(looked);
    assert.equal(l.formulas, count, 'each formula typeset');
    assert.equal(l.mathml, 0, 'no second copy of a formula');
    assert.ok(l.katexFont, 'KaTeX\'s stylesheet applies');
    assert.ok(l.roots.length > 0 && l.roots.every((h) => h < 80), `square roots of their formula's size: ${l.roots}`);
    assert.ok(l.lines.length > 0 && l.lines.every((w) => w < l.width / 2), `fraction lines of their fraction's width: ${l.lines}`);
    assert.equal(l.sources, 0);
    assert.doesNotMatch(l.text, /flowchart LR|-->|participant/);
    assert.equal(l.diagrams.length, 2);
    for (const d of l.diagrams) {
      assert.ok(d.labels >= 3, 'a drawing with its labels');
      assert.ok(d.inside, 'a drawing inside the page\'s width');
      // Drawn for paper, not in the page's dark colours.
      assert.ok(d.fills.filter((f) => f !== 'none').every(light), `light shapes: ${d.fills}`);
    }
  }
});

test('the print document holds only what DOMPurify keeps, and wide things fit the page', async () => {
  const page = await desktopPage();
  const { html } = await exported(page, WIDE);
  assert.doesNotMatch(html, /<script|onerror|window\.__ran/i);
  const view = await printView(html, 'desktop-wide');
  const l = await view.evaluate(looked);
  // (The last picture is the raw HTML's, without its handler.)
  assert.deepEqual(l.wide, [['table', true, true], ['img', true, true], ['pre', true, true], ['img', true, true]]);
  assert.equal(await view.evaluate(() => window.__ran), undefined);
});

test('the browser\'s own print: the same document alone on the page, gone afterwards', async () => {
  const page = await openAppIn(s, 'en-US', 'dark');
  await page.evaluate(() => {
    window.print = () => { window.__printed = (window.__printed || 0) + 1; };
  });
  await openDoc(page, EN);
  await page.click('.doc-bar button[aria-label="Export PDF"]');
  await page.waitForFunction(() => window.__printed === 1);
  await page.emulateMedia({ media: 'print' });
  const shown = await page.evaluate(() => ({
    doc: getComputedStyle(document.getElementById('printDoc')).display,
    app: getComputedStyle(document.getElementById('app')).display,
  }));
  assert.deepEqual(shown, { doc: 'block', app: 'none' });
  const l = await page.evaluate(looked, '#printDoc');
  assert.equal(l.formulas, formulasIn(sample('sample_vault_en/personal/post/Writing/Formulas and diagrams.md')));
  assert.equal(l.mathml, 0);
  assert.ok(l.katexFont);
  assert.equal(l.diagrams.length, 2);
  assert.ok(l.diagrams.every((d) => d.fills.filter((f) => f !== 'none').every(light)), `print colours in a dark page: ${JSON.stringify(l.diagrams)}`);
  assert.ok(light(await page.evaluate(() => getComputedStyle(document.querySelector('#printDoc')).backgroundColor)) &&
    !light(await page.evaluate(() => getComputedStyle(document.querySelector('#printDoc .markdown-body p')).color)), 'dark text on white');

  // As Chromium prints it: each formula once, the diagrams' labels, no source.
  const pdf = path.join(s.tmp, 'page.pdf');
  await page.pdf({ path: pdf, format: 'A4' });
  let text = null;
  try {
    text = execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' }).replace(/\s+/g, '');
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  if (text !== null) {
    assert.equal(text.split('A=πr2').length - 1, 1, 'the inline formula once');
    assert.equal(text.split('R(t)=e').length - 1, 1, 'the display formula once');
    assert.match(text, /Worthkeeping\?/);
    assert.doesNotMatch(text, /-->|participant/);
  }

  await page.emulateMedia({ media: 'screen' });
  await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
  assert.equal(await page.evaluate(() => !!document.getElementById('printDoc') || document.documentElement.classList.contains('printing-doc')), false);
});
