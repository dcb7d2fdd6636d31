// The application shell in the browser: themes before the first paint,
// contrast, key bindings and their recorder, the vault manager and the
// stale-page guard, texts in both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { contrast, startServer, until, useSuite } from './lib.mjs';

const THEMES = ['light', 'dark', 'catppuccin', 'nord', 'rosepine', 'primary', 'latte', 'dawn', 'sakura',
  'fairyfloss', 'waterleaf'];

const s = useSuite({ args: ['--lang', 'en-US'] });
const screenshot = (page, label) => s.screenshot(page, label);

// A fresh page (empty local storage) that came in through the token link.
async function openPage(options = {}) {
  const page = await s.newPage({ locale: options.locale || 'en-US', reducedMotion: 'reduce' });
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded);
  return page;
}

async function api(page, method, url, body) {
  return page.evaluate(([m, u, b]) => QEL.api(m, u, b), [method, url, body]);
}

test('the saved theme is applied before the first paint', async () => {
  const page = await openPage();
  const res = await api(page, 'POST', '/api/config/ui', { appearance: { theme: 'nord', font: 'system' } });
  assert.equal(res.status, 200);
  await page.context().close();

  // A new browser profile has nothing in local storage: the page data decides.
  const context = await s.browser.newContext();
  const fresh = await context.newPage();
  await fresh.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      window.__early = {
        theme: document.documentElement.dataset.theme,
        font: document.documentElement.dataset.font,
        bg: getComputedStyle(document.body).backgroundColor,
      };
    });
  });
  await fresh.goto(s.tokenURL);
  const early = await fresh.evaluate(() => window.__early);
  assert.equal(early.theme, 'nord');
  assert.equal(early.font, 'system');
  assert.equal(early.bg, 'rgb(46, 52, 64)');
  await context.close();
  const reset = await openPage();
  await api(reset, 'POST', '/api/config/ui', { appearance: {} });
  await reset.context().close();
});

test('the home shows once, whole, and nothing in it moves afterwards', async () => {
  const page = await s.newPage({ locale: 'en-US', reducedMotion: 'reduce' });
  // The month's preview is held back until the rest of the start is in: the
  // home must wait for it rather than show and then grow.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/report/preview', async (route) => { await held; await route.continue(); });
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && QEL.docs && QEL.docs.state.recent &&
    QEL.sticky.state.loaded && document.querySelector('#home .home-path'));
  // Unseen meanwhile (the style sheet shows it anyway three seconds in).
  const early = await page.evaluate(() => [getComputedStyle(QEL.$('home')).visibility, performance.now()]);
  assert.ok(early[0] === 'hidden' || early[1] >= 3000, early.join(' '));
  release();
  await page.waitForFunction(() => !document.documentElement.classList.contains('starting'));
  const layout = () => page.evaluate(() => ({
    fonts: document.fonts.status,
    report: !!document.querySelector('#home .report-card'),
    boxes: [...document.querySelectorAll('#home .home-inner > *, #sideViews .side-view:not([hidden])')].map((e) => {
      const r = e.getBoundingClientRect();
      return `${e.className} ${r.top} ${r.height}`;
    }),
  }));
  const shown = await layout();
  assert.equal(shown.fonts, 'loaded');
  assert.equal(shown.report, true);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(await layout(), shown);
  assert.equal(await page.locator('#home').evaluate((e) => getComputedStyle(e).visibility), 'visible');
  await page.context().close();
});

test('text meets its contrast in every theme', async () => {
  const page = await openPage();
  await page.evaluate(() => QEL.settings.open('appearance'));
  for (const theme of THEMES) {
    const colors = await page.evaluate((t) => {
      document.documentElement.dataset.theme = t;
      const cs = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      return {
        body: [cs('body', 'color'), cs('body', 'backgroundColor')],
        side: [cs('.side-item-title', 'color'), cs('.sidebar', 'backgroundColor')],
        dialog: [cs('.setting-label', 'color'), cs('#dlgSettings', 'backgroundColor')],
        muted: [cs('.side-item-sub', 'color'), cs('.sidebar', 'backgroundColor')],
        mutedDialog: [cs('.setting-desc', 'color'), cs('#dlgSettings', 'backgroundColor')],
        accent: [cs('#vaultOpenOk', 'color'), cs('#vaultOpenOk', 'backgroundColor')],
      };
    }, theme);
    for (const k of ['body', 'side', 'dialog', 'accent']) {
      const c = contrast(...colors[k]);
      assert.ok(c >= 4.5, `${theme} ${k}: ${c.toFixed(2)} (${colors[k].join(' on ')})`);
    }
    for (const k of ['muted', 'mutedDialog']) {
      const c = contrast(...colors[k]);
      assert.ok(c >= 3, `${theme} ${k}: ${c.toFixed(2)}`);
    }
  }
  await page.context().close();
});

test('a recorded shortcut works, survives a reload, and the recorder refuses what it must', async () => {
  const page = await openPage();
  await page.keyboard.press('Control+Comma');
  await page.waitForSelector('#dlgSettings[open]');
  await page.click('.settings-nav button[data-section=keys]');
  const combo = (id) => page.locator(`.keymap-combo[data-id="${id}"]`);
  const msg = page.locator('.keymap-msg');

  await combo('open-vault').click();
  await page.keyboard.press('Control+B');
  await assert.doesNotReject(msg.filter({ hasText: 'Show / hide the side bar' }).waitFor());
  await page.keyboard.press('T');
  await assert.doesNotReject(msg.filter({ hasText: 'Ctrl / Alt' }).waitFor());
  await page.keyboard.press('Control+Alt+V');
  assert.equal(await combo('open-vault').textContent(), 'Ctrl+Alt+V');
  await screenshot(page, 'settings-keys-en');

  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlgSettings', { state: 'hidden' });
  await page.keyboard.press('Control+Alt+V');
  await page.waitForSelector('#dlgVault[open]');
  await page.keyboard.press('Escape');

  await page.reload();
  await page.waitForFunction(() => QEL.prefs.loaded);
  await page.keyboard.press('Control+Alt+V');
  await page.waitForSelector('#dlgVault[open]');
  await page.keyboard.press('Escape');

  // Back to the default: the override goes, and so does the stored map.
  await page.evaluate(() => QEL.settings.open('keys'));
  await page.click('.keymap-combo[data-id="open-vault"] ~ .keymap-reset');
  assert.equal(await page.evaluate(() => localStorage.getItem('qel_keymap')), null);
  await page.context().close();
});

test('a switched-off action stays off after local storage is cleared', async () => {
  const page = await openPage();
  await page.evaluate(() => QEL.settings.open('keys'));
  await page.click('.keymap-combo[data-id="toggle-sidebar"]');
  await page.keyboard.press('Backspace');
  assert.equal(await page.locator('.keymap-combo[data-id="toggle-sidebar"]').textContent(), 'Not set');
  // Wait until the preferences carry it, then forget the browser's copy.
  await until(async () => (await api(page, 'GET', '/api/config/ui')).data.keymap?.['toggle-sidebar'] === 'none',
    'the switched-off action in the preferences');
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForFunction(() => QEL.prefs.loaded);
  await page.keyboard.press('Control+B');
  assert.equal(await page.evaluate(() => QEL.layout.sidebarVisible()), true);
  assert.equal(await page.evaluate(() => QEL.keymap.combo('toggle-sidebar')), '');

  await page.evaluate(() => QEL.settings.open('keys'));
  await page.click('text=Restore defaults');
  await until(async () => !(await api(page, 'GET', '/api/config/ui')).data.keymap, 'the key map removed');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+B');
  assert.equal(await page.evaluate(() => QEL.layout.sidebarVisible()), false);
  await page.keyboard.press('Control+B');
  await page.context().close();
});

test('the vault dialog creates a vault and the page reloads bound to it; a stale page reloads too', async () => {
  const stale = await openPage();
  const oldToken = await stale.evaluate(() => QEL_VAULT_TOKEN);
  const page = await openPage();
  await screenshot(page, 'home-en-light');
  await page.click('#vaultButton');
  await page.click('text=New vault…');
  await page.waitForSelector('#dlgVault[open]');
  await screenshot(page, 'vault-dialog-en');
  const parent = fs.mkdtempSync(path.join(s.tmp, 'parent-'));
  await page.fill('#vaultCreateName', 'Notes');
  await page.fill('#vaultCreateParent', parent + '/');
  await Promise.all([page.waitForEvent('load'), page.click('#vaultCreateOk')]);
  await page.waitForFunction(() => QEL.prefs.loaded && QEL.state.vault);
  assert.equal(await page.evaluate(() => QEL.state.vault), path.join(parent, 'Notes'));
  assert.notEqual(await page.evaluate(() => QEL_VAULT_TOKEN), oldToken);
  assert.match(await page.title(), /^Notes - /);
  assert.ok(fs.existsSync(path.join(parent, 'Notes', '.qel')));

  // The page of the old vault writes: told the vault changed, it says so
  // and comes back bound to the new one (its reload may come at any time
  // from here on).
  stale.expectErrors.push(/status of 409 .*\/api\/config\/ui$/);
  const reloaded = stale.waitForEvent('load');
  const res = await api(stale, 'POST', '/api/config/ui', { views: { wb_toolbar: 'on' } });
  assert.equal(res.status, 409);
  await stale.waitForSelector('.toast.error');
  const later = await api(stale, 'POST', '/api/config/ui', { views: { wb_toolbar: 'off' } });
  assert.equal(later.status, 503);
  await reloaded;
  await stale.waitForFunction(() => window.QEL && QEL.state.vault);
  assert.equal(await stale.evaluate(() => QEL_VAULT_TOKEN), await page.evaluate(() => QEL_VAULT_TOKEN));
  assert.deepEqual(stale.errors, []);
  assert.deepEqual(page.errors, []);
  await stale.context().close();
  await page.context().close();
});

test('English and Chinese pages show their own texts and no raw keys', async () => {
  for (const [locale, want, theme] of [['en-US', 'Recent vaults', 'dark'], ['zh-CN', '最近打开的仓库', 'light']]) {
    const page = await openPage({ locale });
    await api(page, 'POST', '/api/setup/locale', { locale });
    await page.reload();
    await page.waitForFunction(() => QEL.prefs.loaded && QEL.state.vault);
    await page.evaluate((t) => QEL.theme.set(t), theme);
    const raw = /\b(common|shell|home|theme|font|settings|keymap|vaults)\.[A-Za-z-]+/;
    const check = async (where) => {
      const text = await page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(text, raw, `${locale} ${where}`);
      const titles = await page.evaluate(() =>
        [...document.querySelectorAll('[title],[placeholder]')].map((e) => e.title + ' ' + (e.placeholder || '')).join('\n'));
      assert.doesNotMatch(titles, raw, `${locale} ${where} titles`);
    };
    // The home view lists the recent vaults once their request has answered.
    await page.waitForFunction((w) => document.body.innerText.includes(w), want);
    await check('home');
    await screenshot(page, `home-${locale}-${theme}`);
    await page.evaluate(() => QEL.vault.openDialog());
    await check('vault dialog');
    await screenshot(page, `vault-${locale}-${theme}`);
    await page.keyboard.press('Escape');
    for (const section of ['general', 'appearance', 'keys', 'about']) {
      await page.evaluate((s) => QEL.settings.open(s), section);
      await check('settings ' + section);
    }
    await screenshot(page, `settings-${locale}-${theme}`);
    await page.evaluate(() => QEL.settings.close());
    await page.click('#vaultButton');
    await check('vault menu');
    await screenshot(page, `menu-${locale}-${theme}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('a vault held by another server gives the setup screen that names it', async () => {
  // The suite's own server holds the vault it has open; a second one finds
  // it taken.
  const vault = JSON.parse((await s.get('/api/setup/status')).text()).vault;
  const second = await startServer({ tmp: fs.mkdtempSync(path.join(s.tmp, 'second-')), vaultDir: vault, args: ['--lang', 'en-US'] });
  try {
    const context = await s.browser.newContext({ reducedMotion: 'reduce' });
    const page = await context.newPage();
    // The preferences are asked for while the page learns that no vault is
    // open, and refused like every vault route then.
    page.expectErrors.push(/status of 428 .*\/api\/config\/ui$/);
    await page.goto(second.tokenURL);
    await page.waitForSelector('#dlgVault[open]');
    const hint = await page.locator('#vaultDlgHint').textContent();
    assert.match(hint, /cannot be open in two instances/);
    assert.ok(hint.includes(vault), hint);
    assert.equal(await page.locator('#vaultDlgClose').isHidden(), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#dlgVault').getAttribute('open'), '');
    await screenshot(page, 'setup-blocked-en');
    await context.close();
  } finally {
    await second.stop();
  }
});

test('the stand-alone settings page', async () => {
  await s.get('/api/setup/locale', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ locale: 'en-US' }) });
  const context = await s.browser.newContext({ reducedMotion: 'reduce' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(s.tokenURL);
  await page.goto(s.base + '/settings#appearance');
  await page.waitForSelector('.theme-card');
  await page.click('.theme-card[data-theme="dawn"]');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dawn');
  assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /\b(settings|theme|font)\.[A-Za-z]/);
  await screenshot(page, 'settings-page-dawn');
  // Its way back to the application.
  assert.equal(await page.locator('#settingsBack').innerText(), 'Back to the app');
  await Promise.all([page.waitForURL(s.base + '/'), page.click('#settingsBack')]);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && !window.QEL_SETTINGS_PAGE);
  assert.deepEqual(errors, []);
  await context.close();
});

test('both pages name one icon, and it is served', async () => {
  for (const pathname of ['/', '/settings']) {
    const html = (await s.get(pathname)).text();
    const icons = [...html.matchAll(/<link rel="icon" href="([^"]+)" type="([^"]+)">/g)];
    assert.equal(icons.length, 1, `${pathname}: ${icons.length} icons`);
    const [, href, type] = icons[0];
    const res = await s.get(href);
    assert.equal(res.status, 200, href);
    assert.equal(res.headers['content-type'], type);
    assert.match(res.text(), /^<svg [^>]*viewBox="0 0 64 64"/);
  }
});

test('the sample vault\'s hint lies over no control for 8 seconds; a switch from the vault dialog closes it', async () => {
  const page = await openPage();
  await api(page, 'POST', '/api/setup/locale', { locale: 'en-US' });
  // When the hint came and went, on the page's clock.
  await page.addInitScript(() => {
    new MutationObserver(() => {
      const on = !!document.getElementById('vaultHint');
      const h = (window.__hint ??= {});
      if (on && !h.shown) h.shown = performance.now();
      if (!on && h.shown && !h.gone) h.gone = performance.now();
    }).observe(document, { childList: true, subtree: true });
  });
  // Switched as the page does it: what the page still had to save is saved
  // first, so no write of the old vault's page lands after the switch.
  await Promise.all([page.waitForEvent('load'), page.evaluate(() => { QEL.vault.openSample('en-US'); })]);
  await page.waitForFunction(() => QEL.prefs.loaded && QEL.state.sampleLocale === 'en-US');
  const hint = page.locator('#vaultHint');
  await hint.waitFor();
  assert.equal(await hint.innerText(), 'This is a sample vault · click here to create your own');
  await page.waitForSelector('#viewExplorer:not([hidden]) .side-actions .icon-btn');
  await screenshot(page, 'sample-hint-en');
  const covered = await page.evaluate(() => {
    const box = document.getElementById('vaultHint').getBoundingClientRect();
    const controls = [...document.querySelectorAll('button, a[href], input, select, textarea, [role=button], [tabindex]')]
      .filter((el) => !el.closest('#vaultHint') && el.getClientRects().length);
    const docButtons = [...document.querySelectorAll('#viewExplorer .side-actions .icon-btn')];
    return {
      docButtons: docButtons.length,
      hidden: docButtons.filter((b) => {
        const r = b.getBoundingClientRect();
        return !b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      }).map((b) => b.title),
      under: controls.filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width && r.height && r.left < box.right && box.left < r.right && r.top < box.bottom && box.top < r.bottom;
      }).map((el) => el.outerHTML.slice(0, 80)),
    };
  });
  assert.deepEqual(covered, { docButtons: 3, hidden: [], under: [] });
  await hint.waitFor({ state: 'detached', timeout: 30000 });
  const { shown, gone } = await page.evaluate(() => window.__hint);
  assert.ok(gone - shown >= 7900, `the hint stayed ${Math.round(gone - shown)} ms`);

  // Clicked, it opens the vault dialog.
  await page.reload();
  await page.waitForFunction(() => QEL.prefs.loaded && QEL.state.sampleLocale === 'en-US');
  await hint.click();
  await page.waitForSelector('#dlgVault[open]');
  assert.equal(await hint.count(), 0);

  // A switch from the dialog reloads into the other vault without it. The
  // preferences changed just before (the dismissed hint, a theme) are saved
  // before the switch, not refused as the old vault's afterwards: the hint
  // stays dismissed, being a preference of every vault.
  await api(page, 'POST', '/api/setup/locale', { locale: 'zh-CN' });
  await page.evaluate(() => QEL.theme.set('dark'));
  await Promise.all([page.waitForEvent('load'), page.click('#vaultSampleZh')]);
  await page.waitForFunction(() => QEL.prefs.loaded && QEL.state.sampleLocale === 'zh-CN');
  assert.equal(await page.locator('#dlgVault').getAttribute('open'), null);
  const saved = await page.evaluate(() => [QEL.prefs.data.views.vault_hint, QEL.prefs.data.appearance.theme]);
  assert.deepEqual(saved, ['on', 'dark']);
  assert.equal(await hint.count(), 0);
  // Not yet seen, it shows in the page's language.
  await api(page, 'POST', '/api/config/ui', { views: { vault_hint: 'off' } });
  await page.reload();
  assert.equal(await hint.innerText(), '这是示例仓库 · 点这里创建你自己的仓库');
  await page.waitForSelector('.home-docs .home-rows .home-row');
  await screenshot(page, 'sample-hint-zh-dark');
  await page.evaluate(() => QEL.theme.set('light'));
  await api(page, 'POST', '/api/setup/locale', { locale: 'en-US' });

  await page.evaluate(() => QEL.vault.openDialog());
  await Promise.all([page.waitForEvent('load'), page.click(`#vaultDlgRecent .vault-row-main[title="${s.vaultDir}"]`)]);
  await page.waitForFunction((v) => QEL.prefs.loaded && QEL.state.vault === v, s.vaultDir);
  assert.equal(await page.locator('#dlgVault').getAttribute('open'), null);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
