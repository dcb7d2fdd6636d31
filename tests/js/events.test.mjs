// The page's event bus against its list: every name a script of static/js
// (or a browser test) emits or hears is listed in QEL.EVENTS of
// app/00-state.js, every listed name is both emitted and heard by the
// page's scripts, names are written out where they are used (so that this
// reading sees them all), and no script announces events another way (DOM
// custom events).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const JS = path.join(ROOT, 'static/js');

function files(dir, suffix) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return files(p, suffix);
    return e.name.endsWith(suffix) ? [p] : [];
  });
}

// {emit: Map name -> [where], on: Map, loose: [where]} of one set of files.
function uses(list) {
  const found = { emit: new Map(), on: new Map(), loose: [] };
  for (const file of list) {
    const text = fs.readFileSync(file, 'utf8');
    const rel = path.relative(ROOT, file);
    const line = (at) => `${rel}:${text.slice(0, at).split('\n').length}`;
    for (const m of text.matchAll(/QEL\.(emit|on)\b/g)) {
      if (text.slice(text.lastIndexOf('\n', m.index) + 1, m.index).includes('//')) continue; // a comment
      const rest = text.slice(m.index + m[0].length);
      const call = /^\(\s*(["'])([^"'\n]+)\1\s*[,)]/.exec(rest);
      if (call) {
        const map = found[m[1]];
        if (!map.has(call[2])) map.set(call[2], []);
        map.get(call[2]).push(line(m.index));
      } else if (!/^\s*=\s*function/.test(rest)) {
        found.loose.push(line(m.index));
      }
    }
  }
  return found;
}

function listed() {
  const text = fs.readFileSync(path.join(JS, 'app/00-state.js'), 'utf8');
  const block = /QEL\.EVENTS = \{\n([\s\S]*?)\n\};/.exec(text);
  assert.ok(block, 'QEL.EVENTS in app/00-state.js');
  const names = [...block[1].matchAll(/^\s*"([^"]+)":\s*"/gm)].map((m) => m[1]);
  assert.ok(names.length > 0);
  assert.equal(new Set(names).size, names.length, 'a name listed twice');
  return new Set(names);
}

test('every event the page emits or hears is listed, and every listed one is emitted and heard', () => {
  const names = listed();
  const page = uses(files(JS, '.js'));
  const tests = uses(files(path.join(ROOT, 'tests/browser'), '.mjs'));
  assert.deepEqual(page.loose.concat(tests.loose), [], 'QEL.emit / QEL.on without a written-out name');
  const unlisted = [];
  for (const found of [page, tests]) {
    for (const kind of ['emit', 'on']) {
      for (const [name, where] of found[kind]) if (!names.has(name)) unlisted.push(`${name} (${where.join(', ')})`);
    }
  }
  assert.deepEqual(unlisted, [], 'names missing from QEL.EVENTS');
  const unheard = [...names].filter((n) => !page.on.has(n));
  const unsent = [...names].filter((n) => !page.emit.has(n));
  assert.deepEqual(unheard, [], 'listed events no script hears');
  assert.deepEqual(unsent, [], 'listed events no script emits');
});

test('no script announces events through DOM custom events', () => {
  const custom = files(JS, '.js').filter((f) => /\bCustomEvent\b/.test(fs.readFileSync(f, 'utf8')));
  assert.deepEqual(custom.map((f) => path.relative(ROOT, f)), []);
});
