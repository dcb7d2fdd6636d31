// Distilling the open conversation into a note in the browser, against the
// real server and a stand-in model provider on loopback: without a model
// the dialog leads to the AI settings; with one, the note is written into
// the folder chosen in the picker while the dialog shows its progress, and
// opens with its sources and footer.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { openApp, until, useSuite } from './lib.mjs';

const CONV = '5b2e7c1a-3d4f-4a6b-8c9d-0e1f2a3b4c5d';
const stored = {
  id: CONV,
  title: 'Trip planning',
  created_at: '2026-09-01T08:00:00Z',
  updated_at: '2026-09-01T08:01:00Z',
  messages: [
    { id: 'b1b2c3d4-0000-4000-8000-000000000001', role: 'user', content: 'Where should the trip go?', created_at: '2026-09-01T08:00:00Z' },
    {
      id: 'b1b2c3d4-0000-4000-8000-000000000002',
      role: 'assistant',
      content: 'Your plans say: go north first, then along the coast.',
      tool_events: [{ kind: 'doc_read', path: 'personal/post/Plans.md' }],
      model: 'local-model',
      created_at: '2026-09-01T08:01:00Z',
    },
  ],
};

const s = useSuite({
  vault: 'distill',
  args: ['--lang', 'en-US'],
  files: {
    'personal/post/Plans.md': '# Plans\n\nGo north.\n',
    'personal/post/Work/Notes.md': '# Notes\n',
    [`personal/chat/${CONV}.chat.json`]: JSON.stringify(stored, null, 2) + '\n',
  },
});

// The stand-in holds the one plain completion a distillation asks for until
// the test lets it (provider.release). Anything else (the conversation's
// topic run, armed by the sweep at vault open, may fire during the test)
// gets an empty answer at once.
const provider = { requests: [], waiting: [] };
provider.release = () => provider.waiting.splice(0).forEach((go) => go());
const isDistillation = (body) => /Markdown note|知识整理/.test(body.messages?.[0]?.content || '');
const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => (raw += d));
  req.on('end', () => {
    const body = JSON.parse(raw || '{}');
    const answer = (content) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content } }] }));
    };
    if (!isDistillation(body)) return answer('{}');
    provider.requests.push(body);
    provider.waiting.push(() => answer('```markdown\n# Trip north\n\n## Route\n\n- North first, then the coast.\n```'));
  });
});
const providerPort = new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
after(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));

const distilBtn = '#chatPanel .chat-head-actions button[aria-label="Distil into a note"]';

// The app with the stored conversation open in the panel.
async function openStored(page) {
  await openApp(s, page, 'split');
  const list = await page.evaluate(() => QEL.api('GET', '/api/chat/sessions'));
  const id = list.data.conversations.find((c) => c.title === 'Trip planning').id;
  await page.evaluate((n) => { QEL.chat.open(); return QEL.chat.openConversation(n, 'Trip planning'); }, id);
  await page.waitForSelector(`${distilBtn}:not([disabled])`);
}

test('without a model the distil dialog says so and leads to the AI settings', async () => {
  const page = await s.newPage();
  // The route's answer to a distillation without a model.
  page.expectErrors.push(/status of 500 .*\/api\/chat\/distill$/);
  await openApp(s, page);
  await page.evaluate(() => QEL.chat.open());
  await page.waitForSelector('#chatPanel:not([hidden])');
  assert.equal(await page.locator(distilBtn).isDisabled(), true, 'a new chat has nothing to distil');
  await openStored(page);
  await page.click(distilBtn);
  await page.waitForSelector('#dlgDistill[open] .chat-folder');
  assert.match(await page.locator('#dlgDistill .distill-hint').textContent(), /Trip planning/);
  await page.click('#dlgDistill button[type=submit]');
  await page.waitForSelector('#dlgDistill .distill-settings:not([hidden])');
  assert.match(await page.locator('#dlgDistill .dialog-error').textContent(), /No AI model is set up yet/);
  await page.click('#dlgDistill .distill-settings');
  await page.waitForSelector('#dlgSettings[open] [data-slot="chat"]');
  assert.equal(await page.locator('#dlgDistill[open]').count(), 0);
});

test('the conversation is distilled into the chosen folder and the note opens with its sources and footer', async () => {
  const port = await providerPort;
  fs.mkdirSync(path.join(s.server.configHome, 'qel'), { recursive: true });
  fs.writeFileSync(path.join(s.server.configHome, 'qel', 'ai_config.yml'),
    `api_base: http://127.0.0.1:${port}/v1\napi_key: sk-local-test-key\nmodel: local-model\n`);
  const page = await s.newPage();
  await openStored(page);
  await page.click(distilBtn);
  await page.waitForSelector('#dlgDistill[open] .chat-folder[data-path="personal/post/Work"]');
  assert.deepEqual(await page.$$eval('#dlgDistill .chat-folder', (els) => els.map((e) => e.dataset.path)),
    ['personal/post', 'personal/post/Work']);
  await page.click('#dlgDistill .chat-folder[data-path="personal/post/Work"]');
  assert.equal(await page.locator('#dlgDistill .chat-folder-current').textContent(), 'Work');

  await page.evaluate(() => {
    const shown = QEL.toast;
    window.__toasts = [];
    QEL.toast = (text, options) => { window.__toasts.push(text); return shown(text, options); };
  });
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/chat/distill'));
  let answered = null;
  const response = page.waitForResponse((r) => r.url().endsWith('/api/chat/distill')).then((r) => (answered = r));
  await page.click('#dlgDistill button[type=submit]');
  assert.deepEqual(JSON.parse((await sent).postData()).dir, 'personal/post/Work');
  // The first model call seals the configured key: slow on a busy machine.
  await until(() => provider.waiting.length === 1 || answered, 'the model call', 120000);
  if (!provider.waiting.length) assert.fail(`answered without a model call: ${await (await response).text()}`);
  // The progress line while the model writes; the button waits.
  assert.equal(await page.locator('#dlgDistill .distill-status').isVisible(), true);
  assert.equal(await page.locator('#dlgDistill button[type=submit]').isDisabled(), true);
  await s.screenshot(page, 'dialog');
  assert.match(provider.requests[0].messages[1].content, /^用户：Where should the trip go\?\n\n助手：Your plans say/);
  provider.release();

  await page.waitForSelector('#dlgDistill:not([open])', { state: 'attached' });
  assert.deepEqual(await page.evaluate(() => window.__toasts), ['Note “Trip north” saved']);
  await page.waitForFunction(() => QEL.docEditor.state.path === 'personal/post/Work/Trip north.md');
  await until(() => page.evaluate(() => (document.querySelector('.doc-preview')?.textContent || '').includes('Distilled from a conversation by AI on')),
    'the note in the preview');
  assert.deepEqual(await page.$$eval('.doc-preview h2', (els) => els.map((e) => e.textContent.trim())), ['Route', 'Sources']);
  assert.equal(await page.locator('.doc-preview a:has-text("Plans")').count(), 1);
  const file = fs.readFileSync(path.join(s.vaultDir, 'personal/post/Work/Trip north.md'), 'utf8');
  assert.match(file, /^# Trip north\n\n## Route\n\n- North first, then the coast\.\n\n## Sources\n\n- \[Plans\]\(personal\/post\/Plans\.md\)\n\n---\n\n\*Distilled from a conversation by AI on \d{4}-\d\d-\d\d\.\*\n$/);
  await s.screenshot(page, 'note');
});
