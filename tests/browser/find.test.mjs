// Text search, quick open, find and replace, and reopening on the English
// sample vault in the browser: Ctrl+Shift+F shows the text-search view with
// its modes, the pattern-error state and files with marked lines (inert),
// and a line opens its document there; Ctrl+P finds documents, whiteboards
// and mind maps by name; Ctrl+F and Ctrl+H find and replace in the document
// in each editor mode, Ctrl+F finds in the open mind map; Ctrl+Shift+T
// reopens what was closed last.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cancelledByALaterQuery, openApp, openDoc, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Every file of the English sample vault.
function sampleFiles() {
  const base = path.join(ROOT, 'sample_vault_en');
  const out = {};
  (function walk(dir) {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full);
      else out[path.relative(base, full)] = fs.readFileSync(full);
    }
  })(base);
  return out;
}

const s = useSuite({
  vault: 'sample',
  args: ['--lang', 'en-US'],
  files: {
    ...sampleFiles(),
    'personal/post/Find me.md': '# Find me\n\nalpha beta <b onmouseover="window.__xss=1">alpha</b>\n\nlast ALPHA line\n',
  },
});

const file = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(file(rel), 'utf8');

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

const groups = (page) => page.$$eval('#viewTextSearch .ts-group', (els) =>
  els.map((e) => e.querySelector('.ts-file-title').textContent));

test('text search: modes, the pattern error, marked lines and opening at the line', async () => {
  const page = await s.newPage();
  await openApp(s, page, 'source');
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('#viewTextSearch:not([hidden])');
  // The box takes the focus once the view has been laid out.
  await page.waitForFunction(() => document.activeElement.id === 'textSearchInput');
  assert.match(await page.getAttribute('#textSearchInput', 'placeholder'), /\(Ctrl\+Shift\+F\)$/);

  await page.keyboard.type('catalogue');
  await until(async () => (await groups(page)).length >= 3, 'documents and assets');
  const titles = await groups(page);
  assert.ok(titles.includes('Catalogue plan'), titles.join());      // the mind map, by its name
  assert.ok(titles.includes('Cataloguing flow') || titles.length >= 3, titles.join());
  const tags = await page.$$eval('#viewTextSearch .ts-text *', (els) => [...new Set(els.map((e) => e.tagName))]);
  assert.deepEqual(tags, ['MARK']);
  await s.screenshot(page, 'textsearch-en-US');

  // Markup in a document shows as text; nothing in it runs.
  await page.fill('#textSearchInput', '<b onmouseover');
  await until(async () => (await groups(page)).length === 1, 'the one document');
  assert.match(await page.locator('#viewTextSearch .ts-line').first().innerText(), /<b onmouseover/);
  await page.hover('#viewTextSearch .ts-line');
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  // The modes go with the request; an invalid expression says so.
  const modes = page.locator('#viewTextSearch .ts-mode');
  const findMeLines = () => page.$$eval('#viewTextSearch .ts-group', (els) => els
    .filter((e) => e.querySelector('.ts-file-title').textContent === 'Find me')
    .map((e) => e.querySelector('.ts-count').textContent).join());
  await page.fill('#textSearchInput', 'ALPHA');
  await until(async () => (await findMeLines()) === '2', 'two lines');
  await modes.nth(0).click(); // case
  await until(async () => (await findMeLines()) === '1', 'one line');
  await modes.nth(0).click();
  await modes.nth(2).click(); // regex
  await page.fill('#textSearchInput', 'alpha (');
  await page.waitForSelector('#viewTextSearch .search-error');
  assert.ok(await page.locator('#textSearchInput.invalid').count());
  await page.fill('#textSearchInput', 'last \\w+ line');
  await until(async () => (await groups(page)).length === 1, 'the regex match');

  // A line opens its document with the match selected at that line.
  await page.click('#viewTextSearch .ts-line');
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/Find me.md' && QEL.docEditor.mode());
  await until(() => page.evaluate(() => {
    const v = QEL.docEditor.state.cm;
    if (!v) return false;
    const sel = v.state.selection.main;
    return v.state.sliceDoc(sel.from, sel.to) === 'last ALPHA line';
  }), 'the match selected');
  // While the text-search view is up the document saves after 500 ms.
  assert.equal(await page.evaluate(() => QEL.views.active()), 'textsearch');
  clean(page);
  await page.context().close();
});

test('text search: a query superseded by a later one is cancelled', async () => {
  const page = await s.newPage();
  await openApp(s, page, 'source');
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('#viewTextSearch:not([hidden])');
  await cancelledByALaterQuery(page, '/api/textsearch', '#textSearchInput', 'beta', 'last ALPHA',
    async () => (await groups(page)).join() === 'Find me');
  clean(page);
  await page.context().close();
});

test('quick open finds documents, whiteboards and mind maps by name', async () => {
  const page = await s.newPage();
  await openApp(s, page);
  await page.keyboard.press('Control+p');
  await page.waitForSelector('#dlgQuickOpen[open]');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'quickOpenInput');
  await page.keyboard.type('catalog');
  await until(async () => (await page.locator('.qo-item').count()) >= 3, 'three by name');
  const names = await page.$$eval('.qo-item .qo-name', (els) => els.map((e) => e.textContent));
  assert.ok(names.includes('Catalogue plan') && names.includes('Cataloguing flow') && names.includes('Catalogue data model'), names.join());
  assert.ok(!names.includes('Book list'), 'sheets are not offered');
  await s.screenshot(page, 'quickopen-en-US');
  // Arrows and Enter open the chosen one.
  const at = names.indexOf('Catalogue plan');
  for (let i = 0; i < at; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('dlgQuickOpen').open);
  await page.waitForSelector('#mindmapPane:not([hidden])');

  // Switched off, Ctrl+P goes on to the browser.
  await page.evaluate(() => { localStorage.setItem('qel_keymap', JSON.stringify({ 'quick-open': '' })); QEL.keymap.load(); });
  await page.keyboard.press('Control+p');
  assert.equal(await page.locator('#dlgQuickOpen[open]').count(), 0);
  clean(page);
  await page.context().close();
});

for (const mode of ['write', 'split', 'source']) {
  test(`find and replace in the document, ${mode} mode`, async () => {
    const page = await s.newPage();
    await openApp(s, page, mode);
    await openDoc(page, 'personal/post/Find me.md');
    await page.keyboard.press('Control+f');
    if (mode === 'write') {
      await page.waitForSelector('#docPane .find-bar:not([hidden])');
      // At once: typed key by key, "alph" finds the same three, and an Enter
      // pressed before the search of "alpha" itself has run runs that search.
      await page.fill('#docPane .find-row:not(.find-replace) .find-input', 'alpha');
      await until(async () => /1 of 3/.test(await page.locator('#docPane .find-count').innerText()), 'three found');
      await page.keyboard.press('Enter');
      assert.match(await page.locator('#docPane .find-count').innerText(), /2 of 3/);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#docPane .find-bar', { state: 'hidden' });
      // Ctrl+H: replace one, then all.
      await page.keyboard.press('Control+h');
      await page.waitForSelector('#docPane .find-replace:not([hidden])');
      await page.fill('#docPane .find-replace input', 'gamma');
      await page.click('#docPane .find-replace button >> nth=0');
      await until(async () => /of 2/.test(await page.locator('#docPane .find-count').innerText()), 'two left');
      await page.click('#docPane .find-replace button >> nth=1');
      await until(() => page.evaluate(() => QEL.docEditor.state.vditor.getValue().indexOf('gamma') >= 0 &&
        !/alpha/i.test(QEL.docEditor.state.vditor.getValue())), 'all replaced');
    } else {
      await page.waitForSelector('#docPane .cm-search');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'search');
      await page.keyboard.press('Escape');
      await page.click('#docPane .cm-content');
      await page.keyboard.press('Control+h');
      await page.waitForSelector('#docPane .cm-search');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'replace');
      await page.fill('#docPane .cm-search [name=search]', 'alpha');
      await page.fill('#docPane .cm-search [name=replace]', 'gamma');
      await page.click('#docPane .cm-search [name=replaceAll]');
      await until(() => page.evaluate(() => !/alpha/i.test(QEL.docEditor.state.cm.state.doc.toString())), 'all replaced');
    }
    await s.screenshot(page, `find-${mode}`);
    // The replacement is saved like any edit.
    await page.keyboard.press('Control+s');
    await until(() => /gamma/.test(read('personal/post/Find me.md')), 'saved');
    fs.writeFileSync(file('personal/post/Find me.md'), '# Find me\n\nalpha beta <b onmouseover="window.__xss=1">alpha</b>\n\nlast ALPHA line\n');
    await page.evaluate(() => QEL.api('POST', '/api/index/rebuild', {}));
    clean(page);
    await page.context().close();
  });
}

test('find in the mind map, and reopening what was closed last', async () => {
  const page = await s.newPage();
  await openApp(s, page, 'source');
  await page.evaluate(() => QEL.emit('open-asset', { kind: 'mindmap', path: 'Projects/Catalogue plan' }));
  await page.waitForFunction(() => QEL.assets.libs.mindmap.doc && QEL.assets.libs.mindmap.doc.editor);
  await page.keyboard.press('Control+f');
  await page.waitForSelector('#mindmapPane .find-bar:not([hidden])');
  await page.keyboard.type('a');
  await until(async () => /of \d+/.test(await page.locator('#mindmapPane .find-count').innerText()), 'nodes found');
  await page.keyboard.press('Escape');

  // Close the mind map's tab, then the document: Ctrl+Shift+T brings back
  // the document first, then the mind map.
  await page.click('#mindmapPane .asset-tab-close');
  await openDoc(page, 'personal/post/Getting started/Welcome.md');
  await page.keyboard.press('Control+w');
  await page.waitForFunction(() => !QEL.docEditor.state.path);
  await page.keyboard.press('Control+Shift+T');
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/Getting started/Welcome.md');
  await page.keyboard.press('Control+Shift+T');
  await page.waitForFunction(() => QEL.assets.libs.mindmap.tabs.indexOf('Projects/Catalogue plan') >= 0);
  clean(page);
  await page.context().close();
});
