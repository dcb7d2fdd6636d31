// Drafts: what is typed in any editor is kept in the browser's storage until
// a save of it lands. Typed while the server is gone (killed), the tab and
// the browser closed, both started again (the browser on the same profile):
// every editor offers its text at the next open of the item, and Keep mine
// saves it (the file's bytes looked at). Then: the bar's other choices, a
// draft over a file changed since, the version a page left with the
// "changed elsewhere" bar standing, the leave prompt only while something is
// unsent, and the bar and the server-down notice in both languages, light
// and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchPersistent, openApp, openAppIn, openDoc, startServer, until, useSuite, writeFiles } from './lib.mjs';

const FILES = {
  'personal/post/Notes/Plan.md': '# Plan\n\nFirst line.\n',
  'personal/post/Notes/Source.md': '# Source\r\n\r\nWritten with CRLF.\r\n',
  'personal/post/Notes/Other.md': '# Other\n\nText.\n',
  'personal/whiteboard/Board.excalidraw.json': '{"type":"excalidraw","version":2,"source":"qel","elements":[]}',
  'personal/mindmap/Map.smm.json': '{"layout":"logicalStructure","root":{"data":{"text":"Map"},"children":[]},"theme":{"template":"default","config":{}}}',
  'personal/sheet/Book.sheet.json': '{"data":[{"name":"Sheet1","id":"sheet_1","order":0,"status":1,"celldata":[],"row":60,"column":20}]}',
  'personal/sticky/5a1c0e01.md': '---\ncolor: yellow\nseq: 0\n---\n\nCall the library\n',
};
const s = useSuite({ vault: 'drafts', args: ['--lang', 'en-US'], files: FILES });
const revisionOf = (dir, rel) => crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, rel))).digest('hex');

// A page of the app in the doc view `mode` (kept in the profile's local storage).
async function appPage(context, url, mode) {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(url);
  await page.evaluate((m) => localStorage.setItem('qel_doc_mode', m), mode);
  await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded && QEL.sticky);
  return page;
}

const openAsset = async (page, kind, name) => {
  await page.evaluate(([k, p]) => QEL.emit('open-asset', { kind: k, path: p }), [kind, name]);
  await page.waitForFunction(([k, p]) => {
    const L = QEL.assets.libs[k];
    return L.doc && L.doc.path === p && L.doc.editor && L.doc.sync.base && (!L.doc.editor.api || L.doc.editor.api());
  }, [kind, name]);
};

// Changes of a library item through its editor, past the settling of a
// fresh load (the reports of an editor drawing what it was given).
const throughEditor = (page, kind, mark) => page.evaluate(([k, m]) => {
  const L = QEL.assets.libs[k], ed = L.doc.editor;
  L.doc.changes = Math.max(1, L.doc.changes);
  L.doc.at = 0;
  if (k === 'whiteboard') {
    const [el] = window.ExcalidrawLib.convertToExcalidrawElements([{ type: 'text', x: 40, y: 40, text: m }]);
    ed.api().updateScene({ elements: [...ed.api().getSceneElements(), el] });
  } else if (k === 'sheet') {
    ed.api().setCellValue(1, 1, m);
  } else {
    ed.map.el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    ed.map.execCommand('INSERT_CHILD_NODE', false, [ed.map.renderer.root], { text: m });
  }
}, [kind, mark]);

// Types `text` at the end of the document in the editor of the view shown.
async function typeAtEnd(page, text) {
  const mode = await page.evaluate(() => QEL.docEditor.mode());
  await page.click(mode === 'write' ? '#docPane .doc-write .vditor-ir .vditor-reset' : '#docPane .doc-source .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

// A document of Notes in the view `mode` as an editor of the table below.
const docItem = (name, mode, gap) => ({
  kind: 'doc', path: `personal/post/Notes/${name}.md`, mode, bar: '#docPane .sync-bar[data-draft]',
  open: (page) => openDoc(page, `personal/post/Notes/${name}.md`),
  type: (page, mark) => typeAtEnd(page, gap + mark),
  file: `personal/post/Notes/${name}.md`,
});

// An item of a library as an editor of the table below.
const library = (kind, name, ext) => ({
  kind, path: name, bar: `#${kind}Pane .sync-bar[data-draft]`,
  open: (page) => openAsset(page, kind, name),
  type: (page, mark) => throughEditor(page, kind, mark),
  file: `personal/${kind}/${name}${ext}`,
});

// The editors: how to open the item and type `mark` into it, the draft's
// key, the bar, and the file with what Keep mine must leave in it.
const EDITORS = {
  'doc-write': docItem('Plan', 'write', ' '),
  'doc-source': { ...docItem('Source', 'source', ''), bytes: (mark) => `# Source\r\n\r\nWritten with CRLF.\r\n${mark}` },
  whiteboard: library('whiteboard', 'Board', '.excalidraw.json'),
  mindmap: library('mindmap', 'Map', '.smm.json'),
  sheet: library('sheet', 'Book', '.sheet.json'),
  sticky: {
    kind: 'sticky', path: '5a1c0e01', bar: '#stickyWall .sync-bar[data-draft]',
    open: async (page) => {
      await page.evaluate(() => QEL.views.show('sticky'));
      await page.waitForSelector('#stickyWall .sticky-card[data-id="5a1c0e01"]');
    },
    type: async (page, mark) => {
      await page.dblclick('.sticky-card[data-id="5a1c0e01"] .sticky-body');
      await page.press('.sticky-card[data-id="5a1c0e01"] textarea', 'End');
      await page.keyboard.type(' ' + mark);
    },
    file: 'personal/sticky/5a1c0e01.md',
  },
};

const draftOf = (page, e) => page.evaluate(([k, p]) => QEL.drafts.get(k, p), [e.kind, e.path]);

// One round: the items open, the server killed, each typed into, the
// browser closed; server and browser again, each item opened: the bar
// offers the text, Keep mine saves it.
async function round(names, tag) {
  const dir = path.join(s.tmp, `killed-${tag}`);
  const vaultDir = path.join(dir, 'vault');
  writeFiles(vaultDir, FILES);
  const profile = path.join(dir, 'profile');
  const expectErrors = [
    { pattern: /net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET)/, reason: 'the server is killed: the page\'s requests get no answer' },
  ];
  let server = await startServer({ tmp: dir, vaultDir, args: ['--lang', 'en-US'] });
  const port = Number(new URL(server.base).port);
  let browser = await launchPersistent(dir, profile, { expectErrors });
  const marks = Object.fromEntries(names.map((n) => [n, `kept-${n}-${tag}`]));
  // A document's text as its editor held it when the tab closed.
  const typed = {};
  try {
    let page = await appPage(browser.context, server.tokenURL, EDITORS[names[0]].mode || 'write');
    for (const n of names) await EDITORS[n].open(page);
    server.child.kill('SIGKILL');
    await new Promise((r) => server.child.once('exit', r));
    for (const n of names) {
      const e = EDITORS[n];
      await e.open(page);
      await e.type(page, marks[n]);
      await until(async () => ((await draftOf(page, e)) || {}).text?.includes(marks[n]), `the draft of ${n} kept`);
      if (e.kind === 'doc') typed[n] = await page.evaluate(() => QEL.docEditor.text());
    }
    // The server gets asked (a save, the check of open items): the notice
    // says the text is kept here and what to do.
    await page.evaluate(() => QEL.api('POST', '/api/revisions', { items: [] }));
    await page.waitForSelector('#accessNotice[data-why="down"]');
    assert.match(await page.textContent('#accessNotice'), /not answering[\s\S]*kept in this browser[\s\S]*keep this tab open/);
    await s.screenshot(page, `down-${tag}`);
    for (const n of names) assert.ok(!fs.readFileSync(path.join(vaultDir, EDITORS[n].file), 'utf8').includes(marks[n]), `${n}: nothing reached the file`);
    assert.deepEqual(browser.problems(), []);
    await browser.context.close();
    browser = null;

    server = await startServer({ tmp: dir, vaultDir, args: ['--lang', 'en-US'], port });
    browser = await launchPersistent(dir, profile, { expectErrors });
    page = await appPage(browser.context, server.tokenURL, EDITORS[names[0]].mode || 'write');
    for (const n of names) {
      const e = EDITORS[n];
      if (e.mode) await page.evaluate((m) => localStorage.setItem('qel_doc_mode', m), e.mode);
      await e.open(page);
      await page.waitForSelector(e.bar);
      assert.match(await page.textContent(e.bar), /kept in this browser[\s\S]*Keep mine[\s\S]*Use the file[\s\S]*Save mine as a copy/i);
      await s.screenshot(page, `offered-${n}`);
      await page.click(`${e.bar} .sync-bar-actions button:nth-child(1)`);
      const file = path.join(vaultDir, e.file);
      await until(() => fs.readFileSync(file, 'utf8').includes(marks[n]), `${n}: the kept text in the file`);
      // A document holds the text as typed, byte for byte, and nothing else.
      if (e.kind === 'doc') {
        assert.equal(fs.readFileSync(file, 'utf8'), typed[n], `${n}: the file holds the text as it was typed`);
        assert.ok(typed[n].startsWith(FILES[e.file].trimEnd()), `${n}: the file's own text kept`);
      }
      if (e.bytes) assert.equal(fs.readFileSync(file, 'utf8'), e.bytes(marks[n]), `${n}: the typed text alone`);
      await page.waitForSelector(e.bar, { state: 'detached' });
      await until(async () => (await draftOf(page, e)) === null, `${n}: the draft gone once saved`);
    }
    assert.deepEqual(browser.problems(), []);
  } finally {
    await browser?.context.close();
    await server.stop();
  }
}

test('typed while the server is gone, the browser closed: every editor offers its text again and Keep mine saves it', async () => {
  await round(['doc-write', 'whiteboard', 'sheet'], 'a');
  await round(['doc-source', 'mindmap', 'sticky'], 'b');
});

const abs = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(abs(rel), 'utf8');
const docBar = '#docPane .sync-bar[data-draft]';
const button = (bar, n) => `${bar} .sync-bar-actions button:nth-child(${n})`;

// A page of the suite's server in the source view; a refused save is a 409
// the browser reports on the console.
async function sourcePage(options) {
  const page = await s.newPage({ reducedMotion: 'reduce', ...options });
  await openApp(s, page, 'source');
  page.expectErrors.push(/status of 409 .*\/api\/doc$/);
  return page;
}

// A draft of `rel` kept by an earlier page (`base`: the revision it was
// typed over), then the page afresh and the document opened.
async function withDraft(page, rel, text, base) {
  await page.evaluate(([p, t, b]) => QEL.drafts.put('doc', p, { text: t, base: b }), [rel, text, base]);
  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
  await openDoc(page, rel);
  await page.waitForSelector(docBar);
}
const kept = (page, rel) => page.evaluate((p) => QEL.drafts.get('doc', p), rel);

// The notice's "Check again" (unless another request of the page found
// the server first); resolves once the notice is gone.
async function checkAgain(page) {
  await page.evaluate(() => { const b = document.querySelector('#accessNotice button'); if (b) b.click(); });
  await page.waitForSelector('#accessNotice', { state: 'detached' });
}

test('the bar\'s other choices, and a draft over a file changed since', async () => {
  const page = await sourcePage();
  const rel = 'personal/post/Notes/Other.md';
  const file = read(rel);
  const mine = file + 'A line typed before the tab closed.\n';

  // Use the file: the draft goes, the editor holds the file, nothing written.
  await withDraft(page, rel, mine, revisionOf(s.vaultDir, rel));
  assert.equal(await page.evaluate(() => QEL.docEditor.text()), mine, 'the editor holds the draft');
  assert.ok(await page.evaluate(() => QEL.docEditor.dirty()));
  await page.click(button(docBar, 2));
  await page.waitForSelector(docBar, { state: 'detached' });
  await until(async () => (await kept(page, rel)) === null, 'the draft dropped');
  assert.equal(await page.evaluate(() => QEL.docEditor.text()), file);
  assert.equal(read(rel), file);

  // Save mine as a copy: a document beside it holds the draft.
  await withDraft(page, rel, mine, revisionOf(s.vaultDir, rel));
  await page.click(button(docBar, 3));
  const copy = 'personal/post/Notes/Other (1).md';
  await until(() => fs.existsSync(abs(copy)) && read(copy) === mine, 'the copy on disk');
  await until(async () => (await page.evaluate(() => QEL.docEditor.state.path)) === copy, 'the copy open');
  await until(async () => (await kept(page, rel)) === null, 'the draft dropped');
  assert.equal(read(rel), file, 'the document keeps its file');

  // Over a file changed since: the bar says so; Keep mine is refused and
  // the bar of a change made elsewhere stands, the file untouched.
  await withDraft(page, rel, mine, 'f'.repeat(64));
  assert.match(await page.textContent(docBar), /changed elsewhere since/);
  await page.click(button(docBar, 1));
  await page.waitForSelector('#docPane .sync-bar:not([data-draft])');
  assert.equal(read(rel), file);
  assert.equal(await page.evaluate(() => QEL.docEditor.text()), mine);
  await page.click(button('#docPane .sync-bar', 2));
  await page.click('#dlgConfirm[open] #confirmOk');
  await until(() => read(rel) === mine, 'saved over it once confirmed');
  await until(async () => (await kept(page, rel)) === null, 'the draft dropped once saved');
  assert.deepEqual(page.errors.map(String), []);
});

test('a text another open window holds is not offered in a second one', async () => {
  const a = await sourcePage();
  const rel = 'personal/post/Notes/Other.md';
  const file = read(rel);
  await openDoc(a, rel);
  // A's save waits at the network: its text is unsent, its draft kept.
  let release;
  await a.route('**/api/doc', (r) => {
    if (r.request().method() !== 'POST' || release) return r.continue();
    release = () => r.continue();
  });
  await typeAtEnd(a, 'Typed in the first window.');
  await until(async () => ((await kept(a, rel)) || {}).text?.includes('Typed in the first window.'), 'A\'s draft kept');
  await a.evaluate(() => { QEL.docEditor.save(false); });
  await until(() => release, 'A\'s save under way');

  const b = await a.context().newPage();
  await openApp(s, b, 'source');
  await openDoc(b, rel);
  assert.equal(await b.evaluate(() => QEL.docEditor.text()), file, 'B shows the file');
  assert.equal(await b.evaluate(() => QEL.docEditor.dirty()), false);
  assert.equal(await b.locator(docBar).count(), 0, 'no bar in B');
  release();
  await until(() => read(rel).includes('Typed in the first window.'), 'A\'s save landed');
  await until(async () => (await kept(b, rel)) === null, 'the draft dropped');
  // B follows the file once it looks again.
  await b.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(() => b.evaluate(() => QEL.docEditor.text().includes('Typed in the first window.')), 'B to follow the file');
  assert.deepEqual(a.errors.map(String), []);
});

test('a page left while the "changed elsewhere" bar stood: the editor says the text is a version and opens it in one click', async () => {
  const page = await sourcePage();
  const rel = 'personal/post/Notes/Plan.md';
  await openDoc(page, rel);
  await typeAtEnd(page, 'Typed before the reload.');
  fs.writeFileSync(abs(rel), '# Plan\n\nChanged by another program.\n');
  await page.evaluate(() => QEL.docEditor.save(true));
  await page.waitForSelector('#docPane .sync-bar:not([data-draft])');
  const mine = await page.evaluate(() => QEL.docEditor.text());

  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
  await openDoc(page, rel);
  await page.waitForSelector(`${docBar} .sync-bar-kept`);
  assert.match(await page.textContent(docBar), /changed elsewhere since[\s\S]*also kept in the version history[\s\S]*Open that version/);
  assert.equal(await page.evaluate(() => QEL.docEditor.text()), mine, 'the editor holds the typed text');
  await s.screenshot(page, 'kept-as-version');
  await page.click(`${docBar} .sync-bar-link`);
  await page.waitForSelector('#dlgHistory[open] .history-entry[aria-selected="true"]');
  const entry = await page.textContent('#dlgHistory .history-entry[aria-selected="true"]');
  assert.match(entry, /Unsaved changes before a reload/);
  await until(async () => (await page.textContent('#historyPreview')).includes('Typed before the reload.'), 'the version shown');
  assert.ok(await page.isEnabled('#historyRestore'), 'the version can be restored from there');
  await s.screenshot(page, 'kept-version-open');
  await page.keyboard.press('Escape');
  // The file keeps the other program's text until the person chooses.
  assert.equal(read(rel), '# Plan\n\nChanged by another program.\n');
  await page.click(button(docBar, 2));
  await page.waitForSelector(docBar, { state: 'detached' });
  assert.deepEqual(page.errors.map(String), []);
});

test('leaving the page asks first only while something is unsent', async () => {
  const page = await sourcePage();
  page.expectErrors.push(/net::ERR_CONNECTION_REFUSED|ERR_FAILED/);
  const rel = 'personal/post/Notes/Source.md';
  await openDoc(page, rel);
  // What the page answers a leaving: whether it asks first.
  const asks = () => page.evaluate(() => {
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  });
  const saved = () => until(() => page.evaluate(() => !QEL.docEditor.dirty() && !QEL.docEditor.state.saving), 'the save to land');
  const type = (text) => typeAtEnd(page, text);
  assert.equal(await asks(), false, 'nothing typed');
  // A text the bar offers from the browser's storage stays there either way.
  await withDraft(page, rel, read(rel) + 'kept', revisionOf(s.vaultDir, rel));
  assert.equal(await asks(), false, 'a kept text offered');
  await page.click(button(docBar, 2));
  await page.waitForSelector(docBar, { state: 'detached' });
  await type('one');
  assert.equal(await asks(), true, 'typed, the save not yet due');
  await saved();
  assert.equal(await asks(), false, 'saved');

  // In flight: the save held at the network.
  let release;
  await page.route('**/api/doc', (r) => {
    if (r.request().method() !== 'POST') return r.continue();
    release = () => r.continue();
  });
  await type(' two');
  await page.evaluate(() => { QEL.docEditor.save(false); });
  await until(() => release, 'the save under way');
  assert.equal(await asks(), true, 'a save in flight');
  release();
  await saved();
  assert.equal(await asks(), false, 'saved');

  // Failed: no answer. The notice says the text is kept; once the server
  // answers again the page saves by itself.
  await page.unroute('**/api/doc');
  await page.route('**/api/doc', (r) => (r.request().method() === 'POST' ? r.abort('connectionrefused') : r.continue()));
  await type(' three');
  await page.evaluate(() => { QEL.docEditor.save(false); });
  await page.waitForSelector('#accessNotice[data-why="down"]');
  assert.equal(await asks(), true, 'a save that failed');
  await page.unroute('**/api/doc');
  await checkAgain(page);
  await saved();
  assert.match(read(rel), /one two three$/);
  assert.equal(await asks(), false, 'saved after the server came back');

  // A whiteboard change not yet sent asks too.
  await openAsset(page, 'whiteboard', 'Board');
  await throughEditor(page, 'whiteboard', 'unsent');
  assert.equal(await asks(), true, 'a whiteboard change waiting');
  await until(() => page.evaluate(() => !QEL.assets.libs.whiteboard.doc.pending && !QEL.assets.libs.whiteboard.doc.sending), 'the whiteboard saved');
  assert.equal(await asks(), false);

  // The browser's own prompt, when the page is closed as a person would.
  await openDoc(page, rel);
  await type(' four');
  const dialog = new Promise((r) => page.once('dialog', r));
  await page.close({ runBeforeUnload: true });
  const d = await dialog;
  assert.equal(d.type(), 'beforeunload');
  await d.dismiss();
  assert.ok(!page.isClosed(), 'the page stays when the person stays');
  await saved();
  const closed = new Promise((r) => page.once('close', r));
  page.once('dialog', (x) => { assert.fail(`asked again: ${x.type()}`); });
  await page.close({ runBeforeUnload: true });
  await closed;
});

test('the bar and the server-down notice in both languages, light and dark', async () => {
  const rel = 'personal/post/Notes/Other.md';
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await openAppIn(s, locale, theme);
    page.expectErrors.push(/net::ERR_CONNECTION_REFUSED|ERR_FAILED/);
    await withDraft(page, rel, read(rel) + (locale === 'en-US' ? 'Typed before the server stopped.\n' : '服务器停止前输入的文字。\n'), revisionOf(s.vaultDir, rel));
    const bar = await page.textContent(docBar);
    assert.match(bar, locale === 'en-US' ? /kept in this browser[\s\S]*Keep mine/ : /此浏览器保留了[\s\S]*保留我的[\s\S]*使用文件[\s\S]*另存为副本/);
    assert.doesNotMatch(bar, /drafts\.|sync\./, 'no raw text key');
    await s.screenshot(page, `bar-${locale}-${theme}`);

    // No answer from the server: the notice instead of "Save failed".
    await page.route('**/api/**', (r) => r.abort('connectionrefused'));
    await page.click(button(docBar, 1));
    await page.waitForSelector('#accessNotice[data-why="down"]');
    const notice = await page.textContent('#accessNotice');
    assert.match(notice, locale === 'en-US' ? /not answering[\s\S]*kept in this browser[\s\S]*keep this tab open/ : /没有响应[\s\S]*保留在此浏览器中[\s\S]*请不要关闭此标签页/);
    assert.equal(await page.locator('.toast.error').count(), 0, 'no error toast beside the notice');
    await s.screenshot(page, `down-${locale}-${theme}`);
    await page.unroute('**/api/**');
    await checkAgain(page);
    await until(() => read(rel).includes(locale === 'en-US' ? 'Typed before' : '服务器停止前'), 'saved once the server answers');
    fs.writeFileSync(abs(rel), FILES[rel]);
    await page.context().close();
  }
});
