// Importing into a folder of the document tree, and the home screen's recent
// conversations. The import and conversation routes are stood in for by
// page.route: the page is held to their request and reply shapes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { until, useSuite } from './lib.mjs';

const s = useSuite({
  vault: 'imports',
  args: ['--lang', 'en-US'],
  files: {
    'personal/post/Start.md': '# Start\n',
    'personal/post/inbox/keep.md': '# Keep\n',
    'personal/post/inbox/a.md': '# A imported\n',
    'personal/post/inbox/b.md': '# B imported\n',
    'personal/post/inbox/A/UP.md': '# Up\n',
    'personal/post/inbox/report.md': '# Report\n',
  },
});

// The fields of a multipart/form-data body: {name: value}, files as
// {filename, text}.
function formFields(req) {
  const type = req.headers()['content-type'] || '';
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(type);
  assert.ok(boundary, `multipart body expected, got ${type}`);
  const body = req.postDataBuffer().toString('latin1');
  const out = {};
  for (const part of body.split('--' + (boundary[1] || boundary[2])).slice(1, -1)) {
    const [head, ...rest] = part.replace(/^\r\n/, '').split('\r\n\r\n');
    const value = rest.join('\r\n\r\n').replace(/\r\n$/, '');
    const name = /name="([^"]*)"/.exec(head)[1];
    const file = /filename="([^"]*)"/.exec(head);
    out[name] = file ? { filename: file[1], text: Buffer.from(value, 'latin1').toString('utf8') } : Buffer.from(value, 'latin1').toString('utf8');
  }
  return out;
}

// Stands in for an import route: `reply(fields)` gives {status, body}; every
// request is kept with its fields and its vault header.
async function fakeRoute(page, route, reply) {
  const seen = [];
  await page.route(`${s.base}${route}`, async (r) => {
    const req = r.request();
    const fields = formFields(req);
    seen.push({ method: req.method(), vault: req.headers()['x-qel-vault'] || '', fields });
    const { status = 200, body } = reply(fields);
    await r.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
  });
  return seen;
}

const result = (doc, action, extra = {}) => ({ doc_path: doc, action, images: 0, files: 0, failures: null, ...extra });

// The request bodies that reach the route hold no bytes of files read from
// disk: the page's own record of each file sent is read instead.
async function openApp(page) {
  await page.addInitScript(() => {
    localStorage.removeItem('qel_doc_last');
    window.__sent = [];
    const send = window.fetch;
    window.fetch = function (url, init) {
      const f = init && init.body instanceof FormData ? init.body.get('file') : null;
      if (f && f.text) {
        const entry = { name: f.name };
        window.__sent.push(entry);
        f.text().then((text) => { entry.text = text; });
      }
      return send.apply(this, arguments);
    };
  });
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
}

// Picks `files` (paths, or one folder) through the import entry `label` of
// the folder row's context menu.
async function importThrough(page, folder, label, files) {
  await page.click(`.tree-row[data-path="${folder}"]`, { button: 'right' });
  const chooser = page.waitForEvent('filechooser');
  await page.click(`.menu .menu-item:has-text("${label}")`);
  await (await chooser).setFiles(files);
}

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

test('Markdown and Word files go one request each into the folder clicked; one summary; the first document opens', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(page);
  const dir = path.join(s.tmp, 'pick');
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, text] of [['a.md', '# A\n'], ['b.markdown', '# B\n'], ['report.docx', 'PK']]) fs.writeFileSync(path.join(dir, name), text);

  const md = await fakeRoute(page, '/api/import', (f) => f.file.filename === 'a.md'
    ? { body: result('personal/post/inbox/a.md', 'created', { images: 2, files: 1 }) }
    : { body: result('personal/post/inbox/b.md', 'updated', { images: 1, failures: [{ url: 'https://example.com/x.png', reason: 'download timed out' }] }) });
  await importThrough(page, 'personal/post/inbox', 'Import Markdown files', [path.join(dir, 'a.md'), path.join(dir, 'b.markdown')]);
  await page.waitForSelector('#dlgImport[open]');
  const token = await page.evaluate(() => QEL.state.vaultToken);
  assert.deepEqual(md.map((r) => [r.method, r.vault, r.fields.file.filename, r.fields.dst_dir, r.fields.sub_dir]),
    [['POST', token, 'a.md', 'personal/post/inbox', undefined], ['POST', token, 'b.markdown', 'personal/post/inbox', undefined]]);
  assert.deepEqual(await page.evaluate(() => window.__sent), [{ name: 'a.md', text: '# A\n' }, { name: 'b.markdown', text: '# B\n' }]);
  const summary = await page.locator('#dlgImport .import-summary').textContent();
  assert.equal(summary, 'Imported 2 of 2 files: 1 new · 1 updated · 3 images · 1 attachment');
  assert.match(await page.locator('#dlgImport .import-problems').innerText(), /https:\/\/example\.com\/x\.png\s+download timed out/);
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/a.md');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dlgImport', { state: 'hidden' });

  // Word: its own route; a clean run ends in a short note, no dialog.
  const word = await fakeRoute(page, '/api/import/word', () => ({ body: result('personal/post/inbox/report.md', 'created', { images: 3 }) }));
  await importThrough(page, 'personal/post/inbox', 'Import Word files', [path.join(dir, 'report.docx')]);
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/report.md');
  assert.deepEqual(word.map((r) => [r.fields.file.filename, r.fields.dst_dir]), [['report.docx', 'personal/post/inbox']]);
  await until(() => page.locator('.toast', { hasText: 'Imported 1 of 1 file: 1 new · 3 images' }).count(), 'the summary note');
  assert.equal(await page.locator('#dlgImport[open]').count(), 0);
  clean(page);
});

test('a folder import sends its Markdown files in path order with their sub-folders; refused files are listed', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(page);
  const top = path.join(s.tmp, 'notes');
  for (const [rel, text] of [['z.md', 'z'], ['a/b.markdown', 'b'], ['A/UP.MD', 'up'], ['a/c/deep.md', 'deep'],
    ['.hidden/x.md', 'x'], ['a/.draft.md', 'd'], ['a/.git/y.md', 'y'], ['notes.txt', 't'], ['pic.png', 'p']]) {
    fs.mkdirSync(path.dirname(path.join(top, rel)), { recursive: true });
    fs.writeFileSync(path.join(top, rel), text);
  }
  // The refused file's reply; and the faked reply for z.md names a
  // document that was never written, which the page then opens.
  page.expectErrors.push(/status of 400 .*\/api\/import$/, /status of 404 .*\/api\/doc\?path=personal%2Fpost%2Finbox%2Fz\.md$/);
  const seen = await fakeRoute(page, '/api/import', (f) => f.file.filename === 'deep.md'
    ? { status: 400, body: { error: 'Import failed: broken file' } }
    : { body: result(`personal/post/inbox/${f.sub_dir ? f.sub_dir + '/' : ''}${f.file.filename.replace(/\.(md|markdown)$/i, '.md')}`,
      f.file.filename === 'UP.MD' ? 'unchanged' : 'created') });
  await importThrough(page, 'personal/post/inbox', 'Import a folder', top);
  await page.waitForSelector('#dlgImport[open]');
  assert.deepEqual(seen.map((r) => [r.fields.file.filename, r.fields.dst_dir, r.fields.sub_dir]), [
    ['UP.MD', 'personal/post/inbox', 'A'],
    ['b.markdown', 'personal/post/inbox', 'a'],
    ['deep.md', 'personal/post/inbox', 'a/c'],
    ['z.md', 'personal/post/inbox', undefined],
  ]);
  assert.deepEqual((await page.evaluate(() => window.__sent)).map((e) => e.text), ['up', 'b', 'deep', 'z']);
  assert.equal(await page.locator('#dlgImport .import-summary').textContent(), 'Imported 3 of 4 files: 2 new · 1 unchanged');
  assert.match(await page.locator('#dlgImport .import-problems').innerText(), /deep\.md\s+Import failed: broken file/);
  // The first reply's document opens; its folder is shown in the tree.
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/A/UP.md');
  await page.keyboard.press('Escape');

  // The blank area of the tree imports into the root folder.
  seen.length = 0;
  const view = await page.locator('.docs-view').boundingBox();
  await page.mouse.click(view.x + 60, view.y + view.height - 12, { button: 'right' });
  const chooser = page.waitForEvent('filechooser');
  await page.click('.menu .menu-item:has-text("Import Markdown files")');
  await (await chooser).setFiles([path.join(top, 'z.md')]);
  await until(() => seen.length === 1, 'the root import');
  assert.equal(seen[0].fields.dst_dir, 'personal/post');
  clean(page);
});

test('an import over the open document saves its pending text first and shows the imported text after', async () => {
  const page = await s.newPage();
  await page.addInitScript(() => localStorage.setItem('qel_doc_mode', 'source'));
  await openApp(page);
  await page.evaluate(() => QEL.docs.open('personal/post/inbox/keep.md'));
  await page.waitForFunction(() => QEL.docEditor.state.cm && QEL.docEditor.state.cm.state.doc.toString().startsWith('# Keep'));
  await page.click('.doc-source .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('typed before the import');
  const file = path.join(s.vaultDir, 'personal/post/inbox/keep.md');
  let onDisk = '';
  // The importer's part: it finds the file as it is and writes its own text.
  await fakeRoute(page, '/api/import', () => {
    onDisk = fs.readFileSync(file, 'utf8');
    fs.writeFileSync(file, '# Keep, imported\n');
    return { body: result('personal/post/inbox/keep.md', 'updated') };
  });
  await importThrough(page, 'personal/post/inbox', 'Import Markdown files', [{ name: 'keep.md', mimeType: 'text/markdown', buffer: Buffer.from('# Keep, imported\n') }]);
  await until(() => onDisk, 'the import request');
  assert.match(onDisk, /typed before the import$/);
  await page.waitForFunction(() => QEL.docEditor.state.cm.state.doc.toString() === '# Keep, imported\n');
  assert.equal(await page.locator('.doc-status').getAttribute('data-state'), 'saved');
  clean(page);
});

test('the home screen lists the eight newest conversations; without the route the section is absent and quiet', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  const conversations = Array.from({ length: 10 }, (_, i) => ({
    id: 10 - i,
    title: i === 2 ? '' : `Conversation ${10 - i}`,
    created_at: '2026-01-01T08:00:00Z',
    updated_at: new Date(Date.now() - (i + 1) * 3600e3).toISOString(),
  }));
  await page.route(`${s.base}/api/chat/sessions`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ conversations }) }));
  await openApp(page);
  const rows = page.locator('.home-chats .home-row');
  await until(async () => (await rows.count()) === 8, 'eight conversations');
  const titles = await rows.locator('.home-row-title').allTextContents();
  assert.deepEqual(titles, ['Conversation 10', 'Conversation 9', 'Untitled conversation', 'Conversation 7', 'Conversation 6',
    'Conversation 5', 'Conversation 4', 'Conversation 3']);
  assert.equal(await rows.first().locator('.home-row-sub').textContent(), await page.evaluate((iso) => QEL.timeAgo(Date.parse(iso)), conversations[0].updated_at));
  const opened = page.evaluate(() => new Promise((resolve) => QEL.on('open-chat', resolve)));
  await rows.nth(1).click();
  assert.deepEqual(await opened, { id: 9, title: 'Conversation 9' });
  clean(page);

  for (const status of [404, 500]) {
    const quiet = await s.newPage();
    quiet.expectErrors.push(/status of 500 .*\/api\/chat\/sessions$/);
    let asked = 0;
    await quiet.route(`${s.base}/api/chat/sessions`, (r) => { asked++; return r.fulfill({ status, contentType: 'application/json', body: '{"error":"x"}' }); });
    await openApp(quiet);
    await quiet.waitForSelector('.home-rows .home-row');
    await until(() => asked > 0, 'the conversation list asked for');
    await quiet.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.equal(await quiet.locator('.home-chats').count(), 0, `status ${status}`);
    assert.equal(await quiet.locator('.toast').count(), 0, `status ${status}`);
    clean(quiet);
  }
});

test('screenshots: the import menu, the summary and the conversations in both languages, light and dark', async () => {
  const conversations = [
    { id: 3, title: 'Planning the spring trip', created_at: '2026-01-01T08:00:00Z', updated_at: new Date(Date.now() - 600e3).toISOString() },
    { id: 2, title: '整理读书笔记', created_at: '2026-01-01T08:00:00Z', updated_at: new Date(Date.now() - 86400e3).toISOString() },
  ];
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await s.newPage({ locale, reducedMotion: 'reduce' });
    await page.route(`${s.base}/api/chat/sessions`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ conversations }) }));
    await openApp(page);
    await page.evaluate(([l, t]) => Promise.all([
      QEL.api('POST', '/api/config/ui', { appearance: { theme: t } }),
      QEL.api('POST', '/api/setup/locale', { locale: l }),
    ]), [locale, theme]);
    await openApp(page);
    await page.waitForSelector('.home-chats .home-row');
    const label = `${locale}-${theme}`;
    assert.doesNotMatch(await page.locator('body').innerText(), /docImport\.|docs\.[a-zA-Z]/);
    await s.screenshot(page, `home-${label}`);
    await page.click('.tree-row[data-path="personal/post/inbox"]', { button: 'right' });
    await page.waitForSelector('.menu');
    assert.doesNotMatch(await page.locator('.menu').innerText(), /docImport\./);
    await s.screenshot(page, `menu-${label}`);
    await page.keyboard.press('Escape');
    await fakeRoute(page, '/api/import', () => ({ body: result('personal/post/inbox/a.md', 'created', { images: 1, failures: [{ url: 'https://example.com/missing.png', reason: 'HTTP 404' }] }) }));
    const chooser = page.waitForEvent('filechooser');
    await page.click('.tree-row[data-path="personal/post/inbox"]', { button: 'right' });
    await page.click('.menu .menu-item >> nth=2');
    await (await chooser).setFiles([{ name: 'a.md', mimeType: 'text/markdown', buffer: Buffer.from('# A\n') }]);
    await page.waitForSelector('#dlgImport[open]');
    assert.doesNotMatch(await page.locator('#dlgImport').innerText(), /docImport\./);
    await s.screenshot(page, `summary-${label}`);
    clean(page);
    await page.context().close();
  }
});
