// The assistant's element-drawn whiteboards as cards in the browser, against
// the real server and a stand-in model on loopback that calls
// create_whiteboard_elements with a swimlane drawing: the preview is an
// image (a label holding markup stays text and runs nothing), and the
// drawing saves as a whiteboard beside the name taken since it was staged,
// and opens in the editor with its lanes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { askAssistant, toolCallingModel, until, useSuite } from './lib.mjs';

const blankBoard = JSON.stringify({ type: 'excalidraw', version: 2, source: 'qel', elements: [] });
const s = useSuite({
  vault: 'wb-cards',
  args: ['--lang', 'en-US'],
  files: { 'personal/whiteboard/Other.excalidraw.json': blankBoard },
});

const trap = '<img src=x onerror="window.__ranLabel=1">';
const elements = [
  { type: 'stencil', id: 'pool', name: 'swimlane-h', title: 'Leave approval', lanes: ['Staff', 'Manager'] },
  { type: 'rectangle', id: 'ask', lane: 0, x: 0, width: 120, height: 60, label: { text: 'Ask for leave' } },
  { type: 'diamond', id: 'ok', lane: 1, x: 200, width: 120, height: 80, label: { text: trap } },
  { type: 'rectangle', id: 'done', lane: 0, x: 400, width: 120, height: 60, label: { text: 'Take leave' } },
  { type: 'arrow', start: { id: 'ask' }, end: { id: 'ok' } },
  { type: 'arrow', start: { id: 'ok' }, end: { id: 'done' }, label: { text: 'yes' } },
];

// The first round of a turn draws; the next one answers in words.
const providerPort = toolCallingModel([
  ['create_whiteboard_elements', { name: 'Leave approval', summary: 'Who approves a leave request', elements }],
], 'The drawing waits for you below.');

const lastTurn = '#chatPanel .chat-msg.assistant:last-child';
const card = `${lastTurn} .chat-card[data-kind="whiteboard_elements_pending"]`;
const vaultFile = (rel) => path.join(s.vaultDir, rel);

test('a swimlane drawing previews as an image and saves as a whiteboard beside a name taken meanwhile', async () => {
  const page = await askAssistant(s, await providerPort, 'draw the leave approval as swimlanes');
  await page.waitForSelector(`${card}[data-state="pending"] .chat-folder`);
  assert.equal(await page.locator(`${card} .chat-card-title`).textContent(), 'New whiteboard: Leave approval');
  assert.equal(await page.locator(`${card} .chat-card-hint`).textContent(), 'Who approves a leave request');
  assert.equal(await page.locator(`${card} .chat-folder[aria-selected="true"]`).textContent(), 'Whiteboard library');

  // The preview is an image of the SVG; the label's markup is drawn as
  // text, never made part of the page.
  await page.click(`${card} [data-role=view]`);
  const img = await page.waitForSelector(`${card} img.chat-wb-preview`);
  assert.match(await img.getAttribute('src'), /^data:image\/svg\+xml/);
  await page.waitForFunction((sel) => document.querySelector(sel).naturalWidth > 0, `${card} img.chat-wb-preview`);
  const svg = decodeURIComponent((await img.getAttribute('src')).replace(/^data:[^,]*,/, ''));
  // The label wraps where the font's measures put it: its lines, joined.
  const text = [...svg.matchAll(/<text[^>]*>([^<]*)<\/text>/g)].map((m) => m[1]).join('');
  assert.ok(text.includes('&lt;img'), 'the label is escaped text in the SVG');
  assert.equal(await page.evaluate(() => window.__ranLabel), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await s.screenshot(page, 'chat-wb-cards-preview');

  // The name was free when the drawing was staged; now it is taken.
  fs.writeFileSync(vaultFile('personal/whiteboard/Leave approval.excalidraw.json'), blankBoard);
  await page.click(`${card} [data-role=apply]`);
  await page.waitForSelector(`${card}[data-state="done"]`);
  assert.match(await page.locator(`${card} .chat-card-note`).textContent(), /Saved as whiteboard Leave approval \(1\)/);
  assert.equal(fs.readFileSync(vaultFile('personal/whiteboard/Leave approval.excalidraw.json'), 'utf8'), blankBoard);
  const saved = JSON.parse(fs.readFileSync(vaultFile('personal/whiteboard/Leave approval (1).excalidraw.json'), 'utf8'));
  assert.equal(saved.type, 'excalidraw');
  const texts = saved.elements.filter((e) => e.type === 'text').map((e) => e.originalText || e.text);
  for (const want of ['Leave approval', 'Staff', 'Manager', 'Ask for leave', 'yes']) assert.ok(texts.includes(want), want);
  assert.equal(saved.elements.filter((e) => e.type === 'arrow').length, 2);

  // It opens in the editor with its lanes.
  await page.click(`${card} [data-role=open]`);
  await page.waitForSelector('#whiteboardPane .excalidraw canvas.interactive');
  await until(() => page.evaluate(() => {
    const ed = QEL.assets.libs.whiteboard.doc && QEL.assets.libs.whiteboard.doc.editor;
    const api = ed && ed.api();
    return api && api.getSceneElements().some((e) => e.type === 'text' && (e.originalText || e.text) === 'Manager');
  }), 'the editor to show the lanes');
  await s.screenshot(page, 'chat-wb-cards-saved');

  // Reopened, the card is done: a whiteboard of its name exists.
  const id = await page.evaluate(() => QEL.chat.state.conversationId);
  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.chat);
  await page.evaluate((n) => { QEL.chat.open(); return QEL.chat.openConversation(n); }, id);
  await page.waitForSelector(`${card}[data-state="done"]`);
  assert.equal(await page.locator(`${card} [data-role=apply]`).count(), 0);
});
