"use strict";
// Links of the document editor: a click on a link of the preview, or on a
// link of the rich editor while the caret is not in it, follows it; in the
// editors, a click with Ctrl (or Cmd) does. A link goes to another
// origin's page (only http, https and mailto), an attachment, or a
// document of the tree.
//
//   QEL.docLinks.follow(target)   true when the target was taken
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var t = function (key, vars) { return QEL.t("docs." + key, vars); };
  var h = QEL.h;
  var WIKI = QEL.docMarkdown.WIKI, irWikiTarget = QEL.docMarkdown.irWikiTarget;
  // The editor pane's elements.
  var els = null;

  // Where a link of a document goes: another origin's page (only http,
  // https and mailto), an attachment, or a document of the tree.
  function follow(target) {
    target = String(target || "").trim();
    if (!target || target[0] === "#") return false;
    if (/^[a-z][a-z0-9+.-]*:/i.test(target) || target.indexOf("//") === 0) {
      var url = QEL.safeExternalURL(target.indexOf("//") === 0 ? "https:" + target : target);
      if (!url) { QEL.toast(t("linkRefused"), { kind: "error" }); return true; }
      if (QEL.state.desktop) QEL.api("POST", "/api/desktop/open-external", { url: url });
      else window.open(url, "_blank", "noopener,noreferrer");
      return true;
    }
    if (target.indexOf("/attachments/") === 0) {
      openAttachment(target);
      return true;
    }
    var path = QEL.docs.resolveLink(target);
    if (path) QEL.docs.open(path);
    else QEL.toast(t("linkMissing", { target: target }));
    return true;
  }

  function download(href) {
    var a = h("a", { href: href, download: "" });
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  function openAttachment(href) {
    if (!QEL.state.desktop) { download(href); return; }
    QEL.api("POST", "/api/open-file", { href: href }).then(function (r) { if (!r.ok) download(href); });
  }

  // A click on a link of the preview, or on a link of the rich editor
  // while the caret is not in it, follows it; in the editors, a click with
  // Ctrl (or Cmd) does.
  function clickLink(e) {
    var inPreview = els.preview.contains(e.target);
    var wiki = !inPreview && e.target.closest && e.target.closest("[data-type=wikilink]");
    if (wiki && wiki.classList.contains("vditor-ir__node--expand")) wiki = null;
    if (!inPreview && !wiki && !(e.ctrlKey || e.metaKey)) return false;
    var a = e.target.closest && e.target.closest("a[href]");
    var target = a ? a.getAttribute("href") : wiki ? irWikiTarget(wiki) : "";
    if (!target && !inPreview) target = linkAtCaret(e);
    if (!target) return false;
    e.preventDefault();
    if (inPreview && target[0] === "#") return toAnchor(target.slice(1));
    // Vditor would follow its own link nodes a second time.
    if (!inPreview) e.stopPropagation();
    return follow(target);
  }

  // A footnote's link in the preview: its definition ("#fn-<label>") or
  // its first reference ("#fnref-<label>"), found by its element or, in a
  // block not rendered yet, by its text; scrolled to the middle.
  function toAnchor(id) {
    var body = els.preview, el = null;
    try {
      el = body.querySelector("[id=\"" + CSS.escape(id) + "\"]");
    } catch (err) { el = null; }
    var m = /^fn(ref)?-(.+)$/.exec(id);
    if (!el && m) {
      var label = "";
      try { label = decodeURIComponent(m[2]); } catch (err) { return true; }
      var want = "[^" + label + "]";
      el = Array.prototype.find.call(body.querySelectorAll(".md-block.pending"), function (b) {
        var src = (b._src || "").trim(), isDef = src.indexOf(want + ":") === 0;
        return m[1] ? !isDef && src.indexOf(want) >= 0 : isDef;
      });
    }
    if (el) el.scrollIntoView({ block: "center" });
    return true;
  }

  // The link target around the clicked spot of an editor's text: a
  // [[wiki link]], a Markdown link's (target), or Vditor's link node.
  function linkAtCaret(e) {
    var node = e.target.closest && e.target.closest("[data-type=a]");
    if (node) {
      var m = node.querySelector(".vditor-ir__marker--link");
      if (m) return m.textContent;
    }
    var range = document.caretRangeFromPoint ? document.caretRangeFromPoint(e.clientX, e.clientY) : null;
    if (!range || !range.startContainer || range.startContainer.nodeType !== 3) return "";
    var text = range.startContainer.textContent, at = range.startOffset;
    var re = new RegExp(WIKI.source + "|\\]\\(([^)\\s]+)[^)]*\\)", "g"), mm;
    while ((mm = re.exec(text))) {
      if (at >= mm.index && at <= mm.index + mm[0].length) return (mm[1] || mm[3] || "").trim();
    }
    return "";
  }

  QEL.docLinks = {
    bind: function (state, elements) { els = elements; },
    follow: follow,
    clickLink: clickLink,
  };
})();
