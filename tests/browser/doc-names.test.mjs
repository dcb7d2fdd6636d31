// One document goes by one name in every view that lists it: the tree,
// search, text search, a topic of the graph, the history dialog and, once
// deleted, the trash all show its place under personal/post without ".md".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openApp, pointAt, treeFiles, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const s = useSuite({ vault: 'sample', args: ['--lang', 'en-US'], files: treeFiles(path.join(ROOT, 'sample_vault_en')) });

const DOC = 'personal/post/Projects/Weekly review.md';
const NAME = 'Projects/Weekly review';

test('the tree, search, text search, the graph, the history and the trash name a document alike', { timeout: 120000 }, async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page);
  await page.evaluate(() => { window.__opened = []; QEL.on('open-doc', (d) => window.__opened.push(d.path)); });
  const names = {};
  // The name on `item` (its title), and the document a click on it opens.
  const named = async (item) => {
    const before = await page.evaluate(() => window.__opened.length);
    const name = await item.getAttribute('title');
    await item.click();
    await until(() => page.evaluate((n) => window.__opened.length > n, before), 'a document asked for');
    assert.equal(await page.evaluate(() => window.__opened.at(-1)), DOC);
    return name;
  };

  // The tree, its folder opened.
  await page.click(`#viewExplorer .tree-row[data-path="personal/post/Projects"]`);
  const row = page.locator(`#viewExplorer .tree-row[data-path="${DOC}"]`);
  names.tree = await row.getAttribute('title');
  assert.equal(await row.locator('.tree-name').textContent(), 'Weekly review');

  // Search (Ctrl+K) and text search (Ctrl+Shift+F).
  await page.keyboard.press('Control+k');
  await page.fill('#searchInput', 'weekly review');
  const hit = page.locator(`#viewSearch .search-item[title="${NAME}"]`);
  await hit.first().waitFor();
  names.search = await named(hit.first());
  await page.keyboard.press('Control+Shift+F');
  await page.fill('#textSearchInput', 'fifteen-minute routine');
  const file = page.locator('#viewTextSearch .ts-file').filter({ hasText: 'Weekly review' });
  await file.first().waitFor();
  names.textSearchPath = await file.first().locator('.ts-file-path').textContent();
  names.textSearch = await file.first().getAttribute('title');

  // The documents of the graph's "project" topic.
  await page.keyboard.press('Control+Shift+G');
  await page.waitForFunction(() => QEL.graph.state.settled && QEL.graph.state.frames > 0);
  const at = await pointAt(page, 'project');
  await page.mouse.click(at.x, at.y);
  names.graph = await named(page.locator(`#graphView .graph-doc[data-path="${DOC}"]`));

  // The history of the open document.
  await page.waitForFunction((p) => QEL.docEditor.state.path === p && QEL.docEditor.mode(), DOC);
  await page.click('#docPane .doc-bar button[aria-label="Version history"]');
  await page.waitForSelector('#dlgHistory[open]');
  names.history = await page.locator('#historyItem').textContent();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !QEL.$('dlgHistory').open);

  // The trash, once the tree's menu deleted it.
  await page.click('.activity-btn[data-view="explorer"]');
  await page.locator(`#viewExplorer .tree-row[data-path="${DOC}"]`).click({ button: 'right' });
  await page.click('.menu-item:has-text("Delete")');
  await page.click('#dlgConfirm button.danger');
  await page.waitForSelector(`#viewExplorer .tree-row[data-path="${DOC}"]`, { state: 'detached' });
  const trash = JSON.parse((await s.get('/api/trash')).text());
  const entry = trash.docs.find((d) => d.rel_path === DOC);
  assert.ok(entry, 'the document is in the trash');
  await page.click('#btnTrash');
  const shown = page.locator(`#dlgTrash .trash-entry[data-id="${entry.id}"] .trash-entry-path`);
  names.trash = await shown.textContent();
  names.trashTitle = await shown.getAttribute('title');

  assert.deepEqual(names, {
    tree: NAME, search: NAME, textSearch: NAME, textSearchPath: NAME, graph: NAME, history: NAME, trash: NAME, trashTitle: NAME,
  });
  await s.screenshot(page, 'trash-en');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(s.foreignRequests(page), []);
});
