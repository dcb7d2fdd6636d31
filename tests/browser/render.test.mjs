// The same Markdown in the rich editor (Write) and in the preview (Split),
// on the documents of both sample vaults: Mermaid diagrams and KaTeX
// formulas drawn alike and in the page's light or dark colours, drawn again
// when the theme changes and loaded only for a document that has a diagram;
// wiki links shown and followed in Write as in Split, their text kept as it
// stands; links in the theme's link colour in every theme. Screenshots of
// both views in both languages, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chooseLook, contrast, openApp as openAppOf, openDoc, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const THEMES = ['light', 'dark', 'catppuccin', 'nord', 'rosepine', 'primary', 'latte', 'dawn', 'sakura',
  'fairyfloss', 'waterleaf'];

// The documents of a sample vault, by their paths in the vault.
function sampleDocs(vault) {
  const base = path.join(ROOT, vault);
  const out = {};
  for (const e of fs.readdirSync(path.join(base, 'personal/post'), { recursive: true, withFileTypes: true })) {
    if (!e.isFile() || !e.name.endsWith('.md')) continue;
    const abs = path.join(e.parentPath, e.name);
    out[path.relative(base, abs).split(path.sep).join('/')] = fs.readFileSync(abs, 'utf8');
  }
  return out;
}

const s = useSuite({
  vault: 'render',
  args: ['--lang', 'en-US'],
  files: {
    ...sampleDocs('sample_vault_en'),
    ...sampleDocs('sample_vault'),
    'personal/post/Broken diagram.md': '# Broken diagram\n\n```mermaid\nflowchart LR\n  A --> {\n```\n',
    // As the Word import writes the notes of a document.
    'personal/post/Footnotes.md': '# Footnotes\n\nA claim[^1] and a second one[^2].\n\n' +
      Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1} between the claims and their notes.`).join('\n\n') +
      '\n\n[^1]: *The first note*, with [a link](https://example.org/).\n\n' +
      '[^2]: The second note.\n\n    Its second paragraph  \n    with a line break.\n',
  },
});

const read = (rel) => fs.readFileSync(path.join(s.vaultDir, rel), 'utf8');

const openApp = (page, mode) => openAppOf(s, page, mode);

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

// What the shown view drew, in text order: each diagram's size, labels,
// label colours and anything a drawing must not hold; each formula as set;
// the page's background. Resolves once every diagram and formula of the
// view is drawn (the preview renders its blocks as they come near the
// screen: it is scrolled through).
async function drawn(page, view, expected) {
  const sel = view === 'write'
    ? { root: '.doc-write', diagram: '.vditor-ir__preview .language-mermaid', math: '.vditor-ir__preview .language-math' }
    : { root: '.doc-preview', diagram: '.diagram', math: '.katex:not(.katex-display)' };
  return until(() => page.evaluate(([sel, view, expected]) => {
    const root = document.querySelector(sel.root);
    const scroller = view === 'write' ? root.querySelector('.vditor-reset') : root;
    scroller.scrollTop += scroller.clientHeight;
    if (root.querySelector('.md-block.pending')) return null;
    const diagrams = [...root.querySelectorAll(sel.diagram)];
    const math = [...root.querySelectorAll(sel.math)];
    if (diagrams.length !== expected.diagrams || diagrams.some((d) => !d.querySelector('svg'))) return null;
    if (math.length !== expected.math || math.some((m) => !m.querySelector('.katex-html'))) return null;
    const rgb = (el, prop) => getComputedStyle(el)[prop];
    const bg = rgb(document.querySelector(view === 'write' ? '.doc-write .vditor-reset' : '.doc-preview'), 'backgroundColor');
    return {
      bg,
      diagrams: diagrams.map((d) => {
        const svg = d.querySelector('svg');
        const texts = [...svg.querySelectorAll('text')].filter((t) => t.textContent.trim());
        // The elements that paint text (a label's tspans have colours of their own).
        const painted = [];
        for (const t of texts) {
          const w = document.createTreeWalker(t, NodeFilter.SHOW_TEXT);
          for (let n = w.nextNode(); n; n = w.nextNode()) if (n.nodeValue.trim()) painted.push(n.parentElement);
        }
        return {
          viewBox: svg.getAttribute('viewBox'),
          labels: texts.map((t) => t.textContent.trim()).sort(),
          fills: [...new Set(painted.map((t) => rgb(t, 'fill')))],
          unsafe: svg.querySelectorAll('foreignObject, script, iframe, [onclick], [onload]').length,
          shown: svg.getBoundingClientRect().width > 100,
        };
      }),
      // Each formula as KaTeX set it (the glyphs), and whether it stands on its own line.
      math: math.map((m) => [m.querySelector('.katex-html').textContent.replace(/[\s\u200b]+/g, ''), !!m.closest('.katex-display, div.language-math')]),
      errors: root.querySelectorAll('.katex-error, .diagram-error, .vditor-reset--error').length,
      // Text a sanitizer left loose inside a formula's MathML.
      stray: [...root.querySelectorAll('math')].filter((x) => [...x.childNodes].some((n) => n.nodeType === 3 && n.nodeValue.trim())).length,
    };
  }, [sel, view, expected]), `the ${view} view drawing ${expected.diagrams} diagrams and ${expected.math} formulas`);
}

// Diagrams and formulas as the files hold them.
function expectedIn(text) {
  const body = text.replace(/```[\s\S]*?```/g, (m) => (m.startsWith('```mermaid') ? '\u0000' : ''));
  const blocks = body.match(/^\$\$$[\s\S]*?^\$\$$/gm) || [];
  const inline = body.replace(/^\$\$$[\s\S]*?^\$\$$/gm, '').match(/\$[^$\n]+\$/g) || [];
  return { diagrams: (body.match(/\u0000/g) || []).length, math: blocks.length + inline.length };
}

// Scrolls the view to its first display formula or diagram.
async function showFirst(page, view, what) {
  const sel = {
    write: { math: '.doc-write .vditor-ir__preview div.language-math', diagram: '.doc-write .vditor-ir__preview .language-mermaid' },
    split: { math: '.doc-preview .katex-display', diagram: '.doc-preview .diagram' },
  }[view][what];
  await page.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'center' }), sel);
}

function assertThemed(d, what) {
  for (const diagram of d.diagrams) {
    assert.ok(diagram.shown, `${what}: a diagram is drawn`);
    assert.equal(diagram.unsafe, 0, `${what}: nothing unsafe in a drawing`);
    for (const fill of diagram.fills) {
      assert.ok(contrast(fill, d.bg) >= 4.5, `${what}: a label in ${fill} on ${d.bg}`);
    }
  }
  assert.equal(d.errors, 0, `${what}: no drawing or formula failed`);
  assert.equal(d.stray, 0, `${what}: no loose text in a formula`);
}

// Links everywhere take the theme's link colour, readable on the page.
async function linkColours(page) {
  for (const theme of THEMES) {
    const c = await page.evaluate((t) => {
      document.documentElement.dataset.theme = t;
      const probe = document.body.appendChild(Object.assign(document.createElement('span'), { style: 'color: var(--link)' }));
      const color = (sel) => getComputedStyle(document.querySelector(sel)).color;
      const out = {
        link: getComputedStyle(probe).color,
        bg: getComputedStyle(document.querySelector('.doc-preview')).backgroundColor,
        writeWiki: color('.doc-write [data-type=wikilink] .vditor-ir__link'),
        writeLink: color('.doc-write [data-type=a] .vditor-ir__link'),
        splitWiki: color('.doc-preview a.wikilink'),
        splitLink: color('.doc-preview a:not(.wikilink)'),
      };
      probe.remove();
      return out;
    }, theme);
    for (const k of ['writeWiki', 'writeLink', 'splitWiki', 'splitLink']) assert.equal(c[k], c.link, `${theme} ${k}`);
    assert.ok(contrast(c.link, c.bg) >= 4.5, `${theme}: links ${c.link} on ${c.bg}`);
  }
  await page.evaluate(() => { document.documentElement.dataset.theme = QEL.theme.current(); });
}

test('Write and Split draw the sample documents\' diagrams and formulas alike, in the theme\'s colours', async () => {
  // One page throughout: the libraries load once.
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(page, 'write');
  for (const [locale, theme, other, doc] of [
    ['en-US', 'light', 'dark', 'personal/post/Writing/Formulas and diagrams.md'],
    ['zh-CN', 'dark', 'light', 'personal/post/写作/公式与图表.md'],
  ]) {
    if (await page.evaluate(([l, t]) => QEL.state.locale !== l || QEL.theme.current() !== t, [locale, theme])) {
      await page.evaluate(([l, t]) => {
        localStorage.setItem('qel_theme', t);
        return QEL.api('POST', '/api/setup/locale', { locale: l });
      }, [locale, theme]);
      await page.reload();
      await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
    }
    const expected = expectedIn(read(doc));
    assert.ok(expected.diagrams >= 2 && expected.math >= 6, JSON.stringify(expected));
    await openDoc(page, doc);

    const views = {};
    for (const t of [theme, other]) {
      if (t === other) await page.evaluate((x) => QEL.theme.set(x), t);
      for (const view of ['write', 'split']) {
        if (view === 'split' || t === other) await page.click(`.segmented button[data-mode="${view}"]`);
        const d = await drawn(page, view, expected);
        assertThemed(d, `${locale} ${view} ${t}`);
        views[`${view}-${t}`] = d;
        for (const what of ['math', 'diagram']) {
          await showFirst(page, view, what);
          await s.screenshot(page, `${view}-${what}-${locale}-${t}`);
        }
      }
      // Both views draw the same pictures and formulas.
      const [w, p] = [views[`write-${t}`], views[`split-${t}`]];
      assert.deepEqual(w.diagrams.map((d) => [d.viewBox, d.labels]), p.diagrams.map((d) => [d.viewBox, d.labels]));
      assert.deepEqual(w.math, p.math);
    }
    // The other theme drew them again in its own colours.
    assert.notDeepEqual(views[`split-${theme}`].diagrams.map((d) => d.fills), views[`split-${other}`].diagrams.map((d) => d.fills));
  }

  // A diagram Mermaid cannot read says so, with its source, in both views.
  await openDoc(page, 'personal/post/Broken diagram.md');
  for (const [view, box] of [['split', '.doc-preview .diagram'], ['write', '.doc-write .vditor-ir__preview .language-mermaid']]) {
    if (await page.evaluate(() => QEL.docEditor.mode()) !== view) await page.click(`.segmented button[data-mode="${view}"]`);
    const error = page.locator(`${box} .diagram-error`);
    await error.waitFor();
    assert.equal(await error.locator('.diagram-error-text').textContent(), '无法绘制这张图表：');
    assert.match(await error.locator('.diagram-error-message').textContent(), /line 2/);
    assert.match(await error.locator('pre:last-child').textContent(), /A --> \{/);
    await s.screenshot(page, `${view}-broken-zh-CN-light`);
  }
  clean(page);
});

test('a wiki link in Write shows as a link, keeps its text and opens its document on a click, as in Split', async () => {
  const page = await s.newPage();
  await openApp(page, 'split');
  const doc = 'personal/post/Writing/Markdown basics.md';
  const text = read(doc);
  await openDoc(page, doc);
  const inSplit = await until(() => page.evaluate(() => {
    const preview = document.querySelector('.doc-preview');
    preview.scrollTop += preview.clientHeight;
    if (!preview.querySelector('.md-block') || preview.querySelector('.md-block.pending')) return null;
    return [...preview.querySelectorAll('a.wikilink')].map((a) => [a.getAttribute('href'), a.textContent]);
  }), 'the whole preview');
  assert.equal(inSplit.length, 4);

  await page.click('.segmented button[data-mode="write"]');
  await page.waitForSelector('.doc-write [data-type=wikilink]');
  // The same links, only their labels showing (an aliased link shows its
  // alias, `[[target|alias]]`); the editor reads them back as they stand
  // (Vditor sets out the rest of the text in its own way), and nothing
  // counts as a change.
  const inWrite = await page.evaluate(() => [...document.querySelectorAll('.doc-write [data-type=wikilink]')].map((n) => {
    const label = n.querySelector('.vditor-ir__link');
    const target = n.textContent.slice(2, -2).split('|')[0];
    return [target, label.textContent, Math.round(n.getBoundingClientRect().width - label.getBoundingClientRect().width)];
  }));
  assert.deepEqual(inWrite, inSplit.map(([href, label]) => [href, label, 0]));
  const wikis = (t) => t.match(/\[\[[^\]]*\]\]/g);
  assert.deepEqual(wikis(await page.evaluate(() => QEL.docEditor.state.vditor.getValue())), wikis(text));
  assert.equal(await page.locator('.doc-status').getAttribute('data-state'), 'saved');
  // No diagram, no Mermaid.
  assert.ok(!page.requests.some((u) => u.includes('/static/vendor/mermaid-')), 'Mermaid loaded for a document without a diagram');
  await linkColours(page);

  // Typing after a link keeps it a link, and the file gets the typing.
  const link = page.locator('.doc-write [data-type=wikilink]', { hasText: 'Link your notes' });
  await link.evaluate((n) => {
    const after = n.nextSibling;
    const r = document.createRange();
    r.setStart(after, after.nodeValue.length);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await page.keyboard.type(' Typed');
  await page.keyboard.press('Control+s');
  await until(() => read(doc).includes('[[Link your notes]]. Typed\n'), 'the typing saved');
  assert.deepEqual(wikis(read(doc)), wikis(text));
  await link.waitFor();

  await link.click();
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/Getting started/Link your notes.md');
  assert.equal(await page.evaluate(() => QEL.docEditor.mode()), 'write');

  // A Markdown link follows the same rules, in the pane (Vditor would
  // open its raw target in a window of its own).
  await openDoc(page, doc);
  await page.click('.doc-write [data-type=a] .vditor-ir__link >> text=Create and organise documents');
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/Getting started/Create and organise documents.md');
  assert.equal(page.context().pages().length, 1);
  clean(page);
});

test('footnotes in Split: a reference takes the reader to its note and the note back, its paragraphs kept', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(page, 'split');
  await openDoc(page, 'personal/post/Footnotes.md');
  const refs = page.locator('.doc-preview sup.footnote-ref a');
  await refs.first().waitFor();
  assert.deepEqual(await refs.allTextContents(), ['1', '2']);
  // In view: the element lies inside the preview's visible box.
  const inView = (sel) => page.evaluate((q) => {
    const el = document.querySelector(q), box = document.querySelector('.doc-preview').getBoundingClientRect();
    if (!el) return false;
    const r = el.getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  }, sel);
  assert.equal(await inView('#fn-2'), false);
  await refs.nth(1).click();
  await until(() => inView('#fn-2'), 'the second note in view');
  const paras = await page.locator('#fn-2 .footnote-body p').evaluateAll((ps) => ps.map((p) => p.innerHTML.trim()));
  assert.equal(paras.length, 2);
  assert.equal(paras[0], 'The second note.');
  assert.match(paras[1], /^Its second paragraph<br>\s*with a line break\.$/);
  assert.equal(await page.locator('#fn-1 .footnote-body em').textContent(), 'The first note');
  await page.click('#fn-2 a.footnote-label');
  await until(() => inView('#fnref-2'), 'the reference in view again');
  assert.equal(await page.evaluate(() => QEL.docEditor.state.path), 'personal/post/Footnotes.md');
  await page.click('#fnref-1');
  await until(() => inView('#fn-1'), 'the first note in view');
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    await chooseLook(s, page, locale, theme);
    await page.reload();
    await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
    await openDoc(page, 'personal/post/Footnotes.md');
    await page.locator('.doc-preview sup.footnote-ref a').first().waitFor();
    await page.click('#fnref-2');
    await until(() => inView('#fn-2'), 'the note in view');
    await s.screenshot(page, `split-footnotes-${locale}-${theme}`);
  }
  clean(page);
});
