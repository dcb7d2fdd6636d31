// Links following a rename and a move in the browser: the tree's rename of
// a linked document rewrites the files that link to it, a toast says how
// many, and the open editor of one of them shows its new text; a move
// rewrites the relative link only; a file changed outside the app meanwhile
// is named in a toast and left as it is. Screenshots of the toasts in both
// languages, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openAppIn, openDoc, until, useSuite } from './lib.mjs';

const s = useSuite({
  vault: 'links',
  files: {
    'personal/post/Plan.md': 'the plan\n',
    'personal/post/Hub.md': '# Hub\r\n\r\nSee [[Plan|the plan]] and [p](Plan.md).\r\n',
    'personal/post/Other.md': '# Other\n\n[[Plan]]\n',
    'personal/post/archive/Old.md': '# Old\n',
  },
});

const abs = (rel) => path.join(s.vaultDir, rel);
const read = (rel) => fs.readFileSync(abs(rel), 'utf8');

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

async function renameInTree(page, from, name) {
  await page.evaluate((p) => { QEL.docs.rename(p); }, from);
  await page.waitForSelector('#dlgName[open]');
  await page.fill('#nameInput', name);
  await page.click('#nameOk');
  await page.waitForSelector('#dlgName:not([open])', { state: 'attached' });
}

const toast = (page, text) => page.waitForSelector(`#toasts .toast:has-text(${JSON.stringify(text)})`);

test('a rename and a move rewrite the links in the files, and the toasts say so', async () => {
  // A rename with the linking document open in the editor.
  let page = await openAppIn(s, 'en-US', 'light');
  await openDoc(page, 'personal/post/Hub.md');
  await renameInTree(page, 'personal/post/Plan.md', 'Plan2');
  await toast(page, 'Updated the links to “Plan2” in 2 files');
  assert.equal(read('personal/post/Hub.md'), '# Hub\r\n\r\nSee [[Plan2|the plan]] and [p](Plan2.md).\r\n');
  assert.equal(read('personal/post/Other.md'), '# Other\n\n[[Plan2]]\n');
  // The open editor holds the file's new text, with nothing left to save.
  await until(() => page.evaluate(() => (QEL.docEditor.text() || '').includes('[[Plan2|the plan]]')),
    'the editor shows the rewritten link');
  assert.equal(await page.evaluate(() => QEL.docEditor.dirty()), false);
  await s.screenshot(page, 'renamed-en-US-light');
  clean(page);
  await page.context().close();

  // A move: the wiki links still name it, the relative one follows.
  page = await openAppIn(s, 'zh-CN', 'dark');
  await page.evaluate(() => QEL.docs.moveTo('personal/post/Plan2.md', 'personal/post/archive', false).then(() => QEL.docs.loadTree()));
  await toast(page, '已更新 1 个文件里指向「archive/Plan2」的链接');
  assert.equal(read('personal/post/Hub.md'), '# Hub\r\n\r\nSee [[Plan2|the plan]] and [p](archive/Plan2.md).\r\n');
  assert.equal(read('personal/post/Other.md'), '# Other\n\n[[Plan2]]\n');
  await s.screenshot(page, 'moved-zh-CN-dark');
  clean(page);
  await page.context().close();

  // A linking file changed outside the app after it was indexed is named
  // and left as it is; the other is rewritten.
  const post = (route, body) => s.get(route, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) });
  for (const [locale, theme, from, to, note] of [
    ['en-US', 'dark', 'Plan2', 'Plan3', /1 file changed elsewhere, so its links to “archive\/Plan3” were not updated: Other/],
    ['zh-CN', 'light', 'Plan3', 'Plan4', /1 个文件在别处改过，里面指向「archive\/Plan4」的链接没有更新：Other/],
  ]) {
    const indexed = `# Other\n\n[[${from}]]\n`;
    assert.equal((await post('/api/doc', { path: 'personal/post/Other.md', content: indexed })).status, 200);
    page = await openAppIn(s, locale, theme);
    const outside = indexed + 'typed elsewhere\n';
    fs.writeFileSync(abs('personal/post/Other.md'), outside);
    await renameInTree(page, `personal/post/archive/${from}.md`, to);
    await page.waitForSelector('#toasts .toast.error');
    assert.match(await page.locator('#toasts .toast.error').last().innerText(), note);
    assert.equal(read('personal/post/Other.md'), outside);
    assert.equal(read('personal/post/Hub.md'), `# Hub\r\n\r\nSee [[${to}|the plan]] and [p](archive/${to}.md).\r\n`);
    await s.screenshot(page, `skipped-${locale}-${theme}`);
    clean(page);
    await page.context().close();
  }
});
