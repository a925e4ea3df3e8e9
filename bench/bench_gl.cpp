/*
 * Times drawing a 44 x 31 vertex mesh into a picture with three backends: an offscreen OpenGL
 * renderer, a CPU rasterizer and a photo warper. Every benchmark starts from one sample photo,
 * loaded once and resized to 860 x 600, and from a grey importance map taken from it. Mesh then
 * lays a wave-shaped grid over whichever target size is being drawn. The GL renderers are kept in
 * function statics, so context and texture setup fall outside every timing. A benchmark skips with
 * an error when the photo or the GL context is missing, and most report megapixels of picture per
 * second.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "interop_gl/cpu_raster.hpp"
#include "interop_gl/offscreen.hpp"
#include "interop_gl/photo_warp.hpp"

using namespace quadrix;

namespace {

// 44 x 31 vertices make 43 x 30 quads, so at 860 x 600 each quad is 20 x 20 pixels.
constexpr int kVx = 44;
constexpr int kVy = 31;

// The sample photo aligned to whole quads: 860 x 600.
const cv::Mat& Sample() {
  static const cv::Mat sample = [] {
    cv::Mat img = cv::imread(QUADRIX_SOURCE_DIR "/data/building.jpg", cv::IMREAD_COLOR);
    // A missing file leaves the image empty; each benchmark checks for that and skips.
    if (!img.empty()) cv::resize(img, img, cv::Size(860, 600), 0, 0, cv::INTER_AREA);
    return img;
  }();
  return sample;
}

cv::Mat Importance() {
  cv::Mat grey;
  cv::cvtColor(Sample(), grey, cv::COLOR_BGR2GRAY);
  // The factor 0.004 maps grey 0..255 to 0..1.02, so a grey level of 250 becomes 1.0.
  grey.convertTo(grey, CV_32F, 0.004);
  return grey;
}

// A content-aware-looking mesh: the grid over the target with its inner
// vertices moved by a smooth wave of a third of a cell.
std::vector<float> Mesh(int w, int h) {
  std::vector<float> xy;
  const double cw = static_cast<double>(w) / (kVx - 1);
  const double ch = static_cast<double>(h) / (kVy - 1);
  for (int j = 0; j < kVy; ++j)
    for (int i = 0; i < kVx; ++i) {
      const bool inner = i > 0 && j > 0 && i < kVx - 1 && j < kVy - 1;
      // Boundary vertices get no shift, so the mesh outline stays the target rectangle. At 1920
      // wide a cell is 1920 / 43 ≈ 44.7 px, so an inner vertex moves at most 0.33 × 44.7 ≈ 14.7
      // px.
      const double s = inner ? 0.33 : 0.0;
      xy.push_back(static_cast<float>(i * cw + s * cw * std::sin(2 * M_PI * j / (kVy - 1)) *
                                                   std::sin(M_PI * i / (kVx - 1))));
      xy.push_back(static_cast<float>(j * ch + s * ch * std::sin(2 * M_PI * i / (kVx - 1)) *
                                                   std::sin(M_PI * j / (kVy - 1))));
    }
  return xy;
}

// One renderer for the whole run: context, effect and textures are made
// once, outside every timing.
OffscreenRenderer* Gl() {
  static const std::unique_ptr<OffscreenRenderer> gl = [] {
    auto r = std::make_unique<OffscreenRenderer>();
    // Images are set only on a ready renderer; BM_GlFrame checks the status again and skips
    // otherwise.
    if (r->status() == OffscreenRenderer::Status::kReady) r->SetImages(Sample(), Importance());
    return r;
  }();
  return gl.get();
}

void BM_GlFrame(benchmark::State& state) {
  OffscreenRenderer* gl = Gl();
  if (Sample().empty() || gl->status() != OffscreenRenderer::Status::kReady) {
    state.SkipWithError("no OpenGL renderer or no sample image");
    return;
  }
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<float> xy = Mesh(size.width, size.height);
  cv::Mat picture;
  // This call's result is not checked; the timed calls inside the loop are.
  gl->Render(kVx, kVy, xy, size, false, 0, picture);  // target made here, not timed
  for (auto _ : state) {
    if (!gl->Render(kVx, kVy, xy, size, false, 0, picture)) {
      state.SkipWithError("drawing failed");
      break;
    }
    benchmark::DoNotOptimize(picture.data);
  }
  // Iteration-invariant rate multiplies the per-frame megapixels by the iteration count and
  // divides by the elapsed time; a 1920 x 1080 frame counts as 2.07.
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(size.area()) * 1e-6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// A photo larger than the picture, as the window shows a camera's: the
// sample enlarged to 4300 x 3000, drawn at 1920 x 1080 (minified ~2.5x).
const cv::Mat& Large() {
  static const cv::Mat large = [] {
    cv::Mat img;
    if (!Sample().empty()) cv::resize(Sample(), img, cv::Size(4300, 3000), 0, 0, cv::INTER_CUBIC);
    return img;
  }();
  return large;
}

void BM_GlFrameFromLarge(benchmark::State& state) {
  // A separate renderer from Gl(), so that its textures hold the 4300 x 3000 photo and not the
  // sample.
  static const std::unique_ptr<OffscreenRenderer> gl = [] {
    auto r = std::make_unique<OffscreenRenderer>();
    if (r->status() == OffscreenRenderer::Status::kReady && !Large().empty()) {
      cv::Mat grey;
      cv::cvtColor(Large(), grey, cv::COLOR_BGR2GRAY);
      grey.convertTo(grey, CV_32F, 0.004);
      r->SetImages(Large(), grey);
    }
    return r;
  }();
  if (Large().empty() || gl->status() != OffscreenRenderer::Status::kReady) {
    state.SkipWithError("no OpenGL renderer or no sample image");
    return;
  }
  // The size is fixed here, so this benchmark is registered without Args.
  const cv::Size size(1920, 1080);
  const std::vector<float> xy = Mesh(size.width, size.height);
  cv::Mat picture;
  gl->Render(kVx, kVy, xy, size, false, 0, picture);  // target and levels made here
  for (auto _ : state) {
    if (!gl->Render(kVx, kVy, xy, size, false, 0, picture)) {
      state.SkipWithError("drawing failed");
      break;
    }
    benchmark::DoNotOptimize(picture.data);
  }
}

void BM_CpuFrame(benchmark::State& state) {
  if (Sample().empty()) {
    state.SkipWithError("no sample image");
    return;
  }
  CpuRasterizer cpu;
  cpu.SetImages(Sample(), Importance());
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<float> xy = Mesh(size.width, size.height);
  for (auto _ : state) {
    // The picture is allocated inside the loop, so allocation is part of each timed frame.
    cv::Mat picture = cpu.Render(kVx, kVy, xy, size, false, 0);
    benchmark::DoNotOptimize(picture.data);
  }
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(size.area()) * 1e-6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// The colour picture the programs write of a big photo: a 12 MP photo (the
// sample enlarged, with a camera's grain) drawn through the mesh at
// 3000 x 3000, minified along the width.
void BM_PhotoWarp(benchmark::State& state) {
  if (Sample().empty()) {
    state.SkipWithError("no sample image");
    return;
  }
  cv::Mat photo;
  // 4000 x 3000 is the 12 MP photo; it is rebuilt and noised on each run, outside the timed loop.
  cv::resize(Sample(), photo, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(photo.size(), photo.type());
  // The grain has standard deviation 6 and is stored in the photo's own type before being added.
  cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(6));
  photo += grain;
  PhotoWarper warper(photo);
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<float> xy = Mesh(size.width, size.height);
  for (auto _ : state) {
    cv::Mat picture = warper.Render(kVx, kVy, xy, size);
    benchmark::DoNotOptimize(picture.data);
  }
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(size.area()) * 1e-6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Real time is used because most of the GL work runs on the GPU, not in this thread's CPU time.
BENCHMARK(BM_GlFrame)
    ->Args({1920, 1080})
    ->Args({4000, 3000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GlFrameFromLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuFrame)
    ->Args({1920, 1080})
    ->Args({4000, 3000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_PhotoWarp)
    ->Args({3000, 3000})
    ->Args({4800, 3000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
