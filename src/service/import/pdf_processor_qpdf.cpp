// The qpdf side of the PDF processor (service/import/pdf_processor.h),
// part of the module qel-pdf.so (service/import/qpdf_module.h).
#include "service/import/pdf_processor.h"

// qpdf 11 without its transitional PointerHolder (std::shared_ptr only).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Pl_Function.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <set>
#include <stdexcept>

#include "common/logger.h"
#include "pdfreader/pdf.h"
#include "service/documents/docpath.h"
#include "service/import/destination.h"
#include "service/import/qpdf_module.h"

namespace qel {

namespace {

// Opens the bytes with the empty password; qpdf's warnings stay quiet (a
// damaged file warns as it is mended).
void qpdfOpenQuietly(QPDF& q, std::string_view bytes) {
  q.setSuppressWarnings(true);
  q.processMemoryFile("upload.pdf", bytes.data(), bytes.size(), "");
}

// The colour space of an image as the PNG it becomes: 1 or 3 channels,
// and for an Indexed one its palette as RGB triples; 0 when unsupported.
int qpdfPngChannels(QPDFObjectHandle cs, std::string& palette) {
  auto baseChannels = [](QPDFObjectHandle c) -> int {
    if (c.isName()) {
      const std::string n = c.getName();
      if (n == "/DeviceGray" || n == "/CalGray") return 1;
      if (n == "/DeviceRGB" || n == "/CalRGB") return 3;
      return 0;
    }
    if (c.isArray() && c.getArrayNItems() >= 1 && c.getArrayItem(0).isName()) {
      const std::string n = c.getArrayItem(0).getName();
      if (n == "/CalGray") return 1;
      if (n == "/CalRGB") return 3;
      if (n == "/ICCBased" && c.getArrayNItems() >= 2 && c.getArrayItem(1).isStream()) {
        QPDFObjectHandle N = c.getArrayItem(1).getDict().getKey("/N");
        if (N.isInteger() && (N.getIntValue() == 1 || N.getIntValue() == 3)) return static_cast<int>(N.getIntValue());
      }
    }
    return 0;
  };
  if (cs.isArray() && cs.getArrayNItems() == 4 && cs.getArrayItem(0).isName() &&
      (cs.getArrayItem(0).getName() == "/Indexed" || cs.getArrayItem(0).getName() == "/I")) {
    const int base = baseChannels(cs.getArrayItem(1));
    QPDFObjectHandle hival = cs.getArrayItem(2);
    if (base == 0 || !hival.isInteger() || hival.getIntValue() < 0 || hival.getIntValue() > 255) return 0;
    const size_t entries = static_cast<size_t>(hival.getIntValue()) + 1;
    QPDFObjectHandle lookup = cs.getArrayItem(3);
    std::string table;
    if (lookup.isString()) {
      table = lookup.getStringValue();
    } else if (lookup.isStream()) {
      auto buf = lookup.getStreamData(qpdf_dl_generalized);
      table.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    } else {
      return 0;
    }
    if (table.size() < entries * static_cast<size_t>(base)) return 0;
    palette.clear();
    for (size_t i = 0; i < entries; ++i) {
      for (int k = 0; k < 3; ++k) palette += table[i * static_cast<size_t>(base) + (base == 1 ? 0 : k)];
    }
    return 1;
  }
  return baseChannels(cs);
}

bool qpdfLastFilterIs(QPDFObjectHandle filter, const char* name) {
  if (filter.isName()) return filter.getName() == name;
  if (filter.isArray() && filter.getArrayNItems() > 0) {
    QPDFObjectHandle last = filter.getArrayItem(filter.getArrayNItems() - 1);
    return last.isName() && last.getName() == name;
  }
  return false;
}

// The picture as JPEG or PNG bytes; nothing for a kind that is skipped.
std::optional<std::string> qpdfPictureBytes(QPDFObjectHandle image) {
  QPDFObjectHandle dict = image.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) return std::nullopt;
  if (qpdfLastFilterIs(filter, "/DCTDecode")) {
    // Only a JPEG stored as it is; one wrapped in another filter is left.
    if (!filter.isName() && filter.getArrayNItems() != 1) return std::nullopt;
    auto raw = image.getRawStreamData();
    if (raw->getSize() > kMaxImportImage) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  }
  QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height"), bpc = dict.getKey("/BitsPerComponent");
  if (!w.isInteger() || !h.isInteger() || !bpc.isInteger() || bpc.getIntValue() != 8) return std::nullopt;
  if (w.getIntValue() <= 0 || h.getIntValue() <= 0 || w.getIntValue() > 1 << 24 || h.getIntValue() > 1 << 24) {
    return std::nullopt;
  }
  std::string palette;
  const int channels = qpdfPngChannels(dict.getKey("/ColorSpace"), palette);
  if (channels == 0) return std::nullopt;
  const uint64_t width = static_cast<uint64_t>(w.getIntValue()), height = static_cast<uint64_t>(h.getIntValue());
  const uint64_t want = width * height * static_cast<uint64_t>(channels);
  if (want > kMaxPdfImagePixels) return std::nullopt;
  std::string pixels;
  pixels.reserve(static_cast<size_t>(want));
  bool over = false;
  Pl_Function sink("picture", nullptr, [&](const unsigned char* data, size_t len) {
    if (pixels.size() + len > want) {
      over = true;
      // Stops the inflation: nothing past the declared pixels is kept.
      throw std::length_error("picture larger than declared");
    }
    pixels.append(reinterpret_cast<const char*>(data), len);
  });
  bool attempted = false;
  bool ok = false;
  try {
    ok = image.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true, false);
  } catch (const std::length_error&) {
    ok = false;
  }
  if (over || !ok || !attempted || pixels.size() < want) return std::nullopt;
  return encodePNG(pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height), channels, palette);
}

// The pages of the document in tree order, as qpdf's getAllPages gives
// them, walked with a stack of its own: qpdf's walk calls itself for every
// level of the tree, so a damaged tree 100,000 levels deep ends the process
// on its stack. Nodes deeper than pdf::kMaxTreeDepth are not entered, a
// node is entered once, and the walk ends at as many pages as the text
// reader reads (the bounds of pdfreader/pdf.h).
std::vector<QPDFPageObjectHelper> qpdfPages(QPDF& q) {
  std::vector<QPDFPageObjectHelper> out;
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return out;
  std::set<QPDFObjGen> entered;
  if (root.isIndirect()) entered.insert(root.getObjGen());
  struct Node {
    QPDFObjectHandle kids;
    int next = 0;
  };
  std::vector<Node> path;
  path.push_back({root.getKey("/Kids")});
  while (!path.empty() && static_cast<int64_t>(out.size()) < pdf::kMaxPages) {
    Node& node = path.back();
    if (!node.kids.isArray() || node.next >= node.kids.getArrayNItems()) {
      path.pop_back();
      continue;
    }
    QPDFObjectHandle kid = node.kids.getArrayItem(node.next++);
    if (!kid.isDictionary()) continue;
    // A node with kids is an inner node whatever its /Type says, as qpdf
    // reads it.
    if (kid.hasKey("/Kids")) {
      if (kid.isIndirect() && !entered.insert(kid.getObjGen()).second) continue;
      if (static_cast<int>(path.size()) > pdf::kMaxTreeDepth) continue;
      path.push_back({kid.getKey("/Kids")});  // `node` is not used after this
    } else {
      out.emplace_back(kid);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DecryptEmptyPasswordWithQpdf(std::string_view bytes) {
  try {
    QPDF q;
    qpdfOpenQuietly(q, bytes);
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setPreserveEncryption(false);
    // The reader reads the headers of PDF 1.0 to 1.7; the copy says 1.7
    // whatever the file said (2.0 included).
    w.forcePDFVersion("1.7");
    w.write();
    std::shared_ptr<Buffer> buf = w.getBufferSharedPointer();
    if (!buf || buf->getSize() == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const std::exception& e) {
    QLOG("[import] pdf re-save: %s", e.what());
    return std::nullopt;
  }
}

pdfPictures ExtractImagesWithQpdf(std::string_view bytes) {
  pdfPictures out;
  std::set<std::string> digests;
  std::set<QPDFObjGen> seen;  // an image object shown again is the same picture
  size_t total = 0;
  try {
    QPDF q;
    qpdfOpenQuietly(q, bytes);
    std::vector<QPDFPageObjectHelper> pages = qpdfPages(q);
    for (size_t p = 0; p < pages.size(); ++p) {
      if (out.pictures.size() >= static_cast<size_t>(kMaxPdfImages) || total >= kMaxPdfImageTotal) break;
      pages[p].forEachImage(true, [&](QPDFObjectHandle& obj, QPDFObjectHandle&, const std::string&) {
        if (out.pictures.size() >= static_cast<size_t>(kMaxPdfImages) || total >= kMaxPdfImageTotal) return;
        if (obj.getObjGen().isIndirect() && !seen.insert(obj.getObjGen()).second) return;
        std::optional<std::string> pic;
        try {
          pic = qpdfPictureBytes(obj);
        } catch (const std::exception& e) {
          QLOG("[import] pdf image skipped on page %d: %s", p + 1, e.what());
          return;
        }
        if (!pic || pic->empty() || pic->size() > kMaxImportImage) return;
        if (!digests.insert(HashContent(*pic)).second) return;
        total += pic->size();
        out.pictures.push_back({static_cast<int>(p + 1), std::move(*pic)});
      });
    }
  } catch (const std::exception& e) {
    out.note = e.what();
  }
  return out;
}

}  // namespace qel

extern "C" const qel::QpdfModuleApi* qel_qpdf_module() {
  static const qel::QpdfModuleApi api = {qel::DecryptEmptyPasswordWithQpdf, qel::ExtractImagesWithQpdf,
                                         qel::FoldPdfTextLayerWithQpdf};
  return &api;
}
