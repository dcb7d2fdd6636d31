// A vault kept in git shows exactly what the person changed. Each sample
// vault, committed to git as it stands, is opened and walked through every
// view of the page without a keystroke into an item (documents, every
// whiteboard with its shape library, mind maps, sheets, the sticky wall,
// search, the graph, the assistant, the settings, the trash, the history):
// `git status` stays empty. Then one cell of the sheet is typed over: the
// diff touches that cell's lines alone. A shape added to the shape library,
// and one drawn on a board, add their lines and change no other (the
// editor re-stamps every element it is given).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const SAMPLES = {
  'en-US': { folder: 'sample_vault_en', query: 'links', sheet: 'Projects/Book list' },
  'zh-CN': { folder: 'sample_vault', query: '链接', sheet: '项目/藏书清单' },
};

// The suite's own server is only there for the browser.
const s = useSuite({ vault: 'unused' });

// git, on its own: no configuration of the machine or the user.
function git(dir, ...args) {
  return execFileSync('git', ['-c', 'core.quotepath=false', ...args], {
    cwd: dir,
    encoding: 'utf8',
    env: {
      PATH: process.env.PATH,
      HOME: dir,
      GIT_CONFIG_NOSYSTEM: '1',
      GIT_CONFIG_GLOBAL: '/dev/null',
      GIT_AUTHOR_NAME: 'test', GIT_AUTHOR_EMAIL: 'test@example.invalid',
      GIT_COMMITTER_NAME: 'test', GIT_COMMITTER_EMAIL: 'test@example.invalid',
    },
  });
}

// The vault's files of one kind, as library names or vault paths.
function items(vaultDir, folder, ext) {
  const dir = path.join(vaultDir, 'personal', folder);
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true })
    .filter((rel) => rel.endsWith(ext) && !rel.split(path.sep).some((seg) => seg.startsWith('.')))
    .map((rel) => rel.split(path.sep).join('/'))
    .sort();
}

// A page of the server whose every request to it is tracked: page.pending()
// is the number of requests not yet answered, page.writes the requests that
// could change a file.
async function openPage(server, locale) {
  const page = await s.newPage({ locale, reducedMotion: 'reduce' });
  const context = page.context();
  let open = 0;
  page.writes = [];
  const done = () => { open--; };
  context.on('request', (r) => {
    if (!r.url().startsWith(server.base)) return;
    open++;
    if (r.method() !== 'GET') page.writes.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  context.on('requestfinished', (r) => { if (r.url().startsWith(server.base)) done(); });
  context.on('requestfailed', (r) => { if (r.url().startsWith(server.base)) done(); });
  page.pending = () => open;
  await page.goto(server.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && QEL.assets && QEL.docs && QEL.docs.state.loaded);
  return page;
}

async function openAsset(page, kind, name, ready) {
  await page.evaluate((k) => QEL.views.show(k), kind);
  await page.evaluate(([k, p]) => QEL.emit('open-asset', { kind: k, path: p }), [kind, name]);
  await page.waitForFunction(([k, p]) => {
    const L = QEL.assets.libs[k];
    return L.doc && L.doc.path === p && L.doc.editor;
  }, [kind, name]);
  await page.waitForSelector(ready);
}

// Every view, nothing typed into an item.
async function walk(page, vaultDir, sample) {
  for (const rel of items(vaultDir, 'post', '.md')) {
    const doc = `personal/post/${rel}`;
    await page.evaluate((p) => QEL.docs.open(p), doc);
    await page.waitForFunction((p) => QEL.docEditor.boundPath() === p, doc);
  }
  const editors = { whiteboard: '#whiteboardPane .excalidraw canvas.interactive', mindmap: '#mindmapPane .smm-node', sheet: '#sheetPane .fortune-sheet-overlay' };
  const exts = { whiteboard: '.excalidraw.json', mindmap: '.smm.json', sheet: '.sheet.json' };
  for (const kind of ['whiteboard', 'mindmap', 'sheet']) {
    const names = items(vaultDir, kind, exts[kind]).map((rel) => rel.slice(0, -exts[kind].length));
    assert.ok(names.length > 0, `the sample has a ${kind}`);
    for (const name of names) {
      await openAsset(page, kind, name, editors[kind]);
      if (kind === 'whiteboard') {
        // The shape library, read when the board starts, shown.
        await page.click('#whiteboardPane .default-sidebar-trigger');
        await page.waitForSelector('#whiteboardPane .library-unit, #whiteboardPane .library-menu-items-container');
      }
    }
  }
  await page.evaluate(() => QEL.views.show('sticky'));
  await page.waitForSelector('.sticky-card');

  await page.evaluate(() => QEL.views.show('search'));
  await page.fill('#searchInput', sample.query);
  await page.keyboard.press('Enter');
  await until(() => page.$('#viewSearch .search-item'), 'search results');

  await page.evaluate(() => QEL.graph.show());
  await page.waitForFunction(() => QEL.graph.state.frames > 0 || QEL.graph.state.error);

  if (!(await page.evaluate(() => QEL.chat.isOpen()))) await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('#chatPanel:not([hidden])');

  await page.evaluate(() => QEL.settings.open('ai'));
  await page.waitForSelector('#aiProvider-chat');
  await page.evaluate(() => QEL.settings.close());

  await page.evaluate(() => QEL.trash.open());
  await page.waitForFunction(() => document.querySelector('.trash-entry') || QEL.$('trashStatus').textContent === QEL.t('trash.isEmpty'));
  await page.keyboard.press('Escape');

  const doc = `personal/post/${items(vaultDir, 'post', '.md')[0]}`;
  await page.evaluate((p) => QEL.history.open('doc', p), doc);
  await page.waitForSelector('#historyRestore');
  await page.keyboard.press('Escape');
  await page.evaluate((p) => QEL.history.open('sheet', p), sample.sheet);
  await page.waitForSelector('#historyRestore');
  await page.keyboard.press('Escape');
}

// Leaves the page (which sends what it still holds) and waits until the
// server has answered every request of it.
async function leave(page) {
  await page.goto('about:blank');
  await until(() => page.pending() === 0, 'the page\'s requests answered');
}

// The vault's sample, copied and committed, served in `locale`.
async function servedGitVault(locale) {
  const tmp = fs.mkdtempSync(path.join(s.tmp, `git-${locale}-`));
  const vaultDir = path.join(tmp, 'vault');
  fs.cpSync(path.join(ROOT, SAMPLES[locale].folder), vaultDir, { recursive: true });
  git(vaultDir, 'init', '-q');
  git(vaultDir, 'add', '-A');
  git(vaultDir, 'commit', '-q', '-m', 'sample');
  assert.equal(git(vaultDir, 'status', '--porcelain', '--untracked-files=all'), '');
  await s.get('/api/setup/status');  // the suite's browser is up
  const server = await startServer({ tmp, vaultDir, args: ['--lang', locale] });
  return { vaultDir, server };
}

// Runs `fn` with a committed copy of the sample of `locale` and its server.
async function withGitVault(locale, fn) {
  const { vaultDir, server } = await servedGitVault(locale);
  try {
    await fn(vaultDir, server);
  } finally {
    await server.stop();
  }
}

// The reply to the page's next POST to `route`.
const posted = (page, route) => page.waitForResponse((r) => new URL(r.url()).pathname === route && r.request().method() === 'POST');

// The lines a diff removes, but for a closing brace that comes back with a
// comma after it.
const removedLines = (diff) => diff.split('\n').filter((l) => l.startsWith('-') && !l.startsWith('---') && !/^-\s*\}$/.test(l));

// The line numbers (from 1) of the old file that a unified diff without
// context removes, and of the new file that it adds.
function changedLines(diff) {
  const old = [];
  const added = [];
  for (const m of diff.matchAll(/^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/gm)) {
    const [a, an, b, bn] = [Number(m[1]), m[2] === undefined ? 1 : Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
    for (let i = 0; i < an; i++) old.push(a + i);
    for (let i = 0; i < bn; i++) added.push(b + i);
  }
  return { old, added };
}

// The lines (from 1, first and last) of the cell r, c of the sheet's file:
// from the line that opens its object to the line that closes it.
function cellLines(text, r, c) {
  const lines = text.split('\n');
  for (let i = 0; i + 2 < lines.length; i++) {
    if (/^\s*\{$/.test(lines[i]) && lines[i + 1].trim() === `"r": ${r},` && lines[i + 2].trim() === `"c": ${c},`) {
      const indent = lines[i].match(/^\s*/)[0];
      for (let j = i + 1; j < lines.length; j++) {
        if (lines[j].startsWith(`${indent}}`)) return [i + 1, j + 1];
      }
    }
  }
  throw new Error(`no cell ${r}, ${c} in the file`);
}

for (const locale of ['en-US', 'zh-CN']) {
  test(`${locale}: walking every view leaves the git-tracked sample vault clean; a cell edit changes that cell alone`, async () => {
    const sample = SAMPLES[locale];
    await withGitVault(locale, async (vaultDir, server) => {
      const page = await openPage(server, locale);
      await walk(page, vaultDir, sample);
      await leave(page);
      assert.deepEqual(page.errors.map(String), []);
      assert.equal(git(vaultDir, 'status', '--porcelain', '--untracked-files=all'), '',
        `files changed by a walk with nothing typed (requests that could write: ${page.writes.join(', ')})`);
      // The data folder and the history ignore themselves.
      assert.equal(fs.readFileSync(path.join(vaultDir, '.qel', '.gitignore'), 'utf8'), '*\n');

      // C2 (a year) typed over.
      const again = await openPage(server, locale);
      await openAsset(again, 'sheet', sample.sheet, '#sheetPane .fortune-sheet-overlay');
      // Past the sheet's settling (its first reports are taken as the workbook it was given).
      await again.waitForFunction(() => {
        const doc = QEL.assets.libs.sheet.doc;
        return doc.changes > 0 && Date.now() - doc.at >= 700;
      });
      const saved = posted(again, '/api/sheet');
      const nameBox = again.locator('#sheetPane .fortune-name-box');
      const grid = await again.locator('#sheetPane .fortune-sheet-overlay').boundingBox();
      const columns = await again.evaluate(() => {
        const sheet = QEL.assets.libs.sheet.doc.editor.api().getSheet();
        return sheet.config && sheet.config.columnlen;
      });
      // The row header, columns A and B, half of C; the column header, row 1, half of row 2.
      await again.mouse.click(grid.x + 46 + columns[0] + columns[1] + columns[2] / 2, grid.y + 20 + 20 + 10);
      await until(async () => (await nameBox.inputValue().catch(() => nameBox.innerText())).trim() === 'C2', 'C2 selected');
      await again.keyboard.type('1999');
      await again.keyboard.press('Enter');
      assert.equal((await saved).status(), 200);
      await leave(again);
      const file = path.join('personal', 'sheet', `${sample.sheet}.sheet.json`);
      const before = git(vaultDir, 'show', `HEAD:${file}`);
      const [first, last] = cellLines(before, 1, 2);
      const diff = git(vaultDir, 'diff', '-U0', '--', file);
      const { old, added } = changedLines(diff);
      assert.ok(old.length > 0 && added.length > 0, `the edit reached the file:\n${diff}`);
      for (const n of old) assert.ok(n >= first && n <= last, `line ${n} of the old file lies outside the cell (${first}-${last}):\n${diff}`);
      for (const n of added) assert.ok(n >= first && n <= last + added.length - old.length, `line ${n} of the new file lies outside the cell:\n${diff}`);
      assert.match(diff, /^\+\s*"v": "?1999"?,?$/m);
      assert.equal(git(vaultDir, 'status', '--porcelain', '-z', '--untracked-files=all'), ` M ${file}\0`);
      assert.deepEqual(again.errors.map(String), []);
    });
  });
}

test('a shape added to the library adds its lines to the library file and changes no other', async () => {
  await withGitVault('en-US', async (vaultDir, server) => {
    const page = await openPage(server, 'en-US');
    await openAsset(page, 'whiteboard', 'Projects/Cataloguing flow', '#whiteboardPane .excalidraw canvas.interactive');
    const saved = posted(page, '/api/whiteboard/library');
    // The board's first shape, added as the editor's "Add to library" adds it.
    await page.evaluate(() => {
      const api = QEL.assets.libs.whiteboard.doc.editor.api();
      const shape = api.getSceneElements().filter((e) => e.type === 'rectangle')[0];
      return api.updateLibrary({ libraryItems: [{ id: 'added-shape', status: 'unpublished', created: 1, elements: [shape] }], merge: true });
    });
    assert.equal((await saved).status(), 200);
    await leave(page);
    const diff = git(vaultDir, 'diff', '-U0', '--', '.qel/excalidraw-library.json');
    assert.deepEqual(removedLines(diff), [], diff);
    assert.match(diff, /^\+\s+"id": "added-shape",$/m);
    assert.deepEqual(page.errors.map(String), []);
  });
});

test('a shape drawn on a board adds its lines and changes no other', async () => {
  await withGitVault('en-US', async (vaultDir, server) => {
    const page = await openPage(server, 'en-US');
    await openAsset(page, 'whiteboard', 'Projects/Cataloguing flow', '#whiteboardPane .excalidraw canvas.interactive');
    // The board's first report (the drawing as restored) is in.
    await page.waitForFunction(() => QEL.assets.libs.whiteboard.doc.changes > 0);
    const saved = posted(page, '/api/whiteboard');
    await page.click('#whiteboardPane label:has([data-testid="toolbar-rectangle"])');
    const box = await page.locator('#whiteboardPane canvas.interactive').boundingBox();
    await page.mouse.move(box.x + box.width - 200, box.y + box.height - 150);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 120, box.y + box.height - 100, { steps: 5 });
    await page.mouse.up();
    assert.equal((await saved).status(), 200);
    await leave(page);
    const file = path.join('personal', 'whiteboard', 'Projects', 'Cataloguing flow.excalidraw.json');
    const diff = git(vaultDir, 'diff', '-U0', '--', file);
    assert.deepEqual(removedLines(diff), [], diff);
    assert.match(diff, /^\+\s+"type": "rectangle",$/m);
    assert.deepEqual(page.errors.map(String), []);
  });
});

test('a mind-map node renamed changes that node\'s lines alone, and the map reads back', async () => {
  await withGitVault('en-US', async (vaultDir, server) => {
    const page = await openPage(server, 'en-US');
    await openAsset(page, 'mindmap', 'Projects/Catalogue plan', '#mindmapPane .smm-node');
    const saved = posted(page, '/api/mindmap');
    await page.locator('#mindmapPane .smm-node', { hasText: 'Fiction' }).first().dblclick();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Novels');
    await page.keyboard.press('Enter');
    assert.equal((await saved).status(), 200);
    await leave(page);
    const file = path.join('personal', 'mindmap', 'Projects', 'Catalogue plan.smm.json');
    const before = git(vaultDir, 'show', `HEAD:${file}`).split('\n');
    const at = before.findIndex((l) => l.trim() === '"text": "Fiction"') + 1;
    const { old } = changedLines(git(vaultDir, 'diff', '-U0', '--', file));
    assert.deepEqual(old, [at], git(vaultDir, 'diff', '-U0', '--', file));

    const again = await openPage(server, 'en-US');
    await openAsset(again, 'mindmap', 'Projects/Catalogue plan', '#mindmapPane .smm-node');
    await again.locator('#mindmapPane .smm-node', { hasText: 'Novels' }).first().waitFor();
    await again.locator('#mindmapPane .smm-node', { hasText: 'History' }).first().waitFor();
    await leave(again);
    assert.deepEqual(page.errors.concat(again.errors).map(String), []);
  });
});
