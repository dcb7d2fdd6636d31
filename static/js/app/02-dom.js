"use strict";
// Small DOM helpers, the icon set, sanitising of HTML, tags and path display.
(function () {
  // h("button", {class: "btn", onclick: fn}, "text", child...)
  QEL.h = function (tag, attrs) {
    var el = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v == null || v === false) return;
        if (k === "class") el.className = v;
        else if (k === "text") el.textContent = v;
        else if (k === "dataset") Object.assign(el.dataset, v);
        else if (k.slice(0, 2) === "on" && typeof v === "function") el.addEventListener(k.slice(2), v);
        else if (v === true) el.setAttribute(k, "");
        else el.setAttribute(k, String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) {
      var c = arguments[i];
      if (c == null || c === false) continue;
      el.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    }
    return el;
  };

  QEL.$ = function (id) { return document.getElementById(id); };

  // Icons: 24x24 strokes in currentColor.
  var PATHS = {
    vault: '<path d="M4 7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z"/>',
    settings: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
    "chevron-down": '<path d="m6 9 6 6 6-6"/>',
    close: '<path d="M18 6 6 18M6 6l12 12"/>',
    more: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
    check: '<path d="M20 6 9 17l-5-5"/>',
    plus: '<path d="M12 5v14M5 12h14"/>',
    folder: '<path d="M4 7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z"/>',
    "folder-open": '<path d="M4 19V7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1"/><path d="M4 19l2.5-7h15L19 19z"/>',
    keyboard: '<rect x="2" y="6" width="20" height="12" rx="2"/><path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10"/>',
    palette: '<circle cx="13.5" cy="6.5" r="1"/><circle cx="17.5" cy="10.5" r="1"/><circle cx="8.5" cy="7.5" r="1"/><circle cx="6.5" cy="12.5" r="1"/><path d="M12 2a10 10 0 0 0 0 20c1.1 0 2-.9 2-2 0-.5-.2-1-.5-1.3-.3-.4-.5-.8-.5-1.3 0-1.1.9-2 2-2h2.3A5.7 5.7 0 0 0 22 9.7C22 5.4 17.5 2 12 2z"/>',
    globe: '<circle cx="12" cy="12" r="10"/><path d="M2 12h20M12 2a15 15 0 0 1 0 20M12 2a15 15 0 0 0 0 20"/>',
    info: '<circle cx="12" cy="12" r="10"/><path d="M12 16v-4M12 8h.01"/>',
    monitor: '<rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4"/>',
    sparkle: '<path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z"/>',
    book: '<path d="M4 19.5A2.5 2.5 0 0 1 6.5 17H20V3H6.5A2.5 2.5 0 0 0 4 5.5z"/><path d="M4 19.5A2.5 2.5 0 0 0 6.5 22H20v-5"/>',
    trash: '<path d="M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6"/>',
    whiteboard: '<rect x="3" y="4" width="18" height="13" rx="2"/><path d="M8 21l4-4 4 4"/>',
    mindmap: '<circle cx="12" cy="12" r="3"/><circle cx="4" cy="6" r="2"/><circle cx="20" cy="6" r="2"/><circle cx="20" cy="18" r="2"/><path d="M6 7l3.5 3M18 7l-3.5 3M18 17l-3.5-3"/>',
    sheet: '<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M3 9h18M3 15h18M9 3v18"/>',
    report: '<rect x="3" y="5" width="18" height="16" rx="2"/><path d="M3 10h18M8 3v4M16 3v4M8 17v-3M12 17v-5M16 17v-2"/>',
    graph: '<circle cx="6" cy="6" r="2.5"/><circle cx="18" cy="9" r="2.5"/><circle cx="9" cy="18" r="2.5"/><path d="M8.4 6.5l7.2 1.9M6.7 8.4l1.6 7.2M16.3 10.8l-5.5 5.6"/>',
    sticky: '<path d="M4 5a1 1 0 0 1 1-1h14a1 1 0 0 1 1 1v9l-6 6H5a1 1 0 0 1-1-1z"/><path d="M14 20v-5a1 1 0 0 1 1-1h5"/>',
    pin: '<path d="M9 4h6l-1 6 3 3H7l3-3zM12 13v7"/>',
    "chevron-up": '<path d="m6 15 6-6 6 6"/>',
    "chevron-right": '<path d="m9 6 6 6-6 6"/>',
    "chevron-left": '<path d="m15 6-6 6 6 6"/>',
    archive: '<rect x="3" y="4" width="18" height="4" rx="1"/><path d="M5 8v11h14V8M10 12h4"/>',
    restore: '<path d="M3 12a9 9 0 1 0 3-6.7L3 8"/><path d="M3 3v5h5"/>',
    search: '<circle cx="11" cy="11" r="7"/><path d="m20 20-3.5-3.5"/>',
    "text-search": '<path d="M4 6h10M4 10h6M4 14h4"/><circle cx="15" cy="15" r="4"/><path d="m21 21-3.2-3.2"/>',
    "arrow-up": '<path d="M12 19V5M6 11l6-6 6 6"/>',
    "arrow-down": '<path d="M12 5v14M6 13l6 6 6-6"/>',
    file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
    printer: '<path d="M6 9V3h12v6"/><rect x="3" y="9" width="18" height="8" rx="2"/><path d="M6 14h12v7H6z"/>',
    "import": '<path d="M12 3v12M7 10l5 5 5-5"/><path d="M4 17v2a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-2"/>',
    "file-plus": '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5M12 11v6M9 14h6"/>',
    "folder-plus": '<path d="M4 7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z"/><path d="M12 10v6M9 13h6"/>',
    collapse: '<path d="m7 20 5-5 5 5M7 4l5 5 5-5"/>',
    star: '<path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/>',
    paperclip: '<path d="m21 11-8.6 8.6a5 5 0 0 1-7-7l8.5-8.6a3.3 3.3 0 0 1 4.7 4.7l-8.6 8.6a1.7 1.7 0 0 1-2.3-2.4l7.9-7.9"/>',
    history: '<path d="M3 12a9 9 0 1 0 3-6.7L3 8"/><path d="M3 3v5h5M12 7v5l3 3"/>',
    chat: '<path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.4A8 8 0 1 1 21 12z"/>',
    send: '<path d="M22 2 11 13"/><path d="M22 2 15 22l-4-9-9-4z"/>',
    stop: '<rect x="6" y="6" width="12" height="12" rx="2"/>',
    lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
    image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="m21 16-5-5-9 9"/>',
    "panel-right": '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M15 4v16"/>',
    "window-minimise": '<path d="M6 12h12"/>',
    "window-maximise": '<rect x="6" y="6" width="12" height="12" rx="1"/>',
    "window-restore": '<rect x="6" y="9" width="9" height="9" rx="1"/><path d="M9 9V7a1 1 0 0 1 1-1h7a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1h-2"/>',
    "window-close": '<path d="M7 7l10 10M17 7 7 17"/>',
  };

  QEL.iconSVG = function (name) {
    var body = PATHS[name] || PATHS.info;
    return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + "</svg>";
  };
  QEL.icon = function (name) {
    var span = document.createElement("span");
    span.className = "icon";
    span.innerHTML = QEL.iconSVG(name);
    return span;
  };
  // Fills every empty [data-icon] element below root.
  QEL.applyIcons = function (root) {
    (root || document).querySelectorAll("[data-icon]").forEach(function (el) {
      if (!el.firstChild) el.innerHTML = QEL.iconSVG(el.dataset.icon);
    });
  };

  // Every piece of HTML made from document text, model output or file
  // content passes here before it reaches the page.
  QEL.sanitize = function (html, options) {
    if (window.DOMPurify) return window.DOMPurify.sanitize(html, options || {});
    var div = document.createElement("div");
    div.textContent = html;
    return div.innerHTML;
  };

  // Markdown to HTML through marked (GitHub flavour), or null where marked
  // is not on the page. The caller passes the result through QEL.sanitize.
  QEL.markdown = function (text) {
    if (!window.marked || !window.marked.parse) return null;
    return window.marked.parse(String(text || ""), { gfm: true, async: false });
  };

  // Links from outside text open only for these schemes.
  QEL.safeExternalURL = function (href) {
    try {
      var u = new URL(href, location.href);
      return u.protocol === "http:" || u.protocol === "https:" || u.protocol === "mailto:" ? u.href : "";
    } catch (e) {
      return "";
    }
  };

  // A document's tags as the server keeps them: one text, the tags
  // separated by "," or the full-width "，". Every part is trimmed and
  // empty parts go. No value means no tags; anything but text is refused.
  QEL.splitTags = function (text) {
    if (text == null) return [];
    if (typeof text !== "string") throw new TypeError("tags are not text: " + typeof text);
    return text.split(/[,\uff0c]/).map(function (s) { return s.trim(); }).filter(Boolean);
  };

  QEL.pathSep = function (path) { return path.indexOf("\\") >= 0 ? "\\" : "/"; };

  QEL.baseName = function (path) {
    var parts = String(path || "").split(/[\\/]+/).filter(Boolean);
    return parts.length ? parts[parts.length - 1] : String(path || "");
  };

  // A long path in the menu: the first element, "…" and the last two.
  QEL.shortPath = function (path) {
    var sep = QEL.pathSep(path);
    var parts = path.split(sep);
    var lead = parts[0] === "" ? 1 : 0;
    var elems = parts.filter(function (p) { return p !== ""; });
    if (elems.length <= 4) return path;
    var first = lead ? sep + elems[0] : elems[0];
    return [first, "…", elems[elems.length - 2], elems[elems.length - 1]].join(sep);
  };

  // A document's vault path as people read it, one rule for every view (the
  // tree, search, text search, the graph, the trash, the history, the
  // editor's bar): its place under personal/post without ".md", so
  // "personal/post/a/b.md" shows as "a/b"; the area itself by its name.
  //   display("personal/post/a/b.md") "a/b"
  //   folder("personal/post/a/b.md")  "a" ("" for a document at the top)
  //   title("personal/post/a/b.md")   "b"
  var DOC_ROOT = "personal/post";
  function stripMd(name) { return name.replace(/\.md$/i, ""); }
  function docDisplay(path) {
    if (path === DOC_ROOT) return QEL.t("docs.root");
    return stripMd(String(path || "").replace(/^personal\/post\//, ""));
  }
  QEL.docPath = {
    ROOT: DOC_ROOT,
    display: docDisplay,
    folder: function (path) {
      path = String(path || "");
      var parent = path.slice(0, Math.max(0, path.lastIndexOf("/")));
      return parent.length <= DOC_ROOT.length ? "" : docDisplay(parent);
    },
    title: function (path) {
      path = String(path || "");
      return stripMd(path.slice(path.lastIndexOf("/") + 1));
    },
  };

  // The initial shown on the vault mark.
  QEL.initial = function (name) {
    var s = String(name || "").trim();
    if (!s) return "Q";
    var ch = Array.from(s)[0];
    return ch.toUpperCase();
  };
})();
