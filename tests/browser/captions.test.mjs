// Picture captions and the stored AI keys in the browser: the pictures of an
// open document listed beside it, a caption viewed, written by hand and made
// again by a stand-in vision model on loopback; the security section of the
// settings clearing every stored key (the AI section and ai_config.yml hold
// none afterwards) and showing the error of a failed clean-up.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { openApp, openDoc, until, useSuite } from './lib.mjs';

// A 1x1 PNG.
const DOT = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);
const KEY = 'sk-browser-5c1e9a7d3b';

// The stand-in vision model: every chat completion is a caption.
const seen = [];
const fake = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    seen.push({ path: req.url, body });
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ choices: [{ finish_reason: 'stop', message: { content: 'A blue dot on white' } }] }));
  });
});
await new Promise((r) => fake.listen(0, '127.0.0.1', r));
const fakeBase = `http://127.0.0.1:${fake.address().port}/v1`;
after(() => fake.close());

const s = useSuite({
  vault: 'captions',
  args: ['--lang', 'en-US'],
  files: {
    'personal/attachments/2025/dot.png': DOT,
    'personal/attachments/2025/second.png': DOT,
    'personal/attachments/2025/third.png': DOT,
    'personal/post/grow.md': '# Grow\n\n![two](/attachments/2025/second.png)\n',
    'personal/post/pics.md': '# Pics\n\nA dot: ![dot](/attachments/2025/dot.png "the dot")\n',
  },
});

const aiConfig = () => path.join(s.server.configHome, 'qel', 'ai_config.yml');

// Keys in the clear: the first load seals them. Recognition in the
// background stays off, so only the page asks the model.
async function writeAIConfig() {
  await s.get('/api/health');
  fs.mkdirSync(path.dirname(aiConfig()), { recursive: true, mode: 0o700 });
  fs.writeFileSync(aiConfig(),
    `api_base: ${fakeBase}\napi_key: ${KEY}\nmodel: chat-m\nvision_api_base: ${fakeBase}\n` +
    `vision_api_key: ${KEY}\nvision_model: vis-m\nimage_ocr: false\n`, { mode: 0o600 });
}

test('a picture of the open document: its caption viewed, written by hand and made again', async () => {
  await writeAIConfig();
  const page = await s.newPage();
  await openApp(s, page, 'write');
  await openDoc(page, 'personal/post/pics.md');
  const item = page.locator('.doc-info .caption-item');
  await item.waitFor();
  assert.equal(await item.getAttribute('data-src'), '/attachments/2025/dot.png');
  await item.click();
  await page.waitForSelector('#dlgCaption[open]');
  await until(async () => /No caption yet/.test(await page.textContent('#captionSource')), 'the empty caption');
  await s.screenshot(page, 'empty');

  await page.fill('#captionText', '  My own words  ');
  await page.click('#captionSave');
  await until(async () => /1 document/.test(await page.textContent('#captionStatus')), 'the re-indexed count');
  assert.equal(await page.textContent('#captionSource'), 'Written by you');
  const manual = JSON.parse((await s.get('/api/image/caption?src=/attachments/2025/dot.png')).text());
  assert.deepEqual(manual, { caption: 'My own words', model: '', source: 'manual', pinned: true, cached: true });

  // A blank caption is refused before anything is sent.
  const before = page.requests.length;
  await page.fill('#captionText', '   ');
  await page.click('#captionSave');
  assert.equal(await page.textContent('#captionError'), 'The caption cannot be empty');
  assert.equal(page.requests.slice(before).filter((u) => u.includes('/api/image/caption')).length, 0);

  await page.click('#captionRedo');
  await until(async () => (await page.inputValue('#captionText')) === 'A blue dot on white', 'the new caption');
  await until(async () => (await page.textContent('#captionSource')) === 'Made by the vision model vis-m', 'its source');
  assert.match(await page.textContent('#captionStatus'), /1 document/);
  const vision = seen.filter((r) => JSON.parse(r.body).model === 'vis-m');
  assert.equal(vision.length, 1);
  assert.match(JSON.parse(vision[0].body).messages[0].content[1].image_url.url, /^data:image\/png;base64,/);
  const auto = JSON.parse((await s.get('/api/image/caption?src=/attachments/2025/dot.png')).text());
  assert.equal(auto.source, 'auto');
  assert.equal(auto.pinned, false);
  await s.screenshot(page, 'redone');
  await page.keyboard.press('Escape');
  await until(async () => !(await page.$('#dlgCaption[open]')), 'the dialog closed');
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
});

test('a picture added to the text joins the list when the document is saved', async () => {
  const page = await s.newPage();
  await openApp(s, page, 'source');
  await openDoc(page, 'personal/post/grow.md');
  await page.locator('.doc-info .caption-item').waitFor();
  const tags = page.locator('.doc-info .tag-input');
  await page.click('.doc-source .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('\n![](</attachments/2025/third.png> "three")\n![web](https://example.com/x.png)\n');
  // Typing in the tag field while the save lands: the field keeps it.
  await tags.click();
  await tags.type('half');
  await page.evaluate(() => QEL.docEditor.save(true));
  await until(async () => (await page.locator('.doc-info .caption-item').count()) === 2, 'the second picture listed');
  const srcs = await page.$$eval('.doc-info .caption-item', (els) => els.map((e) => e.dataset.src));
  assert.deepEqual(srcs, ['/attachments/2025/second.png', '/attachments/2025/third.png']);
  assert.equal(await tags.inputValue(), 'half');
  assert.deepEqual(page.errors.map(String), []);
});

test('a double click on a picture of the preview opens its caption', async () => {
  const page = await s.newPage();
  await openApp(s, page, 'split');
  await openDoc(page, 'personal/post/pics.md');
  const img = page.locator('.doc-preview img[src="/attachments/2025/dot.png"]');
  await img.waitFor({ state: 'attached' });
  await img.evaluate((el) => { el.style.width = '40px'; el.style.height = '40px'; });
  await img.dblclick();
  await page.waitForSelector('#dlgCaption[open]');
  assert.equal(await page.textContent('.caption-name'), 'dot.png');
  await until(async () => (await page.textContent('#captionSource')) !== 'Loading…', 'the caption loaded');
  assert.deepEqual(page.errors.map(String), []);
});

async function openSecurity(page) {
  await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
  await page.goto(`${s.base}/settings#security`);
  await page.waitForSelector('#securityClearAI');
}

async function clearAndConfirm(page) {
  await page.click('#securityClearAI');
  await page.waitForSelector('#dlgConfirm[open]');
  await page.click('#confirmOk');
}

test('the security section clears every stored AI key', async () => {
  await writeAIConfig();
  const page = await s.newPage();
  await openSecurity(page);
  // The AI section shows the stored key, masked.
  await page.click('.settings-nav button[data-section="ai"]');
  await page.waitForSelector('#aiKey-chat');
  assert.match(await page.getAttribute('#aiKey-chat', 'placeholder'), /\*\*\*\*/);
  await page.click('.settings-nav button[data-section="security"]');
  await s.screenshot(page, 'security');

  await clearAndConfirm(page);
  const toast = page.locator('.toast:not(.error)');
  await until(async () => (await toast.count()) > 0, 'the success toast');
  assert.equal(await toast.first().textContent(), 'All stored AI keys were cleared');
  assert.equal(await page.textContent('#securityError'), '');
  const text = fs.readFileSync(aiConfig(), 'utf8');
  assert.doesNotMatch(text, /^\s*(-\s*)?(api_key|vision_api_key|key)\s*:/m, text);
  assert.ok(!text.includes(KEY));
  await page.click('.settings-nav button[data-section="ai"]');
  await page.waitForSelector('#aiKey-chat');
  assert.doesNotMatch((await page.getAttribute('#aiKey-chat', 'placeholder')) || '', /\*\*\*\*/);
  assert.ok(!(await s.get('/api/config/ai')).text().includes('****'));
  assert.deepEqual(page.errors.map(String), []);
});

test('a clean-up that fails shows the reply\'s error', async () => {
  const page = await s.newPage();
  await openSecurity(page);
  const message = 'Cleanup did not fully complete. Check file permissions and try again.';
  page.expectErrors.push(/status of 500 .*\/api\/security\/clear-ai$/);
  await page.route('**/api/security/clear-ai', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: message }) }));
  await clearAndConfirm(page);
  await until(async () => (await page.textContent('#securityError')) === message, 'the error shown');
  const toast = page.locator('.toast.error');
  await until(async () => (await toast.count()) > 0, 'an error toast');
  assert.equal(await toast.first().textContent(), message);
  assert.equal(await page.isEnabled('#securityClearAI'), true);
  assert.deepEqual(page.errors.map(String), []);
});
