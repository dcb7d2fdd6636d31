// The sticky-note wall in the browser: the wall and its cards in both
// languages and in a light and a dark theme, a new card reaching its file,
// two windows of one vault staying in step, the assistant's change winning
// over a stale wall, and the undo of an assistant change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chooseLook, until, useSuite } from './lib.mjs';

const card = (id, fields, text) =>
  ['---', ...Object.entries(fields).map(([k, v]) => `${k}: ${v}`), '---', '', text, ''].join('\n');

const s = useSuite({
  vault: 'sticky',
  args: ['--lang', 'en-US'],
  expectErrors: [{ pattern: /status of 404 .*\/x$/, reason: 'the shopping card holds <img src=x onerror=...>: its image is asked for and missing' }],
  files: {
    'personal/sticky/aa000001.md': card('aa000001', { color: 'yellow', look: 'tape-top', col: 0, row: 0, pinned: true, updated: '2026-09-01T08:00', seq: 0 },
      '## Shopping\n\n- [x] bread\n- [ ] milk <img src=x onerror="window.__xss=1">'),
    'personal/sticky/aa000002.md': card('aa000002', { color: 'blue', look: 'tape-diag', col: 1, row: 0, updated: '2026-09-02T10:30', seq: 1 },
      '**Call Anna** about the [plan](https://example.com/plan) and `v2`'),
    'personal/sticky/aa000003.md': card('aa000003', { list: 'Ideas', color: 'purple', seq: 2 }, '> A quiet idea'),
    // One card of every look, side by side and one above another.
    ...Object.fromEntries(['tape-top', 'tape-two', 'tape-diag', 'tape-corners', 'tape-side'].map((look, i) => [
      `personal/sticky/bb00000${i}.md`,
      card(`bb00000${i}`, { list: 'Looks', color: ['yellow', 'green', 'pink', 'blue', 'gray'][i], look, col: i % 3, row: Math.floor(i / 3),
        pinned: i === 1, updated: `2026-08-0${i + 1}T09:1${i}`, seq: 3 + i },
      `**${look}**\n\n` + 'A line of text that runs on to the end of the card. '.repeat(i + 2)),
    ])),
  },
});

// A second window of the same browser profile (shared local storage).
async function secondWindow(page) {
  const other = await page.context().newPage();
  other.errors = [];
  other.on('pageerror', (e) => other.errors.push(e));
  return other;
}

async function openWall(page) {
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.sticky && QEL.sticky.state.loaded);
  await page.click('.activity-btn[data-view="sticky"]');
  await page.waitForSelector('#stickyWall:not([hidden]) .sticky-card');
}

const cardFile = (id) => path.join(s.vaultDir, 'personal/sticky', id + '.md');
const texts = (page) => page.$$eval('#stickyWall .sticky-card', (els) => els.map((e) => e.dataset.id));

test('the wall shows its cards in both languages and in light and dark themes', async () => {
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await s.newPage({ locale, reducedMotion: 'reduce' });
    await chooseLook(s, page, locale, theme);
    await openWall(page);
    assert.deepEqual(await texts(page), ['aa000001', 'aa000002']);
    // Markdown rendered and sanitised; the script in the card never ran.
    assert.equal(await page.locator('.sticky-card[data-id="aa000002"] strong').textContent(), 'Call Anna');
    assert.equal(await page.locator('.sticky-card[data-id="aa000001"] input[type=checkbox]:checked').count(), 1);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('.sticky-card img[onerror]').count(), 0);
    const body = await page.locator('body').innerText();
    assert.doesNotMatch(body, /\bsticky\.[a-zA-Z]/, 'a raw text key on screen');
    assert.match(body, locale === 'en-US' ? /Snap to grid/ : /网格吸附/);
    await page.hover('.sticky-card[data-id="aa000002"]');
    await s.screenshot(page, `wall-${locale}-${theme}`);
    // The other list and its archive.
    await page.click('.sticky-list-item:nth-child(2)');
    await until(async () => (await texts(page)).join() === 'aa000003', 'the Ideas list');
    await s.screenshot(page, `list-${locale}-${theme}`);
    await page.click('.sticky-list-item:nth-child(3)');
    await until(async () => (await texts(page)).length === 5, 'the Looks list');
    await s.screenshot(page, `looks-${locale}-${theme}`);
    await page.click('.sticky-list-item:nth-child(1)');
    await page.goto(s.tokenURL);
    await page.waitForFunction(() => QEL.sticky && QEL.sticky.state.loaded);
    await s.screenshot(page, `home-${locale}-${theme}`);
    assert.equal(await page.locator('.home-card.sticky-home').count(), 2);
    await page.context().close();
  }
  // Back to English for the cases below.
  const page = await s.newPage();
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded);
  await page.evaluate(() => Promise.all([
    QEL.api('POST', '/api/config/ui', { appearance: { theme: 'light' } }),
    QEL.api('POST', '/api/setup/locale', { locale: 'en-US' }),
  ]));
  await page.context().close();
});

test('a new card reaches its file and two windows stay in step', async () => {
  const a = await s.newPage();
  const b = await secondWindow(a);
  await openWall(a);
  await openWall(b);

  await a.click('#stickyWall .sticky-toolbar .btn.primary');
  const editor = a.locator('.sticky-card.editing textarea');
  await editor.fill('Water the plants');
  await editor.press('Escape');
  const id = await a.evaluate(() => QEL.sticky.state.cards[QEL.sticky.state.cards.length - 1].id);
  assert.match(id, /^[0-9a-f]{8}$/);
  // The card is written when it is made, then again with its text.
  const read = () => (fs.existsSync(cardFile(id)) ? fs.readFileSync(cardFile(id), 'utf8') : '');
  await until(() => read().includes('Water the plants'), 'the new card file with its text');
  const file = read();
  assert.match(file, /\nlook: tape-top\n/);
  assert.match(file, /\n\nWater the plants\n$/);
  // The default list has no name in the file, in either language.
  assert.doesNotMatch(file, /\nlist:/);
  await s.screenshot(a, 'new-card');

  // A deletion in one window leaves the other's wall without the card.
  await b.evaluate(() => QEL.sticky.load());
  await until(async () => (await texts(b)).includes(id), 'the card in the second window');
  await a.hover(`.sticky-card[data-id="${id}"]`);
  await a.click(`.sticky-card[data-id="${id}"] .sticky-tools .icon-btn:last-child`);
  await a.click('#confirmOk');
  await until(async () => !(await texts(b)).includes(id), 'the deletion in the second window');
  await until(() => !fs.existsSync(cardFile(id)), 'the card file removed');
  // The second window's next save does not bring it back.
  await b.evaluate(() => { QEL.sticky.state.cards[0].pinned = false; return QEL.sticky.save(); });
  assert.equal(fs.existsSync(cardFile(id)), false);

  // Archived, it leaves the wall for the archive; taken back, it is placed anew.
  await a.hover('.sticky-card[data-id="aa000002"]');
  await a.click('.sticky-card[data-id="aa000002"] .sticky-tools .icon-btn:nth-child(4)');
  await a.click('#confirmOk');
  await a.click('.sticky-archive-head');
  await a.waitForSelector('.sticky-archived');
  await s.screenshot(a, 'archive');
  await until(() => /archived: true/.test(fs.readFileSync(cardFile('aa000002'), 'utf8')), 'the archived card saved');
  await a.click('.sticky-archived .icon-btn');
  await until(async () => (await texts(a)).includes('aa000002'), 'the card back on the wall');
  const back = await a.evaluate(() => QEL.sticky.state.cards.find((c) => c.id === 'aa000002'));
  assert.equal(back.archived, false);
  assert.ok(back.col >= 0 && back.row >= 0, 'placed again');
  assert.deepEqual(a.errors.concat(b.errors).map(String), []);
  await a.context().close();
});

test('the assistant wins over a stale wall, and its change can be undone in every window', async () => {
  const a = await s.newPage();
  const b = await secondWindow(a);
  await openWall(a);
  await openWall(b);
  const id = 'aa000002';
  const before = await a.evaluate((i) => QEL.sticky.state.cards.find((c) => c.id === i).text, id);

  // Changed behind the wall's back: the wall's next save learns the text.
  let res = await s.get('/api/stickies/apply', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id, text: 'Assistant: call Anna on Monday', expect: before }),
  });
  assert.equal(res.status, 200);
  // The wall's save names the revision it knew: refused, the wall takes the
  // text in and saves its colour over the new file.
  a.expectErrors.push(/status of 409 .*\/api\/stickies$/);
  assert.equal(await a.evaluate((i) => { QEL.sticky.state.cards.find((c) => c.id === i).color = 'green'; return QEL.sticky.save(); }, id), true);
  await until(async () => (await a.locator(`.sticky-card[data-id="${id}"] .sticky-body`).innerText()).includes('Monday'), 'the assistant text');
  assert.match(fs.readFileSync(cardFile(id), 'utf8'), /color: green[\s\S]*ai_rev: 1\n[\s\S]*Monday/);

  // A confirmed proposal: the page applies it and tells the other window.
  const after = 'Assistant: call Anna on Tuesday';
  res = await a.evaluate(([i, t, e]) => QEL.api('POST', '/api/stickies/apply', { id: i, text: t, expect: e }).then((r) => {
    if (r.ok) QEL.sticky.adopt(r.data.sticky);
    return r;
  }), [id, after, 'Assistant: call Anna on Monday']);
  assert.equal(res.status, 200);
  await until(async () => (await b.locator(`.sticky-card[data-id="${id}"] .sticky-body`).innerText()).includes('Tuesday'), 'the change in the second window');

  // Undo: both windows and the file go back to the text before.
  assert.equal(await a.evaluate(([i, t, e]) => QEL.sticky.revert(i, t, e), [id, 'Assistant: call Anna on Monday', after]), true);
  for (const page of [a, b]) {
    await until(async () => (await page.locator(`.sticky-card[data-id="${id}"] .sticky-body`).innerText()).includes('Monday'), 'the undo');
  }
  assert.match(fs.readFileSync(cardFile(id), 'utf8'), /Monday/);
  await s.screenshot(a, 'after-undo');

  // Undoing again finds the text changed: refused, the card stays current.
  a.expectErrors.push(/status of 409 .*\/api\/stickies\/revert$/);
  assert.equal(await a.evaluate(([i, t, e]) => QEL.sticky.revert(i, t, e), [id, 'Assistant: call Anna on Monday', after]), false);
  await a.waitForSelector('.toast.error');
  assert.match(await a.locator('.toast.error').last().innerText(), /undo was not applied/);
  // While the card is being edited, undo is refused before any request.
  await a.dblclick(`.sticky-card[data-id="${id}"] .sticky-body`);
  assert.equal(await a.evaluate(([i]) => QEL.sticky.revert(i, 'x', 'y'), [id]), false);
  assert.deepEqual(a.errors.concat(b.errors).map(String), []);
  await a.context().close();
});

test('no tape reaches towards another card, and a card\'s tools leave its date whole, pointed at or edited', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openWall(page);
  await page.click('.sticky-list-item:nth-child(3)');
  await until(async () => (await texts(page)).length === 5, 'the Looks list');
  await page.evaluate(() => document.fonts.ready);

  // Each tape as the page draws it: the rotated box of every strip.
  const tapes = await page.evaluate(() => [...document.querySelectorAll('#stickyWall .sticky-card')].flatMap((card) =>
    [[card, '::before'], [card, '::after'], [card.querySelector('.sticky-bar'), '::before'], [card.querySelector('.sticky-bar'), '::after']]
      .map(([el, pseudo]) => [el, getComputedStyle(el, pseudo)])
      .filter(([, cs]) => cs.display !== 'none' && cs.content !== 'none')
      .map(([, cs]) => {
        const c = card.getBoundingClientRect();
        const [w, h] = [parseFloat(cs.width), parseFloat(cs.height)];
        const left = cs.left !== 'auto' ? parseFloat(cs.left) : c.width - parseFloat(cs.right) - w;
        const top = cs.top !== 'auto' ? parseFloat(cs.top) : c.height - parseFloat(cs.bottom) - h;
        const m = new DOMMatrix(cs.transform === 'none' ? undefined : cs.transform);
        const [cx, cy] = [c.left + left + w / 2, c.top + top + h / 2];
        const pts = [[-w / 2, -h / 2], [w / 2, -h / 2], [w / 2, h / 2], [-w / 2, h / 2]].map(([x, y]) => m.transformPoint({ x, y }));
        const xs = pts.map((p) => cx + p.x), ys = pts.map((p) => cy + p.y);
        return { id: card.dataset.id, box: [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)] };
      })));
  const cards = await page.$$eval('#stickyWall .sticky-card', (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { id: e.dataset.id, box: [r.left, r.top, r.right, r.bottom] };
  }));
  // Every strip lies across its card's edge and stays within half the 18 px
  // between cards: none reaches over the gap towards a neighbour.
  const grown = (b, d) => [b[0] - d, b[1] - d, b[2] + d, b[3] + d];
  const within = (a, b) => a[0] >= b[0] && a[1] >= b[1] && a[2] <= b[2] && a[3] <= b[3];
  assert.equal(tapes.length, 1 + 2 + 2 + 4 + 1, 'strips of the five looks');
  for (const tape of tapes) {
    const own = cards.find((c) => c.id === tape.id).box;
    assert.ok(!within(tape.box, own), `a tape of ${tape.id} crosses its edge: ${tape.box} in ${own}`);
    assert.ok(within(tape.box, grown(own, 9)), `a tape of ${tape.id} reaches more than 9 px out: ${tape.box} around ${own}`);
  }

  // The pinned card with a strip on its top left corner, and a plain one,
  // at the smallest and the largest font scale: pointed at, its tools show
  // beside the date; edited, too.
  const dateAndTools = (id) => page.evaluate((id) => {
    const card = document.querySelector(`.sticky-card[data-id="${id}"]`);
    const date = card.querySelector('.sticky-date');
    const range = document.createRange();
    range.selectNodeContents(date);
    const text = range.getBoundingClientRect();
    const tools = card.querySelector('.sticky-tools');
    const r = tools.getBoundingClientRect();
    const y = (text.top + text.bottom) / 2;
    const xs = [0.02, 0.5, 0.98].map((f) => text.left + f * text.width);
    return {
      whole: date.scrollWidth <= date.clientWidth,
      free: !(r.left < text.right && text.left < r.right && r.top < text.bottom && text.top < r.bottom),
      shown: [...tools.querySelectorAll('.icon-btn')].every((b) => getComputedStyle(b).opacity === '1') && r.width > 100,
      atDate: xs.map((x) => date.contains(document.elementFromPoint(x, y))),
    };
  }, id);
  const clear = { whole: true, free: true, shown: true, atDate: [true, true, true] };
  for (const scale of ['1', '1.25']) {
    await page.evaluate((v) => document.documentElement.style.setProperty('--font-scale', v), scale);
    for (const id of ['bb000001', 'bb000004']) {
      // At rest only a pinned card's pin shows, on the date's line.
      await page.mouse.move(1, 1);
      await until(async () => (await page.$$eval(`.sticky-card[data-id="${id}"] .sticky-tools .icon-btn`,
        (bs) => bs.filter((b) => getComputedStyle(b).opacity !== '0').length)) === (id === 'bb000001' ? 1 : 0), `${id} at rest`);
      const line = await page.$eval(`.sticky-card[data-id="${id}"]`, (c) => {
        const d = c.querySelector('.sticky-date').getBoundingClientRect(), t = c.querySelector('.sticky-tools').getBoundingClientRect();
        return t.top < d.bottom && d.top < t.bottom;
      });
      if (scale === '1') assert.ok(line, `${id}: the tools share the date's line`);
      const before = await page.$eval(`.sticky-card[data-id="${id}"] .sticky-body`, (b) => b.getBoundingClientRect().top);
      await page.hover(`.sticky-card[data-id="${id}"] .sticky-body`);
      await until(async () => (await dateAndTools(id)).shown, `the tools of ${id} shown`);
      assert.deepEqual(await dateAndTools(id), clear, `${id} pointed at, at scale ${scale}`);
      assert.equal(await page.$eval(`.sticky-card[data-id="${id}"] .sticky-body`, (b) => b.getBoundingClientRect().top), before,
        'the text does not move when the tools show');
      if (scale === '1' && id === 'bb000001') await s.screenshot(page, 'hover');
      await page.dblclick(`.sticky-card[data-id="${id}"] .sticky-body`);
      await page.waitForSelector(`.sticky-card.editing[data-id="${id}"] textarea:focus`);
      assert.deepEqual(await dateAndTools(id), clear, `${id} edited, at scale ${scale}`);
      if (scale === '1' && id === 'bb000001') await s.screenshot(page, 'editing');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sticky-card.editing', { state: 'detached' });
    }
  }
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
});
