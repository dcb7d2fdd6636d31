// The Markdown the page's rich editor gives back for a text: Vditor's Lute
// (from node_modules) set up as Vditor sets it up for the page, turning the
// text into the editor's DOM and back. For the merge's tests and benches.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
require('../../node_modules/vditor/dist/js/lute/lute.min.js');

const lute = globalThis.Lute.New();
lute.PutEmojis({});
lute.SetEmojiSite('');
lute.SetHeadingAnchor(false);
lute.SetInlineMathAllowDigitAfterOpenMarker(false);
lute.SetAutoSpace(false);
lute.SetCallout(true);
lute.SetToC(true);
lute.SetFootnotes(true);
lute.SetFixTermTypo(false);
lute.SetVditorCodeBlockPreview(true);
lute.SetVditorMathBlockPreview(true);
lute.SetSanitize(true);
lute.SetChineseParagraphBeginningSpace(false);
lute.SetRenderListStyle(false);
lute.SetLinkBase('');
lute.SetLinkPrefix('');
lute.SetMark(true);
lute.SetGFMAutoLink(true);
lute.SetSup(false);
lute.SetSub(false);

// (Vditor's getValue turns non-breaking spaces into spaces.)
export function form(md) {
  return lute.VditorIRDOM2Md(lute.Md2VditorIRDOM(md.replace(/\r\n?/g, '\n'))).replace(/\u00a0/g, ' ');
}
