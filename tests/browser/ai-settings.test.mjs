// The AI settings in the browser: a custom OpenAI-compatible endpoint (a
// stand-in model server on loopback) set up for the main model, tested,
// saved, its models offered by the chat's model picker; the key never shows
// again in a reply, a log line or the page; the section in both languages and
// in a light and a dark theme.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { until, useSuite } from './lib.mjs';

const SECRET = 'sk-local-7f3a9c1d2e4b5a6978';

// The stand-in model server: answers chat completions, records the keys.
const seen = [];
const fake = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    seen.push({ path: req.url, auth: req.headers.authorization || '', body });
    res.setHeader('Content-Type', 'application/json');
    if (req.url === '/v1/chat/completions') {
      res.end(JSON.stringify({ choices: [{ finish_reason: 'stop', message: { content: 'hi' } }] }));
    } else {
      res.statusCode = 404;
      res.end('{"error":{"message":"not here"}}');
    }
  });
});
await new Promise((r) => fake.listen(0, '127.0.0.1', r));
const fakeBase = `http://127.0.0.1:${fake.address().port}/v1`;
after(() => fake.close());

const s = useSuite({ vault: 'ai', files: { 'notes/a.md': '# A\n\ntext\n' } });

async function openAI(page) {
  await page.goto(`${s.base}/settings#ai`);
  await page.waitForSelector('.ai-slot[data-slot="chat"] #aiProvider-chat');
}

function filesBelow(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesBelow(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

// The badge beside a slot's name speaks of what is saved until its edits
// are: then it says they are not saved yet, and whether they connect.
test('a slot with unsaved edits says so in its badge, with the test of those edits', async () => {
  const page = await s.newPage({ locale: 'en-US' });
  await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
  await openAI(page);
  const badge = () => page.$eval('.ai-slot[data-slot="chat"] .ai-badge', (b) => [b.className.replace('ai-badge', '').trim(), b.textContent]);
  assert.deepEqual(await badge(), ['bad', 'API key missing'], 'nothing stored yet');
  await page.selectOption('#aiProvider-chat', 'custom');
  await page.fill('#aiBase-chat', fakeBase);
  await page.fill('#aiKey-chat', SECRET);
  await page.fill('#aiModel-chat', 'local-model');
  assert.deepEqual(await badge(), ['unsaved', 'Not saved yet']);
  // A slot that uses the main model's platform waits for its save too.
  assert.equal(await page.textContent('.ai-slot[data-slot="vision"] .ai-badge'), 'Not saved yet');
  await page.click('.ai-slot[data-slot="chat"] [data-test="chat"]');
  await page.waitForSelector('.ai-slot[data-slot="chat"] .ai-result.ok');
  assert.deepEqual(await badge(), ['tested', 'Connected · not saved yet']);
  await s.screenshot(page, 'unsaved-tested');
  // A new edit: the test was of the values before it.
  await page.fill('#aiModel-chat', 'local-model-2');
  assert.equal(await page.locator('.ai-slot[data-slot="chat"] .ai-result').count(), 0);
  assert.deepEqual(await badge(), ['unsaved', 'Not saved yet']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a custom endpoint is set up, tested and saved; its key never comes back', async () => {
  const page = await s.newPage({ locale: 'en-US' });
  await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
  await openAI(page);
  await page.selectOption('#aiProvider-chat', 'custom');
  await page.fill('#aiBase-chat', fakeBase);
  await page.fill('#aiKey-chat', SECRET);
  await page.fill('#aiModel-chat', 'local-model');
  await page.fill('#aiExtra-chat', 'local-big');

  // The unsaved edit is what the test uses.
  await page.click('.ai-slot[data-slot="chat"] [data-test="chat"]');
  await page.waitForSelector('.ai-slot[data-slot="chat"] .ai-result.ok');
  const probe = seen.find((r) => r.path === '/v1/chat/completions');
  assert.ok(probe, 'the stand-in server was asked');
  assert.equal(probe.auth, `Bearer ${SECRET}`);
  assert.equal(JSON.parse(probe.body).model, 'local-model');

  await page.click('#aiSave');
  await page.waitForSelector('.ai-slot[data-slot="chat"] .ai-badge.ok');
  assert.equal(await page.inputValue('#aiKey-chat'), '');
  assert.match(await page.getAttribute('#aiKey-chat', 'placeholder'), /sk-l\*\*\*\*6978/);
  const models = await page.$$eval('.ai-platform .ai-model-name', (els) => els.map((e) => e.textContent));
  assert.ok(models.includes('local-model') && models.includes('local-big'), models.join(','));

  // A model of the list tests on its own, with the stored key.
  seen.length = 0;
  await page.click('.ai-platform .ai-model:has-text("local-big") button:has-text("Test")');
  await page.waitForSelector('.ai-platform .ai-model:has-text("local-big") .ai-result.ok');
  assert.equal(seen[0].auth, `Bearer ${SECRET}`);

  // Never in a reply, the page, a log line or a file in the clear.
  const view = (await s.get('/api/config/ai')).text();
  assert.ok(!view.includes(SECRET));
  assert.ok(view.includes('"local-model"'));
  assert.ok(!(await page.content()).includes(SECRET));
  await page.reload();
  await page.waitForSelector('.ai-slot[data-slot="chat"] .ai-badge.ok');
  assert.ok(!(await page.content()).includes(SECRET));
  assert.ok(!s.server.stderr().includes(SECRET));
  for (const f of filesBelow(s.tmp).filter((f) => !f.includes(`${path.sep}browser${path.sep}`))) {
    assert.ok(!fs.readFileSync(f).includes(SECRET), `${f} holds the key`);
  }

  // The chat's model picker offers the platform's models.
  const picker = await s.get('/api/chat/models');
  assert.equal(picker.status, 200);
  for (const m of ['local-model', 'local-big']) assert.ok(picker.text().includes(`"${m}"`), picker.text());
  assert.ok(!picker.text().includes(SECRET));
  assert.deepEqual(page.errors, []);
});

test('a platform switch without a key is refused with the reason', async () => {
  const page = await s.newPage({ locale: 'en-US' });
  await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
  await openAI(page);
  page.expectErrors.push(/status of 400 .*\/api\/config\/ai$/);
  await page.selectOption('#aiProvider-chat', 'deepseek');
  await page.click('#aiSave');
  const toast = page.locator('.toast.error');
  await until(async () => (await toast.count()) > 0, 'an error toast');
  assert.match(await toast.first().textContent(), /“Main model” needs an API key for DeepSeek/);
});

test('the AI section in both languages and in a light and a dark theme', async () => {
  for (const [locale, theme] of [['en-US', 'light'], ['zh-CN', 'dark'], ['zh-CN', 'light'], ['en-US', 'dark']]) {
    const page = await s.newPage({ locale, reducedMotion: 'reduce' });
    await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
    await openAI(page);
    await page.evaluate(([l, t]) => Promise.all([
      QEL.api('POST', '/api/config/ui', { appearance: { theme: t } }),
      QEL.api('POST', '/api/setup/locale', { locale: l }),
    ]), [locale, theme]);
    await page.reload();
    await page.waitForSelector('.ai-slot[data-slot="chat"] #aiProvider-chat');
    await page.click('.ai-slot[data-slot="vision"] [data-test="vision"]');
    await page.waitForSelector('.ai-slot[data-slot="vision"] .ai-result:not(.pending)');
    const text = await page.locator('#settingsPane').innerText();
    assert.ok(!/\bai\.[a-zA-Z]/.test(text), `raw text keys on screen: ${text.match(/\bai\.[\w.]+/)}`);
    assert.ok(text.toLowerCase().includes(locale === 'zh-CN' ? '模型槽位' : 'model slots'));
    await s.screenshot(page, `${locale}-${theme}`);
    await page.evaluate(() => document.querySelector('.ai-platform').scrollIntoView({ block: 'center' }));
    await s.screenshot(page, `${locale}-${theme}-lists`);
    assert.deepEqual(page.errors, []);
  }
});
