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
