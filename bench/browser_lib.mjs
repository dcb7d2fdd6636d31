// Shared parts of the node benchmarks: the command line (the executable
// and the number of runs), the median, one warm `qel server` with headless
// Chromium over a vault in a temporary folder, torn down after, the
// corpora of ../shared/bench and a long generated document.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServerAndBrowser } from '../tests/browser/lib.mjs';

// `node bench/<script> path/to/qel [N]` -> N (the executable goes to QEL_BIN).
export function benchArgs(script, defaultRuns) {
  const [bin, countArg] = process.argv.slice(2);
  if (!bin) {
    console.error(`usage: node bench/${script} path/to/qel [N]`);
    process.exit(2);
  }
  process.env.QEL_BIN = bin;
  return Number(countArg || defaultRuns);
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Fills the vault with fillVault(dir), starts both and runs
// fn({server, browser, url, newContext}).
export async function withServer(name, fillVault, fn) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `qel-${name}-`));
  let server;
  let browser;
  try {
    const vaultDir = path.join(tmp, 'vaults', 'bench');
    fs.mkdirSync(vaultDir, { recursive: true });
    fillVault(vaultDir);
    ({ server, browser } = await startServerAndBrowser({ tmp, vaultDir }));
    const cookie = [{ name: 'qel_token', value: server.token, url: server.base }];
    const newContext = async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await context.addCookies(cookie);
      return context;
    };
    await fn({ server, browser, url: `${server.base}/`, newContext });
  } finally {
    await browser?.close();
    await server?.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// The durations (ms) of the tasks on the renderer main thread that ran the
// most tasks in the trace.
export function mainThreadTasks(file) {
  const events = JSON.parse(fs.readFileSync(file, 'utf8')).traceEvents;
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'RunTask') continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e.dur / 1000);
  }
  const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
    .map((e) => `${e.pid}:${e.tid}`));
  let best = [];
  for (const [key, list] of byThread) if (main.has(key) && list.length > best.length) best = list;
  return best;
}

// About 200 KB of mixed Markdown: headings, paragraphs in English and
// Chinese, lists, code, links and a formula now and then.
export function bigDocument() {
  const parts = ['# Big document\n\nSTART-MARKER the first line.\n'];
  let i = 0;
  while (parts.join('').length < 200 * 1024) {
    i++;
    parts.push(`\n## Section ${i}\n\n`);
    parts.push('A paragraph of plain words that goes on for a while, with **bold**, *italic* and `code`, ' +
      `and a [link](https://example.com/${i}) to somewhere, and [[Note ${i % 7}]].\n\n`);
    parts.push('这是一段中文的段落，用来检查中文排版与输入是否顺畅，其中有**强调**和一些标点。\n\n');
    parts.push(`- item one of ${i}\n- item two\n  - nested item\n- item three\n\n`);
    if (i % 5 === 0) parts.push('```js\nfunction f(x) {\n  return x * 2;\n}\n```\n\n');
    if (i % 9 === 0) parts.push('$$\nE = mc^2\n$$\n\n');
  }
  return parts.join('');
}

// The Markdown files of a corpus archive of ../shared/bench (or
// $QEL_CORPUS_DIR), e.g. "corpus-en-10k": [{name, text}] in name order,
// unpacked into a temporary folder and read; exits with an error line
// when the archive is missing.
export function corpus(archive) {
  const file = path.join(process.env.QEL_CORPUS_DIR || '../shared/bench', `${archive}.tar.gz`);
  if (!fs.existsSync(file)) {
    console.error(`no corpus: ${file} (see README, Benchmarks)`);
    process.exit(1);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-corpus-'));
  try {
    execFileSync('tar', ['-xzf', file, '-C', tmp]);
    return fs.readdirSync(tmp, { recursive: true }).filter((rel) => rel.endsWith('.md')).sort()
      .map((rel) => ({ name: rel, text: fs.readFileSync(path.join(tmp, rel), 'utf8') }));
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}
