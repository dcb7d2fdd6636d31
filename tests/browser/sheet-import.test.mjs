// The sheet library's import button against the real server: a workbook
// (the committed LibreOffice fixture) goes into the folder picked in the
// tree and opens with its worksheets and cells; what an import left out is
// listed in a dialog; a refused file shows the server's text as a toast.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chooseLook, openAppIn, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const FIXTURES = path.join(ROOT, 'tests/fixtures/excel');

const s = useSuite({
  vault: 'sheet-import',
  args: ['--lang', 'en-US'],
  files: { 'personal/sheet/reports/Old.sheet.json': '{"data":[]}' },
});

async function openSheets(page) {
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.assets && QEL.prefs && QEL.prefs.loaded);
  await page.click('.activity-btn[data-view="sheet"]');
  await page.waitForSelector('#viewSheet .tree-row[data-path="reports"]');
}

async function importThrough(page, file) {
  const chooser = page.waitForEvent('filechooser');
  await page.click('#shImport');
  await (await chooser).setFiles(file);
}

test('the import button makes a sheet in the current folder and opens it with its cells', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openSheets(page);
  assert.equal(await page.isVisible('#shImport'), true);
  assert.equal(await page.isVisible('#mmImport'), false);
  await page.click('#viewSheet .tree-row[data-path="reports"]');
  await importThrough(page, path.join(FIXTURES, 'excel-libreoffice.xlsx'));
  await page.waitForFunction(() => QEL.assets.libs.sheet.doc && QEL.assets.libs.sheet.doc.path === 'reports/excel-libreoffice'
    && QEL.assets.libs.sheet.doc.editor);
  await page.waitForSelector('#sheetPane .fortune-sheet-overlay');
  await page.waitForSelector('#viewSheet .tree-row[data-path="reports/excel-libreoffice"]');
  const stored = JSON.parse(fs.readFileSync(path.join(s.vaultDir, 'personal/sheet/reports/excel-libreoffice.sheet.json'), 'utf8'));
  assert.deepEqual(stored.data.map((d) => d.name), ['销售', '汇总']);
  // The worksheets' tabs, and the first cell in the formula bar.
  await until(async () => (await page.textContent('#sheetPane')).includes('汇总'), 'the second worksheet tab');
  const grid = await page.locator('#sheetPane .fortune-sheet-overlay').boundingBox();
  await page.mouse.click(grid.x + 46 + 30, grid.y + 20 + 10);
  await until(async () => (await page.textContent('#sheetPane .fortune-fx-input')).includes('名称'), 'cell A1');
  await until(async () => (await page.textContent('#toasts')).includes('Imported reports/excel-libreoffice (2 worksheets)'), 'the toast');
  assert.deepEqual(page.errors.map(String), []);
});

test('a refused file shows the server\'s text and writes nothing', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  page.expectErrors.push(/status of 400 .*\/api\/import\/excel$/);
  await openSheets(page);
  const bad = path.join(s.tmp, 'notes.xlsx');
  fs.writeFileSync(bad, 'not a workbook');
  await importThrough(page, bad);
  await until(async () => (await page.textContent('#toasts')).includes('Unrecognised file format'), 'the error toast');
  assert.equal(fs.existsSync(path.join(s.vaultDir, 'personal/sheet/notes.sheet.json')), false);
  assert.deepEqual(page.errors.map(String), []);
});

test('the import button shows its icon and name; a file of one worksheet says so in the singular', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openSheets(page);
  const button = await page.$eval('#shImport', (b) => {
    const svg = b.querySelector('svg');
    const r = svg && svg.getBoundingClientRect();
    return { label: b.getAttribute('aria-label'), title: b.title, drawn: !!svg && r.width >= 12 && r.height >= 12 && svg.querySelectorAll('path').length > 0 };
  });
  assert.deepEqual(button, { label: 'Import (Excel / CSV)', title: 'Import (Excel / CSV)', drawn: true });
  await page.click('#viewSheet .tree-row[data-path="reports"]');
  await importThrough(page, path.join(FIXTURES, 'csv-utf8.csv'));
  await until(async () => (await page.textContent('#toasts')).includes('Imported reports/csv-utf8 (1 worksheet)'), 'the singular toast');
  await s.screenshot(page, 'import-button-en');
  assert.deepEqual(page.errors.map(String), []);
});

// An import that left something out (cut cells, a comment, a chart of
// LibreOffice's .xls of formulas) opens the sheet and lists what, by
// worksheet, in the page's language and look.
test('what an import left out is listed in a dialog in the page\'s language', async () => {
  const want = {
    'en-US': ['Imported excel-libreoffice-formulas', '(2 worksheets)', 'Left out of the import:',
      '2 cell(s) longer than 2000 characters were cut to their first 2000',
      '1 comment(s) of the worksheet were not imported'],
    'zh-CN': ['已导入 excel-libreoffice-formulas', '（2 个工作表）', '以下内容没有导入：', '2 个单元格超过 2000 字，只保留了前 2000 字', '工作表的 1 条批注未导入'],
  };
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await openAppIn(s, locale, theme);
    await page.click('.activity-btn[data-view="sheet"]');
    await page.waitForSelector('#viewSheet .tree-row[data-path="reports"]');
    await importThrough(page, path.join(FIXTURES, 'excel-libreoffice-formulas.xls'));
    await page.waitForSelector('#dlgImport[open] .import-problems li');
    const text = await page.textContent('#dlgImport');
    for (const part of want[locale]) assert.ok(text.includes(part), `${locale}: "${part}" in ${text}`);
    assert.equal(await page.locator('#dlgImport .import-problem-name').first().textContent(), '公式');
    await page.waitForFunction(() => QEL.assets.libs.sheet.doc && QEL.assets.libs.sheet.doc.editor);
    await s.screenshot(page, `left-out-${locale}-${theme}`);
    await page.click('#dlgImport button[value="ok"]');
    await until(async () => !(await page.isVisible('#dlgImport')), 'the dialog closes');
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  }
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
});

// The editor's currency button gives the sign of the page's language: the
// toolbar draws the sign of the symbol it was given.
test('the currency button is "$" in the English page and "¥" in the Chinese one', async () => {
  const signs = {};
  for (const locale of ['en-US', 'zh-CN']) {
    const page = await openAppIn(s, locale, 'light');
    await page.click('.activity-btn[data-view="sheet"]');
    await page.waitForSelector('#viewSheet .tree-row[data-path="reports/Old"]');
    await page.click('#viewSheet .tree-row[data-path="reports/Old"]');
    await page.waitForSelector('#sheetPane .fortune-toolbar');
    signs[locale] = await page.$eval('symbol#currency-format path', (p) => p.getAttribute('d'));
    await s.screenshot(page, `toolbar-${locale}`);
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  }
  // The dollar sign's outline begins so; the yen sign's is another.
  assert.match(signs['en-US'], /^M4 10\.781c/);
  assert.doesNotMatch(signs['zh-CN'], /^M4 10\.781c/);
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
});
