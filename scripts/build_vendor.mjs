#!/usr/bin/env node
// Builds the front end's vendor tree from node_modules (installed by `npm ci`
// from package-lock.json): every library and font lands in
// <out>/vendor/<name>-<version>/, the version read from the package itself.
// Libraries that ship a browser build are copied; the others are bundled with
// esbuild into one script that defines a global (Excalidraw into ES modules
// split at its lazy imports). Nothing is fetched.
//
//   node scripts/build_vendor.mjs <out>     writes <out>/vendor/
//
// The tree is built in <out>.vendor-tmp and swapped in at the end, so a failed
// run leaves the previous tree (or none), never half of one, and nothing else
// ever appears below <out>.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const MODULES = path.join(ROOT, 'node_modules');

function die(msg) {
  console.error(`build_vendor: ${msg}`);
  process.exit(1);
}

if (process.argv.length !== 3) die('usage: node scripts/build_vendor.mjs <out>');
if (!fs.existsSync(path.join(MODULES, '.package-lock.json'))) {
  die(`${MODULES} is missing: run \`npm ci\` (scripts/setup.sh does) first`);
}
const require = createRequire(path.join(ROOT, 'package.json'));
let esbuild;
try {
  esbuild = require('esbuild');
} catch (e) {
  die(`esbuild did not load (${e.message}): run \`npm ci\``);
}

const OUT = path.resolve(process.argv[2]);
const FINAL = path.join(OUT, 'vendor');
const STAGE = `${OUT}.vendor-tmp`;

// ---- Helpers ----

function pkgDir(name) {
  const dir = path.join(MODULES, name);
  if (!fs.existsSync(path.join(dir, 'package.json'))) die(`package ${name} is not installed: run \`npm ci\``);
  return dir;
}

function pkgVersion(name) {
  return JSON.parse(fs.readFileSync(path.join(pkgDir(name), 'package.json'), 'utf8')).version;
}

// The folder of one library: <name without scope>-<version>.
function folderName(name, folder) {
  return `${folder || name.replace(/^@[^/]+\//, '')}-${pkgVersion(name)}`;
}

function copyFile(from, to) {
  if (!fs.existsSync(from)) die(`missing ${path.relative(ROOT, from)}`);
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
}

// Copies a folder, keeping only the files `keep(relPath)` accepts.
function copyTree(from, to, keep = () => true) {
  if (!fs.statSync(from, { throwIfNoEntry: false })?.isDirectory()) die(`missing ${path.relative(ROOT, from)}/`);
  for (const entry of fs.readdirSync(from, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const abs = path.join(entry.parentPath ?? entry.path, entry.name);
    const rel = path.relative(from, abs);
    if (keep(rel.split(path.sep).join('/'))) copyFile(abs, path.join(to, rel));
  }
}

// The licence files of a package, beside its copy.
function copyLicences(name, dir) {
  for (const f of fs.readdirSync(pkgDir(name))) {
    if (/^(licen[cs]e|copying|ofl)(\.|$)/i.test(f)) copyFile(path.join(pkgDir(name), f), path.join(dir, f));
  }
}

// What every esbuild bundle of the tree shares: minified for the browser, in
// production mode; files it imports that esbuild cannot inline (fonts,
// images) land beside it under assets/.
const BUNDLE_OPTIONS = {
  absWorkingDir: ROOT,
  bundle: true,
  minify: true,
  platform: 'browser',
  target: ['es2020'],
  conditions: ['production'],
  define: { 'process.env.NODE_ENV': '"production"' },
  loader: { '.woff2': 'file', '.woff': 'file', '.ttf': 'file', '.png': 'file', '.svg': 'file', '.gif': 'file' },
  assetNames: 'assets/[name]-[hash]',
  legalComments: 'eof',
  logLevel: 'error',
  metafile: true,
};

// Bundles `source` (an ES module, resolved from the project folder) into one
// minified IIFE script at `outfile`.
async function bundle(source, outfile, { plugins = [] } = {}) {
  return esbuild.build({
    ...BUNDLE_OPTIONS,
    stdin: { contents: source, resolveDir: ROOT, sourcefile: path.basename(outfile), loader: 'js' },
    format: 'iife',
    outfile,
    plugins,
  });
}

// Minifies one shipped script or style sheet without changing what it does.
async function minify(from, to, loader) {
  const code = fs.readFileSync(from, 'utf8');
  const out = await esbuild.transform(code, { loader, minify: true, legalComments: 'eof', target: 'es2020' });
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.writeFileSync(to, out.code);
}

// One @font-face block per rule of a package's style sheet, rewritten to name
// only the woff2 file (every browser the page runs in reads woff2), with the
// family given. Returns the sheet and the files it names.
function rewriteFontFaces(cssText, family, fileDirInCss) {
  const rules = cssText.match(/@font-face\s*{[^}]*}/g) || [];
  if (rules.length === 0) die(`no @font-face rules for ${family}`);
  const files = [];
  const out = rules.map((rule) => {
    const m = rule.match(/url\(\s*['"]?([^'")]+\.woff2)['"]?\s*\)/);
    if (!m) die(`${family}: a rule without a woff2 file`);
    const file = path.posix.basename(m[1]);
    files.push(file);
    const keep = (prop) => {
      const v = rule.match(new RegExp(`${prop}\\s*:\\s*([^;}]+)`));
      return v ? `  ${prop}: ${v[1].trim()};\n` : '';
    };
    return (
      '@font-face {\n' +
      `  font-family: "${family}";\n` +
      keep('font-style') +
      keep('font-weight') +
      '  font-display: swap;\n' +
      `  src: url("${fileDirInCss}/${file}") format("woff2");\n` +
      keep('unicode-range') +
      '}\n'
    );
  });
  return { css: out.join(''), files };
}

// ---- The libraries ----

const manifest = {};
const steps = [];

// One library: `fill(dir, packageDir, folder)` writes its folder
// vendor/<folder> and returns its main files (relative to that folder), or
// {files, preload} when the main script imports further modules that a page
// may fetch ahead; the package's licence files go beside them. `extra` lands
// in the manifest.
function library(name, { folder, ...extra }, fill) {
  steps.push(async () => {
    const f = folderName(name, folder);
    const d = path.join(STAGE, f);
    fs.mkdirSync(d, { recursive: true });
    const filled = await fill(d, pkgDir(name), f);
    const { files: main, preload = [] } = Array.isArray(filled) ? { files: filled } : filled;
    for (const file of [...main, ...preload]) {
      if (!fs.existsSync(path.join(d, file))) die(`${name}: main file ${f}/${file} was not written`);
    }
    copyLicences(name, d);
    const inFolder = (list) => list.map((file) => `${f}/${file}`);
    manifest[name] = {
      folder: f,
      version: pkgVersion(name),
      files: inFolder(main),
      ...(preload.length ? { preload: inFolder(preload) } : {}),
      ...extra,
    };
  });
}

// Copied as shipped: [from in the package, to in the folder] pairs.
function shipped(name, files, options) {
  library(name, options, (d, pkg) => {
    for (const [from, to] of files) copyFile(path.join(pkg, from), path.join(d, to));
    return files.map(([, to]) => to);
  });
}

// UMD/IIFE builds that define their global.
shipped('i18next', [['dist/umd/i18next.min.js', 'i18next.min.js']], { global: 'i18next' });
shipped('dompurify', [['dist/purify.min.js', 'purify.min.js']], { global: 'DOMPurify' });
shipped('marked', [['lib/marked.umd.js', 'marked.umd.js']], { global: 'marked' });
shipped('marked-katex-extension', [['lib/index.umd.js', 'marked-katex-extension.umd.js']], { global: 'markedKatex' });
shipped('force-graph', [['dist/force-graph.min.js', 'force-graph.min.js']], { global: 'ForceGraph' });
shipped('mermaid', [['dist/mermaid.min.js', 'mermaid.min.js']], { global: 'mermaid' });
// simple-mind-map: the UMD build with every plugin (the class is
// simpleMindMap.default) and the plugins' style sheet.
shipped(
  'simple-mind-map',
  [
    ['dist/simpleMindMap.umd.min.js', 'simpleMindMap.umd.min.js'],
    ['dist/simpleMindMap.esm.min.css', 'simpleMindMap.min.css'],
  ],
  { global: 'simpleMindMap' },
);

// KaTeX: the script, its sheet, the woff2 fonts (the sheet names them first)
// and the contributed scripts the page may use.
library('katex', { global: 'katex' }, (d, pkg) => {
  const dist = path.join(pkg, 'dist');
  const main = ['katex.min.js', 'katex.min.css', 'contrib/auto-render.min.js', 'contrib/mhchem.min.js', 'contrib/copy-tex.min.js'];
  for (const file of main) copyFile(path.join(dist, file), path.join(d, file));
  copyTree(path.join(dist, 'fonts'), path.join(d, 'fonts'), (rel) => rel.endsWith('.woff2'));
  return main;
});

// highlight.js ships no browser build on npm: the common languages bundled
// (as the project's own browser build does), and the minified styles.
library('highlight.js', { global: 'hljs' }, async (d, pkg) => {
  await bundle("import hljs from 'highlight.js/lib/common'; globalThis.hljs = hljs;", path.join(d, 'highlight.min.js'));
  copyTree(path.join(pkg, 'styles'), path.join(d, 'styles'), (rel) => !rel.includes('/') && rel.endsWith('.min.css'));
  return ['highlight.min.js', 'styles/github.min.css', 'styles/github-dark.min.css'];
});

// marked-cjk-friendly is an ES module only.
library('marked-cjk-friendly', { global: 'markedCjkFriendly' }, async (d) => {
  await bundle(
    "import markedCjkFriendly from 'marked-cjk-friendly'; globalThis.markedCjkFriendly = markedCjkFriendly;",
    path.join(d, 'marked-cjk-friendly.min.js'),
  );
  return ['marked-cjk-friendly.min.js'];
});

// CodeMirror 6: what a Markdown source pane needs, under one global: every
// export of these modules, flat, and each module under `modules`.
const CODEMIRROR_MODULES = {
  view: '@codemirror/view',
  state: '@codemirror/state',
  commands: '@codemirror/commands',
  language: '@codemirror/language',
  search: '@codemirror/search',
  markdown: '@codemirror/lang-markdown',
  highlight: '@lezer/highlight',
};
library(
  'codemirror',
  {
    global: 'CodeMirror',
    bundles: Object.fromEntries(Object.values(CODEMIRROR_MODULES).map((m) => [m, pkgVersion(m)])),
  },
  async (d) => {
    const names = Object.keys(CODEMIRROR_MODULES);
    const source =
      "import { basicSetup, minimalSetup } from 'codemirror';\n" +
      Object.entries(CODEMIRROR_MODULES)
        .map(([k, m]) => `import * as ${k} from '${m}';\n`)
        .join('') +
      `globalThis.CodeMirror = Object.assign({}, ${names.join(', ')}, ` +
      `{ basicSetup, minimalSetup, modules: { ${names.join(', ')} } });\n`;
    await bundle(source, path.join(d, 'codemirror.min.js'));
    return ['codemirror.min.js'];
  },
);

// The two React editors: each bundle carries its own React (a page may load
// either alone) and exposes the library's exports plus React, ReactDOM and
// mount(el, props) -> { render(props), unmount() }.
function reactMount(component) {
  return (
    "import * as React from 'react';\n" +
    "import * as ReactDOMClient from 'react-dom/client';\n" +
    "import { flushSync, createPortal } from 'react-dom';\n" +
    'const ReactDOM = { createRoot: ReactDOMClient.createRoot, flushSync, createPortal };\n' +
    'function mount(el, props) {\n' +
    '  const root = ReactDOMClient.createRoot(el);\n' +
    `  const render = (p) => root.render(React.createElement(${component}, p));\n` +
    '  render(props || {});\n' +
    '  return { render, unmount: () => root.unmount() };\n' +
    '}\n'
  );
}

// Excalidraw fetches its fonts from EXCALIDRAW_ASSET_PATH when the page set
// one, else from a public CDN: that fallback is rewritten to the folder the
// module itself was loaded from, so the fonts never leave the server.
function excalidrawNoCdn() {
  return {
    name: 'excalidraw-no-cdn',
    setup(build) {
      build.onLoad({ filter: /@excalidraw[\\/]excalidraw[\\/]dist[\\/]prod[\\/].*\.js$/ }, async (args) => {
        const text = (await fs.promises.readFile(args.path, 'utf8')).replace(
          /`https:\/\/esm\.sh\/\$\{.*?\}\/dist\/prod\/`/g,
          'new URL("./",import.meta.url).href',
        );
        if (/https:\/\/esm\.sh\//.test(text)) throw new Error(`${args.path}: an esm.sh URL is left`);
        return { contents: text, loader: 'js' };
      });
      // The style sheet's fonts stay where the copied fonts/ folder has them.
      build.onResolve({ filter: /^\.\/fonts\// }, (args) =>
        args.kind === 'url-token' ? { path: args.path, external: true } : undefined,
      );
    },
  };
}

// Bundles `source` as ES modules split at the library's own dynamic imports:
// the entry `<name>-<hash>.mjs` holds what the first render needs, and what
// the library loads later (its locales, Mermaid, the font subsetter) lands in
// chunks beside it, fetched only when used. Every script sits in `dir` itself,
// so `import.meta.url` of any of them names that folder. Returns the entry's
// file name and the chunks it imports statically (worth preloading).
async function bundleModules(source, dir, name, { plugins = [] } = {}) {
  const entry = {
    name: 'entry',
    setup(build) {
      build.onResolve({ filter: /^qel-entry:/ }, (args) => ({ path: args.path, namespace: 'qel-entry' }));
      build.onLoad({ filter: /.*/, namespace: 'qel-entry' }, () => ({ contents: source, resolveDir: ROOT, loader: 'js' }));
    },
  };
  const result = await esbuild.build({
    ...BUNDLE_OPTIONS,
    entryPoints: [{ in: `qel-entry:${name}`, out: name }],
    splitting: true,
    format: 'esm',
    outdir: dir,
    entryNames: '[name]-[hash]',
    chunkNames: '[name]-[hash]',
    outExtension: { '.js': '.mjs' },
    plugins: [entry, ...plugins],
  });
  const outputs = result.metafile.outputs;
  const rel = (out) => path.relative(dir, path.resolve(ROOT, out)).split(path.sep).join('/');
  const main = Object.keys(outputs).find((out) => outputs[out].entryPoint === `qel-entry:qel-entry:${name}`);
  if (!main) die(`${name}: no entry module came out`);
  const seen = new Set();
  (function walk(out) {
    for (const imp of outputs[out].imports) {
      if (imp.kind !== 'import-statement' || imp.external || seen.has(imp.path)) continue;
      seen.add(imp.path);
      walk(imp.path);
    }
  })(main);
  const css = outputs[main].cssBundle;
  return { main: rel(main), css: css ? rel(css) : '', preload: [...seen].map(rel).sort() };
}

library('@excalidraw/excalidraw', { global: 'ExcalidrawLib' }, async (d, pkg) => {
  const source =
    "import * as Lib from '@excalidraw/excalidraw';\n" +
    "import '@excalidraw/excalidraw/index.css';\n" +
    reactMount('Lib.Excalidraw') +
    // The Mermaid converter that the library itself loads lazily (a chunk of
    // its own, with Mermaid): the assistant's whiteboard proposals are drawn
    // with it.
    'const parseMermaidToExcalidraw = (source, config) =>\n' +
    "  import('@excalidraw/mermaid-to-excalidraw').then((m) => m.parseMermaidToExcalidraw(source, config));\n" +
    'globalThis.ExcalidrawLib = Object.assign({}, Lib, { React, ReactDOM, mount, parseMermaidToExcalidraw });\n';
  const out = await bundleModules(source, d, 'excalidraw', { plugins: [excalidrawNoCdn()] });
  if (!out.css) die('excalidraw: no CSS came out');
  for (const f of fs.readdirSync(d)) {
    if (/\.mjs$/.test(f) && fs.readFileSync(path.join(d, f), 'utf8').includes('esm.sh')) die(`excalidraw: ${f} still names esm.sh`);
  }
  copyTree(path.join(pkg, 'dist', 'prod', 'fonts'), path.join(d, 'fonts'));
  return { files: [out.main, out.css], preload: out.preload };
});

// FortuneSheet writes a few titles and labels in Chinese (and one in
// English) whatever its `lang`: each becomes a call of the page's
// QEL_SHEET_TEXT (js/assets/sheet.js), which words it in the page's language.
// A changed package that no longer holds exactly these stops the build.
const SHEET_FIXED_TEXTS = 17;
function fortuneSheetFixedTexts(seen) {
  return {
    name: 'fortune-sheet-fixed-texts',
    setup(build) {
      build.onLoad({ filter: /@fortune-sheet[\\/]react[\\/]dist[\\/]index\.esm\.js$/ }, async (args) => {
        const text = (await fs.promises.readFile(args.path, 'utf8')).replace(
          /((?:title|"aria-label"|text): )("(?:\\u[0-9A-F]{4})+"|"Zoom settings")/g,
          (m, key, literal) => {
            seen.count++;
            return `${key}(globalThis.QEL_SHEET_TEXT || String)(${literal})`;
          },
        );
        return { contents: text, loader: 'js' };
      });
    },
  };
}

library('@fortune-sheet/react', { folder: 'fortune-sheet', global: 'FortuneSheet' }, async (d, pkg) => {
  const source =
    "import * as Lib from '@fortune-sheet/react';\n" +
    reactMount('Lib.Workbook') +
    'globalThis.FortuneSheet = Object.assign({}, Lib, { React, ReactDOM, mount });\n';
  const seen = { count: 0 };
  await bundle(source, path.join(d, 'fortune-sheet.min.js'), { plugins: [fortuneSheetFixedTexts(seen)] });
  if (seen.count !== SHEET_FIXED_TEXTS) die(`fortune-sheet: ${seen.count} fixed texts, want ${SHEET_FIXED_TEXTS}`);
  // The sheet names two marching-ants images the package does not ship; the
  // rules stay and simply draw no image.
  await minify(path.join(pkg, 'dist', 'index.css'), path.join(d, 'fortune-sheet.min.css'), 'css');
  return ['fortune-sheet.min.js', 'fortune-sheet.min.css'];
});

// Vditor loads its parts from `${cdn}/dist/...` at run time: the page passes
// cdn = /static/vendor/vditor-<version>, and the parts live in the layout it
// expects. Only the parts the editor uses here are copied (Lute, its texts and
// icons, KaTeX, highlight.js, Mermaid); the other renderers are left out.
const VDITOR_PARTS = ['lute', 'i18n', 'icons', 'katex', 'highlight.js', 'mermaid'];
// The page loads dist/index.min.js and dist/index.css; dist/method.min.js is
// the render-only build (it defines the same global, so never both).
library('vditor', { global: 'Vditor', cdn: `vditor-${pkgVersion('vditor')}` }, (d, pkg) => {
  const dist = path.join(pkg, 'dist');
  for (const file of ['index.min.js', 'index.css', 'method.min.js']) copyFile(path.join(dist, file), path.join(d, 'dist', file));
  copyTree(path.join(dist, 'css'), path.join(d, 'dist', 'css'));
  copyTree(path.join(dist, 'images'), path.join(d, 'dist', 'images'));
  for (const part of VDITOR_PARTS) {
    copyTree(path.join(dist, 'js', part), path.join(d, 'dist', 'js', part), (rel) => !rel.endsWith('.map'));
  }
  return ['dist/index.min.js', 'dist/index.css'];
});

// The fonts: their woff2 files and one fonts.css per folder.
function font(name, folder, family, sheet) {
  library(name, { folder, family }, (d, pkg) => {
    const sheetPath = path.join(pkg, sheet);
    const { css, files } = rewriteFontFaces(fs.readFileSync(sheetPath, 'utf8'), family, 'files');
    for (const file of files) copyFile(path.join(path.dirname(sheetPath), 'files', file), path.join(d, 'files', file));
    fs.writeFileSync(path.join(d, 'fonts.css'), `/* ${family} (${name} ${pkgVersion(name)}) */\n${css}`);
    return ['fonts.css'];
  });
}
font('lxgw-wenkai-screen-webfont', 'lxgw-wenkai-screen', 'LXGW WenKai Screen', 'lxgwwenkaiscreen.css');
font('@fontsource/zcool-kuaile', 'zcool-kuaile', 'ZCOOL KuaiLe', 'index.css');

// ---- Run ----

const started = Date.now();
fs.rmSync(STAGE, { recursive: true, force: true });
fs.mkdirSync(STAGE, { recursive: true });
try {
  await Promise.all(steps.map((s) => s()));
  const sorted = Object.fromEntries(Object.keys(manifest).sort().map((k) => [k, manifest[k]]));
  fs.writeFileSync(path.join(STAGE, 'manifest.json'), JSON.stringify(sorted, null, 2) + '\n');
} catch (e) {
  fs.rmSync(STAGE, { recursive: true, force: true });
  die(e.message || String(e));
}
const OLD = `${OUT}.vendor-old`;
fs.rmSync(OLD, { recursive: true, force: true });
fs.mkdirSync(OUT, { recursive: true });
if (fs.existsSync(FINAL)) fs.renameSync(FINAL, OLD);
fs.renameSync(STAGE, FINAL);
fs.rmSync(OLD, { recursive: true, force: true });

let total = 0;
let count = 0;
for (const entry of fs.readdirSync(FINAL, { recursive: true, withFileTypes: true })) {
  if (!entry.isFile()) continue;
  total += fs.statSync(path.join(entry.parentPath ?? entry.path, entry.name)).size;
  count++;
}
console.log(
  `build_vendor: ${Object.keys(manifest).length} libraries, ${count} files, ${(total / 1048576).toFixed(1)} MiB ` +
    `in ${path.relative(process.cwd(), FINAL) || FINAL} (${((Date.now() - started) / 1000).toFixed(1)} s)`,
);
for (const [name, m] of Object.entries(manifest).sort()) console.log(`  ${m.folder.padEnd(30)} ${name}`);
