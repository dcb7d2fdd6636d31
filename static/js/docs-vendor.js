"use strict";
// The vendor libraries of the document editor, loaded once on demand: a
// library's main files as vendor/manifest.json names them, its style sheets
// first, then its scripts one after another.
//
//   QEL.docVendor.load(["codemirror"]).then(function (entry) { ... });
//
// resolves with the manifest entry of the last library named.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;
  var h = QEL.h;

  var manifest = null;
  var loading = {};
  function vendorFiles(name) {
    manifest = manifest || fetch("/static/vendor/manifest.json", { credentials: "same-origin" })
      .then(function (r) { return r.json(); });
    return manifest.then(function (m) {
      var entry = m[name];
      if (!entry) throw new Error("no vendor library " + name);
      return entry;
    });
  }
  function addTag(url) {
    return new Promise(function (resolve, reject) {
      var el;
      if (/\.css$/.test(url)) {
        el = h("link", { rel: "stylesheet", href: url });
      } else {
        el = h("script", { src: url });
      }
      el.onload = resolve;
      el.onerror = function () { reject(new Error("failed to load " + url)); };
      document.head.appendChild(el);
    });
  }
  // Loads the main files of the named libraries in order.
  function loadVendor(names) {
    return names.reduce(function (p, name) {
      return p.then(function () {
        if (!loading[name]) {
          loading[name] = vendorFiles(name).then(function (entry) {
            return Promise.all(entry.files.filter(function (f) { return /\.css$/.test(f); }).map(function (f) { return addTag("/static/vendor/" + f); }))
              .then(function () {
                return entry.files.filter(function (f) { return /\.js$/.test(f); }).reduce(function (q, f) {
                  return q.then(function () { return addTag("/static/vendor/" + f); });
                }, Promise.resolve());
              }).then(function () { return entry; });
          });
        }
        return loading[name];
      });
    }, Promise.resolve());
  }

  QEL.docVendor = { load: loadVendor };
})();
