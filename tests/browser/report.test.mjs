// The monthly report in the browser, on the English sample vault (its
// documents are new this month): the home screen's preview card and the
// open-report action show the current month, the picker a stored month,
// a refresh shows its progress line and then the new report, a document
// opens from the report; the page in a light and a dark theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chooseLook, openApp, openAppIn, treeFiles, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const s = useSuite({ vault: 'sample', args: ['--lang', 'en-US'], files: treeFiles(path.join(ROOT, 'sample_vault_en')) });

const reportShown = (page) => page.waitForFunction(() => {
  const v = document.getElementById('reportView');
  return v && !v.hidden && !QEL.report.state.loading && v.querySelector('.report-month');
});

test('open-report shows the current month, the picker a stored one, and a document opens from it', async () => {
  const current = JSON.parse((await s.get('/api/report/months')).text()).current;
  assert.equal((await s.get('/api/report/monthly?month=2020-01')).status, 200);

  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page);
  // The card previews the current month before any report is stored.
  const card = page.locator('.home-report .report-card');
  await card.waitFor();
  assert.equal(await card.getAttribute('data-month'), current);
  assert.match(await card.locator('.report-card-figures').textContent(), /^\d+ new · 0 updated · \d+ new topics$/);

  // The action, bound to a key of the user's choice.
  await page.evaluate(() => { localStorage.setItem('qel_keymap', JSON.stringify({ 'open-report': 'Alt+R' })); QEL.keymap.load(); });
  await page.keyboard.press('Alt+R');
  await reportShown(page);
  assert.equal(await page.locator('#reportView .report-picker').inputValue(), current);
  const data = await page.evaluate(() => QEL.report.state.data);
  assert.equal(data.month, current);
  assert.ok(data.stats.new_docs > 0, 'the sample documents are new this month');
  assert.equal(await page.locator('#reportView [data-section="new_docs"] .report-doc').count(), data.new_docs.length);
  assert.equal(await page.locator('#reportView [data-section="contradictions"] .report-empty').textContent(), 'No notes were found to disagree.');
  await s.screenshot(page, 'report-light');

  // The picker lists the stored month and shows it.
  await until(() => page.evaluate(() => [...document.querySelectorAll('#reportView .report-picker option')].some((o) => o.value === '2020-01')), 'the stored month in the picker');
  await page.locator('#reportView .report-picker').selectOption('2020-01');
  await page.waitForFunction(() => QEL.report.state.data && QEL.report.state.data.month === '2020-01' && !QEL.report.state.loading);
  assert.equal(await page.locator('#reportView .report-month').textContent(), 'January 2020');
  assert.equal(await page.locator('#reportView [data-section="new_docs"] .report-empty').textContent(), 'No new documents this month.');

  // Back to this month; a document of the report opens in the editor.
  await page.locator('#reportView .report-picker').selectOption(current);
  await page.waitForFunction((m) => QEL.report.state.data.month === m && !QEL.report.state.loading, current);
  const first = data.new_docs[0];
  await page.locator('#reportView [data-section="new_docs"] .report-doc').first().click();
  await page.waitForFunction((p) => QEL.docEditor.currentPath() === p, first.rel_path);
  assert.ok(await page.locator('#reportView').isHidden());
});

test('a refresh shows its progress, then the new report', async () => {
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page);
  await page.locator('.home-report .report-card').click();
  await reportShown(page);
  const before = await page.evaluate(() => QEL.report.state.data.generated_at);

  // The regeneration is held until the progress line has been seen.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route((url) => url.pathname === '/api/report/monthly' && url.searchParams.get('refresh') === '1', async (route) => {
    await held;
    await route.continue();
  });
  await page.locator('#reportView .report-toolbar button', { hasText: 'Regenerate' }).click();
  const status = page.locator('#reportView .report-status.busy');
  await status.waitFor();
  assert.match(await status.textContent(), /^Regenerating the report for .+\d+ s$/);
  assert.ok(await page.locator('#reportView .report-toolbar button', { hasText: 'Regenerate' }).isDisabled());
  await s.screenshot(page, 'report-refreshing');
  release();
  await page.waitForFunction((b) => !QEL.report.state.loading && QEL.report.state.data.generated_at !== b, before);
  assert.ok(await page.locator('#reportView .report-status').isHidden());
  assert.ok(await page.locator('#reportView .report-toolbar button', { hasText: 'Regenerate' }).isEnabled());
});

test('the report and the card in a dark theme and in Chinese', async () => {
  for (const [locale, theme] of [['en-US', 'dark'], ['zh-CN', 'dawn']]) {
    const page = await openAppIn(s, locale, theme);
    const card = page.locator('.home-report .report-card');
    await card.waitFor();
    await card.scrollIntoViewIfNeeded();
    await s.screenshot(page, `report-home-${locale}-${theme}`);
    await card.click();
    await reportShown(page);
    const month = await page.locator('#reportView .report-month').textContent();
    if (locale === 'zh-CN') assert.match(month, /^\d{4} 年 \d{1,2} 月$/);
    await s.screenshot(page, `report-${locale}-${theme}`);
    // The lists further down.
    await page.locator('#reportView [data-section="blind_spots"]').scrollIntoViewIfNeeded();
    await s.screenshot(page, `report-${locale}-${theme}-end`);
  }
});

// The report lists the first twelve new documents; the list says how many
// it leaves out, and its count is of them all.
test('a list cut short says how many it leaves out, in both languages', async () => {
  const before = JSON.parse((await s.get('/api/report/monthly')).text()).stats.new_docs;
  const extra = Math.max(0, 15 - before);
  for (let i = 0; i < extra; i++) {
    const r = await s.get('/api/doc', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: `personal/post/More/Note ${i + 1}.md`, content: `# Note ${i + 1}\n\nSome text.\n` }) });
    assert.equal(r.status, 200, r.text());
  }
  const report = JSON.parse((await s.get('/api/report/monthly?refresh=1')).text());
  const total = report.stats.new_docs, listed = report.new_docs.length;
  assert.ok(total > listed, `${total} new documents, ${listed} listed`);
  for (const [locale, more] of [['en-US', `${total - listed} more not listed`], ['zh-CN', `还有 ${total - listed} 篇未列出`]]) {
    const page = await openAppIn(s, locale, 'light');
    await page.locator('.home-report .report-card').click();
    await reportShown(page);
    const section = page.locator('#reportView [data-section="new_docs"]');
    assert.equal(await section.locator('.report-count').textContent(), String(total));
    assert.equal(await section.locator('.report-doc').count(), listed);
    assert.equal(await section.locator('.report-more').textContent(), more);
    // The lists that are whole say nothing of the kind.
    assert.equal(await page.locator('#reportView [data-section="neglected"] .report-more').count(), 0);
    await section.scrollIntoViewIfNeeded();
    await s.screenshot(page, `report-more-${locale}`);
    await page.context().close();
  }
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
});
