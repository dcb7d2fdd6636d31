#!/usr/bin/env node
// The Write view's merge (static/js/docs-merge.js) on 200 KB documents, in
// node: the generated document of doc_editor.mjs, 200 KB of the English
// corpus and 200 KB of the Chinese one with CRLF line ends, each with the
// rich editor's own text of it (Vditor's Lute from node_modules):
//  - the lining up of the file's text with the editor's, which the page
//    does when idle after filling the editor, and the first merge after
//    it (a word typed at the end);
//  - the first merge when that has not run yet (it does both);
//  - each later merge (a save): a word typed at the end, a word changed
//    in the middle, and the edits undone.
// Medians and maxima of N runs (default 30).
//
//   node bench/write_merge.mjs [N]
import { createRequire } from 'node:module';
import { bigDocument, corpus, median } from './browser_lib.mjs';
import { form } from '../tests/js/editor-form.mjs';

const require = createRequire(import.meta.url);
const M = require('../static/js/docs-merge.js');
const N = Number(process.argv[2] || 30);
const SIZE = 200 * 1024;

const upTo = (docs) => {
  let out = '';
  for (const d of docs) {
    if (out.length >= SIZE) break;
    out += d.text.replace(/\r\n/g, '\n').replace(/\n*$/, '\n\n');
  }
  return out.slice(0, out.lastIndexOf('\n\n', SIZE) + 2);
};
const documents = [
  ['generated', bigDocument()],
  ['English corpus', upTo(corpus('corpus-en-10k'))],
  ['Chinese corpus, CRLF', upTo(corpus('corpus-zh-weekly')).replace(/\n/g, '\r\n')],
];

const time = (f) => {
  const t0 = performance.now();
  const out = f();
  return [performance.now() - t0, out];
};
const fmt = (xs) => `median ${median(xs).toFixed(2)} ms, max ${Math.max(...xs).toFixed(2)} ms`;

for (const [name, base] of documents) {
  const shown = form(base);
  const atEnd = shown.replace(/\s*$/, (end) => ' qelword' + end);
  const mid = shown.indexOf(' ', shown.length >> 1);
  const inMiddle = shown.slice(0, mid) + ' qelword' + shown.slice(mid);
  const idle = [], afterIdle = [], first = [], end = [], middle = [], undone = [];
  for (let i = 0; i < N; i++) {
    const ahead = M.start(base, shown);
    idle.push(time(() => ahead.prepare())[0]);
    afterIdle.push(time(() => ahead.merge(atEnd))[0]);
    const kept = M.start(base, shown);
    const [t, out] = time(() => kept.merge(atEnd));
    if (out.replace(' qelword', '') !== base) throw new Error(`${name}: the merge changed more than the typed word`);
    first.push(t);
    end.push(time(() => kept.merge(atEnd + ' ' + i))[0]);
    middle.push(time(() => kept.merge(inMiddle))[0]);
    undone.push(time(() => kept.merge(shown))[0]);
  }
  const same = shown === base.replace(/\r\n/g, '\n') ? 'the same as the file' : 'rewritten by the editor';
  console.log(`${name}: ${(base.length / 1024).toFixed(0)} K characters, the editor's text ${same}`);
  console.log(`  lined up when idle: ${fmt(idle)}; first merge after it (typed at the end): ${fmt(afterIdle)}`);
  console.log(`  first merge before that (typed at the end): ${fmt(first)}`);
  console.log(`  later merges: typed at the end ${fmt(end)}; a word in the middle ${fmt(middle)}; undone ${fmt(undone)}`);
}
