// The page's Markdown renderer under node: the preview's own scripts
// (js/app/00-state.js, 02-dom.js, docs-markdown.js) and the vendor
// libraries they load (marked with KaTeX and CJK emphasis, DOMPurify), run
// in a jsdom window. renderHTML(text) gives what the preview shows.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import markedCjkFriendly from 'marked-cjk-friendly';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const read = (rel) => fs.readFileSync(path.join(ROOT, rel), 'utf8');

export async function pageMarkdown() {
  const dom = new JSDOM('<!doctype html><html lang="en-US"><head></head><body></body></html>', {
    runScripts: 'outside-only',
  });
  const w = dom.window;
  for (const rel of [
    'node_modules/marked/lib/marked.umd.js',
    'node_modules/dompurify/dist/purify.min.js',
    'node_modules/katex/dist/katex.min.js',
    'node_modules/marked-katex-extension/lib/index.umd.js',
    'static/js/app/00-state.js',
    'static/js/app/02-dom.js',
  ]) {
    w.eval(read(rel));
  }
  w.markedCjkFriendly = markedCjkFriendly;
  // The libraries are on the page already: the loader has nothing to fetch.
  w.QEL.docVendor = { load: () => Promise.resolve() };
  w.eval(read('static/js/docs-markdown.js'));
  await w.QEL.docMarkdown.loadMarkdown();
  return { window: w, renderHTML: (text) => w.QEL.docMarkdown.renderHTML(text) };
}

const BLOCK = 'address|br|article|aside|blockquote|body|dd|details|div|dl|dt|figure|footer|form|h[1-6]|head|header|hr|html|' +
  'li|main|nav|ol|p|pre|section|summary|table|tbody|td|tfoot|th|thead|title|tr|ul';
const VOID = new Set(['area', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);

// HTML as the CommonMark spec's own test compares it: parsed, attributes in
// name order, href and src percent-decoded, white space collapsed outside
// <pre> and dropped around block elements and line breaks.
export function normalizeHTML(window, html) {
  const tpl = window.document.createElement('template');
  tpl.innerHTML = html;
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const out = (node, pre) => {
    if (node.nodeType === 3) return pre ? esc(node.nodeValue) : esc(node.nodeValue).replace(/\s+/g, ' ');
    if (node.nodeType !== 1) return '';
    const tag = node.localName;
    const value = (a) => {
      if (a.name !== 'href' && a.name !== 'src') return a.value;
      try {
        return decodeURI(a.value);
      } catch {
        return a.value;
      }
    };
    const attrs = [...node.attributes].map((a) => ` ${a.name}="${esc(value(a)).replace(/"/g, '&quot;')}"`).sort();
    const inner = [...node.childNodes].map((c) => out(c, pre || tag === 'pre')).join('');
    return `<${tag}${attrs.join('')}>` + (VOID.has(tag) ? '' : `${inner}</${tag}>`);
  };
  const text = [...tpl.content.childNodes].map((c) => out(c, false)).join('');
  return text.replace(new RegExp(`\\s*(</?(?:${BLOCK})\\b[^>]*>)\\s*`, 'g'), '$1').trim();
}
