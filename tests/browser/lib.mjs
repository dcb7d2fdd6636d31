// Shared helpers of the browser tests: each test file gets one real
// `qel server` (on a free loopback port, with a vault and QEL_CONFIG_HOME in a
// temporary folder) and one headless Chromium (Debian's /usr/bin/chromium,
// driven by playwright-core; no browser is ever downloaded). Cases open their
// own contexts and pages. Everything is torn down after the file, also when a
// case fails.
//
//   import { it } from 'node:test';
//   import { useSuite } from './lib.mjs';
//   const s = useSuite({ vault: 'notes' });
//   it('opens', async () => {
//     const page = await s.newPage();
//     await page.goto(s.tokenURL);
//     await s.screenshot(page, 'home');
//   });
//
// Every page of the file's browser is watched: a case fails when one of its
// pages throws an uncaught exception or prints a console error (a failed
// resource load prints one too) that is not expected: in EXPECTED_PAGE_ERRORS,
// in the file's expectErrors (an option of useSuite) or in the page's own
// page.expectErrors (regular expressions, for a case that provokes one).
//
// Plain HTTP requests go through s.get (a fresh connection each, closed after
// the reply): playwright's page.request keeps connections open, and an open
// keep-alive connection holds the server's shutdown for seconds.
//
// The executable comes from QEL_BIN (CTest sets it) or the first argument of
// `node tests/browser/x.test.mjs path/to/qel`; screenshots go to
// $QEL_ARTEFACTS/screenshots (default: artefacts/ in the working directory).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before } from 'node:test';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
// The limits of the waits below and of playwright's own: far above what an
// idle machine needs, so that they hold with every core busy twice over (a
// sanitizer-built server beside a browser and the unit tests).
const START_TIMEOUT_MS = 120000;
const UNTIL_TIMEOUT_MS = 30000;
const PAGE_TIMEOUT_MS = 60000;
const BLANK_PAGE =
  '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>blank</title></head>' +
  '<body style="margin:0"><div id="root" style="width:1000px;height:700px;position:relative"></div></body></html>';

// Console errors every page of ours may print, each with its reason. A
// pattern is tried on "<message> <url of the message's source>".
export const EXPECTED_PAGE_ERRORS = [
  {
    pattern: /status of 404 .*\/api\/chat\/sessions$/,
    reason: 'the home screen asks for the recent conversations; the assistant\'s routes come later, until then the route answers 404 and the list stays away',
  },
  {
    pattern: /^Failed to use workers for subsetting, falling back to the main thread\. Error: Active worker did not respond/,
    reason: 'Excalidraw subsets the fonts of an export in a worker and, when the worker is slow to start on a busy machine, on the main thread with the same result',
  },
];

// What went wrong on a page, as "<kind>: <text>"; the caller takes the
// entries out. Uncaught exceptions always count; console errors unless
// expected (here, by the file, or by the page).
function watchPage(page, fileExpected) {
  const problems = [];
  page.expectErrors ??= [];
  const expected = (line) => EXPECTED_PAGE_ERRORS.concat(fileExpected).some((e) => e.pattern.test(line)) ||
    page.expectErrors.some((re) => re.test(line));
  // (Only the page's own frames of the stack.)
  const stack = (e) => String(e.stack || e).split('\n').filter((l) => !/\bnode:|file:\/\//.test(l)).join('\n');
  page.on('pageerror', (e) => problems.push(`uncaught exception on ${page.url()}: ${stack(e)}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const line = `${msg.text()} ${msg.location()?.url || ''}`.trim();
    if (!expected(line)) problems.push(`console error on ${page.url()}: ${line}`);
  });
  return problems;
}

// Every page of every context of `browser` gets watched; `pages` collects
// them as { page, problems }.
function watchBrowser(browser, pages, fileExpected) {
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.on('page', (page) => pages.push({ page, problems: watchPage(page, fileExpected) }));
    return context;
  };
}

function qelBinary() {
  const bin = process.env.QEL_BIN || process.argv.slice(2).find((a) => !a.startsWith('-'));
  if (!bin) throw new Error('no qel executable: set QEL_BIN or pass its path');
  const abs = path.resolve(bin);
  fs.accessSync(abs, fs.constants.X_OK);
  return abs;
}

// Polls fn until it gives a truthy value, which it returns (at most `ms`,
// 30 s unless given).
export async function until(fn, what, ms = UNTIL_TIMEOUT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Writes `files` ({ "rel/path.md": "text" }) below `dir`.
export function writeFiles(dir, files = {}) {
  for (const [rel, text] of Object.entries(files)) {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
  }
}

// Every file below `dir` as { "rel/path": Buffer }, for the files of a
// suite (a sample vault, say).
export function treeFiles(dir) {
  const files = fs.readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile());
  return Object.fromEntries(files.map((e) => [path.relative(dir, path.join(e.parentPath, e.name)), fs.readFileSync(path.join(e.parentPath, e.name))]));
}

// Starts `qel server --port <port> --vault <vaultDir> ...args` (a free port
// unless one is given) and waits for its "Open http://127.0.0.1:PORT/?token=..."
// line.
export async function startServer({ tmp, vaultDir, args = [], env = {}, port = 0 }) {
  const configHome = path.join(tmp, 'config');
  fs.mkdirSync(configHome, { recursive: true });
  const childEnv = { ...process.env, QEL_CONFIG_HOME: configHome, LANG: 'C.UTF-8', ...env };
  delete childEnv.QEL_VAULT;
  delete childEnv.LC_ALL;
  delete childEnv.LC_MESSAGES;
  const argv = ['server', '--port', String(port), ...(vaultDir ? ['--vault', vaultDir] : []), ...args];
  const child = spawn(qelBinary(), argv, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => done(new Error(`qel server printed no address in ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
    function done(e, value) {
      clearTimeout(timer);
      child.stdout.removeAllListeners('data');
      child.removeAllListeners('exit');
      if (e) reject(new Error(`${e.message}\n--- stderr ---\n${err.slice(-2000)}`));
      else resolve(value);
    }
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Open (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
      if (m) done(null, m[1]);
    });
    child.on('exit', (code, signal) => done(new Error(`qel server exited (${signal || code}) before its address line`)));
    child.on('error', (e) => done(e));
  });
  child.stdout.resume();
  const u = new URL(url);
  const server = {
    child,
    tokenURL: url,
    base: u.origin,
    token: u.searchParams.get('token'),
    configHome,
    stderr: () => err,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
  return server;
}

// One HTTP request on a connection of its own.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: data, text: () => data.toString('utf8') });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Chromium with a fresh profile (launch() makes a temporary one and removes
// it on close); with `tmp`, its crash database and caches stay in there too
// rather than in the home folder.
export async function launchBrowser(tmp) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (Debian package chromium)`);
  const env = { ...process.env };
  if (tmp) Object.assign(env, { XDG_CONFIG_HOME: path.join(tmp, 'browser', 'config'), XDG_CACHE_HOME: path.join(tmp, 'browser', 'cache') });
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, env });
}

// Chromium with a profile of its own in `dir`, kept across launches (what a
// page stored, IndexedDB included, is there at the next launch on `dir`):
// { context, problems } where problems() takes out what went wrong on its
// pages so far (as for the suite's pages; expectErrors as useSuite's).
export async function launchPersistent(tmp, dir, { expectErrors = [], ...options } = {}) {
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(tmp, 'browser', 'config'), XDG_CACHE_HOME: path.join(tmp, 'browser', 'cache') };
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, env,
    locale: 'en-US', viewport: { width: 1280, height: 800 }, ...options,
  });
  context.setDefaultTimeout(PAGE_TIMEOUT_MS);
  const watched = [];
  const watch = (page) => watched.push(watchPage(page, expectErrors));
  context.pages().forEach(watch);
  context.on('page', watch);
  return { context, problems: () => watched.flatMap((list) => list.splice(0)) };
}

// Both at once; when one fails the other is stopped again.
export async function startServerAndBrowser(serverOptions) {
  const [server, browser] = await Promise.allSettled([startServer(serverOptions), launchBrowser(serverOptions.tmp)]);
  if (server.status === 'fulfilled' && browser.status === 'fulfilled') return { server: server.value, browser: browser.value };
  if (server.status === 'fulfilled') await server.value.stop();
  if (browser.status === 'fulfilled') await browser.value.close();
  throw server.status === 'rejected' ? server.reason : browser.reason;
}

function artefactDir() {
  const dir = path.join(process.env.QEL_ARTEFACTS || path.resolve('artefacts'), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Registers the file's before/after hooks and returns the suite, whose fields
// are filled once `before` has run: tmp, vaultDir, server, base, token,
// tokenURL, browser. Options: vault (the vault folder's name), files (written
// into the vault), args and env (for the server), expectErrors (console
// errors every page of the file may print: [{ pattern, reason }]).
export function useSuite({ vault = 'notes', files = {}, args = [], env = {}, expectErrors = [] } = {}) {
  const name = path.basename(process.argv[1] || 'browser', '.test.mjs');
  const s = {
    name,
    contexts: [],
    // A new context (own cookies and storage) with one page. Page errors and
    // every request are recorded on the page: page.errors, page.requests.
    async newPage(options = {}) {
      await ready();
      const context = await s.browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 }, ...options });
      context.setDefaultTimeout(PAGE_TIMEOUT_MS);
      s.contexts.push(context);
      const page = await context.newPage();
      page.errors = [];
      page.requests = [];
      page.expectErrors ??= [];
      page.on('pageerror', (e) => page.errors.push(e));
      page.on('request', (r) => page.requests.push(r.url()));
      return page;
    },
    // A page showing an empty document of the server's origin (no page of
    // ours in the way), already holding the access cookie: for trying
    // scripts and styles of /static on their own.
    async blankPage(options = {}) {
      const page = await s.newPage(options);
      await page.context().addCookies([{ name: 'qel_token', value: s.token, url: s.base }]);
      await page.route(`${s.base}/__blank__`, (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: BLANK_PAGE }),
      );
      await page.goto(`${s.base}/__blank__`);
      return page;
    },
    // The requests of a page that went anywhere but this server.
    foreignRequests(page) {
      return page.requests.filter((u) => {
        if (u.startsWith('data:') || u.startsWith('blob:') || u === 'about:blank') return false;
        try {
          return new URL(u).origin !== s.base;
        } catch {
          return true;
        }
      });
    },
    // GET (or opts.method) of a path of the server with the access cookie:
    // { status, headers, body (a Buffer), text() }.
    async get(pathname, { method = 'GET', headers = {}, body } = {}) {
      await ready();
      return request(`${s.base}${pathname}`, { method, body, headers: { Cookie: `qel_token=${s.token}`, ...headers } });
    },
    // Saves a full-page screenshot as <file>-<label>.png; returns its path.
    async screenshot(page, label) {
      const file = path.join(artefactDir(), `${name}-${label}.png`);
      await page.screenshot({ path: file, fullPage: true });
      return file;
    },
  };

  // The problems seen on the file's pages since the last look; a case (or
  // the file's end) with any fails and lists them.
  const pages = [];
  const checkPages = () => {
    const found = pages.flatMap((p) => p.problems.splice(0));
    if (found.length) throw new Error(`page errors:\n${found.join('\n')}`);
  };
  afterEach(checkPages);

  let cleanup = () => {};
  let started;
  // Hooks of a test file do not wait for each other: every helper waits for
  // the start itself.
  const ready = () => (started ??= start());
  before(ready);
  async function start() {
    s.tmp = fs.mkdtempSync(path.join(os.tmpdir(), `qel-browser-${name}-`));
    // A crash of the runner still takes the server and the folder along.
    cleanup = () => {
      try {
        s.server?.child.kill('SIGKILL');
      } catch {}
      fs.rmSync(s.tmp, { recursive: true, force: true });
    };
    process.once('exit', cleanup);
    for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
      process.once(signal, () => process.exit(code));
    }
    s.vaultDir = path.join(s.tmp, 'vaults', vault);
    fs.mkdirSync(s.vaultDir, { recursive: true });
    writeFiles(s.vaultDir, files);
    ({ server: s.server, browser: s.browser } = await startServerAndBrowser({ tmp: s.tmp, vaultDir: s.vaultDir, args, env }));
    watchBrowser(s.browser, pages, expectErrors);
    Object.assign(s, { base: s.server.base, token: s.server.token, tokenURL: s.server.tokenURL });
  }
  after(async () => {
    let late;
    try {
      await started?.catch(() => {});
      // Problems of pages that came after their case ended.
      try {
        checkPages();
      } catch (e) {
        late = e;
      }
      await Promise.allSettled(s.contexts.map((c) => c.close()));
      await s.browser?.close();
      await s.server?.stop();
    } finally {
      process.removeListener('exit', cleanup);
      cleanup();
    }
    if (late) throw late;
  });
  return s;
}

// The application page with its document tree loaded; documents open in
// the editor view `mode` ("write", "split" or "source") when one is given.
export async function openApp(s, page, mode) {
  if (mode) await page.addInitScript((m) => localStorage.setItem('qel_doc_mode', m), mode);
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
}

// A stand-in chat model on loopback: the first round of a turn calls the
// tools of `calls` ([name, arguments] pairs, at once), the round after the
// tool results answers `answer` in words. Resolves with its port; closed
// after the file's tests.
export function toolCallingModel(calls, answer) {
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => (raw += d));
    req.on('end', () => {
      const body = JSON.parse(raw || '{}');
      const answered = (body.messages || []).some((m) => m.role === 'tool');
      res.writeHead(200, { 'Content-Type': 'text/event-stream', Connection: 'close' });
      const send = (delta) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta }] })}\n\n`);
      if (answered) {
        send({ content: answer });
      } else {
        send({ tool_calls: calls.map(([name, args], index) => (
          { index, id: `call${index}`, type: 'function', function: { name, arguments: JSON.stringify(args) } })) });
      }
      res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 5, completion_tokens: 2 } })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  after(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Points the suite's AI configuration at the model on `port`, opens the
// application and its assistant on a new page and sends `message`; returns
// the page.
export async function askAssistant(s, port, message) {
  await s.get('/');
  fs.mkdirSync(path.join(s.server.configHome, 'qel'), { recursive: true });
  fs.writeFileSync(path.join(s.server.configHome, 'qel', 'ai_config.yml'),
    `api_base: http://127.0.0.1:${port}/v1\napi_key: sk-local-test-key\nmodel: local-model\n`);
  const page = await s.newPage();
  await openApp(s, page);
  if (!(await page.evaluate(() => QEL.chat.isOpen()))) await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('#chatPanel:not([hidden]) .chat-input');
  await page.fill('#chatPanel .chat-input', message);
  await page.press('#chatPanel .chat-input', 'Control+Enter');
  return page;
}

// Saves a language and a theme for the next pages of the suite's server
// (the page is left on the application).
export async function chooseLook(s, page, locale, theme) {
  await page.goto(s.tokenURL);
  await page.waitForFunction(() => window.QEL && QEL.prefs && QEL.prefs.loaded);
  const saved = await page.evaluate(([l, t]) => Promise.all([
    QEL.api('POST', '/api/config/ui', { appearance: { theme: t } }),
    QEL.api('POST', '/api/setup/locale', { locale: l }),
  ]), [locale, theme]);
  if (!saved.every((r) => r.ok)) throw new Error(`preferences not saved: ${JSON.stringify(saved)}`);
}

// A page of the application in `locale` and `theme`, both saved in the
// preferences first, with its document tree loaded.
export async function openAppIn(s, locale, theme) {
  const page = await s.newPage({ locale, reducedMotion: 'reduce' });
  await chooseLook(s, page, locale, theme);
  await page.reload();
  await page.waitForFunction(() => window.QEL && QEL.docs && QEL.docs.state.loaded);
  return page;
}

// The named versions of an item in the version history of the suite's
// server: [{label, content}].
export async function namedVersionsOf(s, kind, name) {
  const q = new URLSearchParams({ kind, path: name });
  const list = JSON.parse((await s.get('/api/versions?' + q)).text()).versions.filter((v) => v.named);
  return Promise.all(list.map(async (v) => {
    const got = JSON.parse((await s.get('/api/version?' + new URLSearchParams({ kind, path: name, id: v.id }))).text());
    return { label: v.label, content: got.content };
  }));
}

// Opens a document in the editor pane; resolves once an editor shows it.
export async function openDoc(page, rel) {
  await page.evaluate((p) => QEL.docs.open(p), rel);
  await page.waitForFunction((p) => QEL.docEditor.state.path === p && QEL.docEditor.mode(), rel);
}

// Points at a topic of the graph view until the graph says the pointer is on it (the hit
// areas follow the drawing a moment later); returns where it is.
export async function pointAt(page, label) {
  let at;
  await until(async () => {
    at = await page.evaluate((l) => {
      const n = QEL.graph.state.data.nodes.find((x) => x.label === l);
      const p = QEL.graph.instance().graph2ScreenCoords(n.x, n.y);
      const r = document.querySelector('#graphView .graph-canvas').getBoundingClientRect();
      return { x: r.left + p.x, y: r.top + p.y };
    }, label);
    await page.mouse.move(at.x, at.y);
    return page.evaluate((l) => QEL.graph.state.hover && QEL.graph.state.hover.label === l, label);
  }, `the pointer on ${label}`);
  return at;
}

// Relative luminance contrast of two CSS colours as the browser gives them.
export function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// A search request held at the network: the page's later query (typed
// into `input`) cancels it, and `done` tells when the later results show.
export async function cancelledByALaterQuery(page, route, input, first, later, done) {
  let held = null;
  const failed = [];
  page.on('requestfailed', (r) => { if (r.url().includes(route)) failed.push(new URL(r.url()).searchParams.get('q')); });
  await page.route(`**${route}?*`, (r) => {
    if (!held && new URL(r.request().url()).searchParams.get('q') === first) { held = r; return; }
    return r.continue();
  });
  await page.fill(input, first);
  await until(() => held !== null, 'the first request under way');
  await page.fill(input, later);
  await until(done, 'the later results');
  await until(() => failed.includes(first), 'the first request cancelled');
  await held.continue().catch(() => {});
}

