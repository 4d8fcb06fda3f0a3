// split_frames on ffmpeg's image stream as the capture reader sees it: 400 kB images read in
// 64 KiB pieces, each read appended to the buffer and split at once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "camera/settings.h"

namespace {

// A JPEG-like image: start and end markers around entropy-coded bytes, in which 0xFF only
// appears stuffed (FF 00), about once per 256 bytes, as in real JPEG data.
std::string jpeg_like(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out("\xFF\xD8", 2);
  while (out.size() < size - 2) {
    auto b = static_cast<unsigned char>(gen() & 0xFF);
    if (b == 0xFF) {
      out += '\xFF';
      out += '\0';
    } else {
      out += static_cast<char>(b);
    }
  }
  out.resize(size - 2);
  if (static_cast<unsigned char>(out.back()) == 0xFF) out.back() = 0;
  out += "\xFF\xD9";
  return out;
}

std::string webp_like(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  const auto chunk = static_cast<std::uint32_t>(size - 8);
  std::string out = "RIFF";
  for (int i = 0; i < 4; ++i) out += static_cast<char>((chunk >> (8 * i)) & 0xFF);
  out += "WEBP";
  while (out.size() < size) out += static_cast<char>(gen() & 0xFF);
  return out;
}

void run(benchmark::State& state, bool webp) {
  std::string stream;
  for (unsigned i = 0; i < 8; ++i) stream += webp ? webp_like(400000, i) : jpeg_like(400000, i);
  constexpr std::size_t PIECE = 65536;
  std::size_t images = 0;
  for (auto _ : state) {
    std::string buffer;
    for (std::size_t at = 0; at < stream.size(); at += PIECE) {
      buffer.append(stream, at, PIECE);
      images += orvel::camera::split_frames(buffer).size();
    }
    benchmark::DoNotOptimize(buffer);
  }
  if (images != 8 * static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("lost images");
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
}

void BM_SplitJpegStream(benchmark::State& state) {
  run(state, false);
}
void BM_SplitWebpStream(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_SplitJpegStream);
BENCHMARK(BM_SplitWebpStream);

}  // namespace

BENCHMARK_MAIN();
