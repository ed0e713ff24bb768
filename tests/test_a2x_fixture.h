// Fixture models for the a2x tests, made by tools/gen_a2x.py and cached under the test tmp
// directory (each set is generated once, into a private directory renamed into place).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "le_a2x.h"
#include "le_a2x_encoder.h"
#include "le_a2x_record.h"

namespace a2xtest {

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs `gen_a2x.py <what> <dir>/<file> <args>` once per `name`; returns <dir>/<file>
// (<dir> itself for a bundle).
inline std::string gen(const std::string& name, const std::string& what, const std::string& args = "") {
  const std::string root = std::string(LE_TEST_TMP) + "/a2x";
  const std::string dir = root + "/" + name;
  const std::string file = what == "bundle" ? "" : "/" + what + ".onnx";
  std::ifstream probe(dir + "/.done");
  if (!probe) {
    const std::string tmp = dir + ".tmp" + std::to_string(::getpid());
    sh("mkdir -p '" + root + "' && rm -rf '" + tmp + "' && mkdir -p '" + tmp + "'");
    const std::string out = what == "bundle" ? tmp : tmp + file;
    const int rc = sh(std::string(LE_PYTHON) + " " + LE_TOOLS_DIR + "/gen_a2x.py " + what + " '" + out + "' " + args);
    EXPECT_EQ(rc, 0) << "gen_a2x.py " << what << " " << args;
    sh("touch '" + tmp + "/.done' && (mv -T '" + tmp + "' '" + dir + "' 2>/dev/null || rm -rf '" + tmp + "')");
  }
  return dir + file;
}

inline std::string w2v() { return gen("w2v", "w2v"); }

// A copy of a generated bundle that a test may change.
inline std::string copyBundle(const std::string& src, const std::string& name) {
  const std::string dir = std::string(LE_TEST_TMP) + "/a2x/copy_" + name + "_" + std::to_string(::getpid());
  sh("rm -rf '" + dir + "' && cp -r '" + src + "' '" + dir + "' && rm -f '" + dir + "/.done'");
  return dir;
}

inline void writeText(const std::string& path, const std::string& s) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << s;
}

inline void truncateFile(const std::string& path, long bytes) {
  sh("truncate -s " + std::to_string(bytes) + " '" + path + "'");
}

struct Producer {
  le_a2x* a = nullptr;
  explicit Producer(const std::string& dir, int threads = 1) : a(le_a2x_create(dir.c_str(), threads, nullptr)) {}
  ~Producer() { le_a2x_destroy(a); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
};

// Speech-like test audio with a non-zero mean, so normalisation shows.
inline std::vector<float> tone(int64_t n, double phase = 0.0) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = float(0.2 + 0.5 * std::sin(0.013 * double(i) + phase));
  return v;
}

struct Pulled {
  std::vector<int> idx;
  std::vector<float> src, drv, wn;
};

// Pulls until the producer's total is reached (or a pull fails or stalls).
inline Pulled pullAll(le_a2x* a, int chunk = 7) {
  Pulled p;
  const size_t n = static_cast<size_t>(chunk);
  std::vector<int> idx(n);
  std::vector<float> src(n * 63), drv(n * 63), wn(n);
  for (int guard = 0; guard < 100000 && int(p.idx.size()) < le_a2x_total(a); ++guard) {
    const int k = le_a2x_pull_wn(a, idx.data(), src.data(), drv.data(), wn.data(), chunk);
    if (k <= 0) break;
    p.idx.insert(p.idx.end(), idx.begin(), idx.begin() + k);
    p.src.insert(p.src.end(), src.begin(), src.begin() + k * 63);
    p.drv.insert(p.drv.end(), drv.begin(), drv.begin() + k * 63);
    p.wn.insert(p.wn.end(), wn.begin(), wn.begin() + k);
  }
  return p;
}

// Expected normalisation of a window, computed independently of the library.
inline std::vector<float> normalised(const std::vector<float>& audio, int64_t from, int64_t len, int64_t usable) {
  std::vector<float> w(size_t(len), 0.0f);
  for (int64_t i = 0; i < len; ++i) {
    const int64_t s = from + i;
    if (s >= 0 && s < usable) w[size_t(i)] = audio[size_t(s)];
  }
  double mean = 0.0, var = 0.0;
  for (float x : w) mean += x;
  mean /= double(len);
  for (float x : w) var += (double(x) - mean) * (double(x) - mean);
  var /= double(len);
  const float scale = 1.0f / std::sqrt(float(var) + 1e-7f);
  for (float& x : w) x = (x - float(mean)) * scale;
  return w;
}

inline float feature(const le_a2x* a, int64_t frame, int layer, int channel) {
  return a->features[size_t(frame * le::a2x::kFeatRow + layer * 768 + channel)];
}

// Runs the body (a block) in a fresh process (the shared audio encoder is one per process); the body's
// assertions decide the exit code, and the child's stderr must match `stderrRegex`.
#define A2X_IN_FRESH_PROCESS(stderrRegex, ...)              \
  do {                                                      \
    /* re-executing the program is impossible under qemu */ \
    GTEST_FLAG_SET(death_test_style,                        \
                   std::getenv("LE_UNDER_EMULATION") ? "fast" : "threadsafe"); \
    auto a2xBody = [&]() __VA_ARGS__;                       \
    EXPECT_EXIT(                                            \
        {                                                   \
          a2xBody();                                        \
          std::exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                  \
        ::testing::ExitedWithCode(0), stderrRegex);         \
  } while (0)

}  // namespace a2xtest
