// The page through the token link and then on the cookie alone, the vendor
// scripts it relies on, and no request to any other origin.
import assert from 'node:assert/strict';
import { it } from 'node:test';
import { useSuite } from './lib.mjs';

const s = useSuite({ vault: 'smoke-notes', files: { 'welcome.md': '# Welcome\n' } });

it('opens through the token link and keeps working on the cookie', { timeout: 60000 }, async () => {
  const page = await s.newPage();
  const first = await page.goto(s.tokenURL);
  assert.equal(first.status(), 200);
  assert.match(await page.title(), /smoke-notes/);
  await s.screenshot(page, 'home');

  const again = await page.goto(`${s.base}/`);
  assert.equal(again.status(), 200);
  assert.match(await page.title(), /smoke-notes/);
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
});

it('serves the vendor scripts the page loads first', { timeout: 60000 }, async () => {
  const manifest = JSON.parse((await s.get('/static/vendor/manifest.json')).text());
  for (const [name, file] of [
    ['i18next', /^i18next-[\d.]+\/i18next\.min\.js$/],
    ['dompurify', /^dompurify-[\d.]+\/purify\.min\.js$/],
  ]) {
    const main = manifest[name].files[0];
    assert.match(main, file);
    const res = await s.get(`/static/vendor/${main}`);
    assert.equal(res.status, 200, main);
    assert.match(res.headers['content-type'], /^text\/javascript/, main);
  }
  assert.equal((await s.get('/static/vendor/none-1.0.0/none.js')).status, 404);
});
