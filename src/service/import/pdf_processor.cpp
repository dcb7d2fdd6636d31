/*
 * Builds PNG files from raw 8-bit pixels with zlib, and forwards the two PDF operations to a table
 * of function pointers obtained from QpdfModule(). The PNG path needs only zlib, so it works
 * without that table. Each forwarding call fetches the table anew and handles a null one itself,
 * so callers get an ordinary empty result.
 */
#include "service/import/pdf_processor.h"

#include <zlib.h>

#include "service/import/qpdf_module.h"

namespace qel {

namespace {

// The length and CRC are written high byte first, as PNG requires. The CRC runs over type and data
// but not the length, so it is seeded with the four type bytes and continued over the data.
void pngAppendChunk(std::string& out, const char* type, std::string_view data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  out.append(reinterpret_cast<const char*>(len), 4);
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  const unsigned char c[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                              static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  out.append(reinterpret_cast<const char*>(c), 4);
}

}  // namespace

std::string encodePNG(std::string_view pixels, uint32_t width, uint32_t height, int channels,
                      std::string_view palette) {
  const uint64_t row = static_cast<uint64_t>(width) * static_cast<uint64_t>(channels);
  // A palette holds at most 256 RGB triples, hence 768 bytes. Pixels beyond row * height are
  // accepted and ignored.
  if (width == 0 || height == 0 || (channels != 1 && channels != 3) || pixels.size() < row * height ||
      (!palette.empty() && (channels != 1 || palette.size() % 3 != 0 || palette.size() > 768))) {
    return "";
  }
  // Every row gains a leading filter byte: a 2 x 2 RGB image has rows of 6 bytes and gives 14
  // here.
  std::string filtered;
  filtered.reserve(static_cast<size_t>((row + 1) * height));
  for (uint32_t y = 0; y < height; ++y) {
    filtered += '\0';  // filter type None
    filtered.append(pixels.substr(static_cast<size_t>(row * y), static_cast<size_t>(row)));
  }
  uLongf zlen = compressBound(static_cast<uLong>(filtered.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(filtered.data()),
                static_cast<uLong>(filtered.size()), 6) != Z_OK) {
    return "";
  }
  // compress2 has replaced the bound in zlen with the real length; the unused tail must not reach
  // IDAT.
  z.resize(zlen);
  std::string out = "\x89PNG\r\n\x1a\n";
  // After the sizes come bit depth 8 and the colour type: 0 gray, 2 RGB, 3 palette.
  unsigned char ihdr[13] = {
      static_cast<unsigned char>(width >> 24),  static_cast<unsigned char>(width >> 16),
      static_cast<unsigned char>(width >> 8),   static_cast<unsigned char>(width),
      static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
      static_cast<unsigned char>(height >> 8),  static_cast<unsigned char>(height),
      8,
      static_cast<unsigned char>(palette.empty() ? (channels == 1 ? 0 : 2) : 3),
      0,
      0,
      0};
  pngAppendChunk(out, "IHDR", std::string_view(reinterpret_cast<const char*>(ihdr), 13));
  // PLTE has to precede IDAT.
  if (!palette.empty()) pngAppendChunk(out, "PLTE", palette);
  pngAppendChunk(out, "IDAT", z);
  pngAppendChunk(out, "IEND", "");
  return out;
}

std::optional<std::string> decryptEmptyPasswordPDF(std::string_view bytes) {
  const QpdfModuleApi* qpdf = QpdfModule();
  if (qpdf == nullptr) return std::nullopt;
  return qpdf->decrypt_empty_password(bytes);
}

pdfPictures extractPDFImages(std::string_view bytes) {
  const QpdfModuleApi* qpdf = QpdfModule();
  // The missing module is reported through the note, unlike in decryptEmptyPasswordPDF, where it
  // looks like any other failure.
  if (qpdf == nullptr) return pdfPictures{{}, QpdfModuleMissing()};
  return qpdf->extract_images(bytes);
}

}  // namespace qel
