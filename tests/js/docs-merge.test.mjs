// The Write view's merge under node's own runner, on the sample vaults'
// documents and the editor's own Markdown of them (Vditor's Lute, set up
// as the page sets it): the editor's text of a file gives the file back
// byte for byte; an edit in the editor changes the file where it was made
// and nowhere else, in every kind of block, with either line end; where an
// edit has no place in the file's text the editor's text of that stretch
// wins; and whatever comes out, opened again in the editor, shows what the
// person left there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { form } from './editor-form.mjs';

const require = createRequire(import.meta.url);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const M = require('../../static/js/docs-merge.js');

function sampleDocs() {
  const out = [];
  for (const vault of ['sample_vault', 'sample_vault_en']) {
    const dir = path.join(ROOT, vault, 'personal/post');
    for (const rel of fs.readdirSync(dir, { recursive: true }).sort()) {
      if (rel.endsWith('.md') && !path.basename(rel).startsWith('.')) {
        out.push({ name: `${vault}/${rel}`, text: fs.readFileSync(path.join(dir, rel), 'utf8') });
      }
    }
  }
  return out;
}
const DOCS = sampleDocs();
const doc = (name) => DOCS.find((d) => d.name.endsWith(name)).text;
const crlf = (s) => s.replace(/\n/g, '\r\n');

// The file `base` edited in the editor so that it would read `edited`:
// the editor's text then is its own text of `edited` (the same as of
// `base` but where the edit was made). The merge, from `base` and the
// editor's two texts alone, gives the file's new text.
function editedTo(base, edited) {
  const shown = form(base), now = form(edited);
  assert.notEqual(now, shown, 'the edit shows in the editor');
  return M.start(base, shown).merge(now);
}

test('every sample document: the editor\'s text gives the file back, and typing at its end changes only that', () => {
  assert.ok(DOCS.length >= 20);
  let rewritten = 0;
  for (const { name, text } of DOCS) {
    for (const base of [text, crlf(text)]) {
      const shown = form(base);
      if (shown !== M.toLF(base)) rewritten++;
      assert.equal(M.start(base, shown).merge(shown), base, name);
      const typed = base.replace(/\s*$/, (end) => ' qelword' + end);
      assert.equal(editedTo(base, typed), typed, name);
    }
  }
  // The editor rewrites most of them: the merge did the work.
  assert.ok(rewritten >= 24, `${rewritten} rewritten`);
});

test('an edit changes the file only where it was made, in any kind of block and with either line end', () => {
  const basics = doc('Markdown basics.md'), home = doc('Home library catalogue.md'), model = doc('Catalogue data model.md');
  const cases = [
    // [what, file, find, replace by, and what the file gets instead
    // where that differs (a new row comes as the editor writes it)]
    ['a table cell, wider than its column', model, '| Shelf | C |', '| Shelf | C and D |'],
    ['a table cell at its start', basics, '| Titles of books', '| Old titles of books'],
    ['a new table row', model, '| Note | signed copy | no | Anything else worth knowing |\n', '| Note | signed copy | no | Anything else worth knowing |\n| Price | 12 | no | For the insurance |\n',
      '| Note | signed copy | no | Anything else worth knowing |\n| Price   | 12                  | no           | For the insurance            |\n'],
    ['a done task', home, 'Catalogue shelf A\n', 'Catalogue shelf A again\n'],
    ['an open task', basics, 'Write a note', 'Write two notes'],
    ['a task ticked', basics, '- [ ] Write a note', '- [x] Write a note'],
    ['a task unticked', basics, '- [x] Open this page', '- [ ] Open this page'],
    ['a numbered item', basics, 'full stop.', 'full stop or a bracket.'],
    ['a quote', basics, 'on every line.', 'on each line.'],
    ['a paragraph below a table', basics, 'The colons and dashes', 'The colons, bars and dashes'],
    ['a deleted paragraph', basics, 'Task lists are handy for small plans:\n\n', ''],
    ['a deleted list item', home, '- [x] Label the shelves A to F\n', ''],
    ['a code block', basics, '1200))  # 6', '2400))  # 12'],
    ['a new paragraph at the start', basics, '# Markdown basics\n\n', '# Markdown basics\n\nA first line.\n\n'],
    ['a formula', home, '= 350 \\text', '= 351 \\text'],
  ];
  for (const [what, file, find, by, gets = by] of cases) {
    assert.ok(file.includes(find), what);
    for (const lines of [(t) => t, crlf]) {
      assert.equal(editedTo(lines(file), lines(file.replace(find, by))), lines(file.replace(find, gets)), what);
    }
  }
});

test('edits in several places at once, front matter and the final newline kept', () => {
  const base = '---\ntitle: Plan\ntags: [a, b]\n---\n\n# Plan\n\n|a|b|\n|-|-|\n|1|2|\n\n * one\n * two\n\nLast words.  \n\n\n';
  assert.notEqual(form(base), base);
  const expected = base.replace('# Plan', '# The plan').replace('|1|', '|1 and 3|').replace(' * two', ' * two and a half')
    .replace('Last words.', 'Last words, and more.');
  assert.equal(editedTo(base, expected), expected);
  // Undone, the file's own text again.
  assert.equal(M.start(base, form(base)).merge(form(base)), base);
});

test('footnotes and link definitions the editor moves to the end after an edit stay where the file has them', () => {
  // After an edit the rich editor writes every definition at the end, in
  // its own order (seen with the corpus documents).
  const toEnd = (text) => {
    const defs = [];
    const rest = text.replace(/^\[\^?[^\]\n]+\]:.*\n(?: +\n)?/gm, (d) => { defs.push(d); return ''; });
    return rest.replace(/\n*$/, '\n\n') + defs.sort().join('');
  };
  const base = '# Notes\n\nA claim.[^1] See the picture.\n\n[^1]: Where it comes from.\n\n![plan][pic]\n\n[pic]: https://example.com/plan.png\n\n * one\n * two\n\nThe end.[^2]\n\n[^2]: Last note.\n';
  const shown = form(base);
  assert.equal(M.start(base, shown).merge(toEnd(shown)), base);
  // (The last: a new note, which stays at the end.)
  for (const edits of [[['The end.', 'The end, at last.']], [['A claim.', 'A bold claim.']], [['Last note.', 'Last two notes.']],
    [['The end.[^2]', 'The end.[^2] More.[^3]'], ['Last note.\n', 'Last note.\n\n[^3]: New one.\n']]]) {
    const edited = edits.reduce((text, [find, by]) => text.replace(find, by), base);
    assert.equal(M.start(base, shown).merge(toEnd(form(edited))), edited, edited);
  }
});

test('where an edit has no place in the file\'s text, the editor\'s text of that stretch wins', () => {
  // The editor writes a bare address as a link: a change inside the
  // address it made has nothing to land on in the file.
  const base = 'Intro.\n\nSee www.example.com for more.\n\n|a|b|\n|-|-|\n|1|2|\n';
  const shown = form(base);
  assert.match(shown, /\(http:\/\/www\.example\.com\)/);
  const now = shown.replace('(http://www.example.com)', '(https://www.example.com)');
  assert.equal(M.start(base, shown).merge(now), 'Intro.\n\nSee [www.example.com](https://www.example.com) for more.\n\n|a|b|\n|-|-|\n|1|2|\n');
  // And the editor's own text when its text of the file cannot be had.
  const broken = M.start(base, () => { throw new Error('no editor'); });
  const quiet = console.error;
  console.error = () => {};
  try {
    assert.equal(broken.merge('Typed.\n'), 'Typed.\n');
  } finally {
    console.error = quiet;
  }
});

test('random edits anywhere in the sample documents: the file, opened again, shows what was left in the editor', () => {
  let seed = 61;
  const random = () => (seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32;
  const shown = new Map(DOCS.map((d) => [d.text, form(d.text)]));
  let exact = 0, tried = 0;
  for (let n = 0; n < 150; n++) {
    const base = DOCS[Math.floor(random() * DOCS.length)].text;
    const words = [...base.matchAll(/[\p{L}\p{N}]+/gu)];
    const w = words[Math.floor(random() * words.length)], end = w.index + w[0].length;
    const edited = [
      base.slice(0, end) + ' zq' + base.slice(end),
      base.slice(0, w.index) + base.slice(end),
      base.slice(0, w.index) + 'Zw' + base.slice(end),
    ][Math.floor(random() * 3)];
    const now = form(edited);
    if (now === shown.get(base)) continue;
    tried++;
    const out = M.start(base, shown.get(base)).merge(now);
    assert.equal(form(out), now, `${JSON.stringify(w[0])} at ${w.index}`);
    if (out === edited) exact++;
  }
  // Most come back exactly as edited; the others where the edit changed
  // what the editor rewrites (a list's numbers, a link's address).
  assert.ok(exact >= 0.9 * tried, `${exact} of ${tried} exact`);
});

test('the source view keeps the file\'s line ends', () => {
  const cases = [
    // [file, the editor's text (LF), expected]
    ['a\r\nb\r\nc\r\n', 'a\nb\nc\n', 'a\r\nb\r\nc\r\n'],
    ['a\r\nb\r\nc\r\n', 'a\nB\nc\nd\n', 'a\r\nB\r\nc\r\nd\r\n'],
    ['a\r\nb\r\nc', 'a\nb\nc and more', 'a\r\nb\r\nc and more'],
    ['x\ny\r\nz\r\n', 'x\ny\nz\n', 'x\ny\r\nz\r\n'],
    ['x\ny\r\nz\r\n', 'new\nx\ny\nz\n', 'new\r\nx\ny\r\nz\r\n'],
    ['old\rmac\r', 'old\nmac\n', 'old\rmac\r'],
    ['plain\nfile\n', 'plain\nfile\nmore\n', 'plain\nfile\nmore\n'],
    ['', 'typed\n', 'typed\n'],
  ];
  for (const [file, text, expected] of cases) assert.deepEqual(M.keepLineEnds(file, text), expected, JSON.stringify([file, text]));
});
