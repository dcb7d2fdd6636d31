// Importing into a folder of the document tree, and the home screen's recent
// conversations. Markdown files, folders, Word and PDF files go to the real
// import routes of the server; the conversation list is stood in for by
// page.route, which holds the page to its request and reply shapes.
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

// Keeps every request to `route` with its fields and vault header: with
// `reply(fields)` ({status, body}) answered here in the route's stead,
// without it passed on to the server.
async function watchRoute(page, route, reply) {
  const seen = [];
  await page.route(`${s.base}${route}`, async (r) => {
    const req = r.request();
    const fields = formFields(req);
    seen.push({ method: req.method(), vault: req.headers()['x-qel-vault'] || '', fields });
    if (!reply) return r.continue();
    const { status = 200, body } = reply(fields);
    await r.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
  });
  return seen;
}

const inVault = (rel) => path.join(s.vaultDir, rel);
const onDisk = (rel) => (fs.existsSync(inVault(rel)) ? fs.readFileSync(inVault(rel), 'utf8') : null);

// The documents the trash lists, and the texts of its copies of a file
// named `base` ("<time>_<base>" in the vault's .trash folder).
async function trashedPaths() {
  return JSON.parse((await s.get('/api/trash')).text()).docs.map((d) => d.rel_path).sort();
}
function trashCopies(base) {
  const dir = inVault('.trash');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((n) => n.endsWith('_' + base)).map((n) => fs.readFileSync(path.join(dir, n), 'utf8'));
}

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

test('Markdown files go one request each into the folder clicked; one summary lists what was refused; the first document opens', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(page);
  const dir = path.join(s.tmp, 'pick');
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, text] of [['a.md', '# A\n'], ['c.markdown', '# C\n\n![logo](http://localhost/logo.png)\n'], ['notes.txt', 'plain']]) {
    fs.writeFileSync(path.join(dir, name), text);
  }
  // The refused file's reply.
  page.expectErrors.push(/status of 400 .*\/api\/import$/);
  const md = await watchRoute(page, '/api/import');
  await importThrough(page, 'personal/post/inbox', 'Import Markdown files', ['a.md', 'c.markdown', 'notes.txt'].map((n) => path.join(dir, n)));
  await page.waitForSelector('#dlgImport[open]');
  const token = await page.evaluate(() => QEL.state.vaultToken);
  assert.deepEqual(md.map((r) => [r.method, r.vault, r.fields.file.filename, r.fields.dst_dir, r.fields.sub_dir]), [
    ['POST', token, 'a.md', 'personal/post/inbox', undefined],
    ['POST', token, 'c.markdown', 'personal/post/inbox', undefined],
    ['POST', token, 'notes.txt', 'personal/post/inbox', undefined],
  ]);
  assert.deepEqual((await page.evaluate(() => window.__sent)).map((e) => e.name), ['a.md', 'c.markdown', 'notes.txt']);
  assert.equal(await page.locator('#dlgImport .import-summary').textContent(), 'Imported 2 of 3 files: 1 new · 1 updated');
  const problems = await page.locator('#dlgImport .import-problems').innerText();
  // The reasons come in the page's language, as the page's own texts do.
  assert.match(problems, /http:\/\/localhost\/logo\.png\s+Addresses on the local network are not allowed/);
  assert.match(problems, /notes\.txt\s+Only \.md and \.markdown files can be imported/);
  // What the server wrote: the new text over the old, whose copy is in the
  // trash; the new document with its refused picture as written.
  assert.equal(onDisk('personal/post/inbox/a.md'), '# A\n');
  assert.equal(onDisk('personal/post/inbox/c.md'), '# C\n\n![logo](http://localhost/logo.png)\n');
  assert.equal(onDisk('personal/post/inbox/notes.md'), null);
  assert.deepEqual(await trashedPaths(), ['personal/post/inbox/a.md']);
  assert.deepEqual(trashCopies('a.md'), ['# A imported\n']);
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/a.md');
  await page.waitForSelector('.tree-row[data-path="personal/post/inbox/c.md"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dlgImport', { state: 'hidden' });
  clean(page);
});

// A .docx file made here: ZIP entries stored as they are, the parts as Word
// names them.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xEDB88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function zipStored(entries) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const n = Buffer.from(name);
    const d = Buffer.isBuffer(data) ? data : Buffer.from(data);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(0x0800, 6);
    head.writeUInt32LE(crc32(d), 14); head.writeUInt32LE(d.length, 18); head.writeUInt32LE(d.length, 22);
    head.writeUInt16LE(n.length, 26);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0); dir.writeUInt16LE(20, 4); dir.writeUInt16LE(20, 6); dir.writeUInt16LE(0x0800, 8);
    dir.writeUInt32LE(crc32(d), 16); dir.writeUInt32LE(d.length, 20); dir.writeUInt32LE(d.length, 24);
    dir.writeUInt16LE(n.length, 28); dir.writeUInt32LE(offset, 42);
    locals.push(head, n, d);
    central.push(dir, n);
    offset += 30 + n.length + d.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}
// A 1x1 PNG.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
function wordFile() {
  const w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"';
  const p = (t) => `<w:p><w:r><w:t>${t}</w:t></w:r></w:p>`;
  const cell = (t) => `<w:tc>${p(t)}</w:tc>`;
  const body = p('季度报告') + `<w:tbl><w:tr>${cell('地区')}${cell('销量')}</w:tr><w:tr>${cell('华东')}${cell('120')}</w:tr></w:tbl>` +
    '<w:p><w:r><w:drawing><a:blip r:embed="rId1"/></w:drawing></w:r></w:p>';
  return zipStored([
    ['[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'],
    ['word/document.xml', `<?xml version="1.0" encoding="UTF-8"?><w:document ${w}><w:body>${body}</w:body></w:document>`],
    ['word/_rels/document.xml.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="image" Target="media/image1.png"/></Relationships>'],
    ['word/media/image1.png', PIXEL],
  ]);
}

test('Word files go to their own route; the document opens with its table and picture, a clean run ends in a short note', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  // The source beside its preview.
  await page.addInitScript(() => localStorage.setItem('qel_doc_mode', 'split'));
  await openApp(page);
  const file = path.join(s.tmp, 'report.docx');
  fs.writeFileSync(file, wordFile());
  const word = await watchRoute(page, '/api/import/word');
  await importThrough(page, 'personal/post/inbox', 'Import Word files', [file]);
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/report.md');
  assert.deepEqual(word.map((r) => [r.fields.file.filename, r.fields.dst_dir]), [['report.docx', 'personal/post/inbox']]);
  await until(() => page.locator('.toast', { hasText: 'Imported 1 of 1 file: 1 updated · 1 image' }).count(), 'the summary note');
  assert.equal(await page.locator('#dlgImport[open]').count(), 0);
  // What the server wrote, and what the page shows of it.
  const year = new Date().getFullYear();
  assert.equal(onDisk('personal/post/inbox/report.md'),
    `# report\n\n季度报告\n\n| 地区 | 销量 |\n| --- | --- |\n| 华东 | 120 |\n\n![](/attachments/${year}/report-1.png)\n`);
  assert.deepEqual(trashCopies('report.md'), ['# Report\n']);
  await page.waitForSelector('.doc-preview table');
  assert.deepEqual(await page.locator('.doc-preview table td, .doc-preview table th').allTextContents(), ['地区', '销量', '华东', '120']);
  await page.waitForFunction((u) => {
    const img = document.querySelector(`.doc-preview img[src="${u}"]`);
    return img && img.complete && img.naturalWidth === 1;
  }, `/attachments/${year}/report-1.png`);
  clean(page);
});

test('PDF files go to their own route; a Chinese print opens as Chinese text', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await page.addInitScript(() => localStorage.setItem('qel_doc_mode', 'split'));
  await openApp(page);
  const file = new URL('../../src/pdfreader/testdata/import/chrome-zh.pdf', import.meta.url).pathname;
  const pdf = await watchRoute(page, '/api/import/pdf');
  await importThrough(page, 'personal/post/inbox', 'Import PDF files', [file]);
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/chrome-zh.md');
  assert.deepEqual(pdf.map((r) => [r.fields.file.filename, r.fields.dst_dir]), [['chrome-zh.pdf', 'personal/post/inbox']]);
  await until(() => page.locator('.toast', { hasText: 'Imported 1 of 1 file: 1 new' }).count(), 'the summary note');
  assert.match(onDisk('personal/post/inbox/chrome-zh.md'), /^# chrome-zh\n\n## 季度工作总结\n/);
  await page.waitForSelector('.doc-preview h2');
  assert.equal(await page.locator('.doc-preview h2').first().textContent(), '季度工作总结');
  clean(page);
});

test('a folder import sends its Markdown files in path order with their sub-folders; refused files are listed', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(page);
  const top = path.join(s.tmp, 'notes');
  for (const [rel, text] of [['z.md', '# Z\n'], ['a/b.markdown', '# B\n'], ['A/UP.MD', '# Up\n'], ['a/c/deep.md', ''],
    ['.hidden/x.md', 'x'], ['a/.draft.md', 'd'], ['a/.git/y.md', 'y'], ['notes.txt', 't'], ['pic.png', 'p']]) {
    fs.mkdirSync(path.dirname(path.join(top, rel)), { recursive: true });
    fs.writeFileSync(path.join(top, rel), text);
  }
  // The empty file is refused by its size.
  page.expectErrors.push(/status of 400 .*\/api\/import$/);
  const seen = await watchRoute(page, '/api/import');
  await importThrough(page, 'personal/post/inbox', 'Import a folder', top);
  await page.waitForSelector('#dlgImport[open]');
  assert.deepEqual(seen.map((r) => [r.fields.file.filename, r.fields.dst_dir, r.fields.sub_dir]), [
    ['UP.MD', 'personal/post/inbox', 'A'],
    ['b.markdown', 'personal/post/inbox', 'a'],
    ['deep.md', 'personal/post/inbox', 'a/c'],
    ['z.md', 'personal/post/inbox', undefined],
  ]);
  assert.deepEqual((await page.evaluate(() => window.__sent)).map((e) => e.text), ['# Up\n', '# B\n', '', '# Z\n']);
  assert.equal(await page.locator('#dlgImport .import-summary').textContent(), 'Imported 3 of 4 files: 2 new · 1 unchanged');
  assert.match(await page.locator('#dlgImport .import-problems').innerText(), /deep\.md\s+File size invalid \(limit 5MB\)/);
  // Each file in its sub-folder of the folder clicked; nothing of the
  // hidden ones, nothing for the refused one.
  assert.equal(onDisk('personal/post/inbox/a/b.md'), '# B\n');
  assert.equal(onDisk('personal/post/inbox/z.md'), '# Z\n');
  assert.equal(onDisk('personal/post/inbox/A/UP.md'), '# Up\n');
  assert.equal(fs.existsSync(inVault('personal/post/inbox/a/c/deep.md')), false);
  assert.equal(fs.existsSync(inVault('personal/post/inbox/.hidden')) || fs.existsSync(inVault('personal/post/inbox/x.md')), false);
  // The first reply's document opens; its folder is shown in the tree.
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/A/UP.md');
  await page.waitForSelector('.tree-row[data-path="personal/post/inbox/a"]');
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
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/z.md');
  assert.equal(onDisk('personal/post/z.md'), '# Z\n');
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
  await importThrough(page, 'personal/post/inbox', 'Import Markdown files', [{ name: 'keep.md', mimeType: 'text/markdown', buffer: Buffer.from('# Keep, imported\n') }]);
  await page.waitForFunction(() => QEL.docEditor.state.cm.state.doc.toString() === '# Keep, imported\n');
  // The importer found the typed text on disk: that is the copy it put in
  // the trash before it wrote the imported text.
  assert.ok((await trashedPaths()).includes('personal/post/inbox/keep.md'));
  const copies = trashCopies('keep.md');
  assert.equal(copies.length, 1);
  assert.match(copies[0], /typed before the import$/);
  assert.equal(onDisk('personal/post/inbox/keep.md'), '# Keep, imported\n');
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
    const chooser = page.waitForEvent('filechooser');
    await page.click('.tree-row[data-path="personal/post/inbox"]', { button: 'right' });
    await page.click('.menu .menu-item >> nth=2');
    // A linked file whose download fails puts a line in the summary. (A
    // picture would do the same, but the document that then opens shows
    // it from its outside address, as any document with such a picture.)
    await (await chooser).setFiles([{ name: 'shot.md', mimeType: 'text/markdown', buffer: Buffer.from('# Shot\n\n[map](https://printer.local/map.pdf)\n') }]);
    await page.waitForSelector('#dlgImport[open]');
    assert.doesNotMatch(await page.locator('#dlgImport').innerText(), /docImport\./);
    assert.match(await page.locator('#dlgImport .import-problem-name').innerText(), /printer\.local\/map\.pdf/);
    await s.screenshot(page, `summary-${label}`);
    await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/inbox/shot.md' && QEL.docEditor.mode());
    clean(page);
    await page.context().close();
  }
});
