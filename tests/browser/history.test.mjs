// The trash dialog and the version history dialog in the browser: what
// they list, what their buttons send, and the files on disk afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { until, useSuite } from './lib.mjs';

const s = useSuite({ args: ['--lang', 'en-US'], files: { 'personal/post/plan.md': '# Plan\nthird edit\n' } });

async function openPage(locale = 'en-US') {
  const page = await s.newPage({ locale, reducedMotion: 'reduce' });
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && QEL.history && QEL.trash);
  return page;
}

// The history of personal/post/plan.md as the store leaves it after three
// edits eleven minutes apart (each save offers the text it replaces): the
// ids are the snapshot times in nanoseconds, the index oldest first.
const MIN_NS = 60n * 1000000000n;
function writeHistory() {
  const dir = path.join(s.vaultDir, '.versions/personal/post/plan.md');
  fs.mkdirSync(dir, { recursive: true });
  const now = BigInt(Date.now()) * 1000000n;
  const texts = ['# Plan\nfirst edit\n', '# Plan\nsecond edit\n' + 'x'.repeat(1500)];
  const versions = texts.map((text, i) => {
    const id = now - BigInt(22 - 11 * i) * MIN_NS;
    fs.writeFileSync(path.join(dir, `${id}.gz`), zlib.gzipSync(text));
    return `{"id":${id},"hash":"${crypto.createHash('sha256').update(text).digest('hex')}",` +
      `"size":${Buffer.byteLength(text)},"label":"","named":false,"file":"${id}.gz"}`;
  });
  fs.writeFileSync(path.join(dir, 'index.json'), `{"kind":"doc","versions":[${versions.join(',')}]}`);
}

const entries = (page) => page.$$eval('#historyList .history-entry', (els) =>
  els.map((e) => e.querySelector('.history-entry-title').textContent + ' | ' + e.querySelector('.history-entry-meta').textContent));

test('history: versions listed, previewed, named, restored and deleted', async () => {
  writeHistory();
  const page = await openPage();
  await page.evaluate(() => QEL.history.open('doc', 'personal/post/plan.md'));
  await until(async () => (await entries(page)).length === 3, 'the list');
  const list = await entries(page);
  assert.match(list[0], /^Current version \| 18 B · /);
  assert.deepEqual(list.slice(1), ['11 min ago | 1.5 KB', '22 min ago | 18 B']);
  assert.deepEqual(await page.evaluate(() => [1023, 1536, 3145728].map(QEL.history.formatSize)), ['1023 B', '1.5 KB', '3.00 MB']);
  assert.ok(await page.isDisabled('#historyRestore'));

  // The oldest version previews its text and enables the restore.
  await page.click('#historyList .history-entry:nth-child(3)');
  await until(() => page.textContent('#historyPreview').then((t) => t.includes('first edit')), 'the preview');
  assert.ok(!(await page.isDisabled('#historyRestore')));

  // A named version with a label.
  await page.click('#historySave');
  await page.fill('#nameInput', '  milestone  ');
  await page.click('#nameOk');
  await until(async () => (await entries(page)).length === 4, 'the named version');
  assert.equal(await page.textContent('#historyList .history-entry:nth-child(2) .history-badge'), 'milestone');
  await s.screenshot(page, 'history-en-US-light');

  // Restore the oldest: the file holds its text again, and the text it
  // replaced is kept (it is the named version's, so no new one).
  await page.click('#historyList .history-entry:nth-child(4)');
  await until(() => page.textContent('#historyPreview').then((t) => t.includes('first edit')), 'the preview');
  await page.click('#historyRestore');
  await page.click('#confirmOk');
  await until(() => fs.readFileSync(path.join(s.vaultDir, 'personal/post/plan.md'), 'utf8') === '# Plan\nfirst edit\n', 'the restored file');
  await until(() => page.textContent('#toasts').then((t) => t.includes('Restored this version')), 'the toast');
  const reply = JSON.parse((await s.get('/api/versions?kind=doc&path=personal/post/plan.md')).text());
  assert.deepEqual(reply.versions.map((v) => v.named), [true, false, false]);
  assert.equal(reply.current.size, 18);

  // Delete the named version while it is selected: the preview clears.
  await page.click('#historyList .history-entry:nth-child(2)');
  await page.click('#historyList .history-entry:nth-child(2) .history-delete');
  await page.click('#confirmOk');
  await until(async () => (await entries(page)).length === 3, 'the delete');
  assert.equal(await page.textContent('#historyPreview'), 'Select a version to see its content');
  assert.deepEqual(page.errors, []);
});

test('history: an item without versions, both languages and themes', async () => {
  for (const [locale, theme, none] of [['zh-CN', 'dark', '暂无历史版本'], ['en-US', 'dark', 'No earlier versions yet'], ['zh-CN', 'light', '暂无历史版本']]) {
    const page = await openPage(locale);
    await page.evaluate((l) => QEL.api('POST', '/api/setup/locale', { locale: l }), locale);
    await page.reload();
    await page.waitForFunction(() => QEL.prefs.loaded && QEL.history);
    await page.evaluate((t) => QEL.theme.set(t), theme);
    await page.evaluate(() => QEL.history.open('doc', 'personal/post/plan.md'));
    await until(async () => (await entries(page)).length >= 1, 'the list');
    await s.screenshot(page, `history-${locale}-${theme}`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => QEL.history.open('sheet', 'Budget'));
    await until(() => page.textContent('#historyStatus').then((t) => t === none), 'no versions');
    await page.keyboard.press('Escape');
  }
  await s.get('/api/setup/locale', { method: 'POST', body: '{"locale":"en-US"}', headers: { 'Content-Type': 'application/json' } });
});

function sql(text) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(s.vaultDir, '.qel/qel.db'), text]);
}

const sections = (page) => page.$$eval('#trashSections .trash-section', (els) =>
  els.filter((e) => !e.hidden).map((e) => e.dataset.kind + ':' + e.querySelectorAll('.trash-entry').length));

test('trash: sections by kind, restore, purge and empty', async () => {
  const page = await openPage();
  await page.evaluate(() => QEL.trash.open());
  await until(() => page.textContent('#trashStatus').then((t) => t === 'The trash is empty'), 'empty status');
  assert.ok(await page.isDisabled('#trashEmpty'));
  await page.keyboard.press('Escape');

  // Only conversations: one section, and the empty button enabled.
  fs.mkdirSync(path.join(s.vaultDir, '.trash'), { recursive: true });
  fs.writeFileSync(path.join(s.vaultDir, '.trash/200_u1.chat.json'), '{}');
  sql(`INSERT INTO trash_docs (id, kind, title, rel_path, trash_name, file_size, summary, tags, manual_tags, deleted_at) VALUES
    (50, 'chat', '', 'personal/chat/u1.chat.json', '200_u1.chat.json', 2, '', '', '', '${new Date(Date.now() - 3 * 3600e3).toISOString()}')`);
  await page.click('#btnTrash');
  await until(async () => (await sections(page)).length === 1, 'the chat section');
  assert.deepEqual(await sections(page), ['conversations:1']);
  assert.equal(await page.textContent('.trash-entry-title'), 'Untitled conversation');
  assert.ok(!(await page.isDisabled('#trashEmpty')));
  await page.keyboard.press('Escape');

  // A document and a whiteboard join it.
  fs.writeFileSync(path.join(s.vaultDir, '.trash/201_old.md'), '# Old notes\nkept\n');
  fs.writeFileSync(path.join(s.vaultDir, '.trash/202_b.excalidraw.json'), '{}');
  sql(`INSERT INTO trash_docs (id, kind, title, rel_path, trash_name, file_size, summary, tags, manual_tags, deleted_at) VALUES
    (51, 'doc', 'Old notes', 'personal/post/old.md', '201_old.md', 17, '', '', '', '${new Date(Date.now() - 5 * 60e3).toISOString()}'),
    (52, 'whiteboard', '', 'personal/whiteboard/b.excalidraw.json', '202_b.excalidraw.json', 2, '', '', '', '${new Date(Date.now() - 2 * 86400e3).toISOString()}')`);
  await page.evaluate(() => QEL.trash.open());
  await until(async () => (await sections(page)).length === 3, 'three sections');
  assert.deepEqual(await sections(page), ['docs:1', 'whiteboards:1', 'conversations:1']);
  assert.equal(await page.textContent('.trash-entry-path'), 'old');
  assert.equal(await page.textContent('[data-kind=whiteboards] .trash-entry-title'), 'Untitled whiteboard');
  await s.screenshot(page, 'trash-en-US-light');
  for (const [locale, theme] of [['zh-CN', 'dark'], ['zh-CN', 'light'], ['en-US', 'dark']]) {
    const p = await openPage(locale);
    await p.evaluate((l) => QEL.api('POST', '/api/setup/locale', { locale: l }), locale);
    await p.reload();
    await p.waitForFunction(() => QEL.prefs.loaded && QEL.trash);
    await p.evaluate((t) => QEL.theme.set(t), theme);
    await p.evaluate(() => QEL.trash.open());
    await until(async () => (await sections(p)).length === 3, 'three sections');
    await s.screenshot(p, `trash-${locale}-${theme}`);
    await p.close();
  }
  await s.get('/api/setup/locale', { method: 'POST', body: '{"locale":"en-US"}', headers: { 'Content-Type': 'application/json' } });

  // Restore the document: it is back on disk, and gone from the list.
  await page.click('[data-kind=docs] .trash-restore');
  await until(() => fs.existsSync(path.join(s.vaultDir, 'personal/post/old.md')), 'the restored file');
  await until(async () => (await sections(page)).length === 2, 'two sections');

  // Purge one after its confirmation, then empty the rest.
  await page.click('[data-kind=whiteboards] .trash-purge');
  assert.match(await page.textContent('#confirmMessage'), /Untitled whiteboard/);
  await page.click('#confirmOk');
  await until(async () => (await sections(page)).length === 1, 'one section');
  await page.click('#trashEmpty');
  assert.match(await page.textContent('#confirmMessage'), /Empty the trash\?/);
  await page.click('#confirmOk');
  await until(() => page.textContent('#trashStatus').then((t) => t === 'The trash is empty'), 'empty again');
  assert.ok(await page.isDisabled('#trashEmpty'));
  assert.deepEqual(page.errors, []);
});
