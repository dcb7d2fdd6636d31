"use strict";
// The sheet editor: FortuneSheet. Cells are kept as a list of the filled
// ones (celldata), the way a new workbook is written.
(function () {
  if (window.QEL_SETTINGS_PAGE) return;

  function blank() {
    return { data: [{ name: "Sheet1", id: "sheet_1", order: 0, status: 1, celldata: [], row: 60, column: 20 }] };
  }

  // A workbook whose sheet list is missing or empty shows as a new one.
  function sheetsOf(data) {
    var list = data && Array.isArray(data.data) ? data.data : null;
    return list && list.length ? list : blank().data;
  }

  // Where the cursor is and how far the grid is scrolled are not kept.
  var TRANSIENT = { data: true, luckysheet_select_save: true, luckysheet_selection_range: true, scrollLeft: true, scrollTop: true };

  // The editor's sheets with their cell grids turned into celldata.
  function compact(sheets) {
    return sheets.map(function (s) {
      var out = {};
      Object.keys(s).forEach(function (k) { if (!TRANSIENT[k]) out[k] = s[k]; });
      if (Array.isArray(s.data)) {
        var cells = [];
        s.data.forEach(function (row, r) {
          (row || []).forEach(function (v, c) { if (v != null) cells.push({ r: r, c: c, v: v }); });
        });
        out.celldata = cells;
        out.row = Math.max(s.row || 0, s.data.length);
        out.column = Math.max(s.column || 0, s.data[0] ? s.data[0].length : 0);
      }
      return out;
    });
  }

  function lang() { return QEL.state.locale === "en-US" ? "en" : "zh"; }

  // The selection is not kept in the file, and the editor's own stand-in for
  // a sheet without one names no end cell ({row: [0], column: [0]}): its
  // name box then reads "A1:NaN" and the cell frame has no size. Such a
  // selection is completed to the range of its first cell, once per sheet.
  function completeSelection(workbook) {
    return function (sheetId, sel) {
      if (!workbook.api || !sel || !sel.row || !sel.column) return;
      var r = sel.row, c = sel.column;
      if (r[1] != null && c[1] != null && Number.isFinite(sel.width) && Number.isFinite(sel.height)) return;
      if (workbook.completed[sheetId]) return;
      workbook.completed[sheetId] = true;
      workbook.api.setSelection([{ row: [r[0], r[1] == null ? r[0] : r[1]], column: [c[0], c[1] == null ? c[0] : c[1]] }], { id: sheetId });
    };
  }

  // The editor writes a few titles and labels in one language whatever its
  // lang setting; the vendor build passes each of them through this (see
  // scripts/build_vendor.mjs), which gives them in the page's language.
  var FIXED = {
    "裁剪": "crop", "恢复原图": "restoreImage", "删除": "deleteImage", "关闭": "closeHelp", "收起": "collapseHelp",
    "合并单元格": "mergeCells", "边框设置": "borders", "Zoom settings": "zoom",
  };
  window.QEL_SHEET_TEXT = function (text) {
    return FIXED[text] ? QEL.t("assets.sheetFixed." + FIXED[text]) : text;
  };

  function mount(box, data, opts) {
    var workbook = { api: null, completed: {} };
    var handle = window.FortuneSheet.mount(box, {
      ref: function (api) { workbook.api = api; },
      data: sheetsOf(data),
      lang: lang(),
      // The currency button's sign and the format it gives a cell.
      currency: lang() === "en" ? "$" : "¥",
      hooks: { afterSelectionChange: completeSelection(workbook) },
      onChange: function (sheets) {
        opts.onChange({ data: Array.isArray(sheets) ? compact(sheets) : [] });
      },
    });
    return {
      api: function () { return workbook.api; },
      destroy: function () { handle.unmount(); },
      refresh: function () { window.dispatchEvent(new Event("resize")); },
    };
  }

  function preview(box, data) {
    var handle = window.FortuneSheet.mount(box, { data: sheetsOf(data), lang: lang(), allowEdit: false, showToolbar: false, showFormulaBar: false });
    return { destroy: function () { handle.unmount(); } };
  }

  QEL.assets = QEL.assets || { editors: {} };
  QEL.assets.editors.sheet = {
    load: function () { return QEL.assets.vendor("@fortune-sheet/react"); },
    mount: mount,
    preview: preview,
    blank: blank,
  };
})();
