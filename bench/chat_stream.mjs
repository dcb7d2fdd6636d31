#!/usr/bin/env node
// The assistant's panel streaming a reply in headless Chromium, against a
// warm `qel server` and a stand-in model provider on loopback (this
// process):
//  - first delta: from the moment the provider writes a turn's first
//    delta to the moment the page has it in the reply (the DOM change,
//    made inside the frame that paints it), both clocks read as wall time;
//    the median of N turns;
//  - long answer: a 20,000-character Markdown answer in 8-character deltas
//    (about 2,500, written as fast as the provider's loop goes, 25 every
//    millisecond or so); the longest task of the page's main thread over
//    the stream and the second after it, taken from Chromium's trace, and
//    the time from the first delta until the whole answer is shown; the
//    median of N/2 turns (at least 3).
//
//   node bench/chat_stream.mjs build-release/qel [N=20]
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { benchArgs, mainThreadTasks, median, withServer } from './browser_lib.mjs';

const N = benchArgs('chat_stream.mjs', 20);
const ms = (x) => `${x.toFixed(1)} ms`;
const wall = () => performance.timeOrigin + performance.now();

// About 20,000 characters of mixed Markdown, ending in a line the page
// shows as it is.
const END = '\n\nEND OF THE ANSWER\n';
function longAnswer() {
  const parts = ['# Answer\n\n'];
  let i = 0;
  while (parts.join('').length < 20000) {
    i++;
    parts.push(`## Point ${i}\n\nA paragraph of the answer with **bold** words, \`code\` and a [link](https://example.com/${i}).\n\n`);
    parts.push('这是回答中的一段中文，说明第 ' + i + ' 个要点，并带有一些标点符号。\n\n');
    parts.push(`- first item ${i}\n- second item\n  - nested\n\n`);
    if (i % 4 === 0) parts.push('```js\nconst x = ' + i + ';\n```\n\n');
  }
  return parts.join('').slice(0, 20000 - END.length) + END;
}
const LONG = longAnswer();

const provider = { firstAt: 0, mode: 'short' };
const stand = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => (raw += d));
  req.on('end', async () => {
    if (!JSON.parse(raw || '{}').stream) {
      // The conversation's upkeep (topics, summaries) asks without streaming.
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: '{}' } }] }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', Connection: 'close' });
    const delta = (content) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`);
    if (provider.mode === 'short') {
      // The turn's own work (prompt, history) is done before the first delta.
      await new Promise((r) => setTimeout(r, 150));
      provider.firstAt = wall();
      delta('MARKER');
      delta(' and the rest.');
    } else {
      provider.firstAt = wall();
      for (let at = 0; at < LONG.length; at += 8) {
        delta(LONG.slice(at, at + 8));
        if ((at / 8) % 25 === 24) await new Promise((r) => setTimeout(r, 1));
      }
    }
    res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 5, completion_tokens: 5 } })}\n\n`);
    res.end('data: [DONE]\n\n');
  });
});
const port = await new Promise((r) => stand.listen(0, '127.0.0.1', () => r(stand.address().port)));

try {
  await withServer('chat-stream', (dir) => {
    fs.mkdirSync(path.join(dir, 'personal/post'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'personal/post/a.md'), '# A\n');
  }, async ({ server, browser, url, newContext }) => {
    const cfg = path.join(server.configHome, 'qel');
    fs.mkdirSync(cfg, { recursive: true });
    fs.writeFileSync(path.join(cfg, 'ai_config.yml'), `api_base: http://127.0.0.1:${port}/v1\napi_key: sk-bench\nmodel: bench-model\n`);
    const context = await newContext();
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error('page error:', String(e)));
    await page.goto(url);
    await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded && QEL.chat);
    await page.evaluate(() => { if (!QEL.chat.isOpen()) QEL.chat.open(); });

    // Sends one turn; resolves with the wall time at which the page first
    // held `marker` in the reply, and the time at which the turn ended.
    const turn = (marker) => page.evaluate((m) => new Promise((resolve) => {
      QEL.chat.newChat();
      const log = document.querySelector('#chatPanel .chat-log');
      const out = {};
      const seen = new MutationObserver(() => {
        const last = log.querySelector('.chat-msg.assistant:last-child');
        if (!last) return;
        if (!out.shown && last.querySelector('.chat-reply').textContent.includes(m)) out.shown = performance.timeOrigin + performance.now();
        if (last.dataset.state) {
          out.ended = performance.timeOrigin + performance.now();
          out.state = last.dataset.state;
          out.length = last.querySelector('.chat-reply').textContent.length;
          seen.disconnect();
          resolve(out);
        }
      });
      seen.observe(log, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['data-state'] });
      document.querySelector('#chatPanel .chat-input').value = 'bench question';
      QEL.chat.send();
    }), marker);

    provider.mode = 'short';
    await turn('MARKER'); // warm
    const firsts = [];
    for (let i = 0; i < N; i++) {
      const got = await turn('MARKER');
      if (got.state !== 'done') throw new Error('turn ended ' + got.state);
      firsts.push(got.shown - provider.firstAt);
    }
    console.log(`first delta to the page: median ${ms(median(firsts))}, max ${ms(Math.max(...firsts))} over ${N} turns`);

    provider.mode = 'long';
    const runs = Math.max(3, N >> 1);
    const longest = [], whole = [], overs = [];
    const tail = END.trim();
    for (let i = 0; i < runs; i++) {
      const trace = path.join(os.tmpdir(), `qel-chat-stream-${process.pid}.json`);
      await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
      const got = await turn(tail);
      await page.waitForTimeout(1000);
      await browser.stopTracing();
      const tasks = mainThreadTasks(trace);
      fs.rmSync(trace, { force: true });
      if (got.state !== 'done') throw new Error('long turn ended ' + got.state);
      longest.push(Math.max(...tasks));
      overs.push(tasks.filter((d) => d >= 50).length);
      whole.push(got.shown - provider.firstAt);
    }
    console.log(`20,000 characters in ${Math.ceil(LONG.length / 8)} deltas: longest main-thread task median ${ms(median(longest))}, ` +
      `max ${ms(Math.max(...longest))}, tasks of 50 ms or more: ${overs.join(', ')}; first delta to the whole answer shown median ${ms(median(whole))}`);
  });
} finally {
  stand.closeAllConnections();
  stand.close();
}
