// A conversation with the assistant opened again after a reload, against
// the real server and a stand-in model on loopback: the cards are rebuilt
// from what the stored replies say became of them (a proposed document
// saved elsewhere shows where it was saved and opens it, suggested changes
// that were applied show so, a stopped answer keeps its mark), and the
// conversation list closes with the panel.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chooseLook, openApp, openDoc, until, useSuite } from './lib.mjs';

const s = useSuite({
  vault: 'reopen',
  args: ['--lang', 'en-US'],
  expectErrors: [{ pattern: /status of 404 .*\/api\/doc\?path=/, reason: 'a free name for the proposed document is probed with GET /api/doc, which answers 404' }],
  files: {
    'personal/post/Plans.md': '# Plans\n\nGo north.\nStay a week.\n',
    'personal/post/Work/Notes.md': '# Notes\n',
  },
});

const PATCH = (from, to) => '```qel-patch\n<<<<<<< SEARCH\n' + from + '\n=======\n' + to + '\n>>>>>>> REPLACE\n```';

// The stand-in model answers by the question's first word: "doc" proposes
// a new document (a create_doc call, then words), "patch" suggests a
// change to the linked document, "slow" streams half an answer and waits
// until the page goes away. The conversation upkeep gets "{}".
const model = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => (raw += d));
  req.on('end', () => {
    const body = JSON.parse(raw || '{}');
    const users = (body.messages || []).filter((m) => m.role === 'user');
    const last = users.length ? users[users.length - 1].content : '';
    const question = typeof last === 'string' ? last : JSON.stringify(last);
    const word = (question.match(/\b(doc|patch|slow)\b/) || [])[1] || '';
    if (!body.stream) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: '{}' } }] }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', Connection: 'close' });
    const send = (delta) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta }] })}\n\n`);
    const end = () => res.end('data: [DONE]\n\n');
    const answered = (body.messages || []).some((m) => m.role === 'tool');
    if (word === 'doc' && !answered) {
      const args = { path: 'personal/post/Work/Trip plan.md', content: '# Trip plan\n\nPack light.\n' };
      send({ tool_calls: [{ index: 0, id: 'call0', type: 'function', function: { name: 'create_doc', arguments: JSON.stringify(args) } }] });
      return end();
    }
    if (word === 'doc') { send({ content: 'The new document is waiting below.' }); return end(); }
    if (word === 'patch') { send({ content: 'Going south is better.\n\n' + PATCH('Go north.', 'Go south.') }); return end(); }
    if (word === 'slow') {
      send({ content: 'Half an answer, ' });
      req.socket.on('close', () => res.destroy());
      return;
    }
    send({ content: 'Fine.' });
    end();
  });
});
const modelPort = new Promise((resolve) => model.listen(0, '127.0.0.1', () => resolve(model.address().port)));
after(() => new Promise((r) => { model.closeAllConnections(); model.close(r); }));

const lastTurn = '#chatPanel .chat-msg.assistant:last-child';

async function setUpModel() {
  await s.get('/');
  fs.mkdirSync(path.join(s.server.configHome, 'qel'), { recursive: true });
  fs.writeFileSync(path.join(s.server.configHome, 'qel', 'ai_config.yml'),
    `api_base: http://127.0.0.1:${await modelPort}/v1\napi_key: sk-local-test-key\nmodel: local-model\n`);
}

async function openPanel(page) {
  if (!(await page.evaluate(() => QEL.chat.isOpen()))) await page.evaluate(() => QEL.chat.open());
  await page.waitForSelector('#chatPanel:not([hidden]) .chat-input');
}

async function ask(page, text) {
  await openPanel(page);
  await page.fill('#chatPanel .chat-input', text);
  await page.press('#chatPanel .chat-input', 'Control+Enter');
}

const turnEnded = (page) => page.waitForSelector(`${lastTurn}[data-state]`);

// The stored reply of the conversation holding an event of `kind`.
async function storedEvent(id, kind) {
  const got = JSON.parse((await s.get(`/api/chat/session?id=${id}`)).text());
  return got.messages.flatMap((m) => m.tool_events || []).find((e) => e.kind === kind) || null;
}

// The page reloaded and the conversation opened again, twice in a row (as
// the panel opening itself and a click on the home screen may): it shows
// once, with each stored message.
async function reopen(page, id) {
  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.chat && QEL.docs && QEL.docs.state.loaded);
  await openPanel(page);
  await page.evaluate((n) => { QEL.chat.openConversation(n); return QEL.chat.openConversation(n); }, id);
  await page.waitForFunction(() => !QEL.chat.state.loading);
  const stored = JSON.parse((await s.get(`/api/chat/session?id=${id}`)).text()).messages.length;
  assert.equal(await page.locator('#chatPanel .chat-log .chat-msg').count(), stored, 'each stored message shown once');
}

test('a proposed document saved in another folder shows, reopened, where it was saved and opens it', async () => {
  await setUpModel();
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page);
  await openPanel(page);
  await page.evaluate(() => QEL.chat.newChat());
  await ask(page, 'doc: a plan for the trip');
  const pending = `${lastTurn} .chat-card[data-kind="doc_pending"]`;
  await page.waitForSelector(`${pending}[data-state="pending"] .chat-folder[data-path="personal/post"]`);
  await page.click(`${pending} .chat-folder[data-path="personal/post"]`);
  await page.click(`${pending} [data-role=apply]`);
  await page.waitForSelector(`${pending}[data-state="done"]`);
  assert.ok(fs.existsSync(path.join(s.vaultDir, 'personal/post/Trip plan.md')));
  const id = await page.evaluate(() => QEL.chat.state.conversationId);
  await until(() => storedEvent(id, 'doc_created'), 'the saved path kept in the reply');
  assert.deepEqual(await storedEvent(id, 'doc_created'),
    { kind: 'doc_created', path: 'personal/post/Trip plan.md', content: '# Trip plan\n\nPack light.\n' });
  assert.equal(await storedEvent(id, 'doc_pending'), null, 'the proposal became the saved document');

  const probes = page.requests.length;
  await reopen(page, id);
  const made = `${lastTurn} .chat-card[data-kind="doc_created"]`;
  await page.waitForSelector(`${made}[data-state="done"]`);
  assert.equal(await page.textContent(`${made} .chat-card-title`), 'New document: Trip plan.md');
  assert.equal(await page.textContent(`${made} .chat-card-path`), 'personal/post/Trip plan.md');
  assert.equal(await page.textContent(`${made} .chat-card-note`), 'Saved as personal/post/Trip plan.md');
  assert.equal(await page.locator(`${lastTurn} .chat-card [data-role=apply]`).count(), 0);
  assert.deepEqual(page.requests.slice(probes).filter((u) => u.includes('Work%2FTrip')), [], 'the proposed path is not looked up');
  await s.screenshot(page, 'doc-created');
  await page.click(`${made} [data-role=open]`);
  await page.waitForFunction(() => QEL.docEditor.currentPath() === 'personal/post/Trip plan.md');
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
});

test('applied suggested changes show as applied when the conversation is opened again; others can still be applied', async () => {
  await setUpModel();
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page, 'source');
  await openDoc(page, 'personal/post/Plans.md');
  await openPanel(page);
  await page.evaluate(() => QEL.chat.newChat());
  await ask(page, 'patch: go south instead');
  const box = `${lastTurn} .chat-apply`;
  await page.waitForSelector(`${box}[data-state="idle"]`);
  await page.click(`${box} [data-role=apply]`);
  await page.waitForSelector(`${box}[data-state="review"]`);
  await page.click(`${box} [data-role=save]`);
  await page.waitForSelector(`${box}[data-state="saved"]`);
  assert.equal(fs.readFileSync(path.join(s.vaultDir, 'personal/post/Plans.md'), 'utf8'), '# Plans\n\nGo south.\nStay a week.\n');
  const id = await page.evaluate(() => QEL.chat.state.conversationId);
  await until(() => storedEvent(id, 'patch_applied'), 'the applied change kept in the reply');
  assert.deepEqual(await storedEvent(id, 'patch_applied'), { kind: 'patch_applied', path: 'personal/post/Plans.md' });
  // A second suggestion in the same conversation, not applied.
  await ask(page, 'patch: once more');
  await page.waitForSelector(`${lastTurn} .chat-apply[data-state="idle"]`);

  await reopen(page, id);
  const boxes = '#chatPanel .chat-msg.assistant .chat-apply';
  await until(async () => (await page.locator(boxes).count()) === 2, 'both suggestions with their boxes');
  assert.deepEqual(await page.$$eval(boxes, (els) => els.map((e) => [e.dataset.state, e.dataset.path])),
    [['saved', 'personal/post/Plans.md'], ['idle', 'personal/post/Plans.md']]);
  assert.equal(await page.locator(`${boxes} >> nth=0 >> [data-role=apply]`).count(), 0);
  await s.screenshot(page, 'patch-applied');
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
});

test('a stopped answer keeps its mark when opened again; the list of conversations closes with the panel', async () => {
  await setUpModel();
  const page = await s.newPage({ reducedMotion: 'reduce' });
  await openApp(s, page);
  await openPanel(page);
  await page.evaluate(() => QEL.chat.newChat());
  await ask(page, 'slow: tell me everything');
  await until(async () => (await page.textContent(`${lastTurn} .chat-reply`)).includes('Half an answer'), 'the first words');
  await page.evaluate(() => QEL.chat.stop());
  await page.waitForSelector(`${lastTurn}[data-state="stopped"] .chat-stopped:not([hidden])`);
  const id = await page.evaluate(() => QEL.chat.state.conversationId);
  await until(() => storedEvent(id, 'stopped'), 'the stopped reply stored with its mark');

  await reopen(page, id);
  await page.waitForSelector(`${lastTurn}[data-state="stopped"] .chat-stopped:not([hidden])`);
  assert.equal(await page.textContent(`${lastTurn} .chat-stopped`), 'Stopped');
  assert.match(await page.textContent(`${lastTurn} .chat-reply`), /Half an answer/);
  assert.equal(await page.locator(`${lastTurn} .chat-steps:not([hidden])`).count(), 0, 'the mark is no step');

  // The list, open when the panel closes, is closed when it opens again.
  const historyButton = '#chatPanel .chat-head-actions [aria-pressed]';
  await page.click(historyButton);
  await page.waitForSelector('#chatPanel .chat-list:not([hidden])');
  assert.equal(await page.getAttribute(historyButton, 'aria-pressed'), 'true');
  await page.evaluate(() => QEL.chat.close());
  await page.evaluate(() => QEL.chat.open());
  await page.waitForSelector('#chatPanel:not([hidden]) .chat-input');
  assert.equal(await page.isHidden('#chatPanel .chat-list'), true);
  assert.equal(await page.getAttribute(historyButton, 'aria-pressed'), 'false');
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
});

test('the reopened conversation in both languages, light and dark', async () => {
  const list = JSON.parse((await s.get('/api/chat/sessions')).text()).conversations;
  assert.ok(list.length >= 3, JSON.stringify(list));
  for (const [locale, theme] of [['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await s.newPage({ locale, reducedMotion: 'reduce' });
    await chooseLook(s, page, locale, theme);
    await page.reload();
    await page.waitForFunction(() => window.QEL && QEL.chat && QEL.docs && QEL.docs.state.loaded);
    for (const c of list) {
      await openPanel(page);
      await page.evaluate((n) => QEL.chat.openConversation(n), c.id);
      await page.waitForSelector(`${lastTurn}[data-state]`);
      await s.screenshot(page, `${locale}-${theme}-${c.id}`);
    }
    if (locale === 'zh-CN') {
      const marks = await page.$$eval('#chatPanel .chat-stopped:not([hidden])', (els) => els.map((e) => e.textContent));
      assert.ok(marks.every((m) => m === '已停止'), marks.join());
    }
    assert.deepEqual(page.errors.map(String), []);
    await page.context().close();
  }
  await chooseLook(s, await s.newPage(), 'en-US', 'light');
});
