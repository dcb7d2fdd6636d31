// The document workspace in the browser: automatic saving while typing
// without pause, the text surviving a reload, new documents taking free
// "(n)" names, a drag reordering a folder, wiki links opening their
// document, a pasted image stored as an attachment and shown, and the page
// never asking another origin. Screenshots of the editor and the home screen
// in both languages and a light and a dark theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp as openAppOf, openDoc, until, useSuite } from './lib.mjs';

const s = useSuite({
  vault: 'docs',
  args: ['--lang', 'en-US'],
  files: {
    'personal/post/Welcome.md': '# Welcome\n\nSee [[Note]] and [the site](https://example.com).\n\n$$\nx^2\n$$\n\n- one\n- two\n',
    'personal/post/x/Note.md': '# Note\n\nBack to [Welcome](Welcome.md).\n',
    'personal/post/Plan.md': '# Plan\n',
    'personal/post/Plan (1).md': '# Plan (1)\n',
    'personal/post/order/a.md': '# a\n',
    'personal/post/order/b.md': '# b\n',
    'personal/post/order/c.md': '# c\n',
    'personal/post/typing.md': '# Typing\n\n',
    'personal/post/long.md': longDocument(),
    'personal/post/huge.md': '# Huge\n\n' + 'A line of a long document.\n\n'.repeat(4200),
  },
});

// Blocks enough that the preview makes its elements in slices: paragraphs,
// headings, fenced code with blank lines inside, and formulas.
function longDocument() {
  const out = ['# Long\n'];
  for (let i = 0; i < 600; i++) {
    out.push(`## Part ${i}\n`, `Paragraph ${i} with *words*.\n`);
    if (i % 10 === 0) out.push('```\ncode line\n\nafter a blank\n```\n');
    if (i % 15 === 0) out.push('$$\nx^2\n\ny\n$$\n');
  }
  return out.join('\n');
}

const file = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(file(rel), 'utf8');

const openApp = (page, mode) => openAppOf(s, page, mode);

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

test('typing without pause saves at the deadline and 3 s after the last key; a reload shows the text', async () => {
  const page = await s.newPage();
  await openApp(page, 'source');
  await openDoc(page, 'personal/post/typing.md');
  await page.click('.doc-source .cm-content');
  await page.keyboard.press('Control+End');
  // Time stands still but for the steps below.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  // Each save is stamped with the page's own clock when it is sent (a
  // request seen from here may arrive a step later on a slow machine), and
  // counted once answered.
  const t0 = await page.evaluate(() => {
    window.__saveTimes = [];
    window.__savesAnswered = 0;
    const send = window.fetch;
    window.fetch = function (url, init) {
      if (!(init && init.method === 'POST' && String(url).endsWith('/api/doc'))) return send.apply(this, arguments);
      window.__saveTimes.push(Date.now());
      const reply = send.apply(this, arguments);
      reply.then(() => window.__savesAnswered++, () => window.__savesAnswered++);
      return reply;
    };
    return Date.now();
  });
  // The page's time stands still while a save is on its way: a save asked
  // for meanwhile waits for its answer, which a busy machine may take
  // several of the steps below to give.
  const step = async (ms) => {
    await page.clock.runFor(ms);
    await until(() => page.evaluate(() => window.__savesAnswered === window.__saveTimes.length), 'the save\'s answer');
  };
  let elapsed = 0;
  // 20 s of typing, a key every 200 ms, then 4 s of rest.
  for (; elapsed < 20000; elapsed += 200) {
    await page.keyboard.type('a');
    await step(200);
  }
  for (; elapsed < 24000; elapsed += 250) await step(250);
  await until(() => page.evaluate(() => window.__saveTimes.length >= 2), 'two saves');
  const saves = (await page.evaluate(() => window.__saveTimes)).map((t) => t - t0);
  assert.equal(saves.length, 2, `saves at ${saves}`);
  // The first key came at 0 s, the last at 19.8 s.
  assert.ok(saves[0] >= 14800 && saves[0] <= 15000, `first save at ${saves[0]}`);
  assert.ok(saves[1] >= 22750 && saves[1] <= 23000, `second save at ${saves[1]}`);
  await until(() => read('personal/post/typing.md').endsWith('a'.repeat(100)), 'the typed text in the file');
  await page.waitForFunction(() => document.querySelector('.doc-status').dataset.state === 'saved');

  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.docEditor && QEL.docEditor.state.path === 'personal/post/typing.md' && QEL.docEditor.mode());
  await until(() => page.evaluate(() => document.querySelector('.doc-source .cm-content')?.textContent.includes('a'.repeat(100))), 'the text after a reload');
  clean(page);
});

test('a new document takes the first free "(n)" name and opens', async () => {
  const page = await s.newPage();
  await openApp(page);
  await page.click('.docs-view .side-actions button:first-child');
  await page.fill('#nameInput', '  Plan ');
  await page.press('#nameInput', 'Enter');
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/Plan (2).md');
  assert.equal(read('personal/post/Plan (2).md'), '# Plan (2)\n\n');
  assert.equal(await page.locator('.tree-row[aria-selected="true"] .tree-name').textContent(), 'Plan (2)');
  clean(page);
});

test('a drag before a sibling stores the folder order; a folder cannot be dropped into itself', async () => {
  const page = await s.newPage();
  await openApp(page);
  await page.click('.tree-row[data-path="personal/post/order"]');
  const row = (p) => page.locator(`.tree-row[data-path="personal/post/order/${p}"]`);
  await row('a.md').waitFor();
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/order'));
  await row('c.md').dragTo(row('a.md'), { targetPosition: { x: 20, y: 3 } });
  const body = (await posted).postDataJSON();
  assert.deepEqual(body, { parent: 'personal/post/order', names: ['c.md', 'a.md', 'b.md'] });
  await until(() => fs.existsSync(file('personal/post/order/.qelorder.json')), 'the order file');
  await page.waitForFunction(() => [...document.querySelectorAll('.tree-row[data-path^="personal/post/order/"]')]
    .map((e) => e.dataset.path.slice(20)).join() === 'c.md,a.md,b.md');

  const offered = await page.evaluate(() => [
    QEL.docs.canMoveInto('personal/post/order', 'personal/post/order'),
    QEL.docs.canMoveInto('personal/post/order', 'personal/post/order/sub'),
    QEL.docs.canMoveInto('personal/post/order', 'personal/post'),
    QEL.docs.canMoveInto('personal/post/order/a.md', 'personal/post/x'),
  ]);
  assert.deepEqual(offered, [false, false, false, true]);
  clean(page);
});

test('links: a wiki link opens its document, names resolve as the tree allows', async () => {
  const page = await s.newPage();
  await openApp(page, 'split');
  await openDoc(page, 'personal/post/Welcome.md');
  await page.click('.doc-preview a.wikilink');
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/x/Note.md');
  const got = await page.evaluate(() => ['Note', './x/Note.md#top', 'x%2FNote', '/personal/post/Plan.md', 'note.MD', 'order/b', 'missing']
    .map((l) => QEL.docs.resolveLink(l)));
  assert.deepEqual(got, ['personal/post/x/Note.md', 'personal/post/x/Note.md', 'personal/post/x/Note.md',
    'personal/post/Plan.md', 'personal/post/x/Note.md', 'personal/post/order/b.md', '']);
  clean(page);
});

test('the split preview follows edits block by block as a fresh render would cut it', async () => {
  const page = await s.newPage();
  await openApp(page, 'split');
  await openDoc(page, 'personal/post/long.md');
  await page.waitForFunction(() => QEL.docEditor.state.cm && QEL.docEditor.state.cm.state.doc.length > 2000);
  const blocks = () => page.evaluate(() => [...document.querySelectorAll('.doc-preview-body > .md-block')].map((e) => e._src));
  // Changes made from the editor's text as it stands: [from, to, insert].
  const edit = async (fn) => {
    const text = await page.evaluate(() => QEL.docEditor.state.cm.state.doc.toString());
    const changes = fn(text).map(([from, to, insert]) => ({ from, to, insert }));
    await page.evaluate((c) => QEL.docEditor.state.cm.dispatch({ changes: c }), changes);
  };
  // Each edit rendered before the next, so that each is worked into the
  // blocks of the one before: text above all blocks moves every one, a
  // blank line splits a paragraph, a fence left open swallows what
  // follows, a joined pair of blocks merges, text at the end.
  const FENCE = '```';
  const at = (t, s, d = 0) => t.indexOf(s) + d;
  for (const fn of [
    (t) => [[0, 0, 'Top line\n\n']],
    (t) => [[at(t, 'Paragraph 3 ', 12), at(t, 'Paragraph 3 ', 12), '\n\nsplit off ']],
    (t) => [[at(t, 'Paragraph 300 '), at(t, 'Paragraph 300 '), FENCE + '\n']],
    (t) => [[at(t, '## Part 7', -2), at(t, '## Part 7'), '']],
    (t) => [[t.length, t.length, '\n\nLast words']],
  ]) {
    await edit(fn);
    await page.waitForTimeout(350);
  }
  // Settled: the same blocks twice in a row.
  const settle = () => until(async () => {
    const a = JSON.stringify(await blocks());
    await page.waitForTimeout(150);
    return a === JSON.stringify(await blocks()) && JSON.parse(a).length > 200;
  }, 'the preview to settle');
  await page.waitForTimeout(400);
  await settle();
  const edited = await blocks();
  // The same text rendered afresh.
  await page.click('.segmented button[data-mode="source"]');
  await page.click('.segmented button[data-mode="split"]');
  await page.waitForTimeout(400);
  await settle();
  assert.deepEqual(edited, await blocks());
  assert.ok(edited.some((b) => b.startsWith(FENCE + '\nParagraph 300 ')), 'the open fence takes the rest');
  assert.ok(edited.includes('split off with *words*.'));
  // Blocks render as they come near the screen; the open fence shows as code.
  const last = page.locator('.doc-preview-body > .md-block:last-child');
  assert.equal(await last.getAttribute('class'), 'md-block pending');
  // (Rendered blocks are taller than their stand-ins: the end moves on.)
  await until(async () => {
    await page.evaluate(() => { const p = document.querySelector('.doc-preview'); p.scrollTop = p.scrollHeight; });
    return (await last.getAttribute('class')) === 'md-block' && /Last words/.test(await last.textContent());
  }, 'the last block rendered');
  const fenced = (f) => [...document.querySelectorAll('.doc-preview-body > .md-block')].find((e) => e._src.startsWith(f + '\nParagraph 300 '));
  await page.evaluate(`(${fenced})('${FENCE}').scrollIntoView()`);
  await page.waitForFunction(`(() => { const b = (${fenced})('${FENCE}'); return !b.classList.contains('pending') && b.querySelector('pre code'); })()`);
  assert.equal((await page.locator('.doc-preview-body > .md-block:first-child').textContent()).trim(), 'Top line');
  clean(page);
});

test('undo never brings back the text of the document opened before; a long document is not offered the rich editor', async () => {
  const page = await s.newPage();
  await openApp(page, 'source');
  await openDoc(page, 'personal/post/Plan.md');
  await openDoc(page, 'personal/post/Welcome.md');
  await page.waitForFunction(() => QEL.docEditor.state.cm.state.doc.toString().startsWith('# Welcome'));
  await page.click('.doc-source .cm-content');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  assert.ok((await page.evaluate(() => QEL.docEditor.state.cm.state.doc.toString())).startsWith('# Welcome\n'));
  assert.equal(await page.locator('.doc-status').getAttribute('data-state'), 'saved');

  await page.evaluate(() => localStorage.setItem('qel_doc_mode', 'write'));
  await openDoc(page, 'personal/post/huge.md');
  assert.equal(await page.evaluate(() => QEL.docEditor.mode()), 'source');
  assert.ok(await page.locator('.segmented button[data-mode="write"]').isDisabled());
  await page.evaluate(() => QEL.docEditor.setMode('write'));
  assert.equal(await page.evaluate(() => QEL.docEditor.mode()), 'source');
  await page.click('.segmented button[data-mode="split"]');
  await page.waitForSelector('.doc-preview .md-block:not(.pending)');
  await page.hover('.segmented button[data-mode="write"]', { force: true });
  await s.screenshot(page, 'long-split-en-US-light');
  clean(page);
});

test('a pasted image is uploaded into the attachments and shown', async () => {
  const page = await s.newPage();
  await openApp(page, 'split');
  await openDoc(page, 'personal/post/Welcome.md');
  await page.click('.doc-source .cm-content');
  await page.keyboard.press('Control+End');
  await page.evaluate(async () => {
    // A 1x1 PNG without a name of its own.
    const b64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], '', { type: 'image/png' }));
    document.querySelector('.doc-source .cm-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  const year = new Date().getFullYear();
  const url = await until(() => page.evaluate(() => {
    const m = /!\[\]\((\/attachments\/[^)]+)\)/.exec(QEL.docEditor.state.cm.state.doc.toString());
    return m && m[1];
  }), 'the image link');
  assert.match(url, new RegExp(`^/attachments/${year}/pasted-\\d{8}-\\d{6}\\.png$`));
  assert.ok(fs.existsSync(file('personal/' + url.slice(1))));
  await page.waitForFunction((u) => {
    const img = document.querySelector(`.doc-preview img[src="${u}"]`);
    return img && img.complete && img.naturalWidth === 1;
  }, url);
  clean(page);
});

test('the editor and the home screen in both languages, light and dark', async () => {
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await s.newPage({ locale, reducedMotion: 'reduce' });
    await openApp(page, 'write');
    await page.evaluate(([l, t]) => Promise.all([
      QEL.api('POST', '/api/config/ui', { appearance: { theme: t } }),
      QEL.api('POST', '/api/setup/locale', { locale: l }),
    ]), [locale, theme]);
    await page.evaluate(() => localStorage.removeItem('qel_doc_last'));
    await openApp(page);
    await page.waitForSelector('.home-rows .home-row');
    const label = `${locale}-${theme}`;
    await s.screenshot(page, `home-${label}`);
    await openDoc(page, 'personal/post/Welcome.md');
    await page.waitForSelector('.doc-write .vditor-ir .katex');
    const bar = await page.locator('.doc-bar').innerText();
    assert.match(bar, locale === 'en-US' ? /Write/ : /编辑/);
    assert.doesNotMatch(await page.locator('body').innerText(), /docs\.[a-zA-Z]/);
    await s.screenshot(page, `editor-${label}`);
    await page.click('.segmented button[data-mode="split"]');
    await page.waitForSelector('.doc-preview .katex');
    await s.screenshot(page, `split-${label}`);
    clean(page);
    await page.context().close();
  }
});

test('the history dialog saves the pending text before a named version, and a restore reloads the editor', async () => {
  const page = await s.newPage();
  await openApp(page, 'source');
  await openDoc(page, 'personal/post/Plan.md');
  await page.click('.doc-source .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('pending words');
  assert.equal(read('personal/post/Plan.md'), '# Plan\n');

  // The named version holds the text typed a moment ago, not the file's.
  await page.evaluate(() => QEL.history.open('doc', 'personal/post/Plan.md'));
  await page.click('#historySave');
  await page.fill('#nameInput', 'kept');
  await page.click('#nameOk');
  await until(() => read('personal/post/Plan.md').includes('pending words'), 'the pending text saved first');
  await until(async () => {
    const r = JSON.parse((await s.get('/api/versions?kind=doc&path=personal/post/Plan.md')).text());
    return r.versions.some((v) => v.named && v.label === 'kept');
  }, 'the named version');

  // Another writer changes the file; restoring the named version brings the
  // typed text back into the open editor.
  await page.evaluate(() => QEL.api('POST', '/api/doc', { path: 'personal/post/Plan.md', content: '# Plan\nreplaced\n' }));
  await page.evaluate(() => QEL.history.open('doc', 'personal/post/Plan.md'));
  const named = '#historyList .history-entry:has(.history-badge)';
  await page.waitForSelector(named);
  await page.click(named);
  await page.click('#historyRestore');
  await page.click('#confirmOk');
  await until(() => read('personal/post/Plan.md').includes('pending words'), 'the restored file');
  await until(() => page.evaluate(() => document.querySelector('.doc-source .cm-content').textContent.includes('pending words')),
    'the restored text in the editor');
  clean(page);
});
