"use strict";
// The whiteboard editor: Excalidraw, with its fonts from our vendor copy
// and the vault's shape library, read when the editor starts and written
// 500 ms after its last change.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var LIB_DELAY = 500;
  var LIB_KEEPALIVE_MAX = 56 * 1024;
  var BUILTIN_VERSION = 2;
  var library = null;   // Promise of {items, version}
  var libPending = null;
  var libTimer = 0;

  function X() { return window.ExcalidrawLib; }
  function lang() { return QEL.state.locale === "en-US" ? "en" : "zh-CN"; }
  function theme() { return QEL.assets.dark() ? "dark" : "light"; }

  // The stored library: an array of items, or an object with libraryItems
  // and the version of the built-in shapes it already holds.
  function readLibrary(data) {
    if (Array.isArray(data)) return { items: data, version: 0 };
    if (data && typeof data === "object" && Array.isArray(data.libraryItems)) {
      var v = typeof data.qelBuiltinVersion === "number" && data.qelBuiltinVersion > 0 ? Math.floor(data.qelBuiltinVersion) : 0;
      return { items: data.libraryItems, version: v };
    }
    return { items: [], version: 0 };
  }

  function loadLibrary() {
    library = library || fetch("/api/whiteboard/library", { credentials: "same-origin" }).then(function (r) {
      return r.ok ? r.json() : null;
    }).then(readLibrary, function () { return { items: [], version: 0 }; }).then(function (lib) {
      libKept = JSON.stringify(lib.items);
      return lib;
    });
    return library;
  }

  function saveLibrary(keepalive) {
    clearTimeout(libTimer);
    libTimer = 0;
    if (!libPending) return;
    var body = libPending;
    libPending = null;
    var init = { method: "POST", headers: { "Content-Type": "application/json" }, body: body, credentials: "same-origin" };
    if (keepalive && body.length <= LIB_KEEPALIVE_MAX) init.keepalive = true;
    window.fetch("/api/whiteboard/library", init).then(function (r) {
      if (!r.ok && r.status !== 503) {
        r.json().then(function (d) { QEL.toast(d.error || QEL.t("assets.librarySaveFailed"), { kind: "error" }); }, function () {});
      }
    }, function () {});
  }

  var libKept = "";  // the items as last read or written
  // The editor reports the library it was given when it starts, each item
  // restored its own way (ids kept, elements given an order key and a new
  // version and time): `restored` maps an id to that report's text of the
  // item, `given` to the item as read. An item still as restored is the
  // one read, and is posted as it was read, so that the file changes only
  // where a person changed the library.
  function libraryChanged(items, restored, given) {
    items = items.map(function (item) {
      var id = item && item.id;
      return id && given[id] && restored[id] === JSON.stringify(item) ? given[id] : item;
    });
    var text = JSON.stringify(items);
    if (text === libKept) return;
    libKept = text;
    var body = JSON.stringify({ type: "excalidrawlib", version: 2, libraryItems: items, qelBuiltinVersion: BUILTIN_VERSION });
    library = Promise.resolve({ items: items, version: BUILTIN_VERSION });
    libPending = body;
    clearTimeout(libTimer);
    libTimer = setTimeout(saveLibrary, LIB_DELAY);
  }
  window.addEventListener("pagehide", function () { saveLibrary(true); });
  document.addEventListener("visibilitychange", function () { if (document.visibilityState === "hidden") saveLibrary(true); });

  // What the editor keeps of a stored document.
  function initial(data) {
    data = data && typeof data === "object" ? data : {};
    var app = data.appState && typeof data.appState === "object" ? data.appState : {};
    var keep = {};
    ["viewBackgroundColor", "gridSize", "gridStep", "gridModeEnabled"].forEach(function (k) { if (app[k] !== undefined) keep[k] = app[k]; });
    return {
      elements: Array.isArray(data.elements) ? data.elements : [],
      appState: keep,
      files: data.files && typeof data.files === "object" ? data.files : {},
      scrollToContent: true,
    };
  }

  function serialise(elements, appState, files) {
    var doc = JSON.parse(X().serializeAsJSON(elements, appState, files, "local"));
    doc.source = "qel";
    return doc;
  }

  // The editor restores what it is given: an element without an order key
  // gets one, with a new version and time, and the scene's settings gain
  // the editor's defaults. Its first report, the drawing as restored, is
  // kept (`first`); in every later one, an element or the settings still
  // as then are the ones the file holds and go back as read, so that a
  // save changes only what a person changed.
  function asRead(data) {
    var elements = {};
    (data && Array.isArray(data.elements) ? data.elements : []).forEach(function (el) {
      if (el && el.id) elements[el.id] = el;
    });
    var first = null;
    return function (doc) {
      if (!first) {
        first = { elements: {}, appState: JSON.stringify(doc.appState) };
        (doc.elements || []).forEach(function (el) { if (el && el.id) first.elements[el.id] = JSON.stringify(el); });
        return doc;
      }
      doc.elements = (doc.elements || []).map(function (el) {
        var id = el && el.id;
        return id && elements[id] && first.elements[id] === JSON.stringify(el) ? elements[id] : el;
      });
      if (data && data.appState && typeof data.appState === "object" && JSON.stringify(doc.appState) === first.appState) {
        doc.appState = data.appState;
      }
      return doc;
    };
  }

  function mount(box, data, opts) {
    var api = null;
    var lastKey = "";
    var init = initial(data);
    var keepRead = asRead(data);
    // A drawing filled again keeps where it was looked at.
    if (opts.view) {
      Object.assign(init.appState, opts.view);
      init.scrollToContent = false;
    }
    // Until the editor has loaded its language its own loading line reads
    // English (the style sheet hides it): the page's line stands in.
    var wait = document.createElement("div");
    wait.className = "asset-empty asset-wait";
    wait.textContent = QEL.t("assets.loading");
    if (box.parentNode) box.parentNode.appendChild(wait);
    var started = function () { if (wait.parentNode) wait.parentNode.removeChild(wait); };
    var props = function (libItems) {
      return {
        initialData: Object.assign({}, init, { libraryItems: libItems }),
        excalidrawAPI: function (a) { api = a; started(); },
        langCode: lang(),
        theme: theme(),
        name: "",
        UIOptions: { canvasActions: { loadScene: false, saveToActiveFile: false, export: { saveFileToDisk: true } } },
        onChange: function (elements, appState, files) {
          // Pointer moves and scrolling change nothing kept: the cheap key
          // spares them the serialising.
          var key = X().getSceneVersion(elements) + "|" + appState.viewBackgroundColor + "|" + Object.keys(files || {}).length;
          if (key === lastKey) return;
          lastKey = key;
          opts.onChange(keepRead(serialise(elements, appState, files)));
        },
        onLibraryChange: function (items) {
          if (restored) return libraryChanged(items, restored, given);
          restored = {};
          given = {};
          libItems.forEach(function (item) { if (item && item.id) given[item.id] = item; });
          items.forEach(function (item) { if (item && item.id && given[item.id]) restored[item.id] = JSON.stringify(item); });
        },
      };
    };
    var handle = null;
    var gone = false;
    var libItems = [];
    var restored = null;  // by id: the library as the editor restored it on start
    var given = null;
    var ready = loadLibrary().then(function (lib) {
      if (gone) return;
      libItems = lib.items;
      handle = X().mount(box, props(libItems));
    });
    return {
      ready: ready,
      api: function () { return api; },
      destroy: function () { gone = true; started(); if (handle) handle.unmount(); },
      refresh: function () { if (api && api.refresh) api.refresh(); },
      theme: function () { if (handle) handle.render(props(libItems)); },
      view: function () {
        var st = api && api.getAppState ? api.getAppState() : null;
        return st ? { scrollX: st.scrollX, scrollY: st.scrollY, zoom: st.zoom } : null;
      },
    };
  }

  function preview(box, data) {
    var init = initial(data);
    var handle = X().mount(box, {
      initialData: init,
      viewModeEnabled: true,
      langCode: lang(),
      theme: theme(),
      UIOptions: { canvasActions: { loadScene: false, saveToActiveFile: false, export: false, changeViewBackgroundColor: false, clearCanvas: false, toggleTheme: false } },
    });
    return { destroy: function () { handle.unmount(); } };
  }

  // ---- Drawings made of element skeletons (the assistant's) -----------------------
  //
  // The geometry (lanes, placement, routes, labels) is js/assets/wb-geometry.js;
  // the editor's skeleton converter makes the scene elements, with fresh ids.

  function convert(list) { return X().convertToExcalidrawElements(list, { regenerateIds: true }); }

  // Element skeletons -> {elements: scene elements}. Throws the geometry's
  // coded errors for drawings it cannot lay out.
  function skeletonToScene(elements) {
    var G = QEL.wbGeometry;
    var prep = G.prepare(elements);
    var scene = convert(G.routeArrows(prep));
    // Shapes grown to fit their labels are centred in their lanes again,
    // and the arrows routed to where they now are.
    if (G.recentre(prep, scene)) scene = convert(G.routeArrows(prep));
    return { elements: G.finishScene(scene) };
  }

  // The same drawing as an SVG element (a promise), on white, light, with
  // an 8 px margin and the fonts left to the viewer.
  function skeletonToSvg(elements, options) {
    var scene = skeletonToScene(elements).elements;
    return X().exportToSvg(Object.assign({
      elements: scene,
      appState: { exportBackground: true, viewBackgroundColor: "#ffffff", exportWithDarkMode: false, theme: "light" },
      files: null,
      exportPadding: 8,
      skipInliningFonts: true,
    }, options || {}));
  }

  QEL.assets = QEL.assets || { editors: {} };
  QEL.assets.editors.whiteboard = {
    // The shape library is read while the scripts load, not after.
    load: function () { loadLibrary(); return QEL.assets.vendor("@excalidraw/excalidraw"); },
    mount: mount,
    preview: preview,
    blank: function () { return { type: "excalidraw", version: 2, source: "qel", elements: [] }; },
    skeletonToScene: skeletonToScene,
    skeletonToSvg: skeletonToSvg,
  };
})();
