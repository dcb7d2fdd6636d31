// Names taken behind the page's back: another program makes a folder, or a
// whiteboard, after the page listed the tree, and the person then types its
// name in another letter case. The page cannot know; the server refuses
// (synced to a system that ignores case, one would replace the other), and
// the name dialog says so in the page's language, naming the entry that
// holds the name and keeping what was typed. Nothing is made. Both
// languages, light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openAppIn, treeFiles, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const s = useSuite({ vault: 'names', files: treeFiles(path.join(ROOT, 'sample_vault_en')) });
const abs = (rel) => path.join(s.vaultDir, rel);

const TWIN = {
  'en-US': (name) => `This folder already holds “${name}”: names may not differ only in letter case`,
  'zh-CN': (name) => `此文件夹中已有“${name}”，名称不能仅大小写不同`,
};
const BLANK_BOARD = '{\n  "type": "excalidraw",\n  "version": 2,\n  "source": "qel",\n  "elements": []\n}\n';

// Types `typed` into the open name dialog `dlg` and confirms: the server's
// refusal (naming `holder`) stands in the dialog, the dialog stays open
// with the name as typed, and the route answered `status`.
async function refusedInDialog(page, locale, { dlg, field, ok, error, route }, typed, holder, status) {
  const answers = [];
  const seen = (r) => { if (new URL(r.url()).pathname === route && r.request().method() === 'POST') answers.push(r.status()); };
  page.on('response', seen);
  await page.waitForSelector(`${dlg}[open]`);
  await page.fill(field, typed);
  await page.click(ok);
  await until(async () => (await page.textContent(error)).includes(TWIN[locale](holder)), `the refusal in ${dlg}`);
  page.off('response', seen);
  assert.deepEqual(answers, [status], 'the server refused it');
  assert.ok(await page.isVisible(dlg), 'the dialog stays');
  assert.equal(await page.inputValue(field), typed, 'the name as typed');
  assert.doesNotMatch(await page.textContent(error), /names\.|service\.error/, 'no raw text key');
}

test('a name taken in another case behind the page\'s back is refused in the dialog, in both languages, light and dark', async () => {
  const looks = [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']];
  for (const [i, [locale, theme]] of looks.entries()) {
    const page = await openAppIn(s, locale, theme);
    page.expectErrors.push(/status of 409 /);

    // A document folder.
    const folder = `Archive ${i}`;
    fs.mkdirSync(abs(`personal/post/Projects/${folder}`));
    await page.evaluate(() => { QEL.docs.newFolder('personal/post/Projects'); });
    const docDialog = { dlg: '#dlgName', field: '#nameInput', ok: '#nameOk', error: '#nameError', route: '/api/dir' };
    await refusedInDialog(page, locale, docDialog, folder.toLowerCase(), folder, 409);
    assert.ok(!fs.readdirSync(abs('personal/post/Projects')).includes(folder.toLowerCase()), 'no folder made');
    await s.screenshot(page, `folder-${locale}-${theme}`);
    await page.press('#nameInput', 'Escape');
    await page.waitForSelector('#dlgName:not([open])', { state: 'attached' });

    // A whiteboard.
    await page.click('.activity-btn[data-view="whiteboard"]');
    await page.waitForFunction(() => QEL.assets.libs.whiteboard.loaded);
    const board = `Board ${i}`;
    fs.writeFileSync(abs(`personal/whiteboard/Projects/${board}.excalidraw.json`), BLANK_BOARD);
    await page.evaluate(() => { QEL.assets.libs.whiteboard.newItem('Projects'); });
    const wbDialog = { dlg: '#dlgWhiteboardName', field: '#wbNameInput', ok: '#wbNameOk', error: '#wbNameError', route: '/api/whiteboard' };
    await refusedInDialog(page, locale, wbDialog, board.toUpperCase(), board, 409);
    assert.deepEqual(fs.readdirSync(abs('personal/whiteboard/Projects')).filter((f) => f.startsWith(board.toUpperCase())), [],
      'no whiteboard made');
    await s.screenshot(page, `whiteboard-${locale}-${theme}`);
    // The tree was listed again: the dialog now knows the name as it is typed.
    await page.fill('#wbNameInput', board.toLowerCase());
    assert.equal(await page.textContent('#wbNameError'), TWIN[locale](board));
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  }
});
