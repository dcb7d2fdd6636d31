// The document side of the page where a person trips: a Markdown file past
// its limit refused by its size in the page's language, a long toast kept
// inside the window, the page told what to open when the server no longer
// takes its access (the typed text, and a changed library item, kept and
// saved once access is back), a
// picture described again through the vision model and a caption written
// by hand found at once, the Write editor's one surface, wide tables that
// scroll in their column, emphasis that keeps its punctuation on its line,
// and the empty tree saying where documents live.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chooseLook, openAppIn, openDoc, startServer, until, useSuite } from './lib.mjs';

// A 1x1 PNG.
const DOT = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);
const cells = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join(' | ');
const WIDE = `# Wide\n\nWords in a long line that goes on and on so the paragraph wraps near its end *emphasised*. And **bold**. ` +
  `Also ~~struck~~; then \`code\`, and [a link](https://example.com/a/b). End.\n\n` +
  `| ${cells(13, (i) => `Column ${i + 1}`)} |\n|${'---|'.repeat(13)}\n| ${cells(13, (i) => `value ${i + 1}`)} |\n\nAfter the table.\n`;

const s = useSuite({
  vault: 'edges',
  args: ['--lang', 'en-US'],
  expectErrors: [
    { pattern: /status of 400 .*\/api\/import$/, reason: 'the Markdown file past its limit is refused' },
    { pattern: /status of 403 /, reason: 'the access test makes the server refuse the page' },
    { pattern: /status of 400 .*\/api\/image\/reocr$/, reason: 'describing again without a vision model is refused' },
  ],
  files: {
    'personal/post/Wide.md': WIDE,
    'personal/post/Typed.md': '# Typed\n\nFirst words.\n',
    'personal/post/Pics.md': '# Pics\n\nA picture: ![dot](/attachments/2025/dot.png)\n',
    'personal/attachments/2025/dot.png': DOT,
    'personal/mindmap/Map.smm.json': JSON.stringify({ root: { data: { text: 'Map' }, children: [] } }),
  },
});

const stored = (rel) => fs.readFileSync(path.join(s.vaultDir, rel), 'utf8');
const looks = [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']];

test('a Markdown file past its limit is refused by its size, in the page\'s language; a long toast stays in the window', async () => {
  const big = Buffer.alloc(6.5 * 1024 * 1024, 'a');
  for (const [locale, reason] of [['en-US', 'File size invalid (limit 5MB)'], ['zh-CN', '文件大小非法（上限 5MB）']]) {
    const page = await openAppIn(s, locale, 'light');
    const chooser = page.waitForEvent('filechooser');
    await page.evaluate(() => { QEL.docImport.start('markdown', 'personal/post'); });
    await (await chooser).setFiles({ name: 'Big.md', mimeType: 'text/markdown', buffer: big });
    await page.waitForSelector('#dlgImport[open] .import-problems');
    assert.equal(await page.textContent('#dlgImport .import-problem-name'), 'Big.md');
    assert.equal(await page.textContent('#dlgImport .import-problem-reason'), reason);
    assert.equal(fs.existsSync(path.join(s.vaultDir, 'personal/post/Big.md')), false);
    await s.screenshot(page, `too-large-${locale}`);
    await page.click('#dlgImport button[value=ok]');

    // A toast with a long unbroken text wraps inside the window.
    await page.setViewportSize({ width: 360, height: 640 });
    await page.evaluate(() => QEL.toast('personal/post/' + 'a-very-long-folder-name/'.repeat(8) + 'Document.md', { kind: 'error' }));
    const box = await page.$eval('.toast.error', (t) => {
      const r = t.getBoundingClientRect();
      return { inside: r.left >= 0 && r.right <= window.innerWidth, whole: t.scrollWidth <= t.clientWidth, lines: r.height > 40 };
    });
    assert.deepEqual(box, { inside: true, whole: true, lines: true });
    await s.screenshot(page, `long-toast-${locale}`);
    await page.context().close();
  }
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
});

// The page's access cookie no longer being the server's is what a restart
// of `qel server` (a new token) does to an open page.
test('a page the server no longer takes says what happened and what to open, keeps the typed text and saves it once access is back', async () => {
  for (const [locale, theme] of [['en-US', 'light'], ['zh-CN', 'dark']]) {
    const page = await openAppIn(s, locale, theme);
    await page.evaluate(() => localStorage.setItem('qel_doc_mode', 'write'));
    await openDoc(page, 'personal/post/Typed.md');
    await page.waitForFunction(() => QEL.docEditor.state.bound && QEL.docEditor.state.bound.editor !== 'cm');
    await page.context().addCookies([{ name: 'qel_token', value: 'f'.repeat(64), url: s.base }]);
    const editor = page.locator('.doc-write .vditor-ir .vditor-reset');
    await editor.focus();
    await page.keyboard.press('Control+End');
    const words = locale === 'en-US' ? ' Typed while away.' : ' 离开时输入的文字。';
    await page.keyboard.type(words);
    await page.evaluate(() => QEL.docEditor.flush());
    const notice = page.locator('#accessNotice');
    await notice.waitFor();
    const text = await notice.innerText();
    assert.match(text, locale === 'en-US' ? /lost access[\s\S]*restarted[\s\S]*new tab/ : /失去[\s\S]*重新启动[\s\S]*新标签页/);
    assert.ok(text.includes(`${s.base}/?token=…`), text);
    assert.equal(await page.locator('.toast.error').count(), 0, 'the notice says it, not a toast for each refusal');
    assert.match(await page.evaluate(() => QEL.docEditor.text('personal/post/Typed.md')), new RegExp(words.trim()));
    assert.doesNotMatch(stored('personal/post/Typed.md'), new RegExp(words.trim()));
    await s.screenshot(page, `access-lost-${locale}-${theme}`);

    // The new address opened in another tab gives the cookie back: the
    // page finds out by itself, and the typed text reaches the file.
    await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await notice.waitFor({ state: 'detached' });
    assert.equal(await page.textContent('.toast.success'), locale === 'en-US' ? 'Access is back: your changes are being saved' : '已恢复访问，正在保存你的修改');
    await until(() => stored('personal/post/Typed.md').includes(words.trim()), 'the typed text saved');
    await page.context().close();
  }
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
  fs.writeFileSync(path.join(s.vaultDir, 'personal/post/Typed.md'), '# Typed\n\nFirst words.\n');
});

test('a library item changed while the server did not take the page is saved once access is back', async () => {
  const page = await openAppIn(s, 'en-US', 'light');
  await page.evaluate(() => QEL.emit('open-asset', { kind: 'mindmap', path: 'Map' }));
  await page.waitForFunction(() => QEL.assets.libs.mindmap.doc && QEL.assets.libs.mindmap.doc.editor);
  await page.context().addCookies([{ name: 'qel_token', value: 'f'.repeat(64), url: s.base }]);
  await page.evaluate(() => {
    const L = QEL.assets.libs.mindmap;
    L.changed(L.doc, { root: { data: { text: 'Changed while away' }, children: [] } });
    return L.save();
  });
  await page.locator('#accessNotice').waitFor();
  const file = () => fs.readFileSync(path.join(s.vaultDir, 'personal/mindmap/Map.smm.json'), 'utf8');
  assert.doesNotMatch(file(), /Changed while away/);
  await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
  // "Check again"; the page's own look every few seconds may find the
  // access back first and take the notice away.
  await page.evaluate(() => { const again = document.querySelector('#accessNotice button'); if (again) again.click(); });
  await page.locator('#accessNotice').waitFor({ state: 'detached' });
  await until(() => /Changed while away/.test(file()), 'the map saved');
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
});

test('a caption written by hand is found at once; describing again without a vision model says where to choose one', async () => {
  for (const [locale, slot] of [['en-US', '"Vision"'], ['zh-CN', '「看图」']]) {
    const page = await openAppIn(s, locale, 'light');
    await openDoc(page, 'personal/post/Pics.md');
    await page.locator('.doc-info .caption-item').click();
    await page.waitForSelector('#dlgCaption[open]');
    const words = locale === 'en-US' ? 'A red bicycle by the door' : '门边的一辆红色自行车';
    await page.fill('#captionText', words);
    const saved = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/image/caption');
    await page.click('#captionSave');
    await saved;
    await until(async () => (await page.textContent('#captionStatus')) !== '', 'the caption saved');
    const query = locale === 'en-US' ? 'bicycle' : '自行车';
    const found = JSON.parse((await s.get(`/api/search?q=${encodeURIComponent(query)}`)).text());
    assert.deepEqual(found.results.map((r) => r.rel_path), ['personal/post/Pics.md']);

    await page.click('#captionRedo');
    await page.waitForSelector('#captionSettings');
    assert.ok((await page.textContent('#captionError')).includes(slot), await page.textContent('#captionError'));
    assert.equal(await page.inputValue('#captionText'), words, 'the caption stays');
    await s.screenshot(page, `caption-no-vision-${locale}`);
    await page.click('#captionSettings');
    await page.waitForSelector('#dlgSettings[open] #aiProvider-chat');
    assert.equal(await page.isVisible('#dlgCaption[open]'), false);

    // The search view finds the picture's document by its caption.
    await page.keyboard.press('Escape');
    await page.evaluate(() => QEL.views.show('search'));
    await page.fill('#searchInput', query);
    await page.keyboard.press('Enter');
    await until(async () => (await page.$$eval('#viewSearch .search-item', (els) => els.length)) === 1, 'the result');
    await page.context().close();
  }
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
});

// Where the marks of an inline node end and the text after it begins.
function breaksBeforePunctuation() {
  const p = [...document.querySelectorAll('.doc-write .vditor-reset p')].find((x) => x.offsetParent && x.querySelector('[data-type]'));
  const host = p.closest('.vditor-reset');
  const bad = [];
  for (let w = 200; w < 640; w += 2) {
    host.style.maxWidth = w + 'px';
    for (const node of p.querySelectorAll('[data-type]')) {
      const next = node.nextSibling;
      if (!next || next.nodeType !== 3 || !/^[.,;:!?]/.test(next.data)) continue;
      const r1 = document.createRange();
      r1.selectNodeContents(node);
      const a = [...r1.getClientRects()].filter((r) => r.width > 0).pop();
      const r2 = document.createRange();
      r2.setStart(next, 0);
      r2.setEnd(next, 1);
      const b = r2.getClientRects()[0];
      if (a && b && b.top > a.top + 2) bad.push(`${w}px: ${node.dataset.type} then "${next.data[0]}"`);
    }
  }
  host.style.maxWidth = '';
  return bad;
}

test('the Write editor is one surface, wide tables scroll inside their column, and emphasis keeps its punctuation', async () => {
  for (const [locale, theme] of looks) {
    const page = await openAppIn(s, locale, theme);
    await page.evaluate(() => localStorage.setItem('qel_doc_mode', 'write'));
    await openDoc(page, 'personal/post/Wide.md');
    await page.waitForSelector('.doc-write .vditor-reset table');
    const editor = page.locator('.doc-write .vditor-ir .vditor-reset');
    await editor.focus();
    await page.keyboard.press('Control+End');
    // The focused text column and the pane around it: one colour.
    const surface = await page.evaluate(() => {
      const pre = document.querySelector('.doc-write .vditor-ir .vditor-reset');
      const seen = (el) => {
        for (; el; el = el.parentElement) {
          const c = getComputedStyle(el).backgroundColor;
          if (c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') return c;
        }
        return '';
      };
      return { focused: document.activeElement === pre, column: seen(pre), around: seen(pre.parentElement), page: seen(document.querySelector('.doc-pane')) };
    });
    assert.equal(surface.focused, true);
    assert.equal(surface.column, surface.around, `the column and the pane around it: ${JSON.stringify(surface)}`);
    assert.equal(surface.column, surface.page, `the column and the page: ${JSON.stringify(surface)}`);
    const table = (where) => page.$eval(where, (t) => {
      const column = t.parentElement.getBoundingClientRect(), r = t.getBoundingClientRect();
      return { scrolls: t.scrollWidth > t.clientWidth + 20 && getComputedStyle(t).overflowX === 'auto', inside: r.right <= column.right + 1 };
    });
    assert.deepEqual(await table('.doc-write .vditor-reset table'), { scrolls: true, inside: true });
    assert.deepEqual(await page.evaluate(breaksBeforePunctuation), []);
    await s.screenshot(page, `write-${locale}-${theme}`);

    // The preview: the table scrolls whole, its cells broken at words.
    await page.click('.segmented button[data-mode="split"]');
    await page.waitForSelector('.doc-preview-body table');
    assert.deepEqual(await table('.doc-preview-body table'), { scrolls: true, inside: true });
    const cell = await page.$eval('.doc-preview-body th', (th) => th.getBoundingClientRect().height < 2.5 * parseFloat(getComputedStyle(th).lineHeight));
    assert.equal(cell, true, 'a heading cell on one or two lines, not a letter a line');
    await s.screenshot(page, `split-${locale}-${theme}`);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  }
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
});

test('the empty tree names the documents\' folder and offers a folder import', async () => {
  const tmp = fs.mkdtempSync(path.join(s.tmp, 'empty-'));
  const vaultDir = path.join(tmp, 'vaults', 'empty');
  fs.mkdirSync(vaultDir, { recursive: true });
  await s.get('/api/health');
  const server = await startServer({ tmp, vaultDir, args: ['--lang', 'en-US'] });
  try {
    for (const [locale, theme, words] of [['en-US', 'light', 'Import a folder…'], ['zh-CN', 'dark', '导入文件夹…']]) {
      const context = await s.browser.newContext({ locale, viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' });
      s.contexts.push(context);
      const page = await context.newPage();
      await page.goto(server.tokenURL);
      await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && QEL.docs);
      await page.evaluate(([l, t]) => Promise.all([
        QEL.api('POST', '/api/config/ui', { appearance: { theme: t } }), QEL.api('POST', '/api/setup/locale', { locale: l })]), [locale, theme]);
      await page.reload();
      await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
      await page.evaluate(() => QEL.views.show('explorer'));
      const empty = page.locator('#viewExplorer .tree-empty');
      await empty.waitFor();
      const text = await empty.innerText();
      assert.ok(text.includes('personal/post'), text);
      assert.ok(text.includes(words), text);
      await s.screenshot(page, `empty-tree-${locale}-${theme}`);
      // The button asks for a folder.
      const chooser = page.waitForEvent('filechooser');
      await empty.locator('button', { hasText: words }).click();
      const picked = await chooser;
      assert.equal(await picked.element().evaluate((i) => i.webkitdirectory), true);
      await context.close();
    }
  } finally {
    await server.stop();
  }
});
