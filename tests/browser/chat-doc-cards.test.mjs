// The assistant's document proposals as cards in the browser, against the
// real server and a stand-in model on loopback that calls create_doc and
// delete_doc: a new document saved into another folder beside an existing
// name as "name (1).md", a deletion confirmed into the trash, and the
// cards of the reopened conversation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { askAssistant, toolCallingModel, until, useSuite } from './lib.mjs';

const s = useSuite({
  vault: 'doc-cards',
  args: ['--lang', 'en-US'],
  expectErrors: [{ pattern: /status of 404 .*\/api\/doc\?path=/, reason: 'the cards probe names with GET /api/doc: a free name, and a reopened proposal not saved under its own path, answer 404' }],
  files: {
    'personal/post/Plans.md': '# Plans\n\nGo north.\n',
    'personal/post/Work/Notes.md': '# Notes\n',
    'personal/post/Old.md': '# Old\n',
  },
});

// The first round of a turn proposes; the next one answers in words.
const providerPort = toolCallingModel([
  ['create_doc', { path: 'personal/post/Work/Plans.md', content: '# Plans, again\n\nGo south.\n' }],
  ['delete_doc', { path: 'personal/post/Old.md' }],
], 'Two proposals are waiting for you below.');

const lastTurn = '#chatPanel .chat-msg.assistant:last-child';
const card = (kind) => `${lastTurn} .chat-card[data-kind="${kind}"]`;
const vaultFile = (rel) => path.join(s.vaultDir, rel);

test('a new document saves beside an existing name, a deletion goes to the trash', async () => {
  const page = await askAssistant(s, await providerPort, 'tidy up my plans');
  await page.waitForSelector(`${card('doc_pending')}[data-state="pending"] .chat-folder`);
  await page.waitForSelector(`${card('doc_delete_request')}[data-state="pending"]`);
  assert.equal(await page.locator(`${card('doc_pending')} .chat-card-title`).textContent(), 'Choose a folder to save: Plans.md');
  await s.screenshot(page, 'chat-doc-cards-pending');

  // The proposed folder exists, so it is preselected; the top folder holds
  // a Plans.md already.
  const picked = `${card('doc_pending')} .chat-folder[aria-selected="true"]`;
  assert.equal(await page.getAttribute(picked, 'data-path'), 'personal/post/Work');
  await page.click(`${card('doc_pending')} .chat-folder[data-path="personal/post"]`);
  await page.click(`${card('doc_pending')} [data-role=view]`);
  assert.equal(await page.locator(`${card('doc_pending')} .chat-card-text`).textContent(), '# Plans, again\n\nGo south.\n');
  await page.click(`${card('doc_pending')} [data-role=apply]`);
  await page.waitForSelector(`${card('doc_pending')}[data-state="done"]`);
  assert.equal(fs.readFileSync(vaultFile('personal/post/Plans (1).md'), 'utf8'), '# Plans, again\n\nGo south.\n');
  assert.equal(fs.readFileSync(vaultFile('personal/post/Plans.md'), 'utf8'), '# Plans\n\nGo north.\n');
  assert.equal(fs.existsSync(vaultFile('personal/post/Work/Plans.md')), false);
  assert.match(await page.locator(`${card('doc_pending')} .chat-card-note`).textContent(), /Saved as personal\/post\/Plans \(1\)\.md/);
  await until(() => page.evaluate(() => !!QEL.docs.state.tree && JSON.stringify(QEL.docs.state.tree).includes('Plans (1).md')),
    'the tree to list the new document');

  // Nothing was deleted before the click.
  assert.ok(fs.existsSync(vaultFile('personal/post/Old.md')));
  await page.click(`${card('doc_delete_request')} [data-role=apply]:has-text("Confirm delete")`);
  await page.waitForSelector(`${card('doc_delete_request')}[data-state="done"]`);
  assert.equal(fs.existsSync(vaultFile('personal/post/Old.md')), false);
  const trash = JSON.parse((await s.get('/api/trash')).text());
  assert.ok(JSON.stringify(trash).includes('Old.md'), JSON.stringify(trash));

  // Reopened, the creation is the document as it was saved (the stored
  // reply says where) and the deletion is an earlier proposal without a
  // button.
  const id = await page.evaluate(() => QEL.chat.state.conversationId);
  await until(async () => JSON.stringify(JSON.parse((await s.get(`/api/chat/session?id=${id}`)).text())).includes('"doc_created"'),
    'the saved path kept in the reply');
  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.chat);
  await page.evaluate((n) => { QEL.chat.open(); return QEL.chat.openConversation(n); }, id);
  await page.waitForSelector(`${card('doc_created')}[data-state="done"]`);
  assert.equal(await page.textContent(`${card('doc_created')} .chat-card-path`), 'personal/post/Plans (1).md');
  await page.waitForSelector(`${card('doc_delete_request')}[data-state="past"]`);
  assert.equal(await page.locator(`${lastTurn} .chat-card [data-role=apply]`).count(), 0);
  await s.screenshot(page, 'chat-doc-cards-reopened');
});
