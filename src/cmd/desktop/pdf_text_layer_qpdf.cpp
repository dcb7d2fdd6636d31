// The qpdf side of the PDF text layer (cmd/desktop/pdf_text_layer.h), part
// of the module qel-pdf.so (service/import/qpdf_module.h).
#include "cmd/desktop/pdf_text_layer.h"

// qpdf 11 without its transitional PointerHolder (std::shared_ptr only).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <set>

#include "common/logger.h"
#include "service/import/qpdf_module.h"

namespace qel {

namespace {

// The ToUnicode map of a font dictionary, when it has one.
void FoldFontMap(QPDFObjectHandle font, std::set<QPDFObjGen>& seen, bool& changed) {
  if (!font.isDictionary()) return;
  QPDFObjectHandle map = font.getKey("/ToUnicode");
  if (!map.isStream()) return;
  if (map.isIndirect() && !seen.insert(map.getObjGen()).second) return;
  QPDFObjectHandle length = map.getDict().getKey("/Length");
  if (length.isInteger() && (length.getIntValue() < 0 || static_cast<uint64_t>(length.getIntValue()) > kMaxToUnicodeMap)) {
    return;
  }
  std::shared_ptr<Buffer> data;
  try {
    data = map.getStreamData(qpdf_dl_generalized);
  } catch (const std::exception& e) {
    QLOG("desktop: export pdf: a ToUnicode map kept as printed: %s", e.what());
    return;
  }
  if (!data || data->getSize() > kMaxToUnicodeMap) return;
  std::optional<std::string> folded =
      FoldToUnicodeRadicals(std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()));
  if (!folded) return;
  map.replaceStreamData(*folded, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  changed = true;
}

// The direct fonts of a resource dictionary (indirect ones are objects of
// their own and met as such).
void FoldResourceFonts(QPDFObjectHandle resources, std::set<QPDFObjGen>& seen, bool& changed) {
  if (!resources.isDictionary()) return;
  QPDFObjectHandle fonts = resources.getKey("/Font");
  if (!fonts.isDictionary()) return;
  for (auto& [key, font] : fonts.ditems()) {
    if (!font.isIndirect()) FoldFontMap(font, seen, changed);
  }
}

}  // namespace

std::optional<std::string> FoldPdfTextLayerWithQpdf(std::string_view pdf) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("export.pdf", pdf.data(), pdf.size(), "");
    std::set<QPDFObjGen> seen;
    bool changed = false;
    for (QPDFObjectHandle obj : q.getAllObjects()) {
      QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
      if (!dict.isDictionary()) continue;
      FoldFontMap(dict, seen, changed);
      FoldResourceFonts(dict.getKey("/Resources"), seen, changed);
      FoldResourceFonts(dict, seen, changed);
    }
    if (!changed) return std::nullopt;
    QPDFWriter w(q);
    w.setOutputMemory();
    // The other streams go out as they came; the new maps compressed.
    w.setDecodeLevel(qpdf_dl_none);
    w.setCompressStreams(true);
    w.write();
    std::shared_ptr<Buffer> buf = w.getBufferSharedPointer();
    if (!buf || buf->getSize() == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const std::exception& e) {
    QLOG("desktop: export pdf: text layer kept as printed: %s", e.what());
    return std::nullopt;
  }
}

}  // namespace qel
