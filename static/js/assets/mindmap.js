"use strict";
// The mind-map editor: simple-mind-map. The stored document keeps its own
// theme; the dark themes of the page only recolour what is shown.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;

  var DARK = {
    backgroundColor: "#1f2329",
    lineColor: "#7c8896",
    generalizationLineColor: "#7c8896",
    root: { fillColor: "#4f7cff", color: "#ffffff", borderColor: "transparent" },
    second: { fillColor: "#2c323b", color: "#e6e9ee", borderColor: "#4a5361" },
    node: { color: "#d5dae1" },
    generalization: { fillColor: "#2c323b", color: "#e6e9ee", borderColor: "#4a5361" },
  };

  // The stored document, completed: layout, root and theme.
  function normal(data) {
    data = data && typeof data === "object" ? data : {};
    var root = data.root && typeof data.root === "object" ? data.root : { data: { text: "" }, children: [] };
    var th = data.theme && typeof data.theme === "object" ? data.theme : {};
    return {
      layout: typeof data.layout === "string" && data.layout ? data.layout : "logicalStructure",
      root: root,
      theme: { template: th.template || "default", config: th.config && typeof th.config === "object" ? th.config : {} },
    };
  }

  // Which node is selected is not part of the map.
  function withoutSelection(node) {
    if (!node || typeof node !== "object") return node;
    var data = Object.assign({}, node.data);
    delete data.isActive;
    return Object.assign({}, node, { data: data, children: (node.children || []).map(withoutSelection) });
  }

  function merge(a, b) {
    var out = Object.assign({}, a);
    Object.keys(b).forEach(function (k) {
      out[k] = b[k] && typeof b[k] === "object" && !Array.isArray(b[k]) ? merge(a[k] || {}, b[k]) : b[k];
    });
    return out;
  }

  function shownConfig(doc) { return QEL.assets.dark() ? merge(doc.theme.config, DARK) : doc.theme.config; }

  // `view`: the map's move and zoom to start from (else it is fitted).
  function create(box, doc, readonly, view) {
    var MindMap = window.simpleMindMap.default;
    var map = new MindMap({
      el: box,
      data: doc.root,
      layout: doc.layout,
      theme: doc.theme.template,
      themeConfig: shownConfig(doc),
      readonly: !!readonly,
      fit: !view,
      viewData: view || null,
      enableFreeDrag: false,
      // A new node's text in the page's language.
      defaultInsertSecondLevelNodeText: QEL.t("assets.mindmap.mainTopic"),
      defaultInsertBelowSecondLevelNodeText: QEL.t("assets.mindmap.subtopic"),
      defaultGeneralizationText: QEL.t("assets.mindmap.summary"),
    });
    return map;
  }

  // The scroll-bar plugin measures the map a moment after each change; a
  // measure that comes after the map is gone throws (the drawing is out of
  // the page). A plugin that believes its bar is being dragged measures
  // nothing. A drawing the map has put off to its next turn would run on
  // the emptied box and throw as well: it is called off. So are the steps
  // a drawing still under way takes when it ends (the first one fits the
  // map to its box, which measures a box no longer in the page), and a
  // drawing it would start next.
  function destroy(map) {
    if (map.scrollbar) map.scrollbar.isMousedown = true;
    if (map.renderer) {
      clearTimeout(map.renderer.renderTimer);
      map.renderer.renderCallbackList = [];
      map.renderer.hasWaitRendering = false;
    }
    map.destroy();
  }

  // The nodes of `done` (the map as it completed `read`, of the same
  // shape) by their ids: the text of each one's data as completed, and its
  // data as read.
  function pairNodes(done, read, out) {
    if (!done || !read || typeof read !== "object") return out;
    if (done.data && done.data.uid && read.data) out[done.data.uid] = [JSON.stringify(done.data), read.data];
    var kids = Array.isArray(read.children) ? read.children : [];
    (done.children || []).forEach(function (c, i) { pairNodes(c, kids[i], out); });
    return out;
  }

  // `node` with every node still as the map completed it given back as read.
  function asRead(node, pairs) {
    if (!node || typeof node !== "object") return node;
    var pair = node.data && node.data.uid ? pairs[node.data.uid] : null;
    var data = pair && pair[0] === JSON.stringify(node.data) ? pair[1] : node.data;
    return Object.assign({}, node, { data: data, children: (node.children || []).map(function (c) { return asRead(c, pairs); }) });
  }

  function mount(box, data, opts) {
    var doc = normal(data);
    // The map completes what it reads (node ids, texts as HTML, image
    // maps) while it draws and reports that as changes: until the user
    // touches the map, a reported change is its own and not saved. After
    // that, every node it completed but nobody changed is saved as it was
    // read, so that an edit changes that node alone in the file; so are the
    // document's other members.
    var read = JSON.parse(JSON.stringify(doc.root));
    var map = create(box, doc, false, opts.view);
    var pairs = {};
    var current = function () {
      var d = map.getData(true);
      var out = Object.assign({}, data && typeof data === "object" ? data : {});
      out.layout = d.layout || doc.layout;
      out.root = asRead(withoutSelection(d.root), pairs);
      // (Nor is the map's version mark added to a map read without one: it
      // is then read the same way again.)
      if (read.smmVersion === undefined) delete out.root.smmVersion;
      out.theme = doc.theme;
      return out;
    };
    var touched = false;
    var touch = function () {
      if (!touched) pairs = pairNodes(withoutSelection(map.getData(true).root), read, {});
      touched = true;
    };
    ["pointerdown", "keydown", "paste", "drop"].forEach(function (ev) { box.addEventListener(ev, touch, true); });
    var emit = function () { if (touched) opts.onChange(current()); };
    map.on("data_change", emit);
    map.on("layout_change", emit);
    var resize = new ResizeObserver(function () { if (box.clientWidth && box.clientHeight) map.resize(); });
    resize.observe(box);
    return {
      map: map,
      destroy: function () { resize.disconnect(); destroy(map); },
      refresh: function () { map.resize(); },
      theme: function () { map.setThemeConfig(shownConfig(doc)); },
      view: function () { return map.view && map.view.getTransformData ? map.view.getTransformData() : null; },
    };
  }

  function preview(box, data) {
    var map = create(box, normal(data), true);
    return { destroy: function () { destroy(map); } };
  }

  QEL.assets = QEL.assets || { editors: {} };
  QEL.assets.editors.mindmap = {
    load: function () { return QEL.assets.vendor("simple-mind-map"); },
    mount: mount,
    preview: preview,
    blank: function (name) {
      return { layout: "logicalStructure", root: { data: { text: name }, children: [] }, theme: { template: "default", config: {} } };
    },
  };
})();
