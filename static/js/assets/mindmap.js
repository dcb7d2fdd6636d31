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

  function mount(box, data, opts) {
    var doc = normal(data);
    var map = create(box, doc, false, opts.view);
    var current = function () {
      var d = map.getData(true);
      return { layout: d.layout || doc.layout, root: withoutSelection(d.root), theme: doc.theme };
    };
    // The map completes what it reads (node ids, texts as HTML, image
    // maps) while it draws and reports that as changes: until the user
    // touches the map, a reported change is its own and not saved.
    var touched = false;
    var touch = function () { touched = true; };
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
