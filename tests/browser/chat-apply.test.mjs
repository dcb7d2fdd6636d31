// Applying a reply's suggested changes to the linked document in the
// browser, against the real server: the reply's exact patch shown as a
// diff and saved, the open editor then showing it; and, with a stand-in
// model provider on loopback, a patch that misses going to the model,
// whose slow answer does not overwrite what was typed meanwhile: the page
// shows the difference against the typed text, and a new run keeps it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { openApp, openDoc, until, useSuite } from './lib.mjs';

const s = useSuite({
  vault: 'apply',
  args: ['--lang', 'en-US'],
  files: {
    'personal/post/Plans.md': '# Plans\n\nGo north.\nStay a week.\n',
    'personal/post/Trip.md': '# Trip\n\nGo north.\n',
  },
});

// The stand-in answers the edit loop's first round only when the test lets
// it (provider.release): an edit_doc call turning "Go north." into "Go
// south."; a round after a tool result closes the loop. Anything else
// (the conversation upkeep) gets an empty answer at once.
const provider = { rounds: [], waiting: [] };
provider.release = () => provider.waiting.splice(0).forEach((go) => go());
const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => (raw += d));
  req.on('end', () => {
    const body = JSON.parse(raw || '{}');
    const answer = (message) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: '', ...message } }] }));
    };
    const loop = (body.tools || []).some((t) => t.function && t.function.name === 'edit_doc');
    if (!loop) return answer({ content: '{}' });
    provider.rounds.push(body);
    if ((body.messages || []).some((m) => m.role === 'tool')) return answer({ content: 'Changed the direction.' });
    const args = JSON.stringify({ edits: [{ old_string: 'Go north.', new_string: 'Go south.' }] });
    provider.waiting.push(() => answer({ tool_calls: [{ id: 'call-1', type: 'function', function: { name: 'edit_doc', arguments: args } }] }));
  });
});
const providerPort = new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
after(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));

const PATCH = (from, to) => '```qel-patch\n<<<<<<< SEARCH\n' + from + '\n=======\n' + to + '\n>>>>>>> REPLACE\n```';
const box = '#chatPanel .chat-msg.assistant:last-child .chat-apply';

// The chat answers with `reply` (the turn itself is not what is tested).
async function replyWith(page, reply) {
  await page.route('**/api/chat', (route) => route.fulfill({
    status: 200,
    contentType: 'text/event-stream',
    body: [{ delta: reply }, { done: true }].map((e) => `data: ${JSON.stringify(e)}\n\n`).join(''),
  }));
}

async function ask(page, text) {
  if (!(await page.evaluate(() => QEL.chat.isOpen()))) await page.evaluate(() => QEL.chat.open());
  await page.waitForSelector('#chatPanel:not([hidden]) .chat-input');
  await page.evaluate(() => QEL.chat.newChat());
  await page.fill('#chatPanel .chat-input', text);
  await page.press('#chatPanel .chat-input', 'Control+Enter');
  await page.waitForSelector(`${box}[data-state="idle"]`);
}

const diffOf = (page) => page.$$eval(`${box} .chat-diff-line:not(.same)`, (els) => els.map((e) => e.textContent));
const stored = (rel) => fs.readFileSync(path.join(s.vaultDir, rel), 'utf8');
const postsTo = (page, route) => page.requests.filter((u) => u.endsWith(route)).length;

test('the exact patch is shown as a diff, saved on confirmation, and the open editor shows it', async () => {
  const page = await s.newPage();
  await openApp(s, page, 'source');
  await openDoc(page, 'personal/post/Plans.md');
  await replyWith(page, 'I changed the direction.\n\n' + PATCH('Go north.', 'Go south.'));
  await ask(page, 'Go south instead');
  // The patch block is for the button, not for reading.
  const reply = await page.locator('#chatPanel .chat-msg.assistant:last-child .chat-reply').textContent();
  assert.match(reply, /I changed the direction\./);
  assert.doesNotMatch(reply, /SEARCH|Go south/);

  const sent = page.waitForRequest((r) => r.url().endsWith('/api/ai/apply-patch'));
  await page.click(`${box} [data-role=apply]`);
  const body = JSON.parse((await sent).postData());
  assert.equal(body.path, 'personal/post/Plans.md');
  assert.match(body.patch, /^```qel-patch\n<<<<<<< SEARCH\nGo north\./);
  await page.waitForSelector(`${box}[data-state="review"]`);
  assert.deepEqual(await diffOf(page), ['-Go north.', '+Go south.']);
  assert.equal(postsTo(page, '/api/ai/apply-doc'), 0);
  assert.equal(stored('personal/post/Plans.md'), '# Plans\n\nGo north.\nStay a week.\n', 'nothing saved before the confirmation');
  await s.screenshot(page, 'review');

  await page.click(`${box} [data-role=save]`);
  await page.waitForSelector(`${box}[data-state="saved"]`);
  assert.equal(stored('personal/post/Plans.md'), '# Plans\n\nGo south.\nStay a week.\n');
  await until(() => page.evaluate(() => QEL.docEditor.text('personal/post/Plans.md') === '# Plans\n\nGo south.\nStay a week.\n'),
    'the editor to show the saved text');
});

test('text typed while the model works is kept: the page shows the difference against it, and a new run keeps it', async () => {
  const port = await providerPort;
  fs.mkdirSync(path.join(s.server.configHome, 'qel'), { recursive: true });
  fs.writeFileSync(path.join(s.server.configHome, 'qel', 'ai_config.yml'),
    `api_base: http://127.0.0.1:${port}/v1\napi_key: sk-local-test-key\nmodel: local-model\n`);
  const page = await s.newPage();
  // The exact patch misses: its route answers 422 and the model takes over.
  page.expectErrors.push(/status of 422 .*\/api\/ai\/apply-patch$/);
  await openApp(s, page, 'source');
  await openDoc(page, 'personal/post/Trip.md');
  await replyWith(page, 'Head south rather than north.\n\n' + PATCH('Go west.', 'Go south.'));
  await ask(page, 'Go south instead');

  const sent = page.waitForRequest((r) => r.url().endsWith('/api/ai/apply-doc'));
  await page.click(`${box} [data-role=apply]`);
  const body = JSON.parse((await sent).postData());
  assert.deepEqual([body.path, body.instruction, body.suggestion], ['personal/post/Trip.md', 'Go south instead', 'Head south rather than north.']);
  assert.match(body.patch, /Go west\./);
  // The first model call seals the configured key: slow on a busy machine.
  await until(() => provider.waiting.length === 1, 'the edit loop to ask the model', 120000);
  await page.waitForSelector(`${box}[data-state="working"] [data-role=cancel]`);
  assert.match(await page.locator(`${box} .chat-apply-status`).textContent(), /editing the document/);

  // Typed while the model works, and saved by the editor.
  await page.evaluate(() => {
    const cm = QEL.docEditor.state.cm;
    cm.dispatch({ changes: { from: cm.state.doc.length, insert: 'Typed meanwhile.\n' } });
  });
  provider.release();
  await page.waitForSelector(`${box}[data-state="conflict"]`, { timeout: 120000 });
  assert.deepEqual(await diffOf(page), ['-Go north.', '-Typed meanwhile.', '+Go south.']);
  await until(() => stored('personal/post/Trip.md') === '# Trip\n\nGo north.\nTyped meanwhile.\n', 'the editor to save the typed text');
  assert.match(await page.evaluate(() => QEL.docEditor.text('personal/post/Trip.md')), /Typed meanwhile\./);
  await s.screenshot(page, 'conflict');

  // A new run starts from the text as it is now.
  await page.click(`${box} [data-role=again]`);
  await until(() => provider.waiting.length === 1, 'the second run to ask the model', 120000);
  provider.release();
  await page.waitForSelector(`${box}[data-state="review"]`, { timeout: 120000 });
  assert.deepEqual(await diffOf(page), ['-Go north.', '+Go south.']);
  await page.click(`${box} [data-role=save]`);
  await page.waitForSelector(`${box}[data-state="saved"]`);
  assert.equal(stored('personal/post/Trip.md'), '# Trip\n\nGo south.\nTyped meanwhile.\n');
  await until(() => page.evaluate(() => QEL.docEditor.text('personal/post/Trip.md') === '# Trip\n\nGo south.\nTyped meanwhile.\n'),
    'the editor to show the saved text');
});
