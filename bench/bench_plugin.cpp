// Container unpacking beside a plain copy of the same container file, and SHA-256 throughput.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imx_builder.h"
#include "imx_manifest_reader.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kEntries = 24;
constexpr size_t kEntryBytes = 3 << 20;  // 72 MiB in all, a bundle of modest size

// The process id in the name keeps simultaneous runs apart, and main can rebuild the same path to
// delete it.
std::string scratch() {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/bench_plugin_" + std::to_string(::getpid());
}

// Made once per run: a container of a bundle-like shape (frames in a subdirectory).
const std::string& containerPath() {
  static const std::string path = [] {
    fs::create_directories(scratch());
    imxtest::Container c;
    for (size_t i = 0; i < kEntries; ++i) {
      std::string data(kEntryBytes, '\0');
      // Only every 61st byte is set, which is cheap yet makes entries differ: entry 1 has 1 at
      // offset 0 and 62 at offset 61, entry 0 has 0 and 61.
      for (size_t j = 0; j < data.size(); j += 61) data[j] = static_cast<char>(i + j);
      c.entries.push_back(imxtest::own("target_frames/frame_" + std::to_string(i) + ".jpg", std::move(data)));
    }
    const std::string p = scratch() + "/bundle.imx";
    c.write(p);
    return p;
  }();
  return path;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The peer: the same bytes through the same 8 MiB buffer into one file.
bool plainCopy(const std::string& from, const std::string& to) {
  std::unique_ptr<FILE, FileCloser> in(std::fopen(from.c_str(), "rb")), out(std::fopen(to.c_str(), "wb"));
  if (!in || !out) return false;
  std::vector<char> buf(8388608);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    if (std::fwrite(buf.data(), 1, n, out.get()) != n) return false;
  }
  // Buffered data may reach the file only on close, so the result of fclose counts as part of the
  // copy. release() gives up ownership first; otherwise the deleter would close the file a second
  // time.
  return std::fclose(out.release()) == 0;
}

double secondsOf(const std::chrono::steady_clock::duration& d) { return std::chrono::duration<double>(d).count(); }

void BM_ImxExtractVsCopy(benchmark::State& state) {
  const std::string& path = containerPath();
  const std::string out = scratch() + "/out", copy = scratch() + "/copy.bin";
  double extractSeconds = 0, copySeconds = 0;
  for (auto _ : state) {
    // Old output is removed before the clock starts, so each iteration writes afresh and the
    // deletion is not timed.
    fs::remove_all(out);
    fs::remove(copy);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = vantorix::engine::container::imx_extract_all(path.c_str(), out.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    const bool copied = plainCopy(path, copy);
    const auto t2 = std::chrono::steady_clock::now();
    if (rc != 0 || !copied) {
      state.SkipWithError("unpack or copy failed");
      // SkipWithError does not leave a loop that is already running, so the break is needed.
      break;
    }
    extractSeconds += secondsOf(t1 - t0);
    copySeconds += secondsOf(t2 - t1);
    // Only the unpacking counts as iteration time; the copy shows up in the counters alone.
    state.SetIterationTime(secondsOf(t1 - t0));
  }
  // Payload bytes, 72 MiB per iteration, without the container's own structure.
  const double bytes = static_cast<double>(kEntries * kEntryBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (copySeconds > 0) {
    state.counters["copy_MiBps"] = bytes / copySeconds / (1 << 20);
    state.counters["unpack_over_copy"] = extractSeconds / copySeconds;
  }
  fs::remove_all(out);
  fs::remove(copy);
}
BENCHMARK(BM_ImxExtractVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The sizes run from 64 bytes to 1 MiB, so the small one shows the fixed cost per call and the
// large one the sustained throughput.
void BM_Sha256(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  uint8_t digest[32];
  for (auto _ : state) {
    vantorix_sha256(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the scratch directory can be removed once all
// benchmarks have finished.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
