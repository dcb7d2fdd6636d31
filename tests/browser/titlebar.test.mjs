// The desktop window's title bar script (js/desktop/titlebar.js) against its
// routes: the real page with the title bar the template draws in the desktop
// window, the shell's routes answered by the test. The real window under
// Xvfb is tests/desktop/window.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openDoc, until, useSuite } from './lib.mjs';

const s = useSuite({ files: { 'personal/post/a.md': '# A\n', 'personal/post/计划.md': '# 计划\n\n第一季度：整理资料库。\n',
  'personal/mindmap/plans.smm.json': '{"layout":"logicalStructure","root":{"data":{"text":"Plans"},"children":[]}}' } });
const here = path.dirname(fileURLToPath(import.meta.url));
const template = fs.readFileSync(path.join(here, '../../static/templates/index.html'), 'utf8');
// The title bar as the template writes it in the desktop window.
const bar = template
  .match(/{{#Desktop}}\n(<div id="titlebar"[\s\S]*?\n<\/div>)\n{{\/Desktop}}/)[1]
  .replaceAll('{{DesktopOS}}', 'linux')
  .replaceAll('{{VaultName}}', 'notes');

// The page as the desktop window shows it, at `query`; the shell's routes
// record their calls in page.calls and answer from `state`.
async function desktopPage({ locale = 'zh-CN', query = '' } = {}) {
  const page = await s.newPage({ locale, viewport: { width: 1200, height: 800 } });
  page.calls = [];
  const state = { maximised: false, pinned: false };
  page.state = state;
  await page.route(/\/api\/desktop\/window\//, (route) => {
    const url = new URL(route.request().url());
    const name = url.pathname.split('/').pop();
    page.calls.push(name + url.search);
    if (name === 'toggle-maximise') state.maximised = !state.maximised;
    if (name === 'toggle-pin') state.pinned = !state.pinned;
    const body = { 'toggle-maximise': { maximised: state.maximised }, 'toggle-pin': { pinned: state.pinned }, state };
    if (body[name]) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body[name]) });
    return route.fulfill({ status: 204 });
  });
  await page.route((url) => url.pathname === '/', async (route) => {
    const res = await route.fetch();
    const html = (await res.text())
      .replace('<script>', '<script>window.QEL_DESKTOP = "linux";')
      .replace(/<body([^>]*)>/, (m) => m + bar)
      .replace('</body>', '<script src="/static/js/desktop/titlebar.js"></script></body>');
    await route.fulfill({ response: res, body: html });
  });
  await page.goto(s.tokenURL + query);
  await until(() => page.calls.some((c) => c.startsWith('state')), 'the first state call');
  return page;
}

const captions = (page) =>
  page.evaluate(() => ({
    max: document.getElementById('tbMax').title,
    pin: document.getElementById('tbPin').title,
    pressed: document.getElementById('tbPin').getAttribute('aria-pressed'),
    min: document.getElementById('tbMin').getAttribute('aria-label'),
  }));
const count = (page, name) => page.calls.filter((c) => c.split('?')[0] === name).length;

test('buttons call their routes and show the state in both languages', async () => {
  for (const [locale, texts] of [
    ['zh-CN', { max: '最大化', restore: '向下还原', pin: '置顶', unpin: '取消置顶', min: '最小化' }],
    ['en-US', { max: 'Maximize', restore: 'Restore down', pin: 'Keep on top', unpin: 'Stop keeping on top', min: 'Minimize' }],
  ]) {
    const page = await desktopPage({ locale });
    assert.deepEqual(page.calls.slice(0, 2).sort(), ['refresh-title', 'state']);
    assert.deepEqual(await captions(page), { max: texts.max, pin: texts.pin, pressed: 'false', min: texts.min });
    await page.click('#tbMax');
    await until(async () => (await captions(page)).max === texts.restore, 'the restore caption');
    await page.click('#tbPin');
    await until(async () => (await captions(page)).pin === texts.unpin, 'the unpin caption');
    assert.equal((await captions(page)).pressed, 'true');
    await s.screenshot(page, `maximised-pinned-${locale}`);
    await page.click('#tbMin');
    await page.click('#tbClose');
    await until(() => count(page, 'close') === 1, 'the close call');
    assert.equal(count(page, 'minimise'), 1);
  }
});

test('the strip moves the window, the borders resize it', async () => {
  const page = await desktopPage();
  const strip = await page.locator('.titlebar-strip').boundingBox();
  const x = strip.x + strip.width / 2;
  const y = strip.y + strip.height / 2;
  // A press that travels 4 pixels is a click; past that, one move.
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 4, y + 4);
  await page.mouse.move(x + 30, y + 10);
  await page.mouse.move(x + 60, y + 20);
  await page.mouse.up();
  await until(() => count(page, 'start-drag') === 1, 'one start-drag');
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 3, y - 3);
  await page.mouse.up();
  assert.equal(count(page, 'start-drag'), 1);

  // The edge under the pointer: cursor first, then a press starts the resize.
  const cases = [
    [2, 400, 'w-resize'],
    [1197, 400, 'e-resize'],
    [600, 798, 's-resize'],
    [600, 2, 'n-resize'],
    [10, 2, 'nw-resize'],
    [2, 12, 'nw-resize'],
    [20, 2, 'n-resize'],
    [1190, 797, 'se-resize'],
    [3, 790, 'sw-resize'],
    [600, 400, ''],
    [1180, 2, ''], // over the close button
  ];
  for (const [cx, cy, edge] of cases) {
    await page.mouse.move(cx, cy);
    const shown = await page.evaluate(() => [...document.documentElement.classList].find((c) => c.startsWith('resize-')) || '');
    assert.equal(shown, edge ? `resize-${edge}` : '', `${cx},${cy}`);
  }
  await page.mouse.move(2, 400);
  await page.mouse.down();
  await page.mouse.up();
  await until(() => page.calls.includes('start-resize?edge=w-resize'), 'the resize call');
  assert.equal(count(page, 'start-resize'), 1);

  // A double-click on the strip's empty part maximises; on the title it
  // does not. A maximised window shows no resize borders.
  await page.dblclick('.titlebar-title');
  assert.equal(count(page, 'toggle-maximise'), 0);
  await page.mouse.dblclick(x + 200, y);
  await until(() => count(page, 'toggle-maximise') === 1, 'a maximise by double-click');
  await until(async () => (await captions(page)).max === '向下还原', 'the restore caption');
  await page.mouse.move(2, 400);
  assert.equal(await page.evaluate(() => document.documentElement.className.includes('resize-')), false);
});

test('a resize of the viewport asks for the state once it settles', async () => {
  const page = await desktopPage();
  const before = count(page, 'state');
  // Three resizes in a row (in one turn of the page, as a drag gives them
  // faster than a busy machine lets a test send viewport sizes): one call.
  await page.evaluate(() => { for (let i = 0; i < 3; i++) window.dispatchEvent(new Event('resize')); });
  await until(() => count(page, 'state') > before, 'one more state call');
  assert.equal(count(page, 'state'), before + 1, page.calls.join(' '));
  page.state.maximised = true;
  await page.setViewportSize({ width: 1100, height: 760 });
  await until(async () => (await captions(page)).max === '向下还原', 'the state shown');
});

test('a pop-out names itself in every call and refreshes no title', async () => {
  const page = await desktopPage({ query: '&popout=doc:a%20b.md' });
  await page.click('#tbMax');
  await until(() => count(page, 'toggle-maximise') === 1, 'the maximise call');
  assert.equal(count(page, 'refresh-title'), 0);
  assert.ok(page.calls.every((c) => c.endsWith('popout=doc%3Aa%20b.md')), page.calls.join(' '));
});

test('a pop-out of an item shows its name and hands the item back as it closes', async () => {
  const page = await desktopPage({ query: '&popout=' + encodeURIComponent('doc:plans/q1.md') });
  await until(async () => (await page.locator('#titlebarTitle').innerText()) === 'q1', 'the item named');
  await page.click('#tbClose');
  await until(() => count(page, 'close') === 1, 'the close call');
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('qel_popout_dockback')));
  assert.equal(stored.id, 'doc:plans/q1.md');
  assert.ok(Math.abs(stored.t - Date.now()) < 60000, JSON.stringify(stored));
});

test('the editor exports to PDF by posting one whole print document', async () => {
  const page = await desktopPage();
  let posted = null;
  await page.route('**/api/desktop/export-pdf', (route) => {
    posted = route.request().postDataJSON();
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"saved","path":"/tmp/计划.pdf"}' });
  });
  await openDoc(page, 'personal/post/计划.md');
  await page.click('.doc-bar button[aria-label="导出 PDF"]');
  await until(() => posted !== null, 'the export request');
  assert.equal(posted.name, '计划');
  assert.match(posted.html, /^<!doctype html><html lang="zh-CN"[^>]*><head><meta charset="utf-8"><title>计划<\/title>/);
  assert.ok(posted.html.includes('href="/static/css/style.css"'), posted.html);
  assert.ok(posted.html.includes('href="/static/vendor/'), 'the packaged fonts');
  assert.match(posted.html, /<h1[^>]*>计划<\/h1>[\s\S]*第一季度：整理资料库。/);
  await until(async () => (await page.locator('.toast').allInnerTexts()).some((t) => t.includes('已导出 PDF')), 'the toast');
});

test('a mind map saved as a picture goes through the save dialog route', async () => {
  const page = await desktopPage();
  let posted = null;
  await page.route('**/api/desktop/dialog/save-diagram', (route) => {
    posted = route.request().postDataJSON();
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"saved","format":"png"}' });
  });
  await page.evaluate(() => QEL.assets.libs.mindmap.load().then(() => QEL.assets.libs.mindmap.open('plans')));
  await page.waitForFunction(() => { const d = QEL.assets.libs.mindmap.doc; return d && d.editor && d.editor.map; });
  await page.evaluate(() => QEL.assets.libs.mindmap.exportPicture('plans', 'png'));
  await until(() => posted !== null, 'the save request');
  assert.equal(posted.filename, 'plans.png');
  assert.equal(posted.preferredFormat, 'png');
  assert.match(posted.text, /^<svg[\s\S]*Plans[\s\S]*<\/svg>$/);
  assert.match(posted.png, /^data:image\/png;base64,/);
  await until(async () => (await page.locator('.toast').allInnerTexts()).some((t) => t.includes('图片已保存')), 'the toast');
});

test('the browser menu only where text is edited', async () => {
  const page = await desktopPage();
  const prevented = (selector) =>
    page.evaluate((sel) => {
      const el = document.querySelector(sel);
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    }, selector);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'probe';
    document.body.appendChild(input);
  });
  assert.equal(await prevented('.titlebar-title'), true);
  assert.equal(await prevented('#probe'), false);
});
