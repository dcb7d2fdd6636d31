// One item, one truth, in the browser, on both sample vaults: two pages on
// one document, whiteboard, mind map, sheet and sticky card (the later save
// refused, the bar shown, both texts kept, and each of the bar's three
// choices checked on disk and in the version history); a file rewritten on
// disk while it is open (reloaded in place when nothing is typed, the bar
// when something is); the name dialogs against a table of bad names, the
// files on disk looked at before and after; and the bar in both languages,
// light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { namedVersionsOf, openApp, openAppIn, openDoc, treeFiles, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const s = useSuite({
  vault: 'sync',
  args: ['--lang', 'en-US'],
  // Both sample vaults in one (their paths differ; the English one's shared
  // files win).
  files: { ...treeFiles(path.join(ROOT, 'sample_vault')), ...treeFiles(path.join(ROOT, 'sample_vault_en')) },
});

const abs = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(abs(rel), 'utf8');
const revisionOf = (rel) => crypto.createHash('sha256').update(fs.readFileSync(abs(rel))).digest('hex');

// The items of the two-page cases: the name the page uses, the file, and
// the name of a copy beside it.
const ITEMS = {
  doc: { name: 'personal/post/Getting started/Welcome.md', rel: 'personal/post/Getting started/Welcome.md',
    copy: 'personal/post/Getting started/Welcome (1).md', copyRel: 'personal/post/Getting started/Welcome (1).md' },
  whiteboard: { name: '项目/藏书整理流程', rel: 'personal/whiteboard/项目/藏书整理流程.excalidraw.json',
    copy: '项目/藏书整理流程 (1)', copyRel: 'personal/whiteboard/项目/藏书整理流程 (1).excalidraw.json' },
  mindmap: { name: '项目/藏书整理计划', rel: 'personal/mindmap/项目/藏书整理计划.smm.json',
    copy: '项目/藏书整理计划 (1)', copyRel: 'personal/mindmap/项目/藏书整理计划 (1).smm.json' },
  sheet: { name: 'Projects/Book list', rel: 'personal/sheet/Projects/Book list.sheet.json',
    copy: 'Projects/Book list (1)', copyRel: 'personal/sheet/Projects/Book list (1).sheet.json' },
};

const barOf = (kind) => (kind === 'doc' ? '#docPane .sync-bar' : `#${kind}Pane .sync-bar`);
const ROUTE = { doc: '/api/doc', whiteboard: '/api/whiteboard', mindmap: '/api/mindmap', sheet: '/api/sheet', sticky: '/api/stickies' };

async function newAppPage() {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page, 'source');
  // A refused save is a 409 the browser reports on the console.
  page.expectErrors.push(/status of 409 .*\/api\/(doc|whiteboard|mindmap|sheet|stickies)$/);
  return page;
}

async function openItem(page, kind, name) {
  if (kind === 'doc') return openDoc(page, name);
  await page.evaluate(([k, p]) => QEL.emit('open-asset', { kind: k, path: p }), [kind, name]);
  await page.waitForFunction(([k, p]) => {
    const L = QEL.assets.libs[k];
    return L.doc && L.doc.path === p && L.doc.editor;
  }, [kind, name]);
}

// What the page knows of the open item: its name, the revision it holds,
// its content (unsaved or as last saved: a change may be saved before it
// is looked at), whether it is unsaved, whether the bar stands.
const state = (page, kind) => page.evaluate((k) => {
  if (k === 'doc') {
    const E = QEL.docEditor;
    return { name: E.boundPath(), base: E.state.sync.base, text: E.text(), dirty: E.dirty(), bar: !!document.querySelector('#docPane .sync-bar') };
  }
  const L = QEL.assets.libs[k];
  return L.doc && { name: L.doc.path, base: L.doc.sync.base, text: L.doc.pending != null ? L.doc.pending : L.doc.last, dirty: L.doc.pending != null, bar: !!document.querySelector(`#${k}Pane .sync-bar`) };
}, kind);

// Until the page holds the item as its file has it now.
const caughtUp = (page, kind, name, rel) => until(async () => {
  const st = await state(page, kind);
  return st && st.name === name && st.base === revisionOf(rel) && !st.dirty && !st.bar;
}, `the ${kind} page to hold ${rel} as it is`);

// A page coming back into focus compares its items with their files.
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

// `mark` into the item's content through its editor: typed at the end of a
// document, a text on the whiteboard, a topic of the mind map, a cell of
// the sheet. Resolves once the page holds it as unsaved.
async function edit(page, kind, mark, loaded) {
  if (kind === 'doc') {
    return page.evaluate((m) => {
      const cm = QEL.docEditor.state.cm;
      cm.dispatch({ changes: { from: cm.state.doc.length, insert: '\n' + m + '\n' } });
    }, mark);
  }
  const data = JSON.parse(loaded);
  data.root && data.root.children.push({ data: { text: mark }, children: [] });
  // The editor's handle, once it has started.
  await page.waitForFunction((k) => { const ed = QEL.assets.libs[k].doc.editor; return !ed.api || ed.api(); }, kind);
  await page.evaluate(([k, m, d]) => {
    const L = QEL.assets.libs[k];
    // Past the editor's settling after a load.
    L.doc.changes = Math.max(1, L.doc.changes);
    L.doc.at = 0;
    const ed = L.doc.editor;
    if (k === 'whiteboard') {
      const api = ed.api();
      const [el] = window.ExcalidrawLib.convertToExcalidrawElements([{ type: 'text', x: 0, y: 900, text: m }]);
      api.updateScene({ elements: [...api.getSceneElements(), el] });
    } else if (k === 'sheet') {
      ed.api().setCellValue(30, 2, m);
    } else {
      // The map reports nothing until it is touched: its report as it
      // would give it.
      L.changed(L.doc, d);
    }
  }, [kind, mark, data]);
  await until(async () => ((await state(page, kind)).text || '').includes(mark), `${mark} in the page`);
}
const save = (page, kind) => page.evaluate((k) => (k === 'doc' ? QEL.docEditor.save(true) : QEL.assets.libs[k].save()).then(() => true), kind);

// Holds the next save the page posts to `route` until release() is
// called; `held` resolves once it is held.
async function holdSave(page, route) {
  let release;
  let hold;
  const held = new Promise((r) => { hold = r; });
  const handler = (r) => {
    if (r.request().method() !== 'POST' || !hold) return r.continue();
    const go = hold;
    hold = null;
    release = () => r.continue();
    go();
  };
  const match = (u) => u.pathname === route;
  await page.route(match, handler);
  return { held, release: async () => { release(); await page.unroute(match, handler); } };
}

// The named versions of an item: [{label, content}].
const namedVersions = (kind, name) => namedVersionsOf(s, kind, name);

// Two pages hold the item; B's change is refused once A saved its own,
// leaving the bar in B. Returns the marks of both.
async function conflict(a, b, kind, tag) {
  const item = ITEMS[kind];
  const loaded = read(item.rel);
  const mine = `B-${kind}-${tag}`;
  const theirs = `A-${kind}-${tag}`;
  const hold = await holdSave(b, ROUTE[kind]);
  await edit(b, kind, mine, loaded);
  const bSave = save(b, kind);
  await hold.held;
  await edit(a, kind, theirs, loaded);
  await save(a, kind);
  await until(() => read(item.rel).includes(theirs), `A's ${kind} on disk`);
  await hold.release();
  await b.waitForSelector(barOf(kind));
  await bSave;
  // Refused: the file keeps A's version, B keeps its own text.
  assert.ok(read(item.rel).includes(theirs) && !read(item.rel).includes(mine), `${kind}: B's save wrote nothing`);
  const st = await state(b, kind);
  assert.ok(st.dirty && st.text.includes(mine), `${kind}: B keeps its text`);
  return { mine, theirs };
}

test('two pages on one item: the later save is refused, the bar stands, and each choice keeps both texts', async () => {
  const a = await newAppPage();
  const b = await newAppPage();
  for (const kind of ['doc', 'whiteboard', 'mindmap', 'sheet']) {
    const item = ITEMS[kind];
    for (const page of [a, b]) {
      await openItem(page, kind, item.name);
      await caughtUp(page, kind, item.name, item.rel);
    }

    // Reload: B's text goes into the version history, then B shows A's.
    let m = await conflict(a, b, kind, 'reload');
    await b.click(`${barOf(kind)} .sync-bar-actions button:nth-child(1)`);
    await caughtUp(b, kind, item.name, item.rel);
    assert.ok(read(item.rel).includes(m.theirs));
    let versions = await namedVersions(kind, item.name);
    assert.ok(versions.some((v) => v.label === 'Unsaved changes before a reload' && v.content.includes(m.mine)), `${kind}: B's text in the history`);
    if (kind === 'doc') assert.ok((await state(b, kind)).text.includes(m.theirs), 'the editor shows the file\'s text');
    if (kind === 'mindmap') {
      assert.ok(await b.evaluate((t) => JSON.stringify(QEL.assets.libs.mindmap.doc.editor.map.getData(false)).includes(t), m.theirs),
        'the map shows the file\'s topics');
    }

    // Save mine over it, once confirmed: A's version goes into the history.
    m = await conflict(a, b, kind, 'over');
    await b.click(`${barOf(kind)} .sync-bar-actions button:nth-child(2)`);
    await b.click('#dlgConfirm[open] #confirmOk');
    await until(() => read(item.rel).includes(m.mine), `${kind}: B's version on disk`);
    assert.ok(!read(item.rel).includes(m.theirs));
    await caughtUp(b, kind, item.name, item.rel);
    versions = await namedVersions(kind, item.name);
    assert.ok(versions.some((v) => v.label === 'Before it was saved over' && v.content.includes(m.theirs)), `${kind}: A's version in the history`);
    // A had nothing unsaved: it follows the file once it looks again.
    await focus(a);
    await caughtUp(a, kind, item.name, item.rel);
    assert.ok((kind === 'doc' ? (await state(a, kind)).text : read(item.rel)).includes(m.mine));

    // Save mine as a copy: a new item beside it, opened in B.
    m = await conflict(a, b, kind, 'copy');
    await b.click(`${barOf(kind)} .sync-bar-actions button:nth-child(3)`);
    await until(() => fs.existsSync(abs(item.copyRel)) && read(item.copyRel).includes(m.mine), `${kind}: the copy on disk`);
    assert.ok(read(item.rel).includes(m.theirs) && !read(item.rel).includes(m.mine), `${kind}: the item keeps A's version`);
    await caughtUp(b, kind, item.copy, item.copyRel);
    await s.screenshot(b, `copy-${kind}`);
  }
  assert.deepEqual(a.errors.concat(b.errors).map(String), []);
});

test('two pages on one sticky card: the later save is refused, the bar stands, and each choice keeps both texts', async () => {
  const id = '5a1c0e02';
  const rel = `personal/sticky/${id}.md`;
  const cards = () => fs.readdirSync(abs('personal/sticky')).filter((f) => f.endsWith('.md'));
  const withText = (text) => cards().filter((f) => read(`personal/sticky/${f}`).includes(text));
  const open = async () => {
    const page = await newAppPage();
    await page.click('.activity-btn[data-view="sticky"]');
    await page.waitForSelector(`#stickyWall .sticky-card[data-id="${id}"]`);
    return page;
  };
  const type = async (page, text) => {
    await page.dblclick(`.sticky-card[data-id="${id}"] .sticky-body`);
    await page.fill(`.sticky-card[data-id="${id}"] textarea`, text);
    await page.press(`.sticky-card[data-id="${id}"] textarea`, 'Escape');
  };
  const shownText = (page) => page.evaluate((i) => QEL.sticky.state.cards.find((c) => c.id === i).text, id);
  const a = await open();
  const b = await open();
  for (const [tag, button] of [['reload', 1], ['over', 2], ['copy', 3]]) {
    const mine = `B sticky ${tag}`;
    const theirs = `A sticky ${tag}`;
    const hold = await holdSave(b, ROUTE.sticky);
    await type(b, mine);
    await hold.held;
    await type(a, theirs);
    await until(() => read(rel).includes(theirs), 'A\'s card on disk');
    // B looks at its files again while its save is still out: the read
    // waits for the save, which is refused.
    await focus(b);
    await hold.release();
    await b.waitForSelector('#stickyWall .sync-bar');
    assert.match(await b.textContent('#stickyWall .sync-bar-title'), new RegExp(mine));
    assert.ok(await b.isVisible(`.sticky-card.conflict[data-id="${id}"]`));
    assert.equal(await shownText(b), mine, 'B keeps its text');
    assert.ok(read(rel).includes(theirs), 'B\'s save wrote nothing of the card');

    await b.click(`#stickyWall .sync-bar-actions button:nth-child(${button})`);
    if (tag === 'over') await b.click('#dlgConfirm[open] #confirmOk');
    await b.waitForSelector('#stickyWall .sync-bar', { state: 'detached' });
    if (tag === 'reload') {
      // B's text is kept as a card of the archive; the card has A's.
      await until(() => withText(mine).length === 1 && /archived: true/.test(read(`personal/sticky/${withText(mine)[0]}`)), 'B\'s text in the archive');
      assert.ok(read(rel).includes(theirs));
      await until(async () => (await shownText(b)) === theirs, 'B shows A\'s text');
    } else if (tag === 'over') {
      await until(() => read(rel).includes(mine), 'B\'s text on disk');
      assert.ok(withText(theirs).some((f) => f !== `${id}.md` && /archived: true/.test(read(`personal/sticky/${f}`))), 'A\'s text in the archive');
    } else {
      await until(() => withText(mine).some((f) => f !== `${id}.md`), 'B\'s text in a card of its own');
      const copy = withText(mine).find((f) => f !== `${id}.md`);
      assert.doesNotMatch(read(`personal/sticky/${copy}`), /archived: true/);
      assert.ok(read(rel).includes(theirs));
    }
    // Both pages follow the card's file again.
    for (const page of [a, b]) {
      await focus(page);
      await until(async () => (await shownText(page)) === (tag === 'over' ? mine : theirs), 'the page to follow the card');
    }
  }
  await s.screenshot(b, 'sticky-after');
  assert.deepEqual(a.errors.concat(b.errors).map(String), []);
});

test('a file rewritten on disk while open: reloaded in place when nothing is typed, the bar when something is', async () => {
  const page = await newAppPage();
  const rel = 'personal/post/入门/欢迎使用.md';
  await openDoc(page, rel);
  await caughtUp(page, 'doc', rel, rel);
  // The caret in the second line; the outside change lands after it.
  await page.evaluate(() => {
    const cm = QEL.docEditor.state.cm;
    cm.dispatch({ selection: { anchor: cm.state.doc.line(2).from + 1 } });
  });
  const caret = await page.evaluate(() => QEL.docEditor.state.cm.state.selection.main.head);
  fs.writeFileSync(abs(rel), read(rel) + '\n\nA line a sync tool added.\n');
  const written = read(rel);
  await focus(page);
  await until(async () => (await state(page, 'doc')).text === written, 'the document reloaded');
  await caughtUp(page, 'doc', rel, rel);
  assert.equal(await page.evaluate(() => QEL.docEditor.state.cm.state.selection.main.head), caret, 'the caret stays');
  assert.equal(read(rel), written, 'the reload wrote nothing');

  // Something typed: the file's change brings the bar; both texts stay.
  await edit(page, 'doc', 'typed before the outside change');
  fs.writeFileSync(abs(rel), written.replace('A line a sync tool added.', 'The sync tool changed its mind.'));
  const again = read(rel);
  await focus(page);
  await page.waitForSelector('#docPane .sync-bar');
  assert.equal(read(rel), again);
  assert.ok((await state(page, 'doc')).text.includes('typed before the outside change'));
  // Leaving the document is held until the bar is answered.
  assert.equal(await page.evaluate(() => QEL.docs.open('personal/post/入门/链接你的笔记.md')), false);
  assert.equal(await page.evaluate(() => QEL.docEditor.state.path), rel);

  // The periodic check alone (no focus): a whiteboard follows its file and
  // keeps where it was looked at; so does a mind map brought into focus.
  for (const [kind, name, fileRel] of [
    ['whiteboard', 'Projects/Cataloguing flow', 'personal/whiteboard/Projects/Cataloguing flow.excalidraw.json'],
    ['mindmap', 'Projects/Catalogue plan', 'personal/mindmap/Projects/Catalogue plan.smm.json'],
  ]) {
    await openItem(page, kind, name);
    await caughtUp(page, kind, name, fileRel);
    const view = () => page.evaluate((k) => JSON.stringify(QEL.assets.libs[k].doc.editor.view()), kind);
    // Looked at from somewhere of its own.
    await until(() => page.evaluate((k) => {
      const ed = QEL.assets.libs[k].doc.editor;
      if (k === 'whiteboard') {
        const api = ed.api();
        if (!api) return false;
        api.updateScene({ appState: { scrollX: 123, scrollY: -45, zoom: { value: 1.5 } } });
        const st = api.getAppState();
        return st.scrollX === 123 && st.zoom.value === 1.5;
      }
      // Once its first drawing (and the fit that ends it) is done.
      if (!ed.map.renderer.root || ed.map.renderer.isRendering) return false;
      ed.map.view.setScale(1.3);
      ed.map.view.translateXY(40, 20);
      return true;
    }, kind), `a view of the ${kind}`);
    const before = await view();
    const data = JSON.parse(read(fileRel));
    if (kind === 'whiteboard') data.elements.push({ ...data.elements[1], id: 'outside-element', boundElements: null, y: data.elements[1].y + 240, version: 99 });
    else data.root.children.push({ data: { text: 'An outside topic' }, children: [] });
    fs.writeFileSync(abs(fileRel), JSON.stringify(data, null, 2));
    if (kind === 'mindmap') await focus(page);
    await caughtUp(page, kind, name, fileRel);
    // A whiteboard is drawn again by a new editor, which takes a moment to
    // come up after the page has taken the file's revision.
    await until(() => page.evaluate((k) => {
      const ed = QEL.assets.libs[k].doc.editor;
      if (k !== 'whiteboard') return JSON.stringify(ed.map.getData(false)).includes('An outside topic');
      const api = ed.api();
      return !!api && api.getSceneElements().some((e) => e.id === 'outside-element');
    }, kind), `${kind}: the outside change to show`);
    assert.equal(await view(), before, `${kind}: the view stays`);
  }
  assert.deepEqual(page.errors.map(String), []);
});

// Every file of the vault with its size, for "nothing changed on disk".
function vaultFiles() {
  return fs.readdirSync(s.vaultDir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && !/(^|\/)\.(qel|versions|trash)\b/.test(path.relative(s.vaultDir, e.parentPath)))
    .map((e) => path.relative(s.vaultDir, path.join(e.parentPath, e.name)))
    .filter((p) => !p.startsWith('.qel/') && !p.startsWith('.versions/'))
    .sort();
}

test('the name dialogs refuse bad names while open, and nothing reaches the disk', async () => {
  const page = await newAppPage();
  const sent = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (r.method() === 'POST' && /^\/api\/(doc|dir|rename|whiteboard|whiteboard\/dir|whiteboard\/rename)$/.test(p)) sent.push(p);
  });
  await page.click('.activity-btn[data-view="whiteboard"]');
  await page.waitForFunction(() => QEL.assets.libs.whiteboard.loaded);
  const wb = '.activity-btn[data-view="whiteboard"]';
  // The dialogs: how to open each, its parts, and which texts it gives.
  const dialogs = [
    { name: 'new document', open: () => page.evaluate(() => { QEL.docs.newDoc('personal/post/Projects'); }), dlg: '#dlgName', field: '#nameInput', ok: '#nameOk', error: '#nameError', ext: '.md' },
    { name: 'new folder', open: () => page.evaluate(() => { QEL.docs.newFolder('personal/post'); }), dlg: '#dlgName', field: '#nameInput', ok: '#nameOk', error: '#nameError', ext: '' },
    { name: 'document rename', open: () => page.evaluate(() => { QEL.docs.rename('personal/post/Projects/Weekly review.md'); }), dlg: '#dlgName', field: '#nameInput', ok: '#nameOk', error: '#nameError', ext: '.md' },
    { name: 'new whiteboard', open: () => page.evaluate(() => { QEL.assets.libs.whiteboard.newItem('Projects'); }), dlg: '#dlgWhiteboardName', field: '#wbNameInput', ok: '#wbNameOk', error: '#wbNameError', ext: '.excalidraw.json', asset: true },
    { name: 'whiteboard folder', open: () => page.evaluate(() => { QEL.assets.libs.whiteboard.newFolder('Projects'); }), dlg: '#dlgWhiteboardName', field: '#wbNameInput', ok: '#wbNameOk', error: '#wbNameError', ext: '', asset: true },
    { name: 'whiteboard rename', open: () => page.evaluate(() => { QEL.assets.libs.whiteboard.rename('Projects/Cataloguing flow', false); }), dlg: '#dlgWhiteboardName', field: '#wbNameInput', ok: '#wbNameOk', error: '#wbNameError', ext: '.excalidraw.json', asset: true },
  ];
  const ASSET_BAD = /cannot begin with \. or contain/;
  // [name, the document dialogs' text, or null for the libraries' text too]
  const bad = (d) => [
    ['..', /cannot begin with \./, ASSET_BAD],
    ['../../../README', /path separator/, ASSET_BAD],
    ['../escape', /path separator/, ASSET_BAD],
    ['a/b', /path separator/, ASSET_BAD],
    ['a\\b', /path separator/, ASSET_BAD],
    ['.hidden', /cannot begin with \./, ASSET_BAD],
    ['what?', /cannot contain < > :/, ASSET_BAD],
    ['tab\there', /control characters/, /control characters/],
    ['bell\u0007', /control characters/, /control characters/],
    ['del\u007f', /control characters/, /control characters/],
    // Names Windows cannot hold.
    ['con', /“con” is a device name Windows reserves/, /“con” is a device name Windows reserves/],
    ['NUL.txt', /“NUL” is a device name/, /“NUL” is a device name/],
    ['Lpt1 .x', /“Lpt1 ” is a device name/, /“Lpt1 ” is a device name/],
    ...(d.ext ? [] : [['folder.', /cannot end with a dot or a space/, /cannot end with a dot or a space/]]),
    // 256 bytes with the extension the file gets.
    ['x'.repeat(256 - Buffer.byteLength(d.ext)), /too long/, /too long/],
    ['汉'.repeat(Math.ceil((256 - Buffer.byteLength(d.ext)) / 3)), /too long/, /too long/],
  ];
  // Names taken in the folder, as they are or in another letter case.
  const TWIN = (name) => new RegExp(`already holds “${name}”: names may not differ only in letter case`);
  const existing = {
    'new folder': [['Writing', /already exists/], ['WRITING', TWIN('Writing')]],
    'document rename': [['Home library catalogue', /already exists/],
      ['home library Catalogue', TWIN('Home library catalogue.md')]],
    'new whiteboard': [['Cataloguing flow', /already exists/], ['cataloguing flow', TWIN('Cataloguing flow')]],
    'whiteboard folder': [],
    'whiteboard rename': [],  // its own name, in any case, is the item itself
    'new document': [],  // a taken name is made free with "(n)"
  };
  const before = vaultFiles();
  for (const d of dialogs) {
    if (d.asset) await page.click(wb);
    const cases = bad(d).map(([n, docText, assetText]) => [n, d.asset ? assetText : docText]).concat(existing[d.name]);
    for (const [name, message] of cases) {
      await d.open();
      await page.waitForSelector(`${d.dlg}[open]`);
      await page.fill(d.field, name);
      // Said while typing, before any confirm ...
      assert.match(await page.textContent(d.error), message, `${d.name}: ${JSON.stringify(name)} as typed`);
      // ... and on confirm, the dialog staying open.
      await page.click(d.ok);
      assert.match(await page.textContent(d.error), message, `${d.name}: ${JSON.stringify(name)}`);
      assert.ok(await page.isVisible(d.dlg), `${d.name}: the dialog stays for ${JSON.stringify(name)}`);
      await page.press(d.field, 'Escape');
      await page.waitForSelector(`${d.dlg}:not([open])`, { state: 'attached' });
    }
  }
  assert.deepEqual(sent, [], 'nothing was sent for a refused name');
  assert.deepEqual(vaultFiles(), before, 'nothing changed on disk');

  // Names at the limit are made; an existing document name takes the free
  // "(n)" name.
  const made = [];
  const create = async (d, name) => {
    await d.open();
    await page.waitForSelector(`${d.dlg}[open]`);
    await page.fill(d.field, name);
    assert.equal(await page.textContent(d.error), '');
    await page.click(d.ok);
    // Closed, or a refusal shown in the dialog: the failure says which.
    await page.waitForFunction(([dlg, error]) => !document.querySelector(dlg).open
      || document.querySelector(error).textContent !== '', [d.dlg, d.error]);
    assert.equal(await page.textContent(d.error), '', `${d.name}: ${JSON.stringify(name)} was refused`);
    await page.waitForSelector(`${d.dlg}:not([open])`, { state: 'attached' });
  };
  const longDoc = 'x'.repeat(252);
  await create(dialogs[0], longDoc);
  made.push(`personal/post/Projects/${longDoc}.md`);
  await create(dialogs[0], 'Weekly review');
  made.push('personal/post/Projects/Weekly review (1).md');
  await create(dialogs[0], 'WEEKLY REVIEW');  // another case is taken too
  made.push('personal/post/Projects/WEEKLY REVIEW (2).md');
  await create(dialogs[0], 'con tent');  // no device name
  made.push('personal/post/Projects/con tent.md');
  await page.click(wb);
  const longBoard = 'y'.repeat(255 - '.excalidraw.json'.length);
  await create(dialogs[3], longBoard);
  made.push(`personal/whiteboard/Projects/${longBoard}.excalidraw.json`);
  for (const rel of made) await until(() => fs.existsSync(abs(rel)), rel);
  assert.equal(read('personal/post/Projects/Weekly review (1).md'), '# Weekly review (1)\n\n');
  assert.deepEqual(vaultFiles(), [...before, ...made].sort(), 'only those were made');

  // A document that appeared on disk behind the page's back is not
  // replaced: the dialog says so and stays; the next confirm takes a free name.
  fs.writeFileSync(abs('personal/post/Projects/Behind.md'), '# Behind\n\nWritten by another program.\n');
  await dialogs[0].open();
  await page.waitForSelector('#dlgName[open]');
  await page.fill('#nameInput', 'Behind');
  await page.click('#nameOk');
  await until(async () => /already exists/.test(await page.textContent('#nameError')), 'the refusal in the dialog');
  assert.ok(await page.isVisible('#dlgName'));
  assert.equal(read('personal/post/Projects/Behind.md'), '# Behind\n\nWritten by another program.\n');
  await page.click('#nameOk');
  await until(() => fs.existsSync(abs('personal/post/Projects/Behind (1).md')), 'the free name');
  assert.equal(read('personal/post/Projects/Behind.md'), '# Behind\n\nWritten by another program.\n');
  assert.deepEqual(page.errors.map(String), []);
});

test('the bar in both languages, light and dark', async () => {
  const rel = 'personal/post/Writing/Markdown basics.md';
  const card = '5a1c0e01';
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await openAppIn(s, locale, theme);
    page.expectErrors.push(/status of 409 /);
    await openDoc(page, rel);
    await page.click('#docPane .doc-write .vditor-ir .vditor-reset');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' typed here');
    await until(() => page.evaluate(() => QEL.docEditor.dirty()), 'the typing');
    const text = read(rel);
    fs.writeFileSync(abs(rel), text + '\nChanged by another program.\n');
    // Saved now (whether or not the pause saved it before): refused.
    await page.evaluate(() => QEL.docEditor.save(true));
    await page.waitForSelector('#docPane .sync-bar');
    const bar = await page.textContent('#docPane .sync-bar');
    assert.match(bar, locale === 'en-US' ? /changed elsewhere[\s\S]*Save mine as a copy/ : /已在别处被修改[\s\S]*另存为副本/);
    assert.doesNotMatch(bar, /sync\./, 'no raw text key');
    await s.screenshot(page, `bar-doc-${locale}-${theme}`);
    // The history's own dialog of the confirmation, over the bar.
    await page.click('#docPane .sync-bar-actions button:nth-child(2)');
    await page.waitForSelector('#dlgConfirm[open]');
    await s.screenshot(page, `bar-confirm-${locale}-${theme}`);
    await page.click('#confirmCancel');
    fs.writeFileSync(abs(rel), text);

    // A card's bar on the wall.
    await page.click('.activity-btn[data-view="sticky"]');
    await page.waitForSelector(`.sticky-card[data-id="${card}"]`);
    await page.dblclick(`.sticky-card[data-id="${card}"] .sticky-body`);
    await page.fill(`.sticky-card[data-id="${card}"] textarea`, locale === 'en-US' ? 'Call the library on Friday' : '周五给图书馆打电话');
    const cardText = read(`personal/sticky/${card}.md`);
    fs.writeFileSync(abs(`personal/sticky/${card}.md`), cardText.replace(/\n\n[\s\S]*$/, '\n\nChanged on another computer\n'));
    await until(async () => { await focus(page); return page.isVisible('#stickyWall .sync-bar'); }, 'the card\'s bar');
    await s.screenshot(page, `bar-sticky-${locale}-${theme}`);
    await page.context().close();
    fs.writeFileSync(abs(`personal/sticky/${card}.md`), cardText);
  }
});
