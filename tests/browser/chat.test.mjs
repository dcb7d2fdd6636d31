// The assistant's panel in the browser against the real server and a
// stand-in model provider on loopback: the missing-configuration box, a
// streamed turn with the pinned model, stop and retry, a reply holding
// markup, a stored conversation reopened with its steps and cards (shown once
// when it is opened again while it is read), the card framework's rules and
// shared parts, find in the chat, and screenshots in both languages, light
// and dark.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chooseLook, openApp, until, useSuite } from './lib.mjs';

const CONV = '0f3c2a9e-7b1d-4c55-9a2e-3d4b5c6d7e8f';
const stored = {
  id: CONV,
  title: 'Stored plans',
  created_at: '2026-09-01T08:00:00Z',
  updated_at: '2026-09-01T08:01:00Z',
  messages: [
    { id: 'a1b2c3d4-0000-4000-8000-000000000001', role: 'user', content: 'What are my plans?', created_at: '2026-09-01T08:00:00Z' },
    {
      id: 'a1b2c3d4-0000-4000-8000-000000000002',
      role: 'assistant',
      content: 'You plan **two** things.',
      tool_events: [
        { kind: 'docs_searched', path: 'plans' },
        { kind: 'doc_read', path: 'personal/post/Plans.md' },
        { kind: 'test_create', path: 'exists', content: 'old' },
        { kind: 'test_create', path: 'missing', content: 'new' },
        { kind: 'test_update', path: 'personal/post/Plans.md', content: 'changed' },
      ],
      model: 'local-model',
      usage: { prompt: 30, completion: 12 },
      created_at: '2026-09-01T08:01:00Z',
    },
  ],
};

const s = useSuite({
  vault: 'chat',
  args: ['--lang', 'en-US'],
  expectErrors: [{ pattern: /status of 404 .*\/nothing\.png$/, reason: 'a reply holds <img src="/nothing.png" onerror=...>: the picture is asked for and missing' }],
  files: {
    'personal/post/Plans.md': '# Plans\n\nGo north.\n',
    'personal/post/Work/Notes.md': '# Notes\n',
    [`personal/chat/${CONV}.chat.json`]: JSON.stringify(stored, null, 2) + '\n',
  },
});

// ---- The stand-in provider -------------------------------------------------------
// A streamed request is answered by its last user message: "slow" sends
// one piece and holds the rest until the client goes away; "fail" answers
// 500 while provider.failing is set; "markup" sends HTML that must stay
// inert; any other text "Hello", ", world" with a usage record.
const provider = { requests: [], failing: false, closed: 0 };
const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => (raw += d));
  req.on('end', () => {
    const body = JSON.parse(raw || '{}');
    if (!body.stream) {
      // The conversation's own upkeep (topics, summaries) asks without streaming.
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: '{"topics": []}' } }], usage: { prompt_tokens: 1, completion_tokens: 1 } }));
      return;
    }
    provider.requests.push(body);
    const last = JSON.stringify((body.messages || []).filter((m) => m.role === 'user').pop() || '');
    if (/fail/.test(last) && provider.failing) {
      res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'stand-in failure' } }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', Connection: 'close' });
    const send = (content) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`);
    const end = () => {
      res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 7, completion_tokens: 3 } })}\n\n`);
      res.end('data: [DONE]\n\n');
    };
    if (/slow/.test(last)) {
      send('Partial answer');
      res.on('close', () => provider.closed++);
      return;
    }
    if (/markup/.test(last)) {
      send('Look: <img src="/nothing.png" onerror="window.__pwned=1"> <script>window.__pwned=2</script> ');
      send('[click](javascript:window.__pwned=3) done');
      end();
      return;
    }
    send('Hello');
    send(', world');
    end();
  });
});
const providerPort = new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
after(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));

async function configure() {
  const port = await providerPort;
  await s.get('/'); // the suite is up
  const dir = path.join(s.server.configHome, 'qel');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'ai_config.yml'),
    `api_base: http://127.0.0.1:${port}/v1\napi_key: sk-local-test-key\nmodel: local-model\nextra_models:\n  - other-model\n  - qwen-plus\n`);
}

// The panel open on a new chat (the preferences may reopen it by
// themselves, with the conversation of an earlier case).
async function openPanel(page) {
  await openApp(s, page);
  if (!(await page.evaluate(() => QEL.chat.isOpen()))) await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('#chatPanel:not([hidden]) .chat-input');
  await page.evaluate(() => QEL.chat.newChat());
}

async function ask(page, text) {
  await page.fill('#chatPanel .chat-input', text);
  await page.press('#chatPanel .chat-input', 'Control+Enter');
}

const lastTurn = '#chatPanel .chat-msg.assistant:last-child';
const turnState = (page) => page.locator(lastTurn).getAttribute('data-state');
async function settled(page) {
  await until(async () => ['done', 'error', 'stopped'].includes(await turnState(page)), 'the turn to end');
  return turnState(page);
}

// Card kinds of the test: a creation that exists when its path is "exists",
// and an update; each card shows its content and applies by saying so.
async function registerTestCards(page) {
  await page.evaluate(() => {
    window.__applied = [];
    const render = (card) => {
      card.body.textContent = `${card.path}: ${card.event.content}`;
      card.apply('Apply', () => { window.__applied.push(card.path); });
      card.cancel();
    };
    QEL.chatCards.register('test_create', {
      creation: true,
      title: (ev) => 'Create ' + ev.path,
      exists: (ev) => Promise.resolve(ev.path === 'exists'),
      render,
    });
    QEL.chatCards.register('test_update', { title: (ev) => 'Update ' + ev.path, render });
  });
}

const cards = (page, scope = lastTurn) => page.$$eval(`${scope} .chat-card`, (els) =>
  els.map((e) => ({ kind: e.dataset.kind, path: e.dataset.path, state: e.dataset.state, body: e.querySelector('.chat-card-body').textContent,
    apply: !!e.querySelector('[data-role=apply]') })));

test('without a model the reply box says so and leads to the AI settings', async () => {
  const page = await s.newPage();
  await openPanel(page);
  assert.equal(await page.getAttribute('#btnChat', 'aria-pressed'), 'true');
  await ask(page, 'hello');
  assert.equal(await settled(page), 'error');
  assert.equal(await page.locator(`${lastTurn} .chat-error-title`).textContent(), 'No AI model is set up yet');
  await page.click(`${lastTurn} .chat-error button:has-text("Open AI settings")`);
  await page.waitForSelector('#dlgSettings[open] [data-slot="chat"]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlgSettings:not([open])', { state: 'attached' });
  // toggle-ai hides the panel again, and the activity-bar button shows it.
  await page.locator('#main').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('#chatPanel[hidden]', { state: 'attached' });
  await page.click('#btnChat');
  await page.waitForSelector('#chatPanel:not([hidden])');
});

test('a turn streams with the pinned model, shows model and tokens, and the home screen lists it', async () => {
  await configure();
  const page = await s.newPage();
  await openPanel(page);
  await page.click('#chatPanel .chat-picker');
  await page.waitForSelector('.menu .menu-item');
  const entries = await page.$$eval('.menu .menu-label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(entries, ['Auto', 'local-model', 'other-model', 'qwen-plus']);
  assert.ok(await page.locator('#chatPanel .chat-think').isHidden(), 'local-model has no thinking mode');
  await page.click('.menu .menu-item:has-text("other-model")');
  assert.equal(await page.locator('#chatPanel .chat-model-label').textContent(), 'other-model');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/chat') && r.method() === 'POST');
  await ask(page, 'hello there');
  const body = JSON.parse((await sent).postData());
  assert.equal(body.model_choice, 'other-model');
  assert.equal(body.conversation_id, 0);
  assert.equal(await settled(page), 'done');
  assert.equal(provider.requests.at(-1).model, 'other-model');
  assert.equal((await page.locator(`${lastTurn} .chat-reply`).textContent()).trim(), 'Hello, world');
  assert.equal(await page.locator(`${lastTurn} .chat-tokens`).textContent(), '10 tokens');
  assert.equal(await page.locator(`${lastTurn} .chat-tag`).textContent(), 'other-model');
  const id = await page.evaluate(() => QEL.chat.state.conversationId);
  assert.ok(id > 0);
  await until(() => page.evaluate((n) => (QEL.docs.state.chats || []).some((c) => c.id === n), id), 'the home list to hold the new conversation');
  // The panel's state reached the preferences.
  await page.evaluate(() => QEL.prefs.flush());
  const prefs = JSON.parse((await s.get('/api/config/ui')).text());
  assert.equal(prefs.chat.model, 'other-model');
  assert.equal(prefs.chat.conversation_id, id);
  assert.equal(prefs.chat.open, true);
  // A second turn continues the conversation.
  const next = page.waitForRequest((r) => r.url().endsWith('/api/chat') && r.method() === 'POST');
  await ask(page, 'and again');
  assert.equal(JSON.parse((await next).postData()).conversation_id, id);
  assert.equal(await settled(page), 'done');
});

test('stop keeps the partial text with a note; retry sends the turn again as a regeneration', async () => {
  await configure();
  const page = await s.newPage();
  await openPanel(page);
  await ask(page, 'slow please');
  await page.waitForSelector(`${lastTurn} .chat-reply:has-text("Partial answer")`);
  assert.equal(await page.locator('#chatPanel .chat-send').textContent(), 'Stop');
  const closedBefore = provider.closed;
  await page.click('#chatPanel .chat-send');
  assert.equal(await settled(page), 'stopped');
  assert.equal((await page.locator(`${lastTurn} .chat-reply`).textContent()).trim(), 'Partial answer');
  assert.ok(await page.locator(`${lastTurn} .chat-stopped`).isVisible());
  await until(() => provider.closed > closedBefore, 'the provider to see the turn end');

  provider.failing = true;
  await ask(page, 'fail now');
  assert.equal(await settled(page), 'error');
  assert.equal(await page.locator(`${lastTurn} .chat-error-title`).textContent(), 'The answer failed');
  const turns = await page.locator('#chatPanel .chat-msg.assistant').count();
  provider.failing = false;
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/chat') && r.method() === 'POST');
  await page.click(`${lastTurn} .chat-error button:has-text("Retry")`);
  const body = JSON.parse((await sent).postData());
  assert.equal(body.regenerate, true);
  assert.equal(body.message, 'fail now');
  assert.ok(body.conversation_id > 0);
  assert.equal(await settled(page), 'done');
  assert.equal(await page.locator('#chatPanel .chat-msg.assistant').count(), turns, 'the retried turn takes the failed one\'s place');
  assert.equal((await page.locator(`${lastTurn} .chat-reply`).textContent()).trim(), 'Hello, world');
});

test('the composer sends the linked item, references, a picture and a text file, with Enter once chosen', async () => {
  await configure();
  const page = await s.newPage();
  await openPanel(page);
  await page.evaluate(() => QEL.docs.open('personal/post/Plans.md'));
  await page.waitForSelector('#chatPanel .chat-chip.linked[data-link="personal/post/Plans.md"]');
  await page.fill('#chatPanel .chat-input', 'compare with @Not');
  await page.waitForSelector('#chatPanel .chat-refs:not([hidden]) .chat-ref:has-text("Notes")');
  await page.keyboard.press('Enter');
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  // A model with a thinking mode offers the switch.
  await page.click('#chatPanel .chat-picker');
  await page.click('.menu .menu-item:has-text("qwen-plus")');
  await page.click('#chatPanel .chat-think');
  await page.setInputFiles('#chatPanel .chat-composer input[type=file]', [
    { name: 'dot.png', mimeType: 'image/png', buffer: png },
    { name: 'list.txt', mimeType: 'text/plain', buffer: Buffer.from('one\ntwo\n') },
    { name: 'blob.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2]) },
  ]);
  await page.waitForSelector('#chatPanel .chat-chip[data-image]');
  await page.waitForSelector('#chatPanel .chat-chip[data-file="list.txt"]');
  await page.waitForSelector('.toast:has-text("blob.bin")');
  // Enter sends once chosen (Shift+Enter still breaks the line).
  await page.click('#chatPanel .chat-head [aria-label="More"]');
  await page.click('.menu .menu-item:has-text("Send with Enter")');
  await page.focus('#chatPanel .chat-input');
  await page.keyboard.press('Shift+Enter');
  assert.match(await page.inputValue('#chatPanel .chat-input'), /\n$/);
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/chat') && r.method() === 'POST');
  await page.keyboard.press('Enter');
  const body = JSON.parse((await sent).postData());
  assert.equal(body.current_doc, 'personal/post/Plans.md');
  assert.deepEqual(body.refs, ['personal/post/Work/Notes.md']);
  assert.equal(body.images.length, 1);
  assert.match(body.images[0], /^\/attachments\/\d{4}\/.*\.png$/);
  assert.deepEqual(body.files, [{ name: 'list.txt', content: 'one\ntwo\n' }]);
  assert.equal(body.model_choice, 'qwen-plus');
  assert.equal(body.deep_thinking, true);
  assert.match(body.message, /^compare with @Notes \n$/);
  await settled(page);
  assert.equal(await page.locator('#chatPanel .chat-chips .chat-chip:not(.linked)').count(), 0, 'the attachments went with the message');
  await page.evaluate(() => QEL.prefs.flush());
  assert.equal(JSON.parse((await s.get('/api/config/ui')).text()).chat.ctrl_enter_send, false);
  await page.click('#chatPanel .chat-head [aria-label="More"]');
  await page.click('.menu .menu-item:has-text("Send with Ctrl+Enter")');
  await page.click('#chatPanel .chat-picker');
  await page.click('.menu .menu-item:has-text("Auto")');
  await page.evaluate(() => QEL.prefs.flush());
  assert.equal(JSON.parse((await s.get('/api/config/ui')).text()).chat.ctrl_enter_send, null);
});

test('a reply holding markup stays inert', async () => {
  await configure();
  const page = await s.newPage();
  await openPanel(page);
  await ask(page, 'markup');
  assert.equal(await settled(page), 'done');
  assert.match(await page.locator(`${lastTurn} .chat-reply`).textContent(), /Look:.*done/s);
  assert.equal(await page.locator(`${lastTurn} .chat-reply img[onerror], ${lastTurn} .chat-reply script`).count(), 0);
  await page.click(`${lastTurn} .chat-reply a`).catch(() => {});
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('a conversation opened again while it is read shows its messages once', async () => {
  const page = await s.newPage();
  await openApp(s, page);
  await registerTestCards(page);
  await page.evaluate(() => QEL.chat.open());
  await page.waitForFunction(() => !QEL.chat.state.loading);
  const id = JSON.parse((await s.get('/api/chat/sessions')).text()).conversations.find((c) => c.title === 'Stored plans').id;
  // Both reads wait until the second is asked for, as on a slow page where
  // the panel still restores the conversation when a click opens it again.
  const held = [];
  let release;
  const both = new Promise((resolve) => (release = resolve));
  await page.route('**/api/chat/session?*', async (route) => {
    held.push(route);
    if (held.length === 2) release();
    await both;
    await route.continue();
  });
  await page.evaluate((n) => Promise.all([QEL.chat.openConversation(n), QEL.chat.openConversation(n)]), id);
  assert.equal(held.length, 2);
  assert.equal(await page.locator('#chatPanel .chat-msg.user').count(), 1);
  assert.equal(await page.locator('#chatPanel .chat-msg.assistant').count(), 1);
  assert.equal(await page.locator('#chatPanel .chat-card').count(), 3);
});

test('a stored conversation opens from the home screen with its steps and cards, and is deleted after confirming', async () => {
  const page = await s.newPage();
  await openApp(s, page);
  await registerTestCards(page);
  await page.waitForSelector(`#home [data-kind="chat"][data-id]:has-text("Stored plans")`);
  await page.click(`#home [data-kind="chat"]:has-text("Stored plans")`);
  await page.waitForSelector('#chatPanel:not([hidden]) .chat-card');
  const turn = '#chatPanel .chat-msg.assistant';
  assert.equal(await page.locator('#chatPanel .chat-conv-title').textContent(), 'Stored plans');
  assert.equal(await page.locator(`${turn} .chat-reply strong`).textContent(), 'two');
  assert.deepEqual(await page.$$eval(`${turn} .chat-steps li`, (els) => els.map((e) => e.textContent)),
    ['Searched documents: plans', 'Read: Plans']);
  assert.equal(await page.locator(`${turn} .chat-tokens`).textContent(), '42 tokens');
  assert.deepEqual(await cards(page, turn), [
    { kind: 'test_create', path: 'exists', state: 'done', body: 'exists: old', apply: false },
    { kind: 'test_create', path: 'missing', state: 'pending', body: 'missing: new', apply: true },
    { kind: 'test_update', path: 'personal/post/Plans.md', state: 'past', body: 'personal/post/Plans.md: changed', apply: false },
  ]);

  // Delete it through the list, confirming.
  await page.click('#chatPanel .chat-head [aria-label="Conversations"]');
  await page.click('#chatPanel .chat-list-row:has-text("Stored plans") [aria-label="Delete conversation"]');
  await page.waitForSelector('#dlgConfirm[open]');
  await page.click('#confirmOk');
  await page.waitForSelector('#chatPanel .chat-empty');
  await until(async () => !JSON.parse((await s.get('/api/chat/sessions')).text()).conversations.some((c) => c.title === 'Stored plans'),
    'the conversation to go');
  assert.equal(await page.evaluate(() => QEL.chat.state.conversationId), 0);
});

test('cards come once per target when the stream ends, also after an error', async () => {
  const page = await s.newPage();
  await openApp(s, page);
  await registerTestCards(page);
  const events = [
    { conversation_id: 7 },
    { delta: 'Proposals follow.' },
    { docs_searched: 'notes' },
    { test_update: { path: 'a', content: 'first' } },
    { test_create: { path: 'p', content: 'one' } },
    { test_update: { path: 'a', content: 'second' } },
    { test_update: { path: 'b', content: 'other' } },
    { test_create: { path: 'p', content: 'two' } },
    { unknown_kind: 'ignored' },
    { error: 'the model went away', conversation_id: 7, usage: null },
  ];
  await page.route('**/api/chat', (route) => route.fulfill({
    status: 200,
    contentType: 'text/event-stream',
    body: events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: {not json}\n\n',
  }));
  await page.evaluate(() => { QEL.chat.open(); QEL.chat.newChat(); });
  await ask(page, 'propose');
  assert.equal(await settled(page), 'error');
  assert.deepEqual(await cards(page), [
    { kind: 'test_update', path: 'a', state: 'pending', body: 'a: second', apply: true },
    { kind: 'test_create', path: 'p', state: 'pending', body: 'p: two', apply: true },
    { kind: 'test_update', path: 'b', state: 'pending', body: 'b: other', apply: true },
  ]);
  assert.equal(await page.locator(`${lastTurn} .chat-steps li`).count(), 1);
  assert.equal(await page.locator(`${lastTurn} .chat-error-text`).textContent(), 'the model went away');
  // Applying turns the card done; cancelling another leaves nothing to apply.
  await page.click(`${lastTurn} .chat-card[data-path="p"] [data-role=apply]`);
  await page.waitForSelector(`${lastTurn} .chat-card[data-path="p"][data-state="done"]`);
  assert.deepEqual(await page.evaluate(() => window.__applied), ['p']);
  await page.click(`${lastTurn} .chat-card[data-path="b"] [data-role=cancel]`);
  await page.waitForSelector(`${lastTurn} .chat-card[data-path="b"][data-state="cancelled"]`);
  assert.equal(await page.locator(`${lastTurn} .chat-card[data-path="b"] button`).count(), 0);
});

test('the cards\' shared parts: free names, the folder picker and the line diff', async () => {
  const page = await s.newPage();
  page.expectErrors.push(/status of 40[04] .*\/api\/doc\?path=/);
  await openApp(s, page);
  const got = await page.evaluate(async () => {
    const C = QEL.chatCards;
    await QEL.api('POST', '/api/doc', { path: 'personal/post/Work/Idea.md', content: '# Idea\n' });
    await QEL.api('POST', '/api/doc', { path: 'personal/post/Work/Idea (1).md', content: '# Idea\n' });
    const inWork = (name) => C.probe('/api/doc?path=' + encodeURIComponent('personal/post/Work/' + name));
    const free = await C.freeName('Idea', '.md', inWork);
    const fresh = await C.freeName('Fresh', '.md', inWork);
    const refused = await C.freeName('x', '', () => C.probe('/api/doc?path=')).then(() => '', (e) => e.message);
    const full = await C.freeName('n', '', () => true).then(() => '', (e) => e.message);
    const tree = () => QEL.api('GET', '/api/dir').then((r) => r.data.tree);
    const pick = C.folderPicker({ load: tree, root: 'personal/post', selected: 'personal/post/Work' });
    const stale = C.folderPicker({ load: tree, root: 'personal/post', selected: 'personal/post/Gone' });
    document.body.appendChild(pick.el);
    await Promise.all([pick.ready, stale.ready]);
    const rows = [...pick.el.querySelectorAll('.chat-folder')].map((r) => r.dataset.path);
    pick.el.querySelector('.chat-folder[data-path="personal/post"]').click();
    return {
      free, fresh, refused, full, rows,
      picked: [pick.value(), stale.value()],
      has: [C.treeHas([{ type: 'dir', name: 'a', path: 'a', children: [{ type: 'file', name: 'x', path: 'a/x' }] }], 'b/x'), C.treeHas([], 'x')],
      diffs: [
        C.diffLines('a\nb\nc', 'a\nB\nc'),
        C.diffLines('', 'new'),
        C.diffLines('same', 'same'),
        C.diffLines('x\ny', 'y\nz'),
      ].map((d) => d.map((l) => l.op + l.text).join(' ')),
      folded: C.lineDiff(Array.from({ length: 20 }, (_, i) => 'l' + i).join('\n'), 'l0\nchanged\n' + Array.from({ length: 18 }, (_, i) => 'l' + (i + 2)).join('\n')).textContent,
    };
  });
  assert.equal(got.free, 'Idea (2).md');
  assert.equal(got.fresh, 'Fresh.md');
  assert.notEqual(got.refused, '', 'a probe answered with neither 200 nor 404 stops the search');
  assert.match(got.full, /No free name found for n/);
  assert.deepEqual(got.rows, ['personal/post', 'personal/post/Work']);
  assert.deepEqual(got.picked, ['personal/post', 'personal/post']);
  assert.deepEqual(got.has, [true, false]);
  assert.deepEqual(got.diffs, ['=a -b +B =c', '- +new', '=same', '-x =y +z']);
  assert.equal(got.folded, ' l0-l1+changed l2 l3 l4… 15 unchanged lines');
});

test('find opens in the chat while it holds the focus', async () => {
  await configure();
  const page = await s.newPage();
  await openPanel(page);
  await ask(page, 'hello');
  assert.equal(await settled(page), 'done');
  await page.click('#chatPanel .chat-input');
  await page.keyboard.press('Control+F');
  await page.waitForSelector('#chatPanel .find-bar:not([hidden])');
  await page.keyboard.type('world');
  await until(async () => (await page.locator('#chatPanel .find-count').textContent()) === '1 of 1', 'one match in the chat');
});

// A reply with steps, Markdown, sources and two cards built from the
// shared parts, for the screenshots.
const SHOT_EVENTS = [
  { conversation_id: 9 },
  { docs_searched: 'plans' },
  { doc_read: 'personal/post/Plans.md' },
  { delta: '## Plans\n\nYou plan **two** things:\n\n1. Go north\n2. Write `notes` daily\n\n' },
  { delta: '| When | What |\n|---|---|\n| Monday | Pack |\n\n```js\nconst trip = "north";\n```\n' },
  { shot_create: { path: 'personal/post/Work/Trip.md', content: '# Trip\n' } },
  { shot_update: { path: 'personal/post/Plans.md', content: '# Plans\n\nGo north.\nGo east.\n' } },
  { done: true, conversation_id: 9, sources: [{ rel_path: 'personal/post/Plans.md', title: 'Plans' }], model: 'local-model', usage: { prompt: 900, completion: 120 } },
];

test('the panel in both languages, light and dark', async () => {
  await configure();
  for (const [locale, theme] of [['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark']]) {
    const page = await s.newPage({ locale, reducedMotion: 'reduce' });
    await chooseLook(s, page, locale, theme);
    await openApp(s, page);
    await page.evaluate(() => {
      const C = QEL.chatCards;
      C.register('shot_create', {
        creation: true,
        title: (ev) => QEL.docs.fileTitle(ev.path),
        render: (card) => {
          const pick = C.folderPicker({ load: () => QEL.api('GET', '/api/dir').then((r) => r.data.tree), root: 'personal/post', selected: 'personal/post/Work' });
          card.body.appendChild(pick.el);
          card.apply('Save', () => {});
          card.cancel();
        },
      });
      C.register('shot_update', {
        title: (ev) => QEL.docs.fileTitle(ev.path),
        render: (card) => {
          card.toggle('Changes', () => C.lineDiff('# Plans\n\nGo north.\n', card.event.content));
          card.apply('Apply', () => {});
          card.cancel();
        },
      });
    });
    await page.route('**/api/chat', (route) => route.fulfill({
      status: 200,
      contentType: 'text/event-stream',
      body: SHOT_EVENTS.map((e) => `data: ${JSON.stringify(e)}\n\n`).join(''),
    }));
    await page.evaluate(() => QEL.docs.open('personal/post/Plans.md'));
    if (!(await page.evaluate(() => QEL.chat.isOpen()))) await page.keyboard.press('Control+Shift+A');
    await page.evaluate(() => QEL.chat.newChat());
    await ask(page, 'What are my plans?');
    assert.equal(await settled(page), 'done');
    await page.click(`${lastTurn} .chat-meta-btn`);
    await page.click(`${lastTurn} .chat-card[data-kind="shot_update"] [data-role=view]`);
    await page.click(`${lastTurn} .chat-steps summary`);
    await page.waitForSelector(`${lastTurn} .chat-diff`);
    await page.waitForSelector(`${lastTurn} .chat-folder[aria-selected="true"]`);
    assert.match(await page.locator('#chatPanel .chat-chip.linked').textContent(), /Plans/);
    const body = await page.locator('body').innerText();
    assert.doesNotMatch(body, /\bchat\.[a-zA-Z]/, 'a raw text key on screen');
    assert.match(body, locale === 'en-US' ? /AI assistant/ : /AI 助手/);
    await s.screenshot(page, `panel-${locale}-${theme}`);
    // @-references: the list, then the chosen one as a chip.
    await page.fill('#chatPanel .chat-input', 'Tell me about @Pla');
    await page.waitForSelector('#chatPanel .chat-refs:not([hidden]) .chat-ref');
    await s.screenshot(page, `refs-${locale}-${theme}`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#chatPanel .chat-chips .chat-chip[data-link="personal/post/Plans.md"]:not(.linked)');
    await page.close();
  }
});
