/*
 * Loads an on-disk bundle: parses the manifest, finds member files under either of two naming
 * schemes, and maps or reads the per-frame arrays. loadManifest comes first, because its frame
 * count and dimensions decide the exact byte size that Identity and loadDrive demand of the files
 * they open. Identity maps the large arrays read-only and hands out pointers into them, so those
 * pointers last as long as the object does. Problems are thrown as runtime_error, except in
 * readFloats, which returns an empty vector. halfToFloat stands apart and widens half-precision
 * values to float.
 */
#include "le_bundle.h"
#include "le.h"
#include "le_checked.h"
#include "le_env.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

static_assert(sizeof(size_t) == 8, "bundle sizes and offsets need a 64-bit size_t");

namespace le {
namespace {

constexpr double kAbsent = -1e300;  // the reader's marker for a key that is not there

// Owns one descriptor. Copying is deleted so it is closed once, and a negative value is accepted
// so a failed open can be wrapped first and tested afterwards.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The same ownership rule for a stdio stream, with null standing for a failed fopen.
struct File {
  std::FILE* f;
  explicit File(std::FILE* p) : f(p) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (f) std::fclose(f);
  }
};

// Tests that the path opens for reading, not what it is: a directory passes too, and the
// regular-file checks in the loaders reject it later.
bool canOpen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string overflowText(const std::string& what) { return "bundle: size of " + what + " overflows"; }

// A negative count cast straight to size_t would become a huge size, so it is refused before any
// byte arithmetic.
size_t nonNegative(int32_t n, const char* what) {
  if (n < 0) throw std::runtime_error(std::string(what) + ": negative frame count " + std::to_string(n));
  return static_cast<size_t>(n);
}

// ---- manifest values ----

size_t findKey(const std::string& text, const char* key) {
  const size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == manifest_key::npos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return pos;
}

std::string strField(const std::string& text, const char* key) {
  // Takes the raw text between the first two quotes from the value position on; backslash escapes
  // are not decoded.
  const size_t open = text.find('"', findKey(text, key));
  const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return text.substr(open + 1, close - open - 1);
}

// strtod in the "C" locale, whatever locale the host process has set.
double cNumber(const std::string& text, size_t pos) {
  // Created once on first use and kept for the life of the process. Under a host locale with a
  // decimal comma, plain strtod would stop at the dot and read 0.5 as 0.
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str() + pos, nullptr, c);
}

// The number at the key's single scalar value, or kAbsent when there is none.
double numOrAbsent(const std::string& text, const char* key) {
  const size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == manifest_key::npos) return kAbsent;
  return cNumber(text, pos);
}

double numFieldEither(const std::string& text, const char* key1, const char* key2) {
  // key1 wins when both spellings are present; the second is looked up just when the first is
  // absent.
  double v = numOrAbsent(text, key1);
  if (v != kAbsent) return v;
  v = numOrAbsent(text, key2);
  if (v != kAbsent) return v;
  throw std::runtime_error(std::string("manifest: missing key ") + key1 + "/" + key2);
}

bool envIsOne(const char* name) {
  // getenv must not overlap a change to the environment, so the read and the comparison both
  // happen under the shared lock.
  std::lock_guard<std::recursive_mutex> lock(envMutex());
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

double numField(const std::string& text, const char* key) {
  return cNumber(text, findKey(text, key));
}

// Truncation toward zero, refused where the conversion would be undefined.
int32_t toI32(double v, const char* key) {
  // The bounds are exclusive and one beyond the int32 range because truncation comes after the
  // test: 2147483647.9 still becomes 2147483647, while 2147483648 is refused.
  if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0)
    throw std::runtime_error(std::string("manifest: ") + key +
                             " is not a finite number in the 32-bit integer range");
  return static_cast<int32_t>(v);
}

float toF32(double v, const char* key) {
  const float f = static_cast<float>(v);
  // Both forms are tested because 1e39 is finite as a double but turns infinite as a float.
  if (!std::isfinite(v) || !std::isfinite(f))
    throw std::runtime_error(std::string("manifest: ") + key + " is not a finite number");
  return f;
}

// ---- members ----

Mapping mapFile(const std::string& path, size_t expected) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat st;
  // The size must match exactly: accessors index by frame without looking at the length, and
  // touching pages past the end of a mapped file raises a signal.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected)
    throw std::runtime_error("size mismatch " + path);
  Mapping m;
  // mmap refuses a length of zero, so an empty file gives a null Mapping, which the destructor
  // skips.
  if (expected == 0) return m;
  void* p = ::mmap(nullptr, expected, PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  // The mapping outlives the descriptor, which fd closes on return; base and len are what munmap
  // needs later.
  m.base = p;
  m.data = p;
  m.len = expected;
  return m;
}

// Exactly n elements, and nothing after them.
template <typename T>
std::vector<T> readRaw(const std::string& path, size_t n) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f.f) throw std::runtime_error("cannot open " + path);
  // The size decides before anything is allocated: a wild count must not exhaust memory.
  struct stat st;
  if (::fstat(fileno(f.f), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != checkedMul(n, sizeof(T), overflowText(path)))
    throw std::runtime_error("size mismatch " + path);
  std::vector<T> v(n);
  // The extra fgetc catches a file that has grown since the fstat.
  if (std::fread(v.data(), sizeof(T), n, f.f) != n || std::fgetc(f.f) != EOF)
    throw std::runtime_error("size mismatch " + path);
  return v;
}

}  // namespace

// ---- member names ----

std::string canonicalMember(const std::string& name) {
  static const std::pair<const char*, const char*> kExact[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
  };
  // Names that follow a pattern are rewritten by the rules below instead of being listed in the
  // table.
  static const std::string kModelPfx = "model_b", kOnnx = ".onnx", kDrive = "drive/";

  for (const auto& e : kExact)
    if (name == e.first) return e.second;
  // The prefix has 7 characters and the suffix 5, so a length above 12 leaves at least one in
  // between and the two cannot overlap.
  if (name.size() > 12 && name.compare(0, kModelPfx.size(), kModelPfx) == 0 &&
      name.compare(name.size() - kOnnx.size(), kOnnx.size(), kOnnx) == 0) {
    // model_b4_fp16.onnx has the middle 4_fp16 and becomes render_model.batch4.fp16.onnx;
    // model_b4.onnx has no tag and becomes render_model.batch4.onnx.
    const std::string mid = name.substr(kModelPfx.size(), name.size() - kModelPfx.size() - kOnnx.size());
    const size_t us = mid.find('_');
    const std::string b = mid.substr(0, us);
    const std::string tag = us == std::string::npos ? "" : mid.substr(us + 1);
    return "render_model.batch" + b + (tag.empty() ? "" : "." + tag) + kOnnx;
  }
  // Splits at the first dot, so drive/xs.f32 becomes idle_loop/source_keypoints.f32. A stem
  // without a new name keeps it and just changes directory.
  if (name.compare(0, kDrive.size(), kDrive) == 0) {
    const std::string rest = name.substr(kDrive.size());
    const size_t dot = rest.find('.');
    std::string stem = rest.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : rest.substr(dot);
    if (stem == "xs") stem = "source_keypoints";
    else if (stem == "xd") stem = "driven_keypoints";
    else if (stem == "si") stem = "source_index";
    return "idle_loop/" + stem + ext;
  }
  // An unchanged name tells resolveMember that there is no second spelling to try.
  return name;
}

// Tries the given name before its canonical form, so the given one wins when both files exist.
// With neither present it returns the first path, and the later open failure reports that one.
std::string resolveMember(const std::string& dir, const std::string& name) {
  const std::string legacy = dir + "/" + name;
  const std::string canon = canonicalMember(name);
  if (canon == name) return legacy;
  if (canOpen(legacy)) return legacy;
  const std::string other = dir + "/" + canon;
  if (canOpen(other)) return other;
  return legacy;
}

std::string Manifest::modelPath(const std::string& key) const {
  // A key of b4 asks for model_b4.onnx, which may resolve to render_model.batch4.onnx.
  return resolveMember(dir, "model_" + key + ".onnx");
}

// ---- manifest ----

Manifest loadManifest(const std::string& dir) {
  const std::string path = dir + "/manifest.json";
  File f(std::fopen(path.c_str(), "rb"));
  struct stat st;
  if (!f.f || ::fstat(fileno(f.f), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("cannot open " + path);
  // Stays -1 when the seek fails, which the check below turns into an error before the size is
  // used for an allocation.
  long size = -1;
  if (std::fseek(f.f, 0, SEEK_END) == 0) size = std::ftell(f.f);
  std::rewind(f.f);
  if (size < 0) throw std::runtime_error("short read " + path);
  std::string text(static_cast<size_t>(size), '\0');
  if (std::fread(&text[0], 1, text.size(), f.f) != text.size()) throw std::runtime_error("short read " + path);

  // Checked before the other fields, so a foreign manifest is reported as such and not as a
  // missing key.
  if (strField(text, "format") != "le-bundle-v0") throw std::runtime_error("not an le-bundle-v0: " + dir);
  Manifest m;
  m.dir = dir;
  m.agent = strField(text, "agent");
  m.NT = toI32(numFieldEither(text, "NT", "frame_count"), "NT");
  m.H = toI32(numField(text, "H"), "H");
  m.W = toI32(numField(text, "W"), "W");
  m.crop = toI32(numFieldEither(text, "crop", "crop_size"), "crop");
  m.unsharp.amount = toF32(numField(text, "amount"), "amount");
  m.unsharp.sigma = toF32(numField(text, "sigma"), "sigma");
  m.unsharp.ksize = toI32(numField(text, "ksize"), "ksize");
  // Not range-checked here: loadDrive refuses a negative count, and zero gives an empty track.
  m.frames = toI32(numField(text, "frames"), "frames");
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");

  // Width and height fall back to their second spelling separately, but both must be found; one
  // alone counts as no stamp.
  double sw = numOrAbsent(text, "M_src_w");
  if (sw == kAbsent) sw = numOrAbsent(text, "paste_source_width");
  double sh = numOrAbsent(text, "M_src_h");
  if (sh == kAbsent) sh = numOrAbsent(text, "paste_source_height");
  if (sw != kAbsent && sh != kAbsent) {
    m.M_src_w = toI32(sw, "M_src_w");
    m.M_src_h = toI32(sh, "M_src_h");
  } else {
    if (!envIsOne("QUORVEL2_MSRC_MISSING_OK"))
      throw std::runtime_error(
          dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
                "paste_source_width/height) \xe2\x80\x94 the canvas is " +
          std::to_string(m.W) + "x" + std::to_string(m.H) +
          ", so M cannot be placed: absence is not evidence that M was authored at that size. "
          "Re-stamp the bundle (models/quorvel-2/inference/backfill_msrc), or set "
          "QUORVEL2_MSRC_MISSING_OK=1 to restore the legacy assumption.");
    std::fprintf(stderr,
                 "[le] WARNING QUORVEL2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space "
                 "stamp; ASSUMING M was authored on this %dx%d canvas. If it was not, the face "
                 "pastes off-target (zk#144) and nothing will say so.\n",
                 dir.c_str(), m.W, m.H);
    // Taking the canvas size as the stamp makes both scale factors 1, so rescaleM leaves the
    // transforms as they are.
    m.M_src_w = m.W;
    m.M_src_h = m.H;
  }
  // Identity::rescaleM divides by these two values, so zero must not get through.
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  return m;
}

// ---- identity ----

Mapping::Mapping(Mapping&& o) noexcept : data(o.data), base(o.base), len(o.len) {
  // The source is emptied so that its destructor does not unmap the pages the new object now owns.
  o.data = nullptr;
  o.base = nullptr;
  o.len = 0;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  // Without this test, a self-move would unmap the pages and then keep the pointers to them.
  if (this != &o) {
    if (base) ::munmap(base, len);
    data = std::exchange(o.data, nullptr);
    base = std::exchange(o.base, nullptr);
    len = std::exchange(o.len, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  // base is null for a moved-from object and for an empty file, and there is nothing to unmap
  // then.
  if (base) ::munmap(base, len);
}

// The pooled features and paste transforms are required. P and fs_red may be absent, and their
// accessors then return null; when present, they must have the exact size or construction throws.
Identity::Identity(const Manifest& m) : nt_(m.NT), crop_(m.crop) {
  const size_t nt = nonNegative(m.NT, "identity");
  const size_t crop = nonNegative(m.crop, "identity crop");
  const std::string pooledPath = resolveMember(m.dir, "pooled64.f16");
  // 131072 bytes hold the 65536 two-byte values per frame that pooled64() steps over.
  pooled_ = mapFile(pooledPath, checkedMul(nt, 131072, overflowText(pooledPath)));
  const std::string pPath = resolveMember(m.dir, "P.f16");
  if (canOpen(pPath)) {
    const std::string overflow = overflowText(pPath);
    // Three planes of crop x crop two-byte values make 6 bytes per pixel, so a crop of 512 takes
    // 1572864 bytes per frame. crop * crop needs no check of its own: crop fits in 31 bits, so the
    // product stays below 2^62.
    p_ = mapFile(pPath, checkedMul(checkedMul(nt, crop * crop, overflow), 6, overflow));
  }
  const std::string fsPath = resolveMember(m.dir, "fs_red.f16");
  if (canOpen(fsPath)) fs_ = mapFile(fsPath, checkedMul(nt, 524288, overflowText(fsPath)));
  const std::string mPath = resolveMember(m.dir, "M.f32");
  m_ = readRaw<float>(mPath, checkedMul(nt, 6, overflowText(mPath)));
  rescaleM(m);
  // Runs after the rescale, so a value that overflows float through scaling is caught as well.
  // Index 13 is reported as frame 13 / 6 = 2.
  for (size_t i = 0; i < m_.size(); ++i)
    if (!std::isfinite(m_[i]))
      throw std::runtime_error("paste transform of frame " + std::to_string(i / 6) + " is not finite in " + mPath);
}

const uint16_t* Identity::pooled64(int i) const {
  // The offset counts 16-bit values, not bytes. i is not checked, so the caller has to keep it
  // within 0 to NT - 1.
  return static_cast<const uint16_t*>(pooled_.data) + static_cast<size_t>(i) * 65536;
}

const uint16_t* Identity::P(int i) const {
  if (!p_.data) return nullptr;
  // The cast comes first, so the whole product is worked out in size_t and large frame numbers do
  // not overflow int.
  return static_cast<const uint16_t*>(p_.data) + static_cast<size_t>(i) * 3 * crop_ * crop_;
}

const uint16_t* Identity::fsRed(int i) const {
  if (!fs_.data) return nullptr;
  return static_cast<const uint16_t*>(fs_.data) + static_cast<size_t>(i) * 262144;
}

const float* Identity::M(int i) const { return m_.data() + static_cast<size_t>(i) * 6; }

// Converts the transforms from the size they were authored for to the canvas. The constructor
// calls it once; a second call would scale the values again.
void Identity::rescaleM(const Manifest& m) {
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error(
        "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \xe2\x80\x94 refusing "
        "to paste M without knowing the space it was authored in");
  // Equal sizes return early and leave the file's values bit for bit.
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  const double sx = static_cast<double>(m.W) / m.M_src_w;
  const double sy = static_cast<double>(m.H) / m.M_src_h;
  for (size_t f = 0; f + 6 <= m_.size(); f += 6) {
    // The first three values of a transform produce x and scale with the width, the last three
    // produce y and scale with the height. For a stamp 1920 wide and a canvas 960 wide, sx is 0.5
    // and an x offset of 100 becomes 50.
    for (int k = 0; k < 3; ++k) m_[f + k] = static_cast<float>(static_cast<double>(m_[f + k]) * sx);
    for (int k = 3; k < 6; ++k) m_[f + k] = static_cast<float>(static_cast<double>(m_[f + k]) * sy);
  }
}

// ---- idle track ----

Drive loadDrive(const Manifest& m) {
  Drive d;
  d.frames = m.frames;
  // Refuses a negative count before it becomes an element count; the three files must then match
  // it exactly.
  const size_t frames = nonNegative(m.frames, "drive");
  const std::string xsPath = resolveMember(m.dir, "drive/xs.f32");
  d.xs = readRaw<float>(xsPath, checkedMul(frames, size_t(kKp), overflowText(xsPath)));
  const std::string xdPath = resolveMember(m.dir, "drive/xd.f32");
  d.xd = readRaw<float>(xdPath, checkedMul(frames, size_t(kKp), overflowText(xdPath)));
  d.si = readRaw<int32_t>(resolveMember(m.dir, "drive/si.i32"), frames);
  // Rejecting bad values at load time means later code can use si as a frame number of the
  // identity arrays.
  for (int32_t v : d.si)
    if (v < 0 || v >= m.NT) throw std::runtime_error("drive: si out of range");
  return d;
}

// Returns an empty vector when the file is missing, empty or unreadable, so callers must test for
// that. Unlike readRaw it takes its count from the file and drops a partial last value: 10 bytes
// give 2 floats.
std::vector<float> readFloats(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  struct stat st;
  if (!f.f || ::fstat(fileno(f.f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
  std::vector<float> v(static_cast<size_t>(st.st_size) / sizeof(float));
  if (std::fread(v.data(), sizeof(float), v.size(), f.f) != v.size()) return {};
  return v;
}

// ---- half precision ----

namespace {

// Eight values per step, as two sets of four 32-bit lanes: one register each on SSE2 and
// on NEON. With the sign set aside a half's bits fit a positive int32, so the compares
// are plain signed ones.
typedef uint16_t HalfX8 __attribute__((vector_size(16)));
typedef uint32_t BitsX4 __attribute__((vector_size(16)));
typedef int32_t IntX4 __attribute__((vector_size(16)));
typedef float FloatX4 __attribute__((vector_size(16)));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "halves widen by interleaving with zeros");

// Takes four halves widened to 32 bits and returns the bits of the equal floats. For 1.0, 0x3c00
// shifted left by 13 is 0x07800000, and adding 112 << 23 gives 0x3f800000.
BitsX4 floatBits(BitsX4 h) {
  const IntX4 em = IntX4(h & 0x7fffu);
  const IntX4 normal = (em << 13) + (112 << 23);  // exponent rebiased from 15 to 127
  const IntX4 special = normal + (112 << 23);     // exponent 31 -> 255: infinities, NaNs with their payload
  // A subnormal is its mantissa times 2^-24: an exact integer conversion scaled into the
  // normal range of float, so no denormal is read or made and the denormal mode is moot.
  const IntX4 sub = IntX4(__builtin_convertvector(em, FloatX4) * 0x1p-24f);
  // The compares give a mask per lane, so the three candidates are computed for the whole vector
  // and picked lane by lane. Infinity, 0x7c00, takes the special path to 0x7f800000; zero takes
  // the subnormal path and stays zero.
  IntX4 mag = em >= 0x7c00 ? special : normal;
  mag = em < 0x0400 ? sub : mag;
  // The sign moves from bit 15 to bit 31 and is added last, so negative zero keeps it.
  return BitsX4(mag) | ((h & 0x8000u) << 16);
}

// Eight halves as float bits, the first four in lo.
struct Widened {
  BitsX4 lo, hi;
};
static_assert(sizeof(Widened) == 8 * sizeof(float), "Widened holds eight floats back to back");

Widened widen8(HalfX8 h) {
  const HalfX8 zero = {};
  // Indices from 8 up pick from the zero vector, so a half lands in the low 16 bits of its lane
  // with zeros above it.
  return {floatBits(BitsX4(__builtin_shufflevector(h, zero, 0, 8, 1, 9, 2, 10, 3, 11))),
          floatBits(BitsX4(__builtin_shufflevector(h, zero, 4, 12, 5, 13, 6, 14, 7, 15)))};
}

}  // namespace

// Goes through memcpy, so neither pointer needs vector alignment. For n = 11 the loop converts 8
// values and the tail the other 3; n = 0 does nothing.
void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    HalfX8 h;
    std::memcpy(&h, src + i, sizeof h);
    const Widened w = widen8(h);
    std::memcpy(dst + i, &w.lo, sizeof w.lo);
    std::memcpy(dst + i + 4, &w.hi, sizeof w.hi);
  }
  if (i < n) {  // the last one to seven values, through the same lanes
    // The unused lanes stay zero, and just n - i values are read and written, so neither buffer is
    // touched past its end.
    HalfX8 h = {};
    std::memcpy(&h, src + i, (n - i) * sizeof(uint16_t));
    const Widened w = widen8(h);
    // Copies across lo into hi as one run of floats, which depends on the size assertion under
    // Widened.
    std::memcpy(dst + i, &w, (n - i) * sizeof(float));
  }
}

}  // namespace le
