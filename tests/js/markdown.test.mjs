// The page's Markdown renderer (tests/js/page-markdown.mjs) on the 652
// examples of the CommonMark spec (npm's commonmark-spec): the examples it
// passes, and the ones it is known to render otherwise, which are raw HTML
// that DOMPurify takes out or changes, GitHub's extended autolinks, and a
// few link forms marked reads its own way. None that passes may fail; the
// wiki links leave reference links, images and definitions as CommonMark
// reads them. Then the wiki links and footnotes of the page's own syntax.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import spec from 'commonmark-spec';
import { pageMarkdown, normalizeHTML } from './page-markdown.mjs';

const { window, renderHTML } = await pageMarkdown();

const KNOWN = {
  sanitised: [150, 163, 169, 170, 171, 172, 173, 176, 178, 201, 491, 613, 614, 615, 616, 617, 626],
  gfmAutolinks: [596, 598, 599, 601, 602, 608, 611, 612],
  markedLinks: [196, 524, 536],
};

test('the CommonMark examples: every one passes but the known ones', () => {
  // CommonMark writes tabs as "→".
  const tabs = (s) => s.replace(/→/g, '\t');
  const known = new Set(Object.values(KNOWN).flat());
  const failed = [];
  for (const t of spec.tests) {
    const got = normalizeHTML(window, renderHTML(tabs(t.markdown)));
    if (got !== normalizeHTML(window, tabs(t.html))) failed.push(t.number);
  }
  assert.equal(spec.tests.length, 652);
  const unexpected = failed.filter((n) => !known.has(n));
  assert.deepEqual(unexpected, [], `examples that now fail: ${unexpected.join(', ')}`);
  console.log(`CommonMark: ${spec.tests.length - failed.length} of ${spec.tests.length} examples pass`);
  for (const n of [548, 559, 590]) assert.ok(!failed.includes(n), `example ${n}`);
});

test('wiki links, and the brackets they leave to Markdown', () => {
  const cases = [
    ['[[Plan]] and [[ Plan | the plan ]]', '<p><a class="wikilink" href="Plan">Plan</a> and <a class="wikilink" href="Plan">the plan</a></p>'],
    ['see [[Todo]]: today', '<p>see <a class="wikilink" href="Todo">Todo</a>: today</p>'],
    ['[[Ref]]\n\n[ref]: /r', '<p>[<a href="/r">Ref</a>]</p>'],
    ['[[a]] ![[b]] [[[c]]] \\[[[d]]', '<p><a class="wikilink" href="a">a</a> ![[b]] [[[c]]] [<a class="wikilink" href="d">d</a></p>'],
    ['[[x]]: not a definition', '<p>[[x]]: not a definition</p>'],
  ];
  for (const [text, want] of cases) assert.equal(normalizeHTML(window, renderHTML(text)), want, text);
});

test('footnotes: references link to their definitions, which keep their indented paragraphs', () => {
  const html = renderHTML('Claim[^1] and [^n b] more[^2].\n\n[^1]: *First* note.\n\n[^2]: Second note.\n\n' +
    '    Its second paragraph  \n    with a break.\n\nAfter.');
  assert.equal(
    normalizeHTML(window, html),
    '<p>Claim<sup class="footnote-ref"><a href="#fn-1" id="fnref-1">1</a></sup> and [^n b] more' +
      '<sup class="footnote-ref"><a href="#fn-2" id="fnref-2">2</a></sup>.</p>' +
      '<div class="footnote" id="fn-1"><a class="footnote-label" href="#fnref-1">1</a>' +
      '<div class="footnote-body"><p><em>First</em> note.</p></div></div>' +
      '<div class="footnote" id="fn-2"><a class="footnote-label" href="#fnref-2">2</a>' +
      '<div class="footnote-body"><p>Second note.</p><p>Its second paragraph<br>with a break.</p></div></div>' +
      '<p>After.</p>');
  // A label is text, never markup.
  assert.doesNotMatch(renderHTML('x[^<b>]\n\n[^"><img src=x onerror=alert(1)>]: y'), /onerror|<b>/);
});
