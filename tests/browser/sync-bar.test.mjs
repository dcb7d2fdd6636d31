// The bar of an item whose file changed or went away elsewhere, as a person
// meets it: while it stands for one document, a click on another in the
// tree keeps the pane and the tree's selection on the first, and what is
// typed next lands in the file of the document shown; a switch under way
// takes no typing for the document being left. A file deleted on disk while
// open (a document, a mind map, a sticky card) gets words and choices of its
// own, each checked on disk. Screenshots of both bars, in both languages,
// light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { namedVersionsOf, openApp, openAppIn, treeFiles, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const s = useSuite({
  vault: 'bar',
  args: ['--lang', 'en-US'],
  files: { ...treeFiles(path.join(ROOT, 'sample_vault')), ...treeFiles(path.join(ROOT, 'sample_vault_en')) },
});

const abs = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(abs(rel), 'utf8');
const FOLDER = 'personal/post/Getting started';
const doc = (name) => `${FOLDER}/${name}.md`;

async function newAppPage() {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page, 'source');
  // A refused save is a 409 the browser reports on the console.
  page.expectErrors.push(/status of 409 .*\/api\/(doc|mindmap|stickies)$/);
  return page;
}

const row = (p) => `#viewExplorer .tree-row[data-path="${p}"]`;

// Opens a document as a person does: its folder unfolded, its row clicked.
async function clickOpen(page, rel) {
  if (await page.isHidden('#viewExplorer')) await page.click('.activity-btn[data-view="explorer"]');
  const folder = page.locator(row(path.dirname(rel)));
  if ((await folder.getAttribute('aria-expanded')) !== 'true') await folder.click();
  await page.click(row(rel));
  await page.waitForFunction((p) => QEL.docEditor.boundPath() === p && !QEL.docEditor.state.opening, rel);
}

// What the pane shows and what the tree marks: the selected rows, the rows
// marked open, the pane's document and the name in its header.
const shown = (page) => page.evaluate(() => ({
  selected: [...document.querySelectorAll('#viewExplorer .tree-row[aria-selected="true"]')].map((r) => r.dataset.path),
  open: [...document.querySelectorAll('#viewExplorer .tree-row.open')].map((r) => r.dataset.path),
  pane: QEL.docEditor.state.path,
  header: document.querySelector('#docPane .doc-crumb-name').textContent,
}));
async function agrees(page, rel) {
  const got = await shown(page);
  assert.deepEqual(got, { selected: [rel], open: [rel], pane: rel, header: path.basename(rel, '.md') }, 'the tree marks what the pane shows');
}

// Keys typed at the end of the document's text, into its editor. `hold`:
// the pause's save is called off, so the text stays unsaved until the
// test saves it.
async function type(page, text, { hold = false } = {}) {
  await page.click('#docPane .doc-source .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
  await until(() => page.evaluate(([t, h]) => {
    const E = QEL.docEditor;
    if (!E.dirty() || !E.text().includes(t)) return false;
    if (h) clearTimeout(E.state.idle);
    return true;
  }, [text, hold]), `"${text}" in the editor`);
}

// Holds the next POST the page sends to `route`: resolves to the function
// that lets it go, once it is held.
function holdPost(page, route) {
  const match = (u) => u.pathname === route;
  return new Promise((held) => {
    let taken = false;
    page.route(match, (r) => {
      if (taken || r.request().method() !== 'POST') return r.continue();
      taken = true;
      held(() => r.continue().then(() => page.unroute(match)));
    });
  });
}

// A page coming back into focus compares its items with their files.
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

const barText = (page, pane) => page.textContent(`${pane} .sync-bar`);
const choices = (page, pane) => page.$$eval(`${pane} .sync-bar-actions button`, (bs) => bs.map((b) => b.dataset.choice));

// A topic added to the open mind map as its editor reports it (`loaded`:
// the file it was read from); the pause's save is called off.
async function editMap(page, loaded, topic) {
  const data = JSON.parse(loaded);
  data.root.children.push({ data: { text: topic }, children: [] });
  await page.waitForFunction(() => { const ed = QEL.assets.libs.mindmap.doc.editor; return !ed.api || ed.api(); });
  await page.evaluate((d) => {
    const L = QEL.assets.libs.mindmap;
    // Past the editor's settling after a load.
    L.doc.changes = Math.max(1, L.doc.changes);
    L.changed(L.doc, d);
    clearTimeout(L.doc.timer);
  }, data);
}

async function openMap(page, name) {
  await page.evaluate((p) => QEL.emit('open-asset', { kind: 'mindmap', path: p }), name);
  await page.waitForFunction((p) => { const L = QEL.assets.libs.mindmap; return L.doc && L.doc.path === p && L.doc.editor; }, name);
}

const mapRel = (name) => `personal/mindmap/${name}.smm.json`;

test('while the bar stands for one item, a click on another keeps the pane and the tree on it, and each text lands in its own file', async () => {
  const page = await newAppPage();
  const A = doc('Welcome');
  const B = doc('Link your notes');
  const aBefore = read(A);
  const bBefore = read(B);
  await clickOpen(page, A);
  await agrees(page, A);
  await type(page, ' alpha typed', { hold: true });
  fs.writeFileSync(abs(A), aBefore + '\nChanged by a sync tool.\n');
  await focus(page);
  await page.waitForSelector('#docPane .sync-bar[data-case="changed"]');

  // A click on B is held, and says why: the pane and the tree stay on A.
  await page.click(row(B));
  await page.waitForSelector('#toasts .toast.error:has-text("First choose in the bar")');
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('#docPane .sync-bar'));
  await agrees(page, A);
  assert.equal(await page.evaluate(() => QEL.docEditor.boundPath()), A);

  // What is typed next is A's, as the pane and the tree say.
  await type(page, ' more for alpha');
  await page.click('#docPane .sync-bar [data-choice="saveOver"]');
  await page.click('#dlgConfirm[open] #confirmOk');
  await until(() => read(A) === aBefore + ' alpha typed more for alpha', 'A\'s text on disk');
  await page.waitForSelector('#docPane .sync-bar', { state: 'detached' });

  // Now B opens, and takes its own typing.
  await clickOpen(page, B);
  await agrees(page, B);
  await type(page, ' beta typed');
  await page.keyboard.press('Control+s');
  await until(() => read(B) === bBefore + ' beta typed', 'B\'s text on disk');
  assert.equal(read(A), aBefore + ' alpha typed more for alpha', 'nothing of B in A');

  // A switch under way (A's save held at the network): keys pressed in
  // A's editor meanwhile go into neither, and the typing after it is B's.
  await clickOpen(page, A);
  await type(page, ' alpha again', { hold: true });
  const aNow = await page.evaluate(() => QEL.docEditor.text());
  const release = holdPost(page, '/api/doc');
  await page.evaluate((p) => { QEL.docs.open(p); }, B);
  const go = await release;
  await page.keyboard.type(' stray');
  assert.equal(await page.evaluate(() => QEL.docEditor.text()), aNow, 'A\'s editor took no keys');
  assert.deepEqual((await shown(page)).selected, [B], 'the tree marks the document being opened');
  await go();
  await page.waitForFunction((p) => QEL.docEditor.boundPath() === p && !QEL.docEditor.state.opening, B);
  await agrees(page, B);
  // The editor had the focus when the switch began: B's has it now.
  await page.keyboard.type('beta again ');
  await until(() => page.evaluate(() => QEL.docEditor.dirty()), 'B\'s typing');
  await page.keyboard.press('Control+s');
  await until(() => read(B) === 'beta again ' + bBefore + ' beta typed', 'B\'s second text on disk');
  assert.equal(read(A), aNow, 'A holds its own text alone');
  await s.screenshot(page, 'switch-after');

  // A mind map's bar holds a click on another map in its tree the same way.
  const mm = 'Projects/Catalogue plan';
  const other = '项目/藏书整理计划';
  const loaded = read(mapRel(mm));
  await page.click('.activity-btn[data-view="mindmap"]');
  await openMap(page, mm);
  await editMap(page, loaded, 'A topic typed here');
  const data = JSON.parse(loaded);
  data.root.children.push({ data: { text: 'A topic from elsewhere' }, children: [] });
  fs.writeFileSync(abs(mapRel(mm)), JSON.stringify(data));
  await focus(page);
  await page.waitForSelector('#mindmapPane .sync-bar[data-case="changed"]');
  const folder = page.locator('#viewMindmap .tree-row[data-path="项目"]');
  if ((await folder.getAttribute('aria-expanded')) !== 'true') await folder.click();
  await page.click(`#viewMindmap .tree-row[data-path="${other}"]`);
  await page.waitForSelector('#toasts .toast.error:has-text("First choose in the bar")');
  assert.deepEqual(await page.evaluate(() => ({
    selected: [...document.querySelectorAll('#viewMindmap .tree-row[aria-selected="true"]')].map((r) => r.dataset.path),
    active: QEL.assets.libs.mindmap.active,
    shown: QEL.assets.libs.mindmap.doc.path,
  })), { selected: [mm], active: mm, shown: mm });
  // Both texts stay: the file has the other's, the page its own.
  assert.ok(read(mapRel(mm)).includes('A topic from elsewhere') && !read(mapRel(mm)).includes('A topic typed here'));
  assert.ok(await page.evaluate(() => QEL.assets.libs.mindmap.doc.pending.includes('A topic typed here')));
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
  fs.writeFileSync(abs(mapRel(mm)), loaded);
});

const GONE_CHOICES = ['close', 'saveCopy', 'saveAgain'];

test('a file deleted elsewhere while open: its own words and choices, each doing what it says on disk', async () => {
  const page = await newAppPage();
  const label = 'Unsaved changes when the file was deleted elsewhere';
  // [document, choice, typed]: typed, the refused save brings the bar;
  // untyped, the check of open items does.
  for (const [name, choice, typed] of [
    ['Tags and favourites', 'saveAgain', true],
    ['Create and organise documents', 'saveCopy', true],
    ['Search, graph and the assistant', 'close', true],
    ['Welcome', 'close', false],
  ]) {
    const rel = doc(name);
    await clickOpen(page, rel);
    if (typed) await type(page, ` typed before ${choice}`, { hold: true });
    const mine = await page.evaluate(() => QEL.docEditor.text());
    fs.rmSync(abs(rel));
    if (typed) await page.evaluate(() => QEL.docEditor.save(true));
    else await focus(page);
    await page.waitForSelector('#docPane .sync-bar[data-case="gone"]');
    const words = await barText(page, '#docPane');
    assert.match(words, /This item was deleted elsewhere/);
    assert.doesNotMatch(words, /Reload|changed elsewhere|over it/);
    assert.deepEqual(await choices(page, '#docPane'), GONE_CHOICES);
    assert.ok(!fs.existsSync(abs(rel)), 'the refused save wrote nothing');
    if (choice === 'saveAgain') await s.screenshot(page, 'gone-doc');

    await page.click(`#docPane .sync-bar [data-choice="${choice}"]`);
    await page.waitForSelector('#docPane .sync-bar', { state: 'detached' });
    if (choice === 'saveAgain') {
      await until(() => fs.existsSync(abs(rel)) && read(rel) === mine, 'the file made anew with the typed text');
      await page.waitForSelector(row(rel));
      await agrees(page, rel);
      // Saved as any other from here on.
      await type(page, ' and after');
      await page.keyboard.press('Control+s');
      await until(() => read(rel) === mine + ' and after', 'the next save');
    } else if (choice === 'saveCopy') {
      const copy = doc(`${name} (1)`);
      await until(() => fs.existsSync(abs(copy)) && read(copy) === mine, 'the copy on disk');
      await page.waitForFunction((p) => QEL.docEditor.boundPath() === p, copy);
      await agrees(page, copy);
      assert.ok(!fs.existsSync(abs(rel)), 'the deleted file stays deleted');
    } else {
      await page.waitForFunction(() => QEL.docEditor.state.path === '');
      await page.waitForSelector(row(rel), { state: 'detached' });
      assert.ok(!fs.existsSync(abs(rel)), 'the deleted file stays deleted');
      const kept = (await namedVersionsOf(s, 'doc', rel)).filter((v) => v.label === label);
      assert.deepEqual(kept.map((v) => v.content), typed ? [mine] : [], 'typed text kept in the version history, nothing else');
    }
  }

  // This page's own rename, its reply held while the page looks at its
  // files: the old name is gone meanwhile and the bar comes; once the reply
  // lands, the file under its new name is the one the pane holds, and the
  // bar goes.
  const before = doc('Link your notes');
  const after = doc('Links between notes');
  const text = read(before);
  await clickOpen(page, before);
  const match = (u) => u.pathname === '/api/rename';
  const renamed = new Promise((held) => page.route(match, async (r) => {
    const reply = await r.fetch();
    held(() => r.fulfill({ response: reply }));
  }));
  await page.focus(row(before));
  await page.keyboard.press('F2');
  await page.fill('#nameInput', 'Links between notes');
  await page.press('#nameInput', 'Enter');
  const answer = await renamed;
  assert.ok(fs.existsSync(abs(after)) && !fs.existsSync(abs(before)), 'renamed on disk, the reply still out');
  await focus(page);
  await page.waitForSelector('#docPane .sync-bar[data-case="gone"]');
  await answer();
  await page.waitForSelector('#docPane .sync-bar', { state: 'detached' });
  await page.unroute(match);
  await page.waitForSelector(row(after));
  await agrees(page, after);
  await type(page, ' typed after the rename');
  await page.keyboard.press('Control+s');
  await until(() => read(after) === text + ' typed after the rename', 'the save under the new name');
  assert.ok(!fs.existsSync(abs(before)));

  // A mind map, by the check of open items: each choice once.
  const mm = 'Projects/Catalogue plan';
  const zh = '项目/藏书整理计划';
  await page.click('.activity-btn[data-view="mindmap"]');
  for (const [name, choice] of [[mm, 'saveAgain'], [mm, 'saveCopy'], [zh, 'close']]) {
    const rel = mapRel(name);
    const topic = `A topic before ${choice}`;
    await openMap(page, name);
    await editMap(page, read(rel), topic);
    fs.rmSync(abs(rel));
    await focus(page);
    await page.waitForSelector('#mindmapPane .sync-bar[data-case="gone"]');
    assert.match(await barText(page, '#mindmapPane'), /This item was deleted elsewhere/);
    assert.deepEqual(await choices(page, '#mindmapPane'), GONE_CHOICES);
    // The pause's save comes, and is held: the pane says nothing is saved.
    await page.evaluate(() => QEL.assets.libs.mindmap.save());
    assert.equal(await page.textContent('#mindmapPane .asset-status'), 'Not saved');
    if (choice === 'close') await s.screenshot(page, 'gone-mindmap');
    await page.click(`#mindmapPane .sync-bar [data-choice="${choice}"]`);
    await page.waitForSelector('#mindmapPane .sync-bar', { state: 'detached' });
    const tabs = () => page.evaluate(() => QEL.assets.libs.mindmap.tabs);
    if (choice === 'saveAgain') {
      await until(() => fs.existsSync(abs(rel)) && read(rel).includes(topic), 'the map made anew');
      assert.ok((await tabs()).includes(name));
    } else if (choice === 'saveCopy') {
      const copy = `${name} (1)`;
      await until(() => fs.existsSync(abs(mapRel(copy))) && read(mapRel(copy)).includes(topic), 'the copy on disk');
      await page.waitForFunction((p) => QEL.assets.libs.mindmap.doc && QEL.assets.libs.mindmap.doc.path === p, copy);
      assert.ok(!fs.existsSync(abs(rel)) && !(await tabs()).includes(name), 'the deleted map stays deleted, its tab gone');
    } else {
      await until(async () => !(await tabs()).includes(name), 'its tab closed');
      assert.ok(!fs.existsSync(abs(rel)), 'the deleted map stays deleted');
      await page.waitForSelector(`#viewMindmap .tree-row[data-path="${name}"]`, { state: 'detached' });
      const kept = (await namedVersionsOf(s, 'mindmap', name)).filter((v) => v.label === label);
      assert.ok(kept.length === 1 && kept[0].content.includes(topic), 'the typed map kept in the version history');
    }
  }

  // A sticky card whose file went while its text was being typed.
  const id = '5a1c0e02';
  const cardRel = `personal/sticky/${id}.md`;
  await page.click('.activity-btn[data-view="sticky"]');
  await page.waitForSelector(`.sticky-card[data-id="${id}"]`);
  await page.dblclick(`.sticky-card[data-id="${id}"] .sticky-body`);
  await page.fill(`.sticky-card[data-id="${id}"] textarea`, 'Typed on a card that went');
  fs.rmSync(abs(cardRel));
  await page.press(`.sticky-card[data-id="${id}"] textarea`, 'Escape');
  await page.waitForSelector('#stickyWall .sync-bar[data-case="gone"]');
  assert.match(await barText(page, '#stickyWall'), /The card “Typed on a card that went” was deleted elsewhere/);
  assert.deepEqual(await choices(page, '#stickyWall'), GONE_CHOICES);
  await s.screenshot(page, 'gone-sticky');
  await page.click('#stickyWall .sync-bar [data-choice="saveAgain"]');
  await until(() => fs.existsSync(abs(cardRel)) && read(cardRel).includes('Typed on a card that went'), 'the card made anew');
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
});

test('both bars in both languages, light and dark', async () => {
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const en = locale === 'en-US';
    const rel = en ? 'personal/post/Writing/Markdown basics.md' : 'personal/post/写作/Markdown速查.md';
    const other = en ? 'personal/post/Writing/Formulas and diagrams.md' : 'personal/post/写作/公式与图表.md';
    const page = await openAppIn(s, locale, theme);
    page.expectErrors.push(/status of 409 /);
    const text = read(rel);
    await clickOpen(page, rel);
    await page.evaluate(() => QEL.docEditor.setMode('source'));
    await page.waitForSelector('#docPane .doc-source .cm-content');
    await type(page, en ? ' typed here' : '在这里输入的文字', { hold: true });
    fs.writeFileSync(abs(rel), text + (en ? '\nChanged by another program.\n' : '\n另一个程序改过这里。\n'));
    await focus(page);
    await page.waitForSelector('#docPane .sync-bar[data-case="changed"]');
    // The held click, with the tree still marking the document shown.
    await page.click(row(other));
    await page.waitForSelector(`#toasts .toast.error:has-text("${en ? 'First choose in the bar' : '请先在提示栏中'}")`);
    await agrees(page, rel);
    await s.screenshot(page, `held-${locale}-${theme}`);
    // Deleted while the bar stands: the bar turns into the other one.
    fs.rmSync(abs(rel));
    await focus(page);
    await page.waitForSelector('#docPane .sync-bar[data-case="gone"]');
    const bar = await barText(page, '#docPane');
    assert.match(bar, en ? /deleted elsewhere[\s\S]*Save mine again/ : /已在别处被删除[\s\S]*重新保存我的/);
    assert.doesNotMatch(bar, /sync\./, 'no raw text key');
    await s.screenshot(page, `gone-${locale}-${theme}`);
    await page.context().close();
    fs.writeFileSync(abs(rel), text);
  }
});
