// The assistant's mind-map, whiteboard, sticky-note and memory proposals as
// cards in the browser, against the real server and a stand-in model on
// loopback that calls the tools the user's message names: a new mind map
// saved into a chosen folder, an update of the sample mind map applied while
// it is open, a Mermaid flowchart saved as a whiteboard that opens, sticky
// edits applied and refused as changed meanwhile, and memory proposals
// applied against the document as it is at the click.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openApp, until, useSuite } from './lib.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const sample = (rel) => fs.readFileSync(path.join(ROOT, 'sample_vault_en', 'personal', rel), 'utf8');

const s = useSuite({
  vault: 'asset-cards',
  args: ['--lang', 'en-US'],
  expectErrors: [
    { pattern: /status of 409 .*\/api\/stickies\/apply$/, reason: 'a sticky edit applied after the note changed is answered 409' },
    { pattern: /status of 404 .*\/api\/doc\?path=system%2Fai-memory\.md$/, reason: 'the memory cards read the memory document, which does not exist before the first one is applied' },
  ],
  files: {
    'personal/mindmap/Projects/Catalogue plan.smm.json': sample('mindmap/Projects/Catalogue plan.smm.json'),
    'personal/mindmap/Reading/.keep': '',
    'personal/whiteboard/Flows/.keep': '',
    'personal/sticky/5a1c0e01.md': sample('sticky/5a1c0e01.md'),
    'personal/sticky/5a1c0e02.md': sample('sticky/5a1c0e02.md'),
    'personal/post/Hello.md': '# Hello\n',
  },
});

// The tool calls of the first round of a turn, by a word of the message.
const calls = {
  maps: [
    ['create_mindmap', { name: 'Reading/Books', root: { text: 'Books', icon: ['priority_01'], children: [{ text: 'Novels' }, { text: 'Essays', note: 'short ones' }] } }],
    ['update_mindmap', { name: 'Projects/Catalogue plan', root: { text: 'Catalogue plan', children: [{ text: 'Count' }, { text: 'Brand new branch' }] } }],
  ],
  board: [['create_whiteboard', { name: 'Flows/Login', mermaid: 'flowchart TD\n  A[Open the app] --> B{Signed in?}\n  B -->|yes| C[Home]\n  B -->|no| D[Sign in]' }]],
  stickies: [
    ['update_sticky', { id: '5a1c0e01', edits: [{ old_string: '- [ ] Drag a note by its top strip to move it', new_string: '- [x] Drag a note by its top strip to move it' }] }],
    ['update_sticky', { id: '5a1c0e02', text: 'Rewritten by the assistant' }],
  ],
  memory: [
    ['save_memory', { content: 'Answer summaries as numbered lists' }],
    ['save_memory', { content: 'Write dates as YYYY-MM-DD' }],
    ['save_memory', { content: '# Memory\n\n- only this', mode: 'rewrite' }],
  ],
};

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => (raw += d));
  req.on('end', () => {
    const body = JSON.parse(raw || '{}');
    const messages = body.messages || [];
    const answered = messages.some((m) => m.role === 'tool');
    const user = [...messages].reverse().find((m) => m.role === 'user');
    const said = typeof user?.content === 'string' ? user.content : JSON.stringify(user?.content || '');
    res.writeHead(200, { 'Content-Type': 'text/event-stream', Connection: 'close' });
    const send = (delta) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta }] })}\n\n`);
    const word = Object.keys(calls).find((w) => said.includes(w));
    if (answered || !word) {
      send({ content: 'The proposals are waiting below.' });
    } else {
      send({ tool_calls: calls[word].map(([name, args], index) => ({ index, id: `call${index}`, type: 'function', function: { name, arguments: JSON.stringify(args) } })) });
    }
    res.end('data: [DONE]\n\n');
  });
});
const providerPort = new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
after(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));

const lastTurn = '#chatPanel .chat-msg.assistant:last-child';
const vaultFile = (rel) => path.join(s.vaultDir, rel);
const readJSON = (rel) => JSON.parse(fs.readFileSync(vaultFile(rel), 'utf8'));

let page;
async function openPage() {
  const port = await providerPort;
  await s.get('/');
  fs.mkdirSync(path.join(s.server.configHome, 'qel'), { recursive: true });
  fs.writeFileSync(path.join(s.server.configHome, 'qel', 'ai_config.yml'),
    `api_base: http://127.0.0.1:${port}/v1\napi_key: sk-local-test-key\nmodel: local-model\n`);
  page = await s.newPage();
  await openApp(s, page);
}

// Sends a message and waits for the cards of its reply.
async function ask(text) {
  if (!page) await openPage();
  if (!(await page.evaluate(() => QEL.chat.isOpen()))) await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('#chatPanel:not([hidden]) .chat-input');
  const turns = await page.locator('#chatPanel .chat-msg.assistant').count();
  await page.fill('#chatPanel .chat-input', text);
  await page.press('#chatPanel .chat-input', 'Control+Enter');
  await until(async () => (await page.locator('#chatPanel .chat-msg.assistant').count()) > turns, 'a new reply');
  await page.waitForSelector(`${lastTurn} .chat-card`);
}

test('a new mind map goes into the chosen folder; an update of the open map shows its new nodes', async () => {
  // The sample map is open in its editor while the update is applied.
  await openPage();
  await page.evaluate(() => QEL.assets.libs.mindmap.load().then(() => QEL.assets.libs.mindmap.open('Projects/Catalogue plan')));
  await page.waitForSelector('#mindmapPane .smm-node');
  await ask('maps please');

  const create = `${lastTurn} .chat-card[data-kind="mindmap_pending"]`;
  await page.waitForSelector(`${create}[data-state="pending"] .chat-folder[aria-selected="true"]`);
  assert.equal(await page.getAttribute(`${create} .chat-folder[aria-selected="true"]`, 'data-path'), 'Reading');
  await page.click(`${create} .chat-folder[data-path="Projects"]`);
  await page.click(`${create} [data-role=apply]`);
  await page.waitForSelector(`${create}[data-state="done"]`);
  const made = readJSON('personal/mindmap/Projects/Books.smm.json');
  assert.deepEqual(made.root, {
    data: { text: 'Books', icon: ['priority_1'] },
    children: [{ data: { text: 'Novels' }, children: [] }, { data: { text: 'Essays', note: 'short ones' }, children: [] }],
  });
  assert.equal(fs.existsSync(vaultFile('personal/mindmap/Reading/Books.smm.json')), false);

  const update = `${lastTurn} .chat-card[data-kind="mindmap_update_pending"]`;
  await page.click(`${update} [data-role=view]`);
  await page.waitForSelector(`${update} .chat-diff-line.ins`);
  assert.match(await page.locator(`${update} .chat-diff`).textContent(), /Brand new branch/);
  assert.equal(fs.existsSync(vaultFile('personal/mindmap/Projects/Catalogue plan.smm.json')), true);
  await page.click(`${update} [data-role=apply]`);
  await page.waitForSelector(`${update}[data-state="done"]`);
  const stored = readJSON('personal/mindmap/Projects/Catalogue plan.smm.json');
  assert.deepEqual(stored.root.children.map((c) => c.data.text), ['Count', 'Brand new branch']);
  assert.equal(stored.layout, 'logicalStructure');
  await until(() => page.evaluate(() => [...document.querySelectorAll('#mindmapPane .smm-node')].some((n) => n.textContent.includes('Brand new branch'))),
    'the open editor to show the new node');
  // The editor holds the new map: its next save keeps the change.
  await page.evaluate(() => QEL.assets.flush('mindmap'));
  assert.deepEqual(readJSON('personal/mindmap/Projects/Catalogue plan.smm.json').root.children.map((c) => c.data.text), ['Count', 'Brand new branch']);
  await s.screenshot(page, 'chat-asset-cards-mindmaps');
});

test('a Mermaid flowchart is saved as a whiteboard that opens', async () => {
  await ask('draw a board');
  const wb = `${lastTurn} .chat-card[data-kind="whiteboard_pending"]`;
  await page.waitForSelector(`${wb} .chat-folder[aria-selected="true"]`);
  assert.equal(await page.getAttribute(`${wb} .chat-folder[aria-selected="true"]`, 'data-path'), 'Flows');
  await page.click(`${wb} [data-role=apply]`);
  await page.waitForSelector(`${wb}[data-state="done"]`, { timeout: 120000 });
  const board = readJSON('personal/whiteboard/Flows/Login.excalidraw.json');
  assert.equal(board.type, 'excalidraw');
  assert.equal(board.source, 'qel');
  const texts = board.elements.filter((e) => e.type === 'text').map((e) => e.text.replace(/\s+/g, ' '));
  for (const label of ['Open the app', 'Signed in?', 'Home', 'Sign in']) assert.ok(texts.includes(label), JSON.stringify(texts));
  assert.ok(board.elements.some((e) => e.type === 'arrow'));
  await page.click(`${wb} [data-role=open]`);
  await page.waitForFunction(() => QEL.assets.libs.whiteboard.doc && QEL.assets.libs.whiteboard.doc.path === 'Flows/Login');
  await page.waitForSelector('#whiteboardPane .excalidraw canvas');
  await s.screenshot(page, 'chat-asset-cards-whiteboard');
});

test('a sticky edit is applied; one whose note changed meanwhile is refused with its current text', async () => {
  await ask('fix my stickies');
  const first = `${lastTurn} .chat-card[data-kind="sticky_update_pending"][data-path="5a1c0e01"]`;
  const second = `${lastTurn} .chat-card[data-kind="sticky_update_pending"][data-path="5a1c0e02"]`;
  await page.click(`${first} [data-role=view]`);
  await page.waitForSelector(`${first} .chat-diff-line.ins`);
  await page.click(`${first} [data-role=apply]`);
  await page.waitForSelector(`${first}[data-state="done"]`);
  const wall = JSON.parse((await s.get('/api/stickies')).text()).stickies;
  assert.match(wall.find((c) => c.id === '5a1c0e01').text, /- \[x\] Drag a note by its top strip to move it/);

  // The second note changes elsewhere before its card is applied.
  const res = await s.get('/api/stickies/apply', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: '5a1c0e02', text: 'Changed by hand', expect: wall.find((c) => c.id === '5a1c0e02').text }),
  });
  assert.equal(res.status, 200, res.text());
  await page.click(`${second} [data-role=apply]`);
  await page.waitForSelector(`${second}[data-state="past"]`);
  assert.equal(await page.locator(`${second} [data-role=current]`).textContent(), 'Changed by hand');
  const after = JSON.parse((await s.get('/api/stickies')).text()).stickies;
  assert.equal(after.find((c) => c.id === '5a1c0e02').text, 'Changed by hand');
  await s.screenshot(page, 'chat-asset-cards-stickies');
});

test('memory proposals apply against the document as it is at the click', async () => {
  await ask('keep this in memory');
  const memory = (label) => `${lastTurn} .chat-card[data-kind="memory_pending"][data-path="${label}"]`;
  const file = vaultFile('system/ai-memory.md');
  await page.click(`${memory('Answer summaries as numbered lists')} [data-role=apply]`);
  await page.waitForSelector(`${memory('Answer summaries as numbered lists')}[data-state="done"]`);
  assert.match(fs.readFileSync(file, 'utf8'), /^# AI 助手长期记忆\n[\s\S]*\n\n- \[\d{4}-\d{2}-\d{2}\] Answer summaries as numbered lists\n$/);

  // A hand edit, then the second append of the same turn: both stay.
  fs.writeFileSync(file, fs.readFileSync(file, 'utf8') + '\nWritten by hand.\n');
  await page.click(`${memory('Write dates as YYYY-MM-DD')} [data-role=apply]`);
  await page.waitForSelector(`${memory('Write dates as YYYY-MM-DD')}[data-state="done"]`);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /\] Answer summaries as numbered lists\n\nWritten by hand\.\n\n- \[\d{4}-\d{2}-\d{2}\] Write dates as YYYY-MM-DD\n$/);

  // The rewrite was staged before both: it writes nothing.
  await page.click(`${memory('整理记忆')} [data-role=apply]`);
  await page.waitForSelector(`${memory('整理记忆')} .chat-card-error:not([hidden])`);
  assert.match(await page.locator(`${memory('整理记忆')} .chat-card-error`).textContent(), /changed in the meantime/);
  assert.equal(fs.readFileSync(file, 'utf8'), text);
  await s.screenshot(page, 'chat-asset-cards-memory');
});
