// Shrinking a 4000x3000 JPEG for the model (decode, Catmull-Rom onto white,
// JPEG of quality 85) beside ImageMagick's `convert -resize` of the same
// file to the same size, in the same run. The picture is made once (a
// gradient with noise, so that it compresses as a photograph does) and
// kept in $QEL_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "bench_corpus.h"
#include "common/fileio.h"
#include "common/image_codec.h"
#include "service/documents/model_images.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

const std::string& PhotoPath() {
  static const std::string path = [] {
    const std::string p = bench::BenchDir() + "/photo-4000x3000.jpg";
    if (fs::exists(p)) return p;
    fs::create_directories(bench::BenchDir());
    RGBImage img{4000, 3000, std::vector<uint8_t>(size_t{4000} * 3000 * 3)};
    std::mt19937 rng(7);
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        uint8_t* px = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
        const int noise = static_cast<int>(rng() % 24);
        px[0] = static_cast<uint8_t>((x * 255 / img.width + noise) & 0xFF);
        px[1] = static_cast<uint8_t>((y * 255 / img.height + noise) & 0xFF);
        px[2] = static_cast<uint8_t>(((x + y) % 256 + noise) & 0xFF);
      }
    }
    std::ofstream(p, std::ios::binary) << EncodeJPEG(img, 90);
    return p;
  }();
  return path;
}

void BM_DownsampleForModel(benchmark::State& state) {
  const std::string bytes = ReadFile(PhotoPath()).value_or("");
  size_t out = 0;
  for (auto _ : state) {
    ImageFile shrunk = downsampleForModel(ImageFile{bytes, "image/jpeg"});
    out = shrunk.bytes.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("in=" + std::to_string(bytes.size()) + " out=" + std::to_string(out));
}

void BM_ConvertResize(benchmark::State& state) {
  const std::string out = bench::BenchDir() + "/photo-convert.jpg";
  for (auto _ : state) {
    if (bench::Run({"convert", PhotoPath(), "-resize", "1568x1568", "-quality", "85", out}) != 0) {
      state.SkipWithError("convert failed (ImageMagick missing?)");
    }
  }
}

}  // namespace

BENCHMARK(BM_DownsampleForModel)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConvertResize)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
