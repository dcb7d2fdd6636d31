// Every document of both sample vaults, opened one after another in each
// view of the editor (Write, Split, Source): the editor shows the file's own
// text and tags, and what is typed into it lands in its own file and nowhere
// else, the file's own bytes kept but for the typing in every view. Then the
// openings that once wrote one document's text into another: a tagged
// document after an untagged one and the reverse (typed into in the rich
// editor), and openings that fail or are slow, which must leave both files
// as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The documents, their tag files and attachments of both sample vaults in
// one vault (their names do not meet).
function sampleFiles() {
  const files = {};
  for (const vault of ['sample_vault', 'sample_vault_en']) {
    for (const area of ['personal/post', 'personal/attachments']) {
      const dir = path.join(ROOT, vault, area);
      for (const rel of fs.readdirSync(dir, { recursive: true })) {
        const p = path.join(dir, rel);
        if (fs.statSync(p).isFile()) files[path.posix.join(area, rel.split(path.sep).join('/'))] = fs.readFileSync(p);
      }
    }
  }
  return files;
}

const s = useSuite({
  vault: 'walk',
  args: ['--lang', 'en-US'],
  files: {
    ...sampleFiles(),
    'personal/post/Loose/Untagged.md': '# Untagged\n\nA note without tags.\n',
  },
});

const file = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(file(rel), 'utf8');
const sidecar = (rel) => file(path.posix.join(path.posix.dirname(rel), `.${path.posix.basename(rel)}.tags.json`));
const tagsOf = (rel) => (fs.existsSync(sidecar(rel)) ? JSON.parse(fs.readFileSync(sidecar(rel), 'utf8')) : []);
const SAMPLE_DOCS = Object.keys(sampleFiles()).filter((rel) => rel.endsWith('.md') && !path.posix.basename(rel).startsWith('.'));

async function openApp(page, mode) {
  await page.addInitScript((m) => {
    localStorage.removeItem('qel_doc_last');
    localStorage.setItem('qel_doc_mode', m);
  }, mode);
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
}

const setMode = (page, mode) => page.evaluate((m) => localStorage.setItem('qel_doc_mode', m), mode);

// Opens rel as a click in the tree does; true once its text is in the editor.
const openDoc = (page, rel) => page.evaluate((p) => QEL.docs.open(p), rel);

// What the pane shows: the editor's document, view, text, and tags.
const shown = (page) => page.evaluate(() => {
  const E = QEL.docEditor;
  const text = E.mode() === 'write' ? E.state.vditor.getValue() : E.state.cm.state.doc.toString();
  const tags = [...document.querySelectorAll('.doc-info .tag:not(.ai)')].map((e) => e.firstChild.textContent);
  return { path: E.boundPath(), mode: E.mode(), text, tags, crumb: document.querySelector('.doc-crumb-name').textContent };
});

// The rich editor writes Markdown in its own form (tables padded, "[X]" for
// a done task): the text it shows for `text` is that form.
const richForm = (page, text) => page.evaluate((t) => {
  const lute = QEL.docEditor.state.vditor.vditor.lute;
  return lute.VditorIRDOM2Md(lute.Md2VditorIRDOM(t));
}, text);

// `text` without the first `word` in it (null when it has none).
const butFor = (text, word) => (text.includes(word) ? text.replace(word, '') : null);

// Types `word` at the end of the shown editor's text and saves with the
// save key; resolves once the save was answered.
async function typeAndSave(page, word) {
  const mode = await page.evaluate(() => QEL.docEditor.mode());
  await page.locator(mode === 'write' ? '.doc-write .vditor-ir .vditor-reset' : '.doc-source .cm-content').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(word);
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/doc');
  await page.keyboard.press('Control+s');
  const res = await saved;
  assert.equal(res.status(), 200);
  return res.request().postDataJSON();
}

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

test('every sample document opens in each view with its own text and tags, and typing lands in its own file', async () => {
  // The server reads the tag files when it indexes the vault.
  await until(async () => {
    for (const rel of SAMPLE_DOCS) {
      const r = JSON.parse((await s.get('/api/doc?path=' + encodeURIComponent(rel))).text());
      if (r.manual_tags !== tagsOf(rel).join(',')) return false;
    }
    return true;
  }, 'the sample documents indexed with their tags');

  const page = await s.newPage();
  await openApp(page, 'write');
  const docs = await page.evaluate(() => {
    const out = [];
    (function walk(nodes) {
      for (const n of nodes || []) {
        if (n.type === 'file') out.push(n.path);
        walk(n.children);
      }
    })(QEL.docs.state.tree);
    return out;
  });
  const walked = docs.filter((d) => SAMPLE_DOCS.includes(d));
  assert.deepEqual([...walked].sort(), [...SAMPLE_DOCS].sort(), 'the tree lists every sample document');
  const expected = Object.fromEntries(docs.map((d) => [d, read(d)]));

  for (const mode of ['write', 'split', 'source']) {
    await setMode(page, mode);
    for (const rel of walked) {
      assert.equal(await openDoc(page, rel), true, `${rel} opens in ${mode}`);
      const got = await shown(page);
      const text = read(rel);
      assert.equal(text, expected[rel], `${rel} unchanged before typing`);
      assert.deepEqual([got.path, got.mode, got.crumb], [rel, mode, path.posix.basename(rel, '.md')]);
      // (The rich editor's form is asked for only where it differs.)
      const form = mode === 'write' && got.text !== text ? await richForm(page, text) : text;
      assert.equal(got.text, form, `${rel} in ${mode} shows its own text`);
      assert.deepEqual(got.tags, tagsOf(rel), `${rel} in ${mode} shows its own tags`);
      if (mode === 'split') {
        // The preview's first block is the document's heading.
        const heading = text.split('\n')[0].replace(/^# /, '');
        await page.waitForFunction((h) => document.querySelector('.doc-preview .md-block:not(.pending) h1')?.textContent === h, heading);
      }
      if (mode === 'write') {
        // Typed at the end of the last block: the rich editor writes its
        // own form of the text, the file keeps its own bytes but for the
        // typing.
        const posted = await typeAndSave(page, 'qelwrite');
        assert.equal(posted.path, rel);
        assert.equal(butFor(read(rel), 'qelwrite'), text, `${rel} holds its own bytes and the typing`);
        expected[rel] = read(rel);
      }
      if (mode === 'source') {
        // Typed at the very end, on a line after the last.
        const posted = await typeAndSave(page, 'walk');
        assert.equal(posted.path, rel);
        assert.equal(read(rel), text + 'walk', `${rel} holds its own text and the typing`);
        expected[rel] = text + 'walk';
      }
    }
  }
  // Nothing else was written: every document holds what it should, and the
  // tag files are the samples'.
  for (const d of docs) assert.equal(read(d), expected[d], d);
  for (const rel of SAMPLE_DOCS) assert.deepEqual(tagsOf(rel), JSON.parse(sampleFiles()[path.posix.join(path.posix.dirname(rel), `.${path.posix.basename(rel)}.tags.json`)]));
  clean(page);
});

// The saves the page posts, from now on: [{path, content}].
function recordSaves(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/doc') posts.push(r.postDataJSON());
  });
  return posts;
}

const UNTAGGED = 'personal/post/Loose/Untagged.md';
const TAGGED = 'personal/post/Getting started/Link your notes.md';

test('a tagged document opened after an untagged one, and the reverse, takes the typing into its own file', async () => {
  const page = await s.newPage();
  await openApp(page, 'write');
  for (const [first, second] of [[UNTAGGED, TAGGED], [TAGGED, UNTAGGED]]) {
    const before = { [first]: read(first), [second]: read(second) };
    assert.equal(await openDoc(page, first), true);
    assert.equal(await openDoc(page, second), true);
    const got = await shown(page);
    assert.equal(got.path, second);
    assert.deepEqual(got.tags, tagsOf(second));
    assert.equal(got.text, await richForm(page, before[second]));
    await typeAndSave(page, 'Zw');
    assert.equal(butFor(read(second), 'Zw'), before[second], `${second} after ${first}`);
    assert.equal(read(first), before[first], `${first} untouched`);
  }
  await openDoc(page, TAGGED);
  await s.screenshot(page, 'tagged-en-US-light');
  assert.ok(tagsOf(TAGGED).length > 0 && tagsOf(UNTAGGED).length === 0);
  clean(page);
});

test('a failure while a document opens shows an error for it and saves nothing anywhere', async () => {
  const page = await s.newPage();
  await openApp(page, 'source');
  const A = UNTAGGED, B = TAGGED;
  const broken = 'This document could not be shown';
  const cases = [
    { name: 'a reply without its text', reply: { status: 200, json: { path: B, manual_tags: 'a' } }, shows: broken, logs: /TypeError: the document reply holds no text/ },
    { name: 'tags the panel cannot read', reply: { status: 200, json: { path: B, content: '# Not B\n', manual_tags: { a: 1 } } }, shows: broken, logs: /TypeError: tags are not text/ },
    { name: 'a failed request', reply: { status: 500, json: { error: 'the disk is on fire' } }, shows: 'Could not open this document: the disk is on fire', logs: /status of 500 .*\/api\/doc\?path=/ },
  ];
  const posts = recordSaves(page);
  for (const c of cases) {
    assert.equal(await openDoc(page, A), true, c.name);
    await typeAndSave(page, 'x');
    const before = { [A]: read(A), [B]: read(B) };
    page.expectErrors.push(c.logs);
    const reply = (route) => route.fulfill({ status: c.reply.status, contentType: 'application/json', body: JSON.stringify(c.reply.json) });
    const matcher = (u) => u.pathname === '/api/doc' && u.searchParams.get('path') === B;
    await page.route(matcher, reply);
    posts.length = 0;
    assert.equal(await openDoc(page, B), false, c.name);
    // The pane is B's, shows why, and holds nothing to save.
    const error = page.locator('.doc-error');
    assert.equal(await error.isVisible(), true, c.name);
    assert.match(await error.textContent(), new RegExp(c.shows), c.name);
    assert.equal(await page.locator('.doc-crumb-name').textContent(), 'Link your notes');
    assert.equal(await page.evaluate(() => QEL.docEditor.boundPath()), '');
    assert.equal(await page.locator('.doc-source').isVisible(), false);
    await page.keyboard.type('lost');
    await page.keyboard.press('Control+s');
    await page.evaluate(() => QEL.docEditor.flush());
    assert.deepEqual(posts, [], c.name);
    assert.deepEqual({ [A]: read(A), [B]: read(B) }, before, c.name);
    // Once the server answers again, B opens from its error.
    await page.unroute(matcher, reply);
    await page.click('.doc-error button');
    await page.waitForFunction((p) => QEL.docEditor.boundPath() === p, B);
    assert.equal((await shown(page)).text, before[B]);
    assert.equal(await error.isVisible(), false);
  }
  clean(page);
});

test('nothing is saved while a document opens; a document whose save failed is neither left nor closed', async () => {
  const page = await s.newPage();
  await openApp(page, 'source');
  const A = UNTAGGED, B = TAGGED;
  const posts = recordSaves(page);
  assert.equal(await openDoc(page, A), true);
  await typeAndSave(page, 'y');
  const before = { [A]: read(A), [B]: read(B) };

  // B's text is held back: the editor of A takes no keys meanwhile, and the
  // save key saves nothing.
  let release;
  const gate = new Promise((r) => (release = r));
  let asked;
  const asking = new Promise((r) => (asked = r));
  const matcher = (u) => u.pathname === '/api/doc' && u.searchParams.get('path') === B;
  const hold = async (route) => {
    asked();
    await gate;
    await route.fallback();
  };
  await page.route(matcher, hold);
  await page.locator('.doc-source .cm-content').focus();
  posts.length = 0;
  const opened = openDoc(page, B);
  await asking;
  assert.equal(await page.evaluate(() => QEL.docEditor.state.opening && QEL.docEditor.boundPath()), '');
  await page.keyboard.type('lost');
  await page.keyboard.press('Control+s');
  assert.equal(await page.evaluate(() => QEL.docEditor.state.cm.state.doc.toString()), before[A]);
  release();
  assert.equal(await opened, true);
  await page.unroute(matcher, hold);
  assert.deepEqual(posts, []);
  assert.deepEqual({ [A]: read(A), [B]: read(B) }, before);
  assert.equal((await shown(page)).text, before[B]);

  // A save that fails: the document stays open with its text and is saved
  // once the server takes it again.
  assert.equal(await openDoc(page, A), true);
  await page.locator('.doc-source .cm-content').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('kept');
  page.expectErrors.push(/status of 500 .*\/api\/doc$/);
  const refuse = (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"no room"}' }) : route.fallback());
  await page.route(`${s.base}/api/doc`, refuse);
  assert.equal(await openDoc(page, B), false);
  assert.equal(await page.evaluate(() => QEL.docEditor.boundPath()), A);
  await page.waitForSelector('.toast:has-text("no room")');
  await page.click('.doc-bar button[aria-label="Close"]');
  await page.waitForFunction(() => !QEL.docEditor.state.saving);
  assert.equal(await page.evaluate(() => QEL.docEditor.boundPath()), A, 'nor is it closed');
  await page.unroute(`${s.base}/api/doc`, refuse);
  assert.equal(await openDoc(page, B), true);
  assert.equal(read(A), before[A] + 'kept');
  assert.equal(read(B), before[B]);
  clean(page);
});

test('side lists with entries the panel cannot read show the rest; the document opens and saves', async () => {
  const page = await s.newPage();
  await openApp(page, 'source');
  const before = read(TAGGED);
  await page.route((u) => u.pathname === '/api/doc/backlinks', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({ docs: [null, { title: 7 }, { rel_path: UNTAGGED, title: 7 }, 'x'] }),
  }));
  assert.equal(await openDoc(page, TAGGED), true);
  const backlinks = page.locator('.doc-info-section:has(h3:text-is("Linked from")) .side-item-title');
  await backlinks.first().waitFor();
  assert.deepEqual(await backlinks.allTextContents(), ['Untagged']);
  await typeAndSave(page, 'z');
  assert.equal(read(TAGGED), before + 'z');
  clean(page);
});

test('the pane of a document that failed to open, in both languages, light and dark', async () => {
  for (const [locale, theme, want] of [['en-US', 'light', /^Could not open this document: /], ['zh-CN', 'dark', /^无法打开此文档：/]]) {
    const post = (route, body) => s.get(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    for (const r of [await post('/api/config/ui', { appearance: { theme } }), await post('/api/setup/locale', { locale })]) assert.equal(r.status, 200);
    const page = await s.newPage({ locale, reducedMotion: 'reduce' });
    await openApp(page, 'source');
    assert.equal(await openDoc(page, TAGGED), true);
    const gone = 'personal/post/Loose/Gone.md';
    page.expectErrors.push(/status of 404 .*\/api\/doc\?path=personal%2Fpost%2FLoose%2FGone\.md$/);
    assert.equal(await openDoc(page, gone), false);
    const text = await page.locator('.doc-error-text').textContent();
    assert.match(text, want);
    assert.match(text, locale === 'en-US' ? /Document does not exist/ : /文档不存在/);
    assert.equal(await page.locator('.doc-error button').textContent(), locale === 'en-US' ? 'Open again' : '重新打开');
    await s.screenshot(page, `open-failed-${locale}-${theme}`);
    clean(page);
    await page.context().close();
  }
});
