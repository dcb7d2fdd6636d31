// The whiteboard, mind-map and sheet libraries in the browser: the save
// 800 ms after the last change, the save of a pending change before a
// switch of item, new items and the name dialog's refusals, a sheet edit
// across a reload, the tree's rename, move and delete, and each editor in
// both languages and a light and a dark theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sample = (vault, rel) => fs.readFileSync(path.join(ROOT, vault, 'personal', rel), 'utf8');
const blankBoard = '{"type":"excalidraw","version":2,"source":"qel","elements":[]}';

const s = useSuite({
  vault: 'assets',
  args: ['--lang', 'en-US'],
  files: {
    'personal/whiteboard/Board A.excalidraw.json': blankBoard,
    'personal/whiteboard/Board B.excalidraw.json': blankBoard,
    'personal/whiteboard/Kept.excalidraw.json': blankBoard,
    'personal/whiteboard/a/x.excalidraw.json': blankBoard,
    'personal/whiteboard/a/b/.keep': '',
    'personal/whiteboard/Projects/Cataloguing flow.excalidraw.json': sample('sample_vault_en', 'whiteboard/Projects/Cataloguing flow.excalidraw.json'),
    'personal/whiteboard/项目/藏书整理流程.excalidraw.json': sample('sample_vault', 'whiteboard/项目/藏书整理流程.excalidraw.json'),
    'personal/mindmap/work/Old.smm.json': '{"layout":"logicalStructure","root":{"data":{"text":"Old"},"children":[]}}',
    'personal/mindmap/Projects/Catalogue plan.smm.json': sample('sample_vault_en', 'mindmap/Projects/Catalogue plan.smm.json'),
    'personal/mindmap/项目/藏书整理计划.smm.json': sample('sample_vault', 'mindmap/项目/藏书整理计划.smm.json'),
    'personal/sheet/Budget.sheet.json': '{"data":[]}',
    'personal/sheet/Projects/Book list.sheet.json': sample('sample_vault_en', 'sheet/Projects/Book list.sheet.json'),
    'personal/sheet/项目/藏书清单.sheet.json': sample('sample_vault', 'sheet/项目/藏书清单.sheet.json'),
  },
});

const file = (rel) => path.join(s.vaultDir, 'personal', rel);
const readJSON = (rel) => JSON.parse(fs.readFileSync(file(rel), 'utf8'));

async function openPage(options = {}) {
  const page = await s.newPage({ reducedMotion: 'reduce', ...options });
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.assets && QEL.prefs && QEL.prefs.loaded);
  // Saves of library items.
  page.saves = [];
  page.on('request', (r) => {
    const m = /\/api\/(whiteboard|mindmap|sheet)$/.exec(new URL(r.url()).pathname);
    if (m && r.method() === 'POST') page.saves.push({ kind: m[1], body: JSON.parse(r.postData()) });
  });
  return page;
}

// Opens the item through the page event other features use, and waits for
// its editor.
async function openItem(page, kind, name) {
  await page.evaluate(([kind, path]) => QEL.emit('open-asset', { kind, path }), [kind, name]);
  await page.waitForFunction(([kind, path]) => {
    const L = QEL.assets.libs[kind];
    return L.doc && L.doc.path === path && L.doc.editor;
  }, [kind, name]);
}

async function boardReady(page) {
  await page.waitForSelector('#whiteboardPane .excalidraw canvas.interactive');
  await page.waitForFunction(() => QEL.assets.libs.whiteboard.doc.editor.api());
}

// Drags a rectangle on the board in small steps, `ms` in all.
async function drawRectangle(page, x, y, ms) {
  await page.click('#whiteboardPane label:has([data-testid="toolbar-rectangle"])');
  const box = await page.locator('#whiteboardPane canvas.interactive').boundingBox();
  await page.mouse.move(box.x + x, box.y + y);
  await page.mouse.down();
  const steps = Math.max(1, Math.round(ms / 50));
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(box.x + x + (160 * i) / steps, box.y + y + (90 * i) / steps);
    await page.waitForTimeout(50);
  }
  await page.mouse.up();
}

const rectangles = (doc) => doc.elements.filter((e) => e.type === 'rectangle' && !e.isDeleted).length;

test('whiteboard: a rectangle drawn for two seconds is saved once, 800 ms after the last change', async () => {
  const page = await openPage();
  await openItem(page, 'whiteboard', 'Board A');
  await boardReady(page);
  const before = fs.statSync(file('whiteboard/Board A.excalidraw.json')).mtimeMs;
  // Every move of the stroke and every save on the page's clock. A busy machine
  // can stall the drag itself for longer than the wait; each such pause is
  // then a rest of its own and earns its own save, so the saves are checked
  // against the pauses the page really saw.
  await page.evaluate(() => {
    window.strokeTimes = [];
    addEventListener('pointermove', () => window.strokeTimes.push(performance.now()), true);
  });
  await drawRectangle(page, 400, 250, 2000);
  await until(() => page.saves.length > 0, 'the save');
  await page.waitForTimeout(300);
  // Every save sent has been answered (its resource entry comes with the
  // reply), the last one after the end of the stroke.
  const { times, saves } = await until(async () => {
    const got = await page.evaluate(() => ({
      times: window.strokeTimes,
      saves: performance.getEntriesByType('resource')
        .filter((e) => e.initiatorType === 'fetch' && new URL(e.name).pathname === '/api/whiteboard' && !new URL(e.name).search)
        .map((e) => e.startTime),
    }));
    return got.saves.length === page.saves.length && got.saves.length > 0 &&
      got.saves[got.saves.length - 1] > got.times[got.times.length - 1] && got;
  }, 'the answered save after the stroke');
  for (const at of saves) {
    const last = Math.max(...times.filter((t) => t < at));
    assert.ok(at - last >= 790 && at - last < 3000, `saved ${at - last} ms after the last change`);
  }
  const stalls = times.slice(1).filter((t, i) => t - times[i] >= 790).length;
  assert.ok(saves.length >= 1 && saves.length <= 1 + stalls, `${saves.length} saves for one stroke with ${stalls} stalls`);
  await until(() => fs.statSync(file('whiteboard/Board A.excalidraw.json')).mtimeMs !== before, 'the file to change');
  const doc = readJSON('whiteboard/Board A.excalidraw.json');
  assert.equal(rectangles(doc), 1);
  assert.equal(doc.type, 'excalidraw');
  assert.equal(doc.source, 'qel');
  await page.waitForFunction(() => document.querySelector('#whiteboardPane .asset-status').textContent === 'Saved');
  assert.deepEqual(page.errors.map(String), []);
  assert.deepEqual(s.foreignRequests(page), []);
});

test('whiteboard: a switch of item sends the pending change of the one left first', async () => {
  const page = await openPage();
  await openItem(page, 'whiteboard', 'Board B');
  await boardReady(page);
  // The change has to be still waiting when the other board opens, however
  // long a busy machine takes between the drawing and the click: the page's
  // 800 ms save delay becomes a minute on this page.
  await page.evaluate(() => {
    const later = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => later(fn, ms === 800 ? 60000 : ms, ...rest);
  });
  await drawRectangle(page, 300, 150, 200);
  await page.waitForFunction(() => QEL.assets.libs.whiteboard.doc.pending != null);
  assert.ok(!page.saves.some((x) => x.body.name === 'Board B'), 'Board B was saved before the switch');
  await page.click('#wbRecent .asset-item[data-path="Board A"]');
  await until(() => page.saves.some((x) => x.body.name === 'Board B'), 'the save of Board B');
  await page.waitForFunction(() => QEL.assets.libs.whiteboard.doc && QEL.assets.libs.whiteboard.doc.path === 'Board A');
  await until(() => rectangles(readJSON('whiteboard/Board B.excalidraw.json')) === 1, 'Board B on disk');
  assert.deepEqual(await page.$$eval('#whiteboardPane .asset-tab', (els) => els.map((e) => e.dataset.path)), ['Board B', 'Board A']);
});

test('history: a pending change is sent before the dialog opens; versions preview read-only and restore into the editor', async () => {
  const page = await openPage();
  await openItem(page, 'whiteboard', 'Kept');
  await boardReady(page);
  const order = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p === '/api/whiteboard' && r.method() === 'POST') order.push('save');
    if (p === '/api/versions') order.push('versions');
  });
  await drawRectangle(page, 400, 200, 100);
  await page.click('#whiteboardPane .asset-actions .icon-btn[title="Version history"]');
  await page.waitForSelector('#dlgHistory[open] .history-entry');
  assert.deepEqual(order.slice(0, 2), ['save', 'versions']);
  await until(() => rectangles(readJSON('whiteboard/Kept.excalidraw.json')) === 1, 'the saved board');

  // A named version, then one more rectangle saved after it.
  await page.click('#historySave');
  await page.fill('#nameInput', 'one box');
  await page.press('#nameInput', 'Enter');
  await page.waitForSelector('#historyList .history-badge');
  await page.click('#historyClose');
  await drawRectangle(page, 400, 400, 100);
  await until(() => rectangles(readJSON('whiteboard/Kept.excalidraw.json')) === 2, 'the second box on disk');

  await page.click('#whiteboardPane .asset-actions .icon-btn[title="Version history"]');
  await page.waitForSelector('#dlgHistory[open] .history-badge');
  await page.click('#historyList .history-entry:has(.history-badge)');
  // The preview is the editor in view mode.
  await page.waitForSelector('#historyPreview .asset-preview .excalidraw canvas');
  assert.equal(await page.locator('#historyPreview .excalidraw [data-testid="toolbar-rectangle"]').count(), 0, 'no drawing tools');
  await s.screenshot(page, 'history-preview');
  await page.click('#historyRestore');
  await page.click('#confirmOk');
  await until(() => rectangles(readJSON('whiteboard/Kept.excalidraw.json')) === 1, 'the restored file');
  await page.click('#historyClose');
  await page.waitForFunction(() => {
    const d = QEL.assets.libs.whiteboard.doc;
    const api = d && d.editor && d.editor.api && d.editor.api();
    return api && api.getSceneElements().filter((e) => e.type === 'rectangle').length === 1;
  });
  assert.deepEqual(page.errors.map(String), []);
});

test('mind map: "Plan" in folder work is posted as work/Plan; the name dialog refuses bad names first', async () => {
  const page = await openPage();
  await page.click('.activity-btn[data-view="mindmap"]');
  await page.click('#mmTree .tree-row[data-path="work"]');
  const refusals = [
    ['.hidden', /cannot begin with \./],
    ['a/b', /cannot begin with \. or contain/],
    ['what?', /cannot begin with \. or contain/],
    ['x:y', /cannot begin with \. or contain/],
    ['say "hi"', /cannot begin with \. or contain/],
    ['Old', /already exists/],
  ];
  for (const [name, message] of refusals) {
    await page.click('#mmNew');
    await page.waitForSelector('#dlgMindmapName[open]');
    assert.equal(await page.textContent('#dlgMindmapName .dialog-path'), 'personal/mindmap/work/');
    await page.fill('#mmNameInput', name);
    await page.click('#mmNameOk');
    assert.match(await page.textContent('#mmNameError'), message, name);
    assert.ok(await page.isVisible('#dlgMindmapName'), `${name}: the dialog stays`);
    await page.click('#mmNameCancel');
  }
  assert.deepEqual(page.saves.map((x) => x.body.name), [], 'nothing sent for a refused name');

  await page.click('#mmNew');
  await page.fill('#mmNameInput', 'Plan');
  await page.press('#mmNameInput', 'Enter');
  await until(() => page.saves.length === 1, 'the new map');
  assert.deepEqual(page.saves[0].body, {
    name: 'work/Plan',
    base_revision: 'none',
    data: { layout: 'logicalStructure', root: { data: { text: 'Plan' }, children: [] }, theme: { template: 'default', config: {} } },
  });
  await page.waitForFunction(() => QEL.assets.libs.mindmap.doc && QEL.assets.libs.mindmap.doc.path === 'work/Plan');
  assert.equal(readJSON('mindmap/work/Plan.smm.json').root.data.text, 'Plan');
  assert.equal(await page.getAttribute('#mmTree .tree-row[data-path="work/Plan"]', 'aria-selected'), 'true');
  await page.waitForSelector('#mindmapPane .smm-node');

  // A new child topic reaches the file; the map keeps its own theme.
  await page.click('#mindmapPane .smm-node');
  await page.evaluate(() => QEL.assets.libs.mindmap.doc.editor.map.execCommand('INSERT_CHILD_NODE', false, [QEL.assets.libs.mindmap.doc.editor.map.renderer.root], { text: 'Step one' }));
  await until(() => readJSON('mindmap/work/Plan.smm.json').root.children.length === 1, 'the child on disk');
  const doc = readJSON('mindmap/work/Plan.smm.json');
  assert.deepEqual(doc.theme, { template: 'default', config: {} });
  assert.match(doc.root.children[0].data.text, /Step one/);
});

test('sheet: an edit survives a reload; an empty workbook shows as a new one', async () => {
  const page = await openPage();
  await openItem(page, 'sheet', 'Budget');
  await page.waitForSelector('#sheetPane .fortune-sheet-overlay');
  // Editors settle for 700 ms after loading.
  await page.waitForTimeout(800);
  const grid = await page.locator('#sheetPane .fortune-sheet-overlay').boundingBox();
  // B2: past the row header and one column, one row down.
  await page.mouse.click(grid.x + 46 + 73 + 30, grid.y + 20 + 20 + 10);
  await page.keyboard.press('Enter');
  await page.keyboard.type('lunch 12');
  await page.keyboard.press('Enter');
  await until(() => page.saves.length > 0, 'the save');
  await until(() => JSON.stringify(readJSON('sheet/Budget.sheet.json')).includes('lunch 12'), 'the cell on disk');
  const sheet = readJSON('sheet/Budget.sheet.json').data[0];
  assert.equal(sheet.name, 'Sheet1');
  assert.deepEqual(sheet.celldata.map((c) => [c.r, c.c, c.v.v]), [[1, 1, 'lunch 12']]);
  assert.equal(sheet.data, undefined, 'cells are kept as celldata');

  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.assets && QEL.prefs && QEL.prefs.loaded);
  await page.click('.activity-btn[data-view="sheet"]');
  // The last item comes back by itself.
  await page.waitForFunction(() => QEL.assets.libs.sheet.doc && QEL.assets.libs.sheet.doc.path === 'Budget');
  await page.waitForSelector('#sheetPane .fortune-sheet-overlay');
  await page.mouse.click(grid.x + 46 + 73 + 30, grid.y + 20 + 20 + 10);
  await until(async () => (await page.textContent('#sheetPane .fortune-fx-input')).includes('lunch 12'), 'the cell after the reload');
});

// The contrast between the darkest and the brightest pixel of what the
// page shows of an element: its text against its ground, filters included.
async function shownContrast(page, locator) {
  const png = (await locator.screenshot()).toString('base64');
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const c = document.createElement('canvas');
    [c.width, c.height] = [img.width, img.height];
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    const lin = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    let lo = 1, hi = 0;
    for (let i = 0; i < px.length; i += 4) {
      const l = 0.2126 * lin(px[i]) + 0.7152 * lin(px[i + 1]) + 0.0722 * lin(px[i + 2]);
      lo = Math.min(lo, l);
      hi = Math.max(hi, l);
    }
    return (hi + 0.05) / (lo + 0.05);
  }, png);
}

test('sheet: the name box names the selected cell; it and the toolbar\'s labels read in every theme', async () => {
  const page = await openPage();
  await openItem(page, 'sheet', 'Projects/Book list');
  const nameBox = page.locator('#sheetPane .fortune-name-box');
  // A sheet opens on its first cell, framed.
  await until(async () => (await nameBox.textContent()) === 'A1', 'A1 in the name box');
  const frame = await page.locator('#sheetPane .luckysheet-cell-selected').boundingBox();
  assert.ok(frame.width > 100 && frame.height > 15, `the frame of A1: ${frame.width}x${frame.height}`);
  const grid = await page.locator('#sheetPane .fortune-sheet-overlay').boundingBox();
  await page.mouse.click(grid.x + 46 + 220 + 30, grid.y + 20 + 20 + 10);
  await until(async () => (await nameBox.textContent()) === 'B2', 'B2 in the name box');

  const labels = page.locator('#sheetPane .fortune-toolbar-combo-text');
  assert.deepEqual(await labels.allTextContents(), ['Automatic', 'Times New Roman', '10']);
  const themes = await page.evaluate(() => QEL.THEMES.map((t) => [t.id, t.dark]));
  for (const [theme, dark] of themes) {
    await page.evaluate(([t, d]) => {
      document.documentElement.dataset.theme = t;
      document.documentElement.classList.toggle('dark', d);
    }, [theme, dark]);
    for (const [what, el] of [['name box', nameBox], ...[0, 1, 2].map((i) => [`toolbar label ${i}`, labels.nth(i)])]) {
      const c = await shownContrast(page, el);
      assert.ok(c >= 4.5, `${theme} ${what}: ${c.toFixed(2)}`);
    }
    if (theme === 'fairyfloss' || theme === 'nord') await s.screenshot(page, `sheet-en-US-${theme}`);
  }
  assert.deepEqual(page.saves.map((x) => x.body.name), [], 'opening and looking rewrite nothing');
  assert.deepEqual(page.errors.map(String), []);
});

test('tree: rename, move and delete follow the open item; moves that make no sense are not offered', async () => {
  const page = await openPage();
  await openItem(page, 'whiteboard', 'a/x');
  const L = 'QEL.assets.libs.whiteboard';
  assert.deepEqual(await page.evaluate(`[${L}.canMove("a", "a/b"), ${L}.canMove("a", "a"), ${L}.canMove("a/x", "a"), ${L}.canMove("a/x", ""), ${L}.canMove("a", "")]`),
    [false, false, false, true, false]);

  // Rename with F2 on the tree row.
  await page.focus('#wbTree .tree-row[data-path="a/x"]');
  await page.keyboard.press('F2');
  await page.waitForSelector('#dlgWhiteboardName[open]');
  assert.equal(await page.inputValue('#wbNameInput'), 'x');
  await page.fill('#wbNameInput', 'y');
  await page.press('#wbNameInput', 'Enter');
  await page.waitForSelector('#wbTree .tree-row[data-path="a/y"]');
  assert.ok(fs.existsSync(file('whiteboard/a/y.excalidraw.json')));
  assert.equal(await page.evaluate(`${L}.doc.path + "|" + ${L}.tabs.join() + "|" + localStorage.getItem("qel_whiteboard_last")`), 'a/y|a/y|a/y');

  // a/y dropped on the blank area of the tree: the top level.
  const moves = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/whiteboard/move')) moves.push(JSON.parse(r.postData())); });
  const tree = await page.locator('#wbTree').boundingBox();
  await page.dragAndDrop('#wbTree .tree-row[data-path="a/y"]', '#wbTree', { targetPosition: { x: 20, y: tree.height - 8 } });
  await page.waitForSelector('#wbTree .tree-row[data-path="y"]');
  assert.deepEqual(moves, [{ src: 'a/y', dst_dir: '', type: 'map' }]);
  assert.equal(await page.evaluate(`${L}.doc.path`), 'y');

  // Delete through the context menu: the tab closes, the file goes to the trash.
  await page.click('#wbTree .tree-row[data-path="y"]', { button: 'right' });
  await page.click('.menu .menu-item:last-child');
  await page.click('#confirmOk');
  await page.waitForSelector('#wbTree .tree-row[data-path="y"]', { state: 'detached' });
  assert.ok(!fs.existsSync(file('whiteboard/y.excalidraw.json')));
  assert.equal(await page.$$eval('#whiteboardPane .asset-tab', (els) => els.length), 0);
  assert.deepEqual(page.errors.map(String), []);
});

test('each editor in both languages and in a light and a dark theme', async () => {
  const items = {
    'en-US': { whiteboard: 'Projects/Cataloguing flow', mindmap: 'Projects/Catalogue plan', sheet: 'Projects/Book list' },
    'zh-CN': { whiteboard: '项目/藏书整理流程', mindmap: '项目/藏书整理计划', sheet: '项目/藏书清单' },
  };
  for (const [locale, theme] of [['en-US', 'light'], ['zh-CN', 'dark']]) {
    const page = await openPage({ locale });
    await page.evaluate(([l, t]) => Promise.all([
      QEL.api('POST', '/api/config/ui', { appearance: { theme: t } }),
      QEL.api('POST', '/api/setup/locale', { locale: l }),
    ]), [locale, theme]);
    await page.reload();
    await page.waitForFunction(() => window.QEL && QEL.assets && QEL.prefs && QEL.prefs.loaded);
    for (const kind of ['whiteboard', 'mindmap', 'sheet']) {
      await page.click(`.activity-btn[data-view="${kind}"]`);
      await openItem(page, kind, items[locale][kind]);
      await page.waitForSelector({ whiteboard: '.excalidraw canvas', mindmap: '.smm-node', sheet: '.fortune-sheet-overlay' }[kind]);
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(300);
      // The editor fills its pane.
      const [pane, editor] = await page.evaluate((k) => [`#${k}Pane .asset-stage`, `#${k}Pane .asset-editor`]
        .map((sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [r.width, r.height]; }), kind);
      assert.deepEqual(editor, pane, `${kind} sized to its pane`);
      assert.ok(pane[0] > 800 && pane[1] > 700, `${kind} pane ${pane}`);
      const body = await page.locator('body').innerText();
      assert.doesNotMatch(body, /\bassets\.[a-zA-Z]/, 'a raw text key on screen');
      assert.match(body, locale === 'en-US' ? /Recent/i : /最近/);
      await s.screenshot(page, `${kind}-${locale}-${theme}`);
    }
    assert.deepEqual(page.errors.map(String), [], page.errors.map((e) => e.stack).join("\n"));
    assert.deepEqual(s.foreignRequests(page), []);
    assert.deepEqual(page.saves.map((x) => x.body.name), [], 'opening an item rewrites nothing');
    await page.context().close();
  }
  const page = await openPage();
  await page.evaluate(() => Promise.all([
    QEL.api('POST', '/api/config/ui', { appearance: { theme: 'light' } }),
    QEL.api('POST', '/api/setup/locale', { locale: 'en-US' }),
  ]));
});
