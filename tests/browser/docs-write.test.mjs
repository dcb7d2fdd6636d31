// The Write view keeps every byte of a file it did not touch. The rich
// editor writes Markdown of its own (padded tables with a blank line above,
// "[X]" task boxes, no trailing spaces, no final newline, LF line ends);
// what is saved is the file with only the person's edits in it: an edit in
// a table cell changes that cell, one in a task that task, a deleted
// paragraph takes only its lines, CRLF files stay CRLF in every view, front
// matter stays. Opening a document and switching views write nothing, and
// an edit undone saves nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp as openAppOf, openDoc, until, useSuite } from './lib.mjs';

const crlf = (s) => s.replace(/\n/g, '\r\n');
const FILES = {
  'personal/post/Table.md': '# Table\n\nAbove the table.\n|Name|Shelf|\n|---|:-:|\n|Moss|A|\n|Lent to|B|\n\nBelow.\n',
  'personal/post/Tasks.md': '# Tasks\n\n- [x] Read\n- [ ] Write\n\n1. one\n1. two\n\nA paragraph to delete.\n\nLast line  \n\n',
  'personal/post/Line ends.md': crlf('# Line ends\n\n|a|b|\n|-|-|\n|1|2|\n\n- [x] done\n\n> quoted\n>\n> again\n\nLast words.\n'),
  'personal/post/Front.md': '---\ntitle: Front\ntags: [a, b]\n---\n\n# Front\n\n * one\n * two\n\nText.\n',
  'personal/post/Views.md': '# Views\n\n|Name|Shelf|\n|---|---|\n|Moss|A|\n|Lent to|B|\n\n- [x] done\n\nThe end.  \n\n',
  'personal/post/Synced.md': '# Synced\n\n|Name|Shelf|\n|---|---|\n|Moss|A|\n\n- [x] done\n\nThe end.\n',
};
const s = useSuite({ vault: 'write', args: ['--lang', 'en-US'], files: FILES });

const file = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(file(rel), 'utf8');
const openApp = (page) => openAppOf(s, page, 'write');

// The saves the page posts from now on: [{path, content}].
function recordSaves(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/doc') posts.push(r.postDataJSON());
  });
  return posts;
}

// Saves with the save key; resolves once the save was answered.
async function saveNow(page) {
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/doc');
  await page.keyboard.press('Control+s');
  assert.equal((await saved).status(), 200);
}

// Puts the caret at the end of the rich editor's element holding `text`
// (a table cell, a list item, a paragraph).
async function caretAfter(page, selector, text) {
  await page.locator(`.doc-write .vditor-reset ${selector}`, { hasText: text }).first().click();
  await page.keyboard.press('End');
}

const rich = (page) => page.evaluate(() => QEL.docEditor.state.vditor.getValue());

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

test('an edit in a table cell, in a task or a deleted paragraph changes the file only there', async () => {
  const page = await s.newPage();
  await openApp(page);
  const table = 'personal/post/Table.md', tasks = 'personal/post/Tasks.md';
  await openDoc(page, table);
  // The editor's own text is another: the file is not saved in it.
  assert.notEqual(await rich(page), FILES[table]);
  await caretAfter(page, 'td', 'Moss');
  await page.keyboard.type(' L.');
  await saveNow(page);
  assert.equal(read(table), FILES[table].replace('|Moss|', '|Moss L.|'));

  await openDoc(page, tasks);
  await caretAfter(page, 'li', 'Write');
  await page.keyboard.type(' more');
  await saveNow(page);
  const written = FILES[tasks].replace('- [ ] Write', '- [ ] Write more');
  assert.equal(read(tasks), written);
  await page.locator('.doc-write .vditor-reset p', { hasText: 'A paragraph to delete.' }).click({ clickCount: 3 });
  await page.keyboard.press('Backspace');
  await saveNow(page);
  assert.equal(read(tasks), written.replace('A paragraph to delete.\n\n', ''));
  clean(page);
});

test('CRLF stays CRLF after typing in the Write view and in the Source view; front matter stays', async () => {
  const page = await s.newPage();
  await openApp(page);
  const ends = 'personal/post/Line ends.md', front = 'personal/post/Front.md';
  await openDoc(page, ends);
  await page.locator('.doc-write .vditor-ir .vditor-reset').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' Typed.');
  await saveNow(page);
  const typed = FILES[ends].replace('Last words.', 'Last words. Typed.');
  assert.equal(read(ends), typed);
  // The source shows the file's text; what is typed there keeps the file's
  // line ends too.
  await page.click('.segmented button[data-mode="source"]');
  await page.waitForFunction(() => QEL.docEditor.state.bound.editor === 'cm');
  assert.equal(await page.evaluate(() => QEL.docEditor.state.cm.state.doc.toString()), typed.replace(/\r\n/g, '\n'));
  await page.locator('.doc-source .cm-content').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('More\n');
  await saveNow(page);
  assert.equal(read(ends), typed + 'More\r\n');

  await page.evaluate(() => localStorage.setItem('qel_doc_mode', 'write'));
  await openDoc(page, front);
  assert.equal(await page.evaluate(() => QEL.docEditor.mode()), 'write');
  await page.locator('.doc-write .vditor-ir .vditor-reset').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' Typed.');
  await saveNow(page);
  assert.equal(read(front), FILES[front].replace('Text.', 'Text. Typed.'));
  clean(page);
});

test('opening and switching views write nothing; an edit undone saves nothing', async () => {
  const page = await s.newPage();
  await openApp(page);
  const rel = 'personal/post/Views.md', before = read(rel);
  const posts = recordSaves(page);
  await openDoc(page, rel);
  for (const mode of ['source', 'split', 'write', 'split', 'source']) {
    await page.click(`.segmented button[data-mode="${mode}"]`);
    await page.waitForFunction((m) => QEL.docEditor.mode() === m && QEL.docEditor.state.bound.editor === (m === 'write' ? 'vditor' : 'cm'), mode);
    // Each view holds the file's own text.
    assert.equal(await page.evaluate(() => QEL.docEditor.text()), before, mode);
  }
  await page.click('.segmented button[data-mode="write"]');
  await page.waitForFunction(() => QEL.docEditor.state.bound.editor === 'vditor');
  await page.evaluate(() => QEL.docEditor.flush());
  assert.deepEqual(posts, []);

  const shown = await rich(page);
  await caretAfter(page, 'td', 'Lent to');
  await page.keyboard.type(' Anna');
  assert.equal(await page.evaluate(() => QEL.docEditor.dirty()), true);
  // The editor keeps the typing for its undo once it has settled.
  await until(() => page.evaluate(() => QEL.docEditor.state.vditor.vditor.undo.ir.undoStack.length > 1), 'the edit in the undo history');
  await page.keyboard.press('Control+z');
  await until(async () => (await rich(page)) === shown, 'the edit undone');
  assert.equal(await page.evaluate(() => QEL.docEditor.flush()), true);
  assert.equal(await page.evaluate(() => QEL.docEditor.dirty()), false);
  assert.equal(await page.locator('.doc-status').getAttribute('data-state'), 'saved');
  assert.deepEqual(posts, []);
  assert.equal(read(rel), before);
  clean(page);
});

test('a file changed outside while open in Write: the edit after its reload goes into the new bytes', async () => {
  const page = await s.newPage();
  await openApp(page);
  const rel = 'personal/post/Synced.md';
  await openDoc(page, rel);
  // A sync tool rewrites the file: another row, another task, a new line.
  const outside = FILES[rel].replace('|Moss|A|\n', '|Moss|A|\n|Lent to|C|\n').replace('- [x] done\n', '- [x] done\n- [ ] next\n') + 'Added outside.\n';
  fs.writeFileSync(file(rel), outside);
  // A page coming back into focus compares the open document with its file.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(() => page.evaluate(() => QEL.docEditor.text().includes('Added outside.')), 'the document reloaded');
  assert.equal(read(rel), outside, 'the reload wrote nothing');
  await page.locator('.doc-write .vditor-ir .vditor-reset').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' Typed.');
  await saveNow(page);
  assert.equal(read(rel), outside.replace('Added outside.', 'Added outside. Typed.'));
  clean(page);
});
