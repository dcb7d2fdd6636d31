#include "common/image_codec.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qel {

namespace {

bool IsWebP(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

const stbi_uc* StbBytes(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

bool IsJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF"; }

// stb_image as Debian ships it trusts the code counts of a JPEG's Huffman
// tables: more than 256 codes in one table overflow its arrays. Such a
// file is refused before it reaches the decoder. The walk meets the
// markers where the decoder does: segments by their length, entropy-coded
// data up to the next marker (stuffed bytes and restart markers skipped).
bool JPEGHuffmanTablesFit(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  const size_t n = b.size();
  size_t p = 2;
  while (p + 1 < n) {
    if (at(p) != 0xFF) {
      ++p;
      continue;
    }
    const uint8_t m = at(p + 1);
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (m == 0xD9 || p + 4 > n) return true;
    const size_t len = (static_cast<size_t>(at(p + 2)) << 8) | at(p + 3);
    if (m == 0xC4) {
      const size_t end = std::min(n, p + 2 + len);
      for (size_t q = p + 4; q + 17 <= end;) {
        size_t codes = 0;
        for (size_t i = 1; i <= 16; ++i) codes += at(q + i);
        if (codes > 256) return false;
        q += 17 + codes;
      }
    }
    p += 2 + std::max<size_t>(len, 2);
  }
  return true;
}

std::optional<ImageSize> WebPSize(std::string_view b) {
  int w = 0, h = 0;
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h)) return std::nullopt;
  return ImageSize{w, h};
}

}  // namespace

std::optional<ImageSize> ReadImageSize(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX) return std::nullopt;
  if (IsWebP(bytes)) return WebPSize(bytes);
  // The header read goes through the same tables.
  if (IsJPEG(bytes) && !JPEGHuffmanTablesFit(bytes)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(StbBytes(bytes), static_cast<int>(bytes.size()), &w, &h, &comp)) return std::nullopt;
  return ImageSize{w, h};
}

std::optional<RGBAImage> DecodeImage(std::string_view bytes, uint64_t max_pixels) {
  const std::optional<ImageSize> size = ReadImageSize(bytes);
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  if (static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height) > max_pixels) return std::nullopt;
  RGBAImage out;
  if (IsWebP(bytes)) {
    int w = 0, h = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> px(
        WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h), WebPFree);
    if (!px || w != size->width || h != size->height) return std::nullopt;
    out.width = w;
    out.height = h;
    out.pixels.assign(px.get(), px.get() + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    return out;
  }
  int w = 0, h = 0, comp = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> px(
      stbi_load_from_memory(StbBytes(bytes), static_cast<int>(bytes.size()), &w, &h, &comp, 4), stbi_image_free);
  // The decoder reads the header again; it must be the one checked above.
  if (!px || w != size->width || h != size->height) return std::nullopt;
  out.width = w;
  out.height = h;
  out.pixels.assign(px.get(), px.get() + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  return out;
}

std::optional<RGBImage> ScaleOntoWhite(const RGBAImage& src, int width, int height) {
  if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return std::nullopt;
  if (src.pixels.size() != static_cast<size_t>(src.width) * static_cast<size_t>(src.height) * 4) return std::nullopt;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> scaled(n * 4);
  // Channel 3 is alpha: the filter weighs colours by their alpha, so a
  // transparent pixel's colour does not bleed into its neighbours.
  if (!stbir_resize_uint8_generic(src.pixels.data(), src.width, src.height, 0, scaled.data(), width, height, 0, 4, 3,
                                  0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return std::nullopt;
  }
  RGBImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(n * 3);
  const uint8_t* in = scaled.data();
  uint8_t* o = out.pixels.data();
  for (size_t i = 0; i < n; ++i, in += 4, o += 3) {
    const unsigned a = in[3];
    const unsigned white = 255u * (255u - a);
    for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>((in[c] * a + white + 127u) / 255u);
  }
  return out;
}

std::string EncodeJPEG(const RGBImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return {};
  if (image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) return {};
  std::string out;
  auto sink = [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); };
  if (!stbi_write_jpg_to_func(sink, &out, image.width, image.height, 3, image.pixels.data(), quality)) return {};
  return out;
}

}  // namespace qel
