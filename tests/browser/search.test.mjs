// The side bar's search view in the browser: Ctrl+K opens it with the
// focus in the box, typing lists the documents with marked excerpts, an
// excerpt that holds markup or script shows as inert text, arrows and Enter
// reach the results, and a result asks the workspace to open its document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cancelledByALaterQuery, until, useSuite } from './lib.mjs';

const s = useSuite({ vault: 'search', args: ['--lang', 'en-US'] });

const DOCS = {
  'personal/post/notes/db.md': '# DB\n我们的数据库很大，<img src=x onerror="window.__xss=1"> 数据库也很快 <script>window.__xss=2</script>',
  'personal/post/indexes.md': 'Indexes make the 数据库 fast <b onmouseover="window.__xss=3">bold</b>',
  'personal/post/other.md': 'Nothing to see here',
};

async function openPage(locale, theme) {
  const page = await s.newPage({ locale, reducedMotion: 'reduce' });
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && QEL.search);
  await page.evaluate(([l, t]) => Promise.all([
    QEL.api('POST', '/api/config/ui', { appearance: { theme: t } }),
    QEL.api('POST', '/api/setup/locale', { locale: l }),
  ]), [locale, theme]);
  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && QEL.search);
  return page;
}

async function saveDocs(page) {
  const saved = await page.evaluate((docs) => Promise.all(Object.entries(docs).map(([path, content]) =>
    QEL.api('POST', '/api/doc', { path, content }).then((r) => r.status))), DOCS);
  assert.deepEqual(saved, [200, 200, 200]);
}

const results = (page) => page.$$eval('#viewSearch .search-item', (els) =>
  els.map((e) => e.querySelector('.search-item-title').textContent));

test('search: results with inert marked excerpts, keys and opening', async () => {
  let page = await openPage('en-US', 'light');
  await saveDocs(page);

  await page.keyboard.press('Control+k');
  await page.waitForSelector('#viewSearch:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'searchInput');
  assert.match(await page.locator('#viewSearch').innerText(), /Type words to find documents/);
  await page.keyboard.type('数据库');
  await until(async () => (await results(page)).length === 2, 'two results');
  assert.deepEqual((await results(page)).sort(), ['DB', 'indexes']);

  // Marks are the only elements an excerpt keeps; nothing in them ran.
  const tags = await page.$$eval('#viewSearch .search-snippet *', (els) => els.map((e) => e.tagName));
  assert.ok(tags.length >= 2 && tags.every((t) => t === 'MARK'), tags.join());
  assert.equal(await page.locator('#viewSearch .search-snippet mark').first().textContent(), '数据库');
  await page.hover('#viewSearch .search-snippet');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('#viewSearch img, #viewSearch script, #viewSearch b').count(), 0);
  assert.match(await page.locator('#viewSearch').innerText(), /notes/);
  assert.doesNotMatch(await page.locator('#viewSearch').innerText(), /personal\/|\.md\b/);
  await s.screenshot(page, 'results-en-US-light');

  // Arrow down to the first result, Enter opens it; a click does the same.
  await page.evaluate(() => { window.__opened = []; QEL.on('open-doc', (d) => window.__opened.push(d.path)); });
  const first = await page.$eval('#viewSearch .search-item', (e) => e.getAttribute('title'));
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.click('#viewSearch .search-item:nth-child(2)');
  const opened = await page.evaluate(() => window.__opened);
  assert.equal(opened.length, 2);
  assert.equal(opened[0].replace(/^personal\/post\//, '').replace(/\.md$/, ''), first);
  assert.ok(opened.every((p) => p in DOCS), opened.join());

  // A query that matches nothing says so.
  await page.fill('#searchInput', 'zeppelin');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#viewSearch .side-empty >> text=No documents match');
  assert.deepEqual(page.errors, []);
  await page.context().close();

  for (const [locale, theme] of [['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    page = await openPage(locale, theme);
    await page.keyboard.press('Control+k');
    await page.fill('#searchInput', '数据库');
    await until(async () => (await results(page)).length === 2, 'two results');
    const body = await page.locator('body').innerText();
    assert.doesNotMatch(body, /\bsearch\.[a-zA-Z]/, 'a raw text key on screen');
    if (locale === 'zh-CN') assert.match(await page.locator('#viewSearch').innerText(), /搜索/);
    await s.screenshot(page, `results-${locale}-${theme}`);
    await page.context().close();
  }
});

test('search: a query superseded by a later one is cancelled', async () => {
  const page = await openPage('en-US', 'light');
  await saveDocs(page);
  await page.keyboard.press('Control+k');
  await cancelledByALaterQuery(page, '/api/search', '#searchInput', 'Nothing', '数据库',
    async () => (await results(page)).sort().join() === 'DB,indexes');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
