// Each page speaks one language: the English page over the English sample
// vault and the Chinese page over the Chinese one hold no text of the other
// language in the main views (home, a document, search, the AI settings,
// the trash and history dialogs, whiteboard, sheet, mind map, sticky wall,
// the stand-alone settings page), nor in the toasts of a trash restore.
//
// English page: no CJK character in any visible text, option, title,
// label, placeholder or editor tooltip, except where an element says it is
// in another language (lang="zh-CN", the language picker's own name).
// Chinese page: none of the English texts it could leak: the page's own
// English texts of two words or more, the catalogue's English texts, the
// preset names and notes, and the vendor editors' English texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, until, useSuite, writeFiles } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function tree(dir, base = dir, out = {}) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) tree(p, base, out);
    else out[path.relative(base, p)] = fs.readFileSync(p);
  }
  return out;
}

const SAMPLES = {
  'en-US': {
    files: tree(path.join(ROOT, 'sample_vault_en')),
    doc: 'personal/post/Getting started/Welcome.md',
    trashed: 'personal/post/Writing/Markdown basics.md',
    query: 'links',
    whiteboard: 'Projects/Cataloguing flow',
    sheet: 'Projects/Book list',
    mindmap: 'Projects/Catalogue plan',
    restored: ['Document restored', 'Restored'],
  },
  'zh-CN': {
    files: tree(path.join(ROOT, 'sample_vault')),
    doc: 'personal/post/入门/欢迎使用.md',
    trashed: 'personal/post/写作/Markdown速查.md',
    query: '链接',
    whiteboard: '项目/藏书整理流程',
    sheet: '项目/藏书清单',
    mindmap: '项目/藏书整理计划',
    restored: ['文档已恢复', '已恢复'],
  },
};

const s = useSuite({ vault: 'sample-en', files: SAMPLES['en-US'].files, args: ['--lang', 'en-US'] });

// The English texts a Chinese page could leak. Texts of two words or more
// only (single words such as "OpenAI" or "Markdown" are also names), and
// none that the Chinese sample vault itself holds.
function englishLeaks(pageTexts) {
  const zhVault = Object.values(SAMPLES['zh-CN'].files).map((b) => b.toString('utf8')).join('\n');
  const catalogue = JSON.parse(fs.readFileSync(path.join(ROOT, 'src/localize/catalog/messages.json'), 'utf8'));
  const texts = new Set();
  const add = (text) => {
    // A text's fixed part: up to its first placeholder or verb.
    const head = text.split(/\{\{|%[-+# 0-9.]*[a-zA-Z]/)[0].replace(/[\s:.(]+$/, '').trim();
    if (head.split(/\s+/).length >= 2 && /[a-z]{3}/.test(head) && !zhVault.includes(head)) texts.add(head);
  };
  for (const [id, entry] of Object.entries(catalogue)) {
    if (entry['en-US'] !== entry['zh-CN'] && !id.startsWith('cli.')) add(entry['en-US']);
  }
  pageTexts.forEach(add);
  // The vendor editors' own English, as their English pages show it.
  ['Loading scene', 'Zoom settings', 'Keyboard Shortcuts', 'Format as currency', 'Clear Format', 'Font size',
    'Keep selected tool active after drawing', 'Hand (panning tool)', 'Insert image', 'More tools', 'Zoom in',
    'Reset zoom', 'Canvas actions'].forEach(add);
  return [...texts];
}

// Everything a person could read in the page or its tooltips: visible text,
// the options of every list, titles, labels, placeholders and the editors'
// tooltip elements. Elements that declare another language are left out.
async function pageTexts(page) {
  return page.evaluate((lang) => {
    const foreign = (el) => {
      const tagged = el.closest('[lang]');
      return tagged && tagged !== document.documentElement && tagged.getAttribute('lang') !== lang;
    };
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !n.textContent.trim() || foreign(el) || /^(SCRIPT|STYLE|TEMPLATE)$/.test(el.tagName)) continue;
      const tip = el.closest('.fortune-tooltip, option');
      if (tip || el.checkVisibility({ visibilityProperty: true, opacityProperty: false })) out.push(n.textContent.trim());
    }
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], [data-tips], [alt]')) {
      if (foreign(el)) continue;
      for (const a of ['title', 'aria-label', 'placeholder', 'data-tips', 'alt']) {
        const v = el.getAttribute(a);
        if (v && v.trim()) out.push(`${v.trim()}  [${a} of ${el.tagName.toLowerCase()}.${el.className}]`);
      }
    }
    return out;
  }, await page.evaluate(() => QEL.state.locale));
}

// Checks one view; `leaks` is the list of English texts for a Chinese page.
async function check(page, locale, where, leaks) {
  const texts = await pageTexts(page);
  if (locale === 'en-US') {
    const cjk = texts.filter((t) => /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/.test(t));
    assert.deepEqual(cjk, [], `Chinese text in the English page, ${where}`);
  } else {
    const joined = texts.join('\n');
    const found = leaks.filter((t) => joined.includes(t));
    assert.deepEqual(found, [], `English text in the Chinese page, ${where}`);
    // A vault has one name in the page.
    assert.deepEqual(texts.filter((t) => t.includes('资料库')), [], `资料库 beside 仓库, ${where}`);
  }
  const raw = /\b(?:common|shell|home|settings|keymap|vaults|ai|assets|trash|history|docs|sticky|search)\.[a-z]+[A-Z]\w*/;
  assert.doesNotMatch(texts.join('\n'), raw, `a raw text key, ${where}`);
}

async function openPage(server, locale) {
  const context = await s.browser.newContext({ locale, viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' });
  s.contexts.push(context);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.goto(server.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded && QEL.assets && QEL.docs);
  await page.evaluate(() => {
    window.__toasts = [];
    const toast = QEL.toast;
    QEL.toast = function (text) { window.__toasts.push(String(text)); return toast.apply(this, arguments); };
  });
  return page;
}

async function openAsset(page, kind, name, ready) {
  await page.evaluate((k) => QEL.views.show(k), kind);
  await page.evaluate(([k, p]) => QEL.emit('open-asset', { kind: k, path: p }), [kind, name]);
  await page.waitForSelector(ready);
  await page.waitForTimeout(300);
}

// The whiteboard while its editor loads its language (held back here): the
// page's own loading line shows, not the editor's English one.
async function whiteboardStarting(page, locale, name) {
  let release;
  const held = new Promise((r) => (release = r));
  const chunk = new RegExp(`/excalidraw-[^/]+/${locale}-[^/]+\\.mjs$`);
  await page.route(chunk, async (route) => {
    await held;
    await route.continue();
  });
  await page.evaluate(() => QEL.views.show('whiteboard'));
  await page.evaluate((p) => QEL.emit('open-asset', { kind: 'whiteboard', path: p }), name);
  try {
    await page.waitForSelector('#whiteboardPane .asset-editor > .LoadingMessage', { state: 'attached' });
    await s.screenshot(page, `whiteboard-starting-${locale}`);
    return await page.locator('#whiteboardPane .asset-stage').innerText();
  } finally {
    release();
  }
}

async function walk(server, locale, theme) {
  const sample = SAMPLES[locale];
  const page = await openPage(server, locale);
  assert.equal(await page.evaluate(() => QEL.state.locale), locale);
  await page.evaluate((t) => QEL.theme.set(t), theme);
  // The page's English texts that are not also its Chinese ones ("Rosé Pine").
  const leaks = englishLeaks(await page.evaluate(() => {
    const texts = (o, out = []) => {
      Object.values(o).forEach((v) => (typeof v === 'string' ? out.push(v) : texts(v, out)));
      return out;
    };
    const zh = new Set(texts(window.QEL_MESSAGES['zh-CN']));
    return texts(window.QEL_MESSAGES['en-US']).filter((v) => !zh.has(v));
  }));
  const shot = (view) => s.screenshot(page, `${view}-${locale}-${theme}`);
  if (locale === 'zh-CN') {
    const named = await page.evaluate(() => JSON.stringify(window.QEL_MESSAGES['zh-CN']).match(/.{0,12}资料库.{0,12}/g));
    assert.equal(named, null, 'the page\'s Chinese texts call a vault 仓库');
  }

  await check(page, locale, 'home', leaks);
  await shot('home');

  await page.evaluate((p) => QEL.docs.open(p), sample.doc);
  await page.waitForFunction((p) => document.body.innerText.includes(p.split('/').pop().replace(/\.md$/, '')), sample.doc);
  await page.waitForTimeout(500);
  await check(page, locale, 'document', leaks);
  await shot('document');

  await page.evaluate(() => QEL.views.show('search'));
  await page.fill('#searchInput', sample.query);
  await page.keyboard.press('Enter');
  await until(() => page.$('#viewSearch .search-item'), 'search results');
  await check(page, locale, 'search', leaks);
  await shot('search');

  // The AI settings with two presets picked: their names and notes.
  await page.evaluate(() => QEL.settings.open('ai'));
  await page.waitForSelector('#aiProvider-chat');
  await check(page, locale, 'AI settings', leaks);
  for (const preset of ['custom', 'volcengine']) {
    await page.selectOption('#aiProvider-chat', preset);
    await page.waitForSelector('.ai-slot[data-slot="chat"] .field-hint');
    const note = await page.locator('.ai-slot[data-slot="chat"] .field-hint').first().innerText();
    assert.ok(note.length > 20, `the ${preset} note: ${note}`);
    await check(page, locale, `AI settings, ${preset}`, leaks);
  }
  await shot('ai-settings');
  await page.evaluate(() => QEL.settings.close());

  // A document and a whiteboard into the trash and back: the dialog and
  // the toasts of both restores.
  const del = await page.evaluate(([doc, board]) => Promise.all([
    QEL.api('DELETE', '/api/doc?' + new URLSearchParams({ path: doc })),
    QEL.api('DELETE', '/api/whiteboard?' + new URLSearchParams({ name: board })),
  ]).then((r) => r.map((x) => x.status)), [sample.trashed, sample.whiteboard]);
  assert.deepEqual(del, [200, 200]);
  await page.evaluate(() => QEL.trash.open());
  await until(async () => (await page.$$('.trash-entry')).length === 2, 'two trash entries');
  await check(page, locale, 'trash', leaks);
  await shot('trash');
  for (let i = 0; i < 2; i++) {
    await page.click('.trash-entry .trash-restore');
    await until(async () => (await page.evaluate(() => window.__toasts.length)) === i + 1, 'the restore toast');
    await until(async () => (await page.$$('.trash-entry')).length === 1 - i, 'the entry gone');
  }
  assert.deepEqual((await page.evaluate(() => window.__toasts)).sort(), [...sample.restored].sort());
  await page.keyboard.press('Escape');

  await page.evaluate((p) => QEL.history.open('doc', p), sample.doc);
  await page.waitForSelector('#historyRestore');
  await page.waitForTimeout(300);
  await check(page, locale, 'history', leaks);
  await shot('history');
  await page.keyboard.press('Escape');

  if (locale === 'zh-CN') {
    const starting = await whiteboardStarting(page, locale, sample.whiteboard);
    assert.equal(starting.trim(), await page.evaluate(() => QEL.t('assets.loading')), 'the whiteboard while it starts');
  }
  for (const [kind, ready] of [['whiteboard', '.excalidraw canvas'], ['sheet', '.fortune-sheet-overlay'], ['mindmap', '.smm-node']]) {
    await openAsset(page, kind, sample[kind], ready);
    await check(page, locale, kind, leaks);
    await shot(kind);
  }

  await page.evaluate(() => QEL.views.show('sticky'));
  await page.waitForSelector('.sticky-card');
  await check(page, locale, 'sticky wall', leaks);
  await shot('sticky');

  await page.goto(server.base + '/settings');
  await page.waitForSelector('.settings-nav button');
  for (const section of await page.$$eval('.settings-nav button', (els) => els.map((e) => e.dataset.section))) {
    await page.click(`.settings-nav button[data-section="${section}"]`);
    await page.waitForTimeout(200);
    await check(page, locale, `settings page, ${section}`, leaks);
  }
  await shot('settings-page');
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
}

test('the English page over the English sample vault holds no Chinese', async () => {
  await walk(s.server, 'en-US', 'light');
});

test('the Chinese page over the Chinese sample vault holds none of the English texts', async () => {
  const tmp = fs.mkdtempSync(path.join(s.tmp, 'zh-'));
  const vaultDir = path.join(tmp, 'vaults', 'sample-zh');
  writeFiles(vaultDir, SAMPLES['zh-CN'].files);
  // The suite's browser is ready once its own server is.
  await s.get('/api/setup/status');
  const server = await startServer({ tmp, vaultDir, args: ['--lang', 'zh-CN'] });
  try {
    await walk(server, 'zh-CN', 'dark');
  } finally {
    await server.stop();
  }
});
