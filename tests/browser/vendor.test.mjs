// Every library and font of the vendor tree loads from the server into a
// blank page of its origin, defines what the page code expects and works,
// without a request to any other origin and without a page error.
import assert from 'node:assert/strict';
import { it } from 'node:test';
import { useSuite } from './lib.mjs';

const s = useSuite({ vault: 'vendor-check' });
let manifest;

// A blank page with the main files of the named libraries loaded in order.
async function pageWith(...names) {
  manifest ??= JSON.parse((await s.get('/static/vendor/manifest.json')).text());
  const page = await s.blankPage();
  for (const name of names) {
    assert.ok(manifest[name], `${name} is not in the manifest`);
    for (const file of manifest[name].files) {
      const url = `/static/vendor/${file}`;
      if (file.endsWith('.css')) await page.addStyleTag({ url });
      else if (file.endsWith('.js')) await page.addScriptTag({ url });
      else if (file.endsWith('.mjs')) await page.addScriptTag({ url, type: 'module' });
    }
  }
  return page;
}

function clean(page) {
  assert.deepEqual(s.foreignRequests(page), []);
  assert.deepEqual(page.errors.map(String), []);
}

it('text libraries: marked with KaTeX and CJK, DOMPurify, highlight.js, i18next, Mermaid', { timeout: 60000 }, async () => {
  const page = await pageWith('katex', 'marked', 'marked-katex-extension', 'marked-cjk-friendly', 'dompurify', 'highlight.js', 'i18next', 'mermaid');
  const got = await page.evaluate(async () => {
    marked.use(markedKatex({ throwOnError: false }), markedCjkFriendly());
    const html = DOMPurify.sanitize(marked.parse('**中文**强调 and $x^2$\n\n<img src=x onerror=alert(1)>'));
    await i18next.init({ lng: 'zh-CN', resources: { 'zh-CN': { translation: { hi: '你好' } } } });
    const { svg } = await mermaid.render('m1', 'graph TD; A-->B');
    return {
      html,
      code: hljs.highlight('const a = 1;', { language: 'javascript' }).value,
      hi: i18next.t('hi'),
      svg: svg.startsWith('<svg'),
    };
  });
  assert.match(got.html, /<strong>中文<\/strong>强调/);
  assert.match(got.html, /class="katex"/);
  assert.doesNotMatch(got.html, /onerror/);
  assert.match(got.code, /hljs-keyword/);
  assert.equal(got.hi, '你好');
  assert.ok(got.svg);
  clean(page);
});

it('CodeMirror: a Markdown editor', { timeout: 60000 }, async () => {
  const page = await pageWith('codemirror');
  const text = await page.evaluate(() => {
    const { EditorView, EditorState, basicSetup, markdown, keymap, indentWithTab } = CodeMirror;
    const view = new EditorView({
      state: EditorState.create({ doc: '# Title\n\n*text*', extensions: [basicSetup, keymap.of([indentWithTab]), markdown()] }),
      parent: document.getElementById('root'),
    });
    view.dispatch({ changes: { from: view.state.doc.length, insert: ' more' } });
    return view.state.doc.toString();
  });
  assert.equal(text, '# Title\n\n*text* more');
  assert.ok(await page.locator('.cm-editor .cm-line').count() >= 3);
  clean(page);
});

it('Excalidraw: mounts, draws text and loads its fonts from the server', { timeout: 60000 }, async () => {
  const page = await pageWith('@excalidraw/excalidraw');
  const fonts = `${s.base}/static/vendor/${manifest['@excalidraw/excalidraw'].folder}/fonts/`;
  await page.evaluate(() => {
    window.api = null;
    ExcalidrawLib.mount(document.getElementById('root'), { excalidrawAPI: (a) => (window.api = a), langCode: 'zh-CN' });
  });
  await page.waitForSelector('.excalidraw canvas');
  await page.waitForFunction(() => window.api);
  const fontRequest = page.waitForRequest((r) => r.url().startsWith(`${fonts}Xiaolai/`));
  await page.evaluate(() => {
    const elements = ExcalidrawLib.convertToExcalidrawElements([{ type: 'text', x: 120, y: 160, text: 'Hello 你好' }]);
    window.api.updateScene({ elements });
  });
  await fontRequest;
  await page.evaluate(() => document.fonts.ready);
  // Export embeds the fonts it uses, subset in a worker of the same folder.
  const svg = await page.evaluate(async () => {
    const el = await ExcalidrawLib.exportToSvg({ elements: window.api.getSceneElements(), files: null, appState: {} });
    return el.outerHTML;
  });
  assert.match(svg, /Hello/);
  assert.match(svg, /@font-face/);
  await s.screenshot(page, 'excalidraw');
  // The first render loads none of what the Mermaid dialog needs; the dialog
  // fetches it from the same folder and draws its preview.
  const folder = `${s.base}/static/vendor/${manifest['@excalidraw/excalidraw'].folder}/`;
  const before = page.requests.filter((u) => u.startsWith(folder)).length;
  await page.evaluate(() => window.api.updateScene({ appState: { openDialog: { name: 'ttd', tab: 'mermaid' } } }));
  await page.waitForSelector('.ttd-dialog-output-canvas-container canvas', { timeout: 30000 });
  assert.ok(page.requests.filter((u) => u.startsWith(folder)).length > before + 5, 'Mermaid came in its own modules');
  assert.equal(await page.locator('.ttd-dialog-output-error').count(), 0);
  clean(page);
});

it('FortuneSheet: mounts a workbook', { timeout: 60000 }, async () => {
  const page = await pageWith('@fortune-sheet/react');
  await page.evaluate(() => {
    FortuneSheet.mount(document.getElementById('root'), { data: [{ name: 'Sheet1', celldata: [{ r: 0, c: 0, v: { v: 'hello' } }] }] });
  });
  await page.waitForSelector('.fortune-sheet-container canvas');
  await s.screenshot(page, 'fortune-sheet');
  clean(page);
});

it('simple-mind-map and force-graph draw', { timeout: 60000 }, async () => {
  const page = await pageWith('simple-mind-map', 'force-graph');
  await page.evaluate(() => {
    const root = document.getElementById('root');
    const a = document.createElement('div');
    a.style.cssText = 'width:500px;height:400px';
    const b = document.createElement('div');
    root.append(a, b);
    new simpleMindMap.default({ el: a, data: { data: { text: '中心主题' }, children: [{ data: { text: 'child' }, children: [] }] } });
    new ForceGraph(b).width(400).height(300).graphData({ nodes: [{ id: 1 }, { id: 2 }], links: [{ source: 1, target: 2 }] });
  });
  await page.waitForSelector('#root svg');
  await page.waitForSelector('#root canvas');
  clean(page);
});

it('Vditor: runs from its own copy through the cdn option', { timeout: 60000 }, async () => {
  const page = await pageWith('vditor');
  const cdn = `/static/vendor/${manifest.vditor.cdn}`;
  await page.evaluate(
    (cdn) =>
      new Promise((resolve) => {
        new Vditor('root', { cdn, mode: 'ir', lang: 'zh_CN', value: '# 标题\n\n$$\nx^2\n$$\n', cache: { enable: false }, after: resolve });
      }),
    cdn,
  );
  await page.waitForSelector('#root .vditor-ir .katex, #root .vditor-ir .vditor-math');
  assert.ok(page.requests.some((u) => u.includes(`${cdn}/dist/js/lute/lute.min.js`)));
  await s.screenshot(page, 'vditor');
  clean(page);
});

it('the two fonts load under their family names', { timeout: 60000 }, async () => {
  const page = await pageWith('lxgw-wenkai-screen-webfont', '@fontsource/zcool-kuaile');
  const loaded = await page.evaluate(async () => {
    const out = {};
    for (const family of ['LXGW WenKai Screen', 'ZCOOL KuaiLe']) {
      const faces = await document.fonts.load(`16px "${family}"`, '文字');
      out[family] = faces.length > 0 && document.fonts.check(`16px "${family}"`, '文字');
    }
    return out;
  });
  assert.deepEqual(loaded, { 'LXGW WenKai Screen': true, 'ZCOOL KuaiLe': true });
  clean(page);
});
