// com.vantorix::GridSampleFast (bilinear, border padding, align_corners 0) and the
// load-time rewrite that turns qualifying standard GridSample nodes into it. The model
// bytes are edited with a minimal protobuf reader and writer: only the nodes that change
// are re-encoded, everything else is copied byte for byte.
#include "gridsample_fast.h"
#include "le_env.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace le {

// ---------------------------------------------------------------------------------------
// Protobuf reading and writing

namespace {

constexpr int kFieldGraph = 7, kFieldOpset = 8;             // ModelProto
constexpr int kFieldNode = 1;                               // GraphProto
constexpr int kFieldOpType = 4, kFieldAttr = 5, kFieldDomain = 7;  // NodeProto
constexpr int kFieldAttrName = 1, kFieldAttrI = 3, kFieldAttrS = 4;  // AttributeProto
constexpr int kFieldOpsetDomain = 1;                        // OperatorSetIdProto

// A view into bytes owned elsewhere, valid while the model vector is neither changed nor freed.
struct GsSlice {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool is(const char* text) const {
    const size_t len = std::strlen(text);
    // The length test keeps memcmp away from the null pointer of a default slice.
    return n == len && (len == 0 || std::memcmp(p, text, len) == 0);
  }
};

struct GsField {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;  // wire type 0
  GsSlice payload;     // wire type 2
  // Allows an untouched field to be copied exactly, whatever its type.
  GsSlice raw;         // key, length prefix and payload as found
};

// Decodes seven bits per byte, lowest group first, and moves pos past them: AC 02 is 44 + (2 << 7)
// = 300. Running out of data or exceeding ten bytes throws.
uint64_t gsReadVarint(const uint8_t*& pos, const uint8_t* end) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos == end) throw std::runtime_error("onnx: bad varint");
    const uint8_t b = *pos++;
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  throw std::runtime_error("onnx: bad varint");
}

struct GsReader {
  const uint8_t* pos;
  const uint8_t* end;
  explicit GsReader(GsSlice s) : pos(s.p), end(s.p + s.n) {}

  // Steps over one field and fills f, returning false at a clean end of the slice. Malformed input
  // throws.
  bool next(GsField& f) {
    if (pos == end) return false;
    const uint8_t* start = pos;
    const uint64_t key = gsReadVarint(pos, end);
    // The key packs the field number above three bits of wire type: 0x3A is field 7, type 2.
    f.number = uint32_t(key >> 3);
    f.wire = uint32_t(key & 7);
    f.value = 0;
    f.payload = GsSlice{};
    switch (f.wire) {
      case 0:
        f.value = gsReadVarint(pos, end);
        break;
      case 2: {
        const uint64_t len = gsReadVarint(pos, end);
        // Compared with the bytes left before pos moves, so a huge length cannot carry the pointer
        // past the end.
        if (len > uint64_t(end - pos)) throw std::runtime_error("onnx: truncated");
        f.payload = GsSlice{pos, size_t(len)};
        pos += len;
        break;
      }
      // Fixed-width fields are skipped without decoding; raw still covers them, so copying works.
      case 1:
      case 5: {
        const size_t len = f.wire == 1 ? 8 : 4;
        if (len > size_t(end - pos)) throw std::runtime_error("onnx: truncated");
        pos += len;
        break;
      }
      default:
        throw std::runtime_error("onnx: bad wire type");
    }
    f.raw = GsSlice{start, size_t(pos - start)};
    return true;
  }
};

// Checks the wire type as well, because payload is filled just for type 2.
bool isMessage(const GsField& f, uint32_t number) { return f.number == number && f.wire == 2; }

// Inverse of gsReadVarint: 300 becomes AC 02, and 0 still emits one byte.
void gsPutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void gsPutBytes(std::vector<uint8_t>& out, GsSlice s) { out.insert(out.end(), s.p, s.p + s.n); }

// The key is written as a single byte, which limits it to field numbers up to 15.
void gsPutMessage(std::vector<uint8_t>& out, uint8_t key, const std::vector<uint8_t>& body) {
  out.push_back(key);
  gsPutVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

GsSlice whole(const std::vector<uint8_t>& v) { return GsSlice{v.data(), v.size()}; }

// op_type and domain of a node (the last occurrence of each counts).
struct GsNodeId {
  GsSlice opType;
  GsSlice domain;
  // Tells a node that names a domain from one that leaves it out.
  bool hasDomain = false;
};

GsNodeId gsNodeId(GsSlice node) {
  GsNodeId id;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (isMessage(f, kFieldOpType)) id.opType = f.payload;
    if (isMessage(f, kFieldDomain)) {
      id.domain = f.payload;
      id.hasDomain = true;
    }
  }
  return id;
}

struct GsAttr {
  bool present = false;
  bool hasI = false;
  uint64_t i = 0;
  GsSlice s;
};

// Accepts just the variant the fast kernel implements: standard domain, bilinear, border padding,
// corners not aligned. Anything else stays with the runtime's own operator.
bool gsIsRewritableGridSample(GsSlice node) {
  const GsNodeId id = gsNodeId(node);
  if (!id.opType.is("GridSample")) return false;
  if (id.hasDomain && !id.domain.is("") && !id.domain.is("ai.onnx")) return false;

  GsAttr mode, padding, align;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (!isMessage(f, kFieldAttr)) continue;
    // Collected first and matched after the whole attribute is read, because the name may follow
    // the value.
    GsSlice name;
    GsAttr a;
    a.present = true;
    GsReader ar(f.payload);
    GsField af;
    while (ar.next(af)) {
      if (isMessage(af, kFieldAttrName)) name = af.payload;
      if (af.number == kFieldAttrI && af.wire == 0) {
        a.hasI = true;
        a.i = af.value;
      }
      if (isMessage(af, kFieldAttrS)) a.s = af.payload;
    }
    if (name.is("mode")) mode = a;
    else if (name.is("padding_mode")) padding = a;
    else if (name.is("align_corners")) align = a;
  }
  if (!mode.present || !(mode.s.is("bilinear") || mode.s.is("linear"))) return false;
  // ONNX defaults padding_mode to zeros, so a missing attribute must disqualify the node.
  if (!padding.present || !padding.s.is("border")) return false;
  // align_corners defaults to 0, so a missing attribute qualifies.
  if (align.present && align.hasI && align.i != 0) return false;
  return true;
}

// The node re-encoded as GridSampleFast: every field but op_type, attributes and domain
// kept in order, then the new op_type and domain.
void gsRewriteNode(GsSlice node, std::vector<uint8_t>& out) {
  static const char kOp[] = "GridSampleFast";
  static const char kDom[] = "com.vantorix";
  std::vector<uint8_t> body;
  // The additions take 30 bytes: two per key and length, 14 for the name and 12 for the domain.
  body.reserve(node.n + 32);
  GsReader r(node);
  GsField f;
  while (r.next(f))
    if (f.number != kFieldOpType && f.number != kFieldAttr && f.number != kFieldDomain) gsPutBytes(body, f.raw);
  // Key for field 4, type 2; 0x3A below is field 7 and 0x0A is the graph's node field 1. Both
  // string lengths must stay below 128 to fit in one byte. The attributes are dropped because the
  // kernel has one fixed mode.
  body.push_back(0x22);
  body.push_back(uint8_t(sizeof(kOp) - 1));
  body.insert(body.end(), kOp, kOp + sizeof(kOp) - 1);
  body.push_back(0x3A);
  body.push_back(uint8_t(sizeof(kDom) - 1));
  body.insert(body.end(), kDom, kDom + sizeof(kDom) - 1);
  gsPutMessage(out, 0x0A, body);
}

// Looks at the direct nodes of the graph; nodes inside subgraphs, which live in attributes, are
// not visited.
size_t gsCountRewritable(GsSlice graph) {
  size_t count = 0;
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (isMessage(f, kFieldNode) && gsIsRewritableGridSample(f.payload)) ++count;
  return count;
}

}  // namespace

// Reports whether a top-level node already uses the custom operator, which then needs its domain
// registered even if nothing is rewritten.
bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  GsReader r(whole(model));
  GsField f;
  while (r.next(f)) {
    if (!isMessage(f, kFieldGraph)) continue;
    GsReader gr(f.payload);
    GsField gf;
    while (gr.next(gf)) {
      if (!isMessage(gf, kFieldNode)) continue;
      const GsNodeId id = gsNodeId(gf.payload);
      if (id.opType.is("GridSampleFast") && id.hasDomain && id.domain.is("com.vantorix")) return true;
    }
  }
  return false;
}

// Works in two passes. The first counts qualifying nodes and looks for an existing opset import;
// the second builds a new buffer. The model is swapped in at the end, so a parse error leaves the
// caller's bytes as they were. Returns the number of nodes rewritten.
size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  static const char kDom[] = "com.vantorix";
  bool hasOpset = false;
  size_t count = 0;
  {
    GsReader r(whole(model));
    GsField f;
    while (r.next(f)) {
      if (isMessage(f, kFieldOpset)) {
        GsSlice domain;
        GsReader orr(f.payload);
        GsField of;
        while (orr.next(of))
          if (isMessage(of, kFieldOpsetDomain)) domain = of.payload;
        if (domain.is(kDom)) hasOpset = true;
      }
      if (isMessage(f, kFieldGraph)) count += gsCountRewritable(f.payload);
    }
  }
  // Nothing qualifies, so the model stays byte-identical and gains no opset import.
  if (count == 0) return 0;

  std::vector<uint8_t> out;
  out.reserve(model.size() + 64);
  GsReader r(whole(model));
  GsField f;
  while (r.next(f)) {
    if (!isMessage(f, kFieldGraph)) {
      gsPutBytes(out, f.raw);
      continue;
    }
    // Built separately because the length prefix comes before the graph and changes with the
    // rewritten nodes.
    std::vector<uint8_t> graph;
    graph.reserve(f.payload.n + 64 * gsCountRewritable(f.payload));
    GsReader gr(f.payload);
    GsField gf;
    while (gr.next(gf)) {
      if (isMessage(gf, kFieldNode) && gsIsRewritableGridSample(gf.payload))
        gsRewriteNode(gf.payload, graph);
      else
        gsPutBytes(graph, gf.raw);
    }
    gsPutMessage(out, 0x3A, graph);
  }
  // ONNX requires an import for each operator domain in use. Protobuf accepts fields in any order,
  // so appending it is enough.
  if (!hasOpset) {
    // Field 8 with 16 bytes: a key and length, the 12-character domain, then version 1 in two
    // bytes. Changing the domain string means changing both lengths, 0x10 and 0x0C.
    static const uint8_t kHead[] = {0x42, 0x10, 0x0A, 0x0C};
    static const uint8_t kTail[] = {0x10, 0x01};
    out.insert(out.end(), kHead, kHead + sizeof(kHead));
    out.insert(out.end(), kDom, kDom + sizeof(kDom) - 1);
    out.insert(out.end(), kTail, kTail + sizeof(kTail));
  }
  model.swap(out);
  return count;
}

// ---------------------------------------------------------------------------------------
// Sampling

namespace {

// The kernel's environment switches, read together once per process.
struct GsfEnv {
  int bandRows = 16;
  bool couter = false;
};

GsfEnv readGsfEnv() {
  GsfEnv e;
  // Held over both lookups, so code that changes the environment under the same mutex cannot
  // interfere.
  std::lock_guard<std::recursive_mutex> envLock(le::envMutex());
  if (const char* v = std::getenv("LE_GSF_BAND")) {
    const long n = std::strtol(v, nullptr, 10);
    // Zero, negative and non-numeric text keep the default of 16.
    if (n >= 1) e.bandRows = n > INT_MAX ? INT_MAX : int(n);
  }
  const char* order = std::getenv("LE_GSF_ORDER");
  e.couter = order && std::strcmp(order, "couter") == 0;
  return e;
}

const GsfEnv& gsfEnv() {
  // Initialised once, even with concurrent first callers; later changes to the variables have no
  // effect.
  static const GsfEnv env = readGsfEnv();
  return env;
}

}  // namespace

int gsfBandRows() { return gsfEnv().bandRows; }

bool gsOrderCouter() { return gsfEnv().couter; }

namespace {

// The four taps and weights of one output pixel.
struct GsTaps {
  size_t a, b, c, d;  // offsets of X[ya][xa], X[ya][xb], X[yb][xa], X[yb][xb]
  float wa, wb, wc, wd;
};

// Every float of magnitude 2^23 or more is a whole number, so beyond +-2^31 the fraction
// is 0 and the taps clamp to the same edge pixel: limiting a coordinate there changes no
// result and keeps the integer conversions defined. A NaN coordinate samples the left or
// top edge.
inline float gsLimitCoord(float v) {
  constexpr float kLimit = 2147483648.f;  // 2^31
  // Written as a negation so that NaN, which fails every comparison, takes this branch.
  if (!(v >= -kLimit)) return -kLimit;
  return v > kLimit ? kLimit : v;
}

// Needs n >= 1; callers return early on empty images.
inline size_t gsClampTap(int64_t v, int n) { return size_t(v < 0 ? 0 : (v > n - 1 ? n - 1 : v)); }

// Maps grid coordinates from [-1, 1] to pixels. With W = 4, x = 0 gives 1.5, so columns 1 and 2
// each weigh 0.5; x = -1 gives -0.5, and both taps clamp to column 0, which is the border padding.
inline GsTaps gsTaps(const float* grid, int r, int c, int H, int W) {
  // Two floats per pixel, x before y.
  const size_t g = (size_t(r) * size_t(W) + size_t(c)) * 2;
  const float ix = gsLimitCoord(((grid[g] + 1.f) * 0.5f) * float(W) - 0.5f);
  const float iy = gsLimitCoord(((grid[g + 1] + 1.f) * 0.5f) * float(H) - 0.5f);
  const float fx0 = std::floor(ix), fy0 = std::floor(iy);
  const float fx = ix - fx0, fy = iy - fy0;
  // 64-bit, because x0 + 1 at the coordinate limit does not fit in 32 bits.
  const int64_t x0 = int64_t(fx0), y0 = int64_t(fy0);
  const size_t xa = gsClampTap(x0, W), xb = gsClampTap(x0 + 1, W);
  const size_t ya = gsClampTap(y0, H), yb = gsClampTap(y0 + 1, H);
  const size_t w = size_t(W);
  GsTaps t;
  t.a = ya * w + xa;
  t.b = ya * w + xb;
  t.c = yb * w + xa;
  t.d = yb * w + xb;
  t.wa = (1.f - fx) * (1.f - fy);
  t.wb = fx * (1.f - fy);
  t.wc = fy * (1.f - fx);
  t.wd = fx * fy;
  return t;
}

// Both loop orders use this one expression with its fixed order of additions, so they compute each
// pixel the same way.
inline float gsApply(const GsTaps& t, const float* plane) {
  return ((t.wa * plane[t.a] + t.wb * plane[t.b]) + t.wc * plane[t.c]) + t.wd * plane[t.d];
}

}  // namespace

// Samples rows [rowBegin, rowEnd), clamped to the image, for all channels. It may read any row of
// X but writes just its own rows, so separate bands can run in parallel.
void gridsample_fast_band(const float* X, const float* grid, float* out, int C, int H, int W, int rowBegin,
                          int rowEnd) {
  if (rowBegin < 0) rowBegin = 0;
  if (rowEnd > H) rowEnd = H;
  if (C <= 0 || W <= 0 || rowBegin >= rowEnd) return;
  const size_t plane = size_t(H) * size_t(W);
  // The default order computes the taps once per pixel and reuses them for each channel. The other
  // recomputes them per channel but stays within one plane at a time.
  if (!gsOrderCouter()) {
    for (int r = rowBegin; r < rowEnd; ++r)
      for (int c = 0; c < W; ++c) {
        const GsTaps t = gsTaps(grid, r, c, H, W);
        const size_t o = size_t(r) * size_t(W) + size_t(c);
        for (int ch = 0; ch < C; ++ch) out[size_t(ch) * plane + o] = gsApply(t, X + size_t(ch) * plane);
      }
    return;
  }
  for (int ch = 0; ch < C; ++ch) {
    const float* src = X + size_t(ch) * plane;
    float* dst = out + size_t(ch) * plane;
    for (int r = rowBegin; r < rowEnd; ++r)
      for (int c = 0; c < W; ++c) dst[size_t(r) * size_t(W) + size_t(c)] = gsApply(gsTaps(grid, r, c, H, W), src);
  }
}

void gridsample_fast(const float* X, const float* grid, float* out, int C, int H, int W) {
  gridsample_fast_band(X, grid, out, C, H, W, 0, H);
}

// Turns a band index into rows: with H = 40 and 16 rows per band, bands 0, 1 and 2 cover 0-15,
// 16-31 and 32-39.
void band_fn(void* context, size_t band) {
  const GsfBandJob& job = *static_cast<const GsfBandJob*>(context);
  const size_t rows = size_t(gsfBandRows());
  const size_t begin = band * rows;
  if (begin >= size_t(job.H)) return;
  const size_t end = begin + rows < size_t(job.H) ? begin + rows : size_t(job.H);
  gridsample_fast_band(job.X, job.grid, job.out, job.C, job.H, job.W, int(begin), int(end));
}

// ---------------------------------------------------------------------------------------
// Operator

struct GSFKernel {
  OrtStatusPtr ComputeV2(OrtKernelContext* context);
};

namespace {

std::string shapeText(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

void gsfCompute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  Ort::ConstValue xv = ctx.GetInput(0);
  Ort::ConstValue gv = ctx.GetInput(1);
  const std::vector<int64_t> xs = xv.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> gs = gv.GetTensorTypeAndShapeInfo().GetShape();
  if (xs.size() != 4)
    throw std::runtime_error("GridSampleFast: X must be [N, C, H, W], got " + shapeText(xs));
  // Checked before the casts to int below.
  for (int64_t d : xs)
    if (d < 0 || d > INT_MAX) throw std::runtime_error("GridSampleFast: X dimensions out of range: " + shapeText(xs));
  // The grid must have the height and width of X, since the kernel uses one H and W for both input
  // and output.
  if (gs.size() != 4 || gs[0] != xs[0] || gs[1] != xs[2] || gs[2] != xs[3] || gs[3] != 2)
    throw std::runtime_error("GridSampleFast: grid must be [N, H, W, 2] = " +
                             shapeText({xs[0], xs[2], xs[3], 2}) + " for X " + shapeText(xs) + ", got " +
                             shapeText(gs));
  const int64_t N = xs[0];
  const int C = int(xs[1]), H = int(xs[2]), W = int(xs[3]);
  Ort::UnownedValue yv = ctx.GetOutput(0, xs);
  // Comes after GetOutput, so an empty result still gets its shape.
  if (N == 0 || C == 0 || H == 0 || W == 0) return;
  const float* X = xv.GetTensorData<float>();
  const float* grid = gv.GetTensorData<float>();
  float* Y = yv.GetTensorMutableData<float>();
  // Each dimension fits in int and the runtime allocated these tensors, so the products
  // below fit in size_t.
  const size_t image = size_t(C) * size_t(H) * size_t(W);
  const size_t gridImage = size_t(H) * size_t(W) * 2;
  // Rounds up so a short last band is included, (40 + 15) / 16 = 3, and must use the same band
  // height as band_fn.
  const size_t bands = (size_t(H) + size_t(gsfBandRows()) - 1) / size_t(gsfBandRows());
  for (int64_t n = 0; n < N; ++n) {
    // Lives on the stack, which works because ParallelFor returns after the bands have finished.
    GsfBandJob job{X + size_t(n) * image, grid + size_t(n) * gridImage, Y + size_t(n) * image, C, H, W};
    ctx.ParallelFor(band_fn, bands, 0, &job);
  }
}

}  // namespace

// Turns exceptions into status objects, since they must not cross the runtime's C interface.
// Ort::Exception is caught first to keep its own error code.
OrtStatusPtr GSFKernel::ComputeV2(OrtKernelContext* context) {
  try {
    gsfCompute(context);
    return nullptr;
  } catch (const Ort::Exception& e) {
    return Ort::GetApi().CreateStatus(e.GetOrtErrorCode(), e.what());
  } catch (const std::exception& e) {
    return Ort::GetApi().CreateStatus(ORT_INVALID_ARGUMENT, e.what());
  }
}

// The `true` argument selects the status-returning CreateKernelV2 and ComputeV2. The name here and
// the domain in registerGridSampleFast must match what rewriteGridSampleToFast writes.
struct GSFOp : Ort::CustomOpBase<GSFOp, GSFKernel, true> {
  OrtStatusPtr CreateKernelV2(const OrtApi& api, const OrtKernelInfo*, void** kernel) const {
    try {
      *kernel = std::make_unique<GSFKernel>().release();  // owned by the runtime, freed by KernelDestroy
      return nullptr;
    } catch (const std::exception& e) {
      return api.CreateStatus(ORT_FAIL, e.what());
    }
  }
  const char* GetName() const { return "GridSampleFast"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

// Must be called on the options before creating a session whose model contains the fast operator.
void registerGridSampleFast(Ort::SessionOptions& options) {
  // Process-wide: sessions keep pointers into the domain and the operator.
  struct Registry {
    // Declared before the domain, which holds a pointer to it, so it is destroyed after the
    // domain.
    GSFOp op;
    Ort::CustomOpDomain domain{"com.vantorix"};
    Registry() { domain.Add(&op); }
  };
  static Registry registry;
  options.Add(registry.domain);
}

}  // namespace le
