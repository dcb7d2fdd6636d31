#include "common/image_codec.h"

#include <stb_image.h>
#include <webp/decode.h>

// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qel {

namespace {

bool IsWebP(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

const stbi_uc* StbBytes(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

bool IsJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF"; }

// JPEG goes through libjpeg-turbo: it decodes at a scale of M/8 inside its
// inverse DCT, so a large photo shrunk for a model is never decoded whole,
// and its encoder is several times faster than stb's. Its errors unwind by
// longjmp to the setjmp below; between the two only plain C data lives on
// this frame (the caller owns `out`).
struct JPEGError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] void JPEGFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JPEGError*>(c->err)->jump, 1); }
void JPEGQuiet(j_common_ptr) {}
void JPEGQuietLevel(j_common_ptr, int) {}

// The error handler of one call: no messages, errors to its setjmp.
jpeg_error_mgr* QuietJPEGErrors(JPEGError* err) {
  jpeg_std_error(&err->mgr);
  err->mgr.error_exit = JPEGFail;
  err->mgr.output_message = JPEGQuiet;
  err->mgr.emit_message = JPEGQuietLevel;
  return &err->mgr;
}

// One JPEG decode. Each step that enters libjpeg sets its own jump point
// and reports an error as false, so a longjmp only ever crosses libjpeg's
// C frames, never one of ours holding C++ objects; the destructor releases
// what the steps made, also after an error.
class JPEGDecoder {
 public:
  JPEGDecoder() {
    cinfo_.err = QuietJPEGErrors(&err_);
    if (setjmp(err_.jump)) return;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    // No backing store: a file that needs more memory fails.
    cinfo_.mem->max_memory_to_use = 512L << 20;
  }
  ~JPEGDecoder() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JPEGDecoder(const JPEGDecoder&) = delete;
  JPEGDecoder& operator=(const JPEGDecoder&) = delete;

  // The header of `b` (which must outlive the decoder): the full size.
  bool ReadHeader(std::string_view b, ImageSize* size) {
    if (!created_ || setjmp(err_.jump)) return false;
    jpeg_mem_src(&cinfo_, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
    jpeg_read_header(&cinfo_, TRUE);
    size->width = static_cast<int>(cinfo_.image_width);
    size->height = static_cast<int>(cinfo_.image_height);
    return cinfo_.image_width > 0 && cinfo_.image_height > 0 && cinfo_.image_width <= INT_MAX / 4 &&
           cinfo_.image_height <= INT_MAX / 4;
  }

  // Starts decoding `components` (3: RGB, 4: opaque RGBA) at the smallest
  // scale M/8 whose longer side is at least `min_long_side` (the full size
  // when 0); the size that comes out is output_width() x output_height().
  bool Start(int components, int min_long_side) {
    if (setjmp(err_.jump)) return false;
    cinfo_.out_color_space = components == 4 ? JCS_EXT_RGBA : JCS_RGB;
    const uint64_t longer = std::max(cinfo_.image_width, cinfo_.image_height);
    unsigned m = 8;
    while (min_long_side > 0 && m > 1 && (longer * (m - 1) + 7) / 8 >= static_cast<uint64_t>(min_long_side)) --m;
    cinfo_.scale_num = m;
    cinfo_.scale_denom = 8;
    if (m < 8) {
      // Shrunk further after this: the plain chroma upsampling and the fast
      // transform cost nothing that shows.
      cinfo_.do_fancy_upsampling = FALSE;
      cinfo_.dct_method = JDCT_IFAST;
    }
    jpeg_start_decompress(&cinfo_);
    return cinfo_.output_components == components;
  }
  int output_width() const { return static_cast<int>(cinfo_.output_width); }
  int output_height() const { return static_cast<int>(cinfo_.output_height); }

  // The next row into `row` (output_width() * components bytes).
  bool ReadRow(uint8_t* row) {
    if (setjmp(err_.jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(&cinfo_, rows, 1) == 1;
  }

 private:
  jpeg_decompress_struct cinfo_;
  JPEGError err_;
  bool created_ = false;
};

// `image` as baseline JPEG into `out`; false on failure.
bool WriteJPEG(const RGBImage& image, int quality, std::string* out) {
  jpeg_compress_struct cinfo;
  JPEGError err;
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  cinfo.err = QuietJPEGErrors(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &len);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(image.pixels.data()) + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  out->assign(reinterpret_cast<const char*>(buf), len);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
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
  if (IsJPEG(bytes)) {
    ImageSize size;
    JPEGDecoder jpeg;
    if (!jpeg.ReadHeader(bytes, &size)) return std::nullopt;
    return size;
  }
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(StbBytes(bytes), static_cast<int>(bytes.size()), &w, &h, &comp)) return std::nullopt;
  return ImageSize{w, h};
}

std::optional<RGBAImage> DecodeImage(std::string_view bytes, uint64_t max_pixels, int min_long_side) {
  RGBAImage out;
  if (IsJPEG(bytes) && bytes.size() <= INT_MAX) {
    ImageSize size;
    JPEGDecoder jpeg;
    if (!jpeg.ReadHeader(bytes, &size)) return std::nullopt;
    if (static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) > max_pixels) return std::nullopt;
    if (!jpeg.Start(4, min_long_side)) return std::nullopt;
    out.width = jpeg.output_width();
    out.height = jpeg.output_height();
    const size_t stride = static_cast<size_t>(out.width) * 4;
    out.pixels.resize(stride * static_cast<size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
      if (!jpeg.ReadRow(out.pixels.data() + stride * y)) return std::nullopt;
    }
    return out;
  }
  const std::optional<ImageSize> size = ReadImageSize(bytes);
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  if (static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height) > max_pixels) return std::nullopt;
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

namespace {

// The Catmull-Rom kernel (B = 0, C = 1/2).
float CatmullRom(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// The source pixels and weights each destination pixel takes along one
// axis: the kernel stretched by the reduction when shrinking, the edges
// clamped (a tap past the edge counts for the edge pixel).
struct AxisTaps {
  int width = 0;             // taps per destination pixel (padded with zeros)
  std::vector<int> first;    // first source pixel of each destination pixel
  std::vector<int> count;    // taps up to the last that weighs
  std::vector<float> weight;  // width weights per destination pixel, summing to 1
};

AxisTaps TapsFor(int src, int dst) {
  const double scale = static_cast<double>(dst) / src;
  const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = 2.0 * stretch;
  AxisTaps t;
  t.width = static_cast<int>(std::ceil(support * 2)) + 2;
  t.first.resize(dst);
  t.count.assign(dst, 0);
  t.weight.assign(static_cast<size_t>(dst) * t.width, 0.0f);
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) / scale - 0.5;
    const int lo = static_cast<int>(std::floor(center - support));
    const int hi = static_cast<int>(std::ceil(center + support));
    const int first = std::clamp(lo, 0, src - 1);
    t.first[i] = first;
    float* w = &t.weight[static_cast<size_t>(i) * t.width];
    float sum = 0.0f;
    for (int j = lo; j <= hi; ++j) {
      const float k = CatmullRom(static_cast<float>((j - center) / stretch));
      if (k == 0.0f) continue;
      const int at = std::clamp(j, 0, src - 1) - first;
      if (at < 0 || at >= t.width) continue;
      w[at] += k;
      sum += k;
      t.count[i] = std::max(t.count[i], at + 1);
    }
    if (sum != 0.0f) {
      for (int k = 0; k < t.width; ++k) w[k] /= sum;
    }
  }
  return t;
}

}  // namespace

namespace {

// The scale of ScaleOntoWhite over source rows of `in` bytes a pixel (3:
// RGB, 4: RGBA) handed out by `source_row(y)`, which is asked for each row
// once, top to bottom, and may return nullptr to give up. C is the float
// channels a pixel is filtered in: 4 (premultiplied colour and alpha), or
// 3 for a picture without transparency (the colour alone, nothing to lay
// over white).
template <int C, int In, class SourceRow>
std::optional<RGBImage> ScaleRows(int src_width, int src_height, SourceRow&& source_row, int width, int height) {
  static_assert(C == 3 || (C == 4 && In == 4));
  const AxisTaps across = TapsFor(src_width, width);
  const AxisTaps down = TapsFor(src_height, height);
  const size_t row_floats = static_cast<size_t>(src_width) * C;
  // Every row a destination row takes lies within `ring` rows of its first.
  const int ring = down.width;
  std::vector<float> rows(row_floats * ring);
  std::vector<int> held(ring, -1);
  int next = 0;  // the next source row to convert
  auto row = [&](int y) -> const float* {
    for (; next <= y; ++next) {
      const uint8_t* in = source_row(next);
      if (in == nullptr) return nullptr;
      float* r = &rows[row_floats * (next % ring)];
      held[next % ring] = next;
      for (size_t x = 0; x < row_floats; x += C, in += In) {
        const float a = C == 4 ? in[3] * (1.0f / 255.0f) : 1.0f;
        r[x] = in[0] * a;
        r[x + 1] = in[1] * a;
        r[x + 2] = in[2] * a;
        if constexpr (C == 4) r[x + 3] = a;
      }
    }
    return held[y % ring] == y ? &rows[row_floats * (y % ring)] : nullptr;
  };
  RGBImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  std::vector<float> column(row_floats);
  for (int y = 0; y < height; ++y) {
    const float* wy = &down.weight[static_cast<size_t>(y) * down.width];
    bool first = true;
    for (int k = 0; k < down.count[y]; ++k) {
      if (wy[k] == 0.0f) continue;
      const float* r = row(down.first[y] + k);
      if (r == nullptr) return std::nullopt;
      const float w = wy[k];
      if (first) {
        for (size_t x = 0; x < row_floats; ++x) column[x] = w * r[x];
        first = false;
      } else {
        for (size_t x = 0; x < row_floats; ++x) column[x] += w * r[x];
      }
    }
    if (first) std::fill(column.begin(), column.end(), 0.0f);
    uint8_t* o = &out.pixels[static_cast<size_t>(y) * width * 3];
    for (int x = 0; x < width; ++x, o += 3) {
      const float* wx = &across.weight[static_cast<size_t>(x) * across.width];
      const float* c = &column[static_cast<size_t>(across.first[x]) * C];
      float p[C] = {};
      for (int k = 0; k < across.count[x]; ++k, c += C) {
        for (int i = 0; i < C; ++i) p[i] += wx[k] * c[i];
      }
      float white = 0.0f;
      if constexpr (C == 4) white = 255.0f * (1.0f - std::clamp(p[3], 0.0f, 1.0f));
      for (int i = 0; i < 3; ++i) o[i] = static_cast<uint8_t>(std::clamp(p[i] + white, 0.0f, 255.0f) + 0.5f);
    }
  }
  return out;
}

bool Opaque(const RGBAImage& src) {
  for (size_t i = 3; i < src.pixels.size(); i += 4) {
    if (src.pixels[i] != 255) return false;
  }
  return true;
}

}  // namespace

std::optional<RGBImage> ScaleOntoWhite(const RGBAImage& src, int width, int height) {
  if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return std::nullopt;
  if (src.pixels.size() != static_cast<size_t>(src.width) * static_cast<size_t>(src.height) * 4) return std::nullopt;
  // Colours are filtered weighed by their alpha (premultiplied), so a
  // transparent pixel's colour does not bleed into its neighbours; then
  // laid over white: colour + 255 * (1 - alpha). Rows first, each source
  // row converted once into a ring of the rows the taps reach.
  const size_t stride = static_cast<size_t>(src.width) * 4;
  auto source_row = [&](int y) { return &src.pixels[stride * y]; };
  if (Opaque(src)) return ScaleRows<3, 4>(src.width, src.height, source_row, width, height);
  return ScaleRows<4, 4>(src.width, src.height, source_row, width, height);
}

std::optional<RGBImage> DecodeOntoWhite(std::string_view bytes, uint64_t max_pixels, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  if (!IsJPEG(bytes) || bytes.size() > INT_MAX) {
    std::optional<RGBAImage> pic = DecodeImage(bytes, max_pixels);
    if (!pic) return std::nullopt;
    return ScaleOntoWhite(*pic, width, height);
  }
  // A JPEG's rows go from the decoder, at the smallest eighth that still
  // covers the target, straight into the scaler: the picture is never held
  // whole.
  ImageSize size;
  JPEGDecoder jpeg;
  if (!jpeg.ReadHeader(bytes, &size)) return std::nullopt;
  if (static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) > max_pixels) return std::nullopt;
  // The smallest eighth whose sides both still cover the target's.
  const double cover = std::max(static_cast<double>(width) / size.width, static_cast<double>(height) / size.height);
  const int min_long_side = static_cast<int>(std::ceil(cover * std::max(size.width, size.height) - 1e-9));
  if (!jpeg.Start(3, min_long_side)) return std::nullopt;
  std::vector<uint8_t> line(static_cast<size_t>(jpeg.output_width()) * 3);
  auto source_row = [&](int) -> const uint8_t* { return jpeg.ReadRow(line.data()) ? line.data() : nullptr; };
  return ScaleRows<3, 3>(jpeg.output_width(), jpeg.output_height(), source_row, width, height);
}

std::string EncodeJPEG(const RGBImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return {};
  if (image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) return {};
  std::string out;
  if (!WriteJPEG(image, quality, &out)) return {};
  return out;
}

}  // namespace qel
