// Shared parts of the browser benchmarks: the command line (the executable
// and the number of runs), the median, and one warm `qel server` with
// headless Chromium over a vault in a temporary folder, torn down after.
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
