/*
 * Tests the SHA-256 calls against published vectors and against sha256sum, feeding each message
 * whole and in pieces. Further tests treat the context as raw memory: its fields must sit at fixed
 * offsets, it must survive a byte copy, and a bad fill value must not cause writes beyond it. The
 * last test reads the archive's symbol table to check which functions it exports. The helpers turn
 * both sides into lowercase hex, so digests are compared as text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sha256.h"

namespace {

// Reads exactly 32 bytes, high half first, in lowercase as sha256sum prints them.
std::string hex(const uint8_t* d) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// The whole message in one call; the piecewise results are measured against this and the
// reference.
std::string oneShot(const std::string& m) {
  uint8_t d[32];
  vantorix_sha256(m.data(), m.size(), d);
  return hex(d);
}

// Digest from feeding m in the pieces that end at the given cut points.
std::string pieces(const std::string& m, const std::vector<size_t>& cuts) {
  vantorix_sha256_ctx c;
  vantorix_sha256_init(&c);
  size_t at = 0;
  // Cut points must ascend and stay within the message, since cut - at is unsigned and would wrap.
  // For ten bytes and cuts {3, 7} the updates are 3, 4 and 3 bytes long.
  for (size_t cut : cuts) {
    vantorix_sha256_update(&c, m.data() + at, cut - at);
    at = cut;
  }
  // The remainder after the last cut. With no cuts this is the whole message, and for an empty
  // message it is an update of length zero.
  vantorix_sha256_update(&c, m.data() + at, m.size() - at);
  uint8_t d[32];
  vantorix_sha256_final(&c, d);
  return hex(d);
}

// Returns an empty string when the command cannot be started, so callers check the text before
// using it.
std::string runText(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// coreutils' digest of the same bytes, as an independent reference.
std::string referenceDigest(const std::string& m) {
  const std::string path = std::string(LE_TEST_TMP) + "/sha_ref_" + std::to_string(::getpid()) + ".bin";
  // The temporary stream closes at the end of this statement, before sha256sum opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(m.data(), static_cast<std::streamsize>(m.size()));
  const std::string out = runText("sha256sum '" + path + "'");
  std::remove(path.c_str());
  return out.substr(0, 64);
}

// Assembles the value from the highest byte down, so the bytes are read as little-endian by
// definition. Bytes 40 06 followed by zeros give 0x640, which is 1600, the bit length after 200
// bytes.
uint64_t rawU64(const vantorix_sha256_ctx& c, size_t offset) {
  uint8_t b[8];
  std::memcpy(b, reinterpret_cast<const uint8_t*>(&c) + offset, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

// The 448-bit message is 56 bytes long: the marker byte and the 8-byte length no longer fit into
// its 64-byte block, so padding spills into a second one.
TEST(Sha256, StandardVectors) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oneShot(c.message), c.digest);
    std::vector<size_t> bytewise;
    // The limit keeps the long message quick. One million bytes are fed as 1999 single bytes and
    // then 998001 at once.
    for (size_t i = 1; i < c.message.size() && i < 2000; ++i) bytewise.push_back(i);
    EXPECT_EQ(pieces(c.message, bytewise), c.digest);
  }
  uint8_t d[32];
  // A null pointer is accepted with length zero and gives the digest of the empty message.
  vantorix_sha256(nullptr, 0, d);
  EXPECT_EQ(hex(d), cases[0].digest);
}

// Lengths around the padding boundaries, each fed whole, byte by byte and cut at block
// edges, against coreutils on the same bytes.
TEST(Sha256, LengthsAndSplitPointsMatchCoreutils) {
  // A fixed seed makes the messages and random cuts the same on each run, so a failure can be
  // repeated.
  std::mt19937 rng(1234);
  // Padding needs 9 bytes, so 55 is the longest message that fits one block (55 + 9 = 64) and 56
  // is the first that needs two. 119 and 120 are the same edge one block later.
  for (size_t len : {size_t(1), size_t(55), size_t(56), size_t(57), size_t(63), size_t(64), size_t(65), size_t(119),
                     size_t(120), size_t(127), size_t(128), size_t(129), size_t(1000), size_t(65536 * 3 + 17)}) {
    SCOPED_TRACE("length " + std::to_string(len));
    std::string m(len, '\0');
    for (char& ch : m) ch = static_cast<char>(rng());
    const std::string want = referenceDigest(m);
    // Catches a missing sha256sum here, rather than as a digest mismatch further down.
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(oneShot(m), want);

    std::vector<std::vector<size_t>> splits;
    // Byte-by-byte feeding is left out for the longest message, where it would take 196624 cuts.
    if (len <= 1000) {
      std::vector<size_t> all;
      for (size_t i = 1; i < len; ++i) all.push_back(i);
      splits.push_back(all);
    }
    // Cuts that do not lie inside the message are skipped. For length 1, len - 1 is 0, which adds
    // a split whose first update is empty.
    for (size_t cut : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), len - 1}) {
      if (cut < len) splits.push_back({cut});
    }
    // A set sorts the cuts and removes duplicates, which gives pieces() the ascending order it
    // needs.
    std::set<size_t> randomCuts;
    for (int i = 0; i < 5; ++i) randomCuts.insert(rng() % len);
    splits.emplace_back(randomCuts.begin(), randomCuts.end());
    for (const auto& cuts : splits) EXPECT_EQ(pieces(m, cuts), want) << cuts.size() << " cuts, first " << cuts[0];
  }
}

// A host reads and allocates the context by its documented byte layout.
TEST(Sha256, ContextFieldsAtTheirDocumentedOffsets) {
  // One repeated letter lets the block check below compare with the start of the message, wherever
  // in the message the buffered bytes came from.
  const std::string m(200, 'q');
  for (size_t n : {0, 3, 64, 130, 200}) {
    SCOPED_TRACE(n);
    vantorix_sha256_ctx c;
    vantorix_sha256_init(&c);
    vantorix_sha256_update(&c, m.data(), n);
    // For n = 130 this is 1040 bits, and the fill checked next is 2, because two full blocks have
    // been consumed.
    EXPECT_EQ(rawU64(c, 32), 8 * n);   // bitlen
    EXPECT_EQ(rawU64(c, 104), n % 64);  // fill
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&c) + 40, m.data(), n % 64), 0);  // block

    // A context moved into host storage of the same 112 bytes carries on.
    alignas(8) unsigned char host[112];
    // A plain byte copy must be enough, so the context cannot hold pointers into itself. The
    // remaining bytes go into the copy and the digest must equal the one-shot result.
    std::memcpy(host, &c, sizeof host);
    auto* h = reinterpret_cast<vantorix_sha256_ctx*>(host);
    vantorix_sha256_update(h, m.data() + n, m.size() - n);
    uint8_t d[32];
    vantorix_sha256_final(h, d);
    EXPECT_EQ(hex(d), oneShot(m));
  }
}

// A context the host never initialised (or overwrote) may hold any fill: the calls must not
// write past the context whatever it says.
TEST(Sha256, OutOfRangeFillStaysInsideTheContext) {
  // The guard bytes lie directly behind the context, where a write indexed by a bad fill would
  // land. A fill of 4000 used as an index from the block at offset 40 would hit guard byte 3928.
  struct Guarded {
    vantorix_sha256_ctx ctx;
    uint8_t after[8192];
  };
  const std::string data(300, 'z');
  for (uint64_t fill : {uint64_t(64), uint64_t(65), uint64_t(100), uint64_t(4000), uint64_t(1) << 40, UINT64_MAX}) {
    // length -1: final straight after the corruption, no update in between
    for (long len : {-1L, 0L, 1L, 63L, 300L}) {
      SCOPED_TRACE("fill " + std::to_string(fill) + ", update of " + std::to_string(len));
      Guarded g;
      // The pattern is laid down before init, so init is held to the context's bounds as well.
      std::memset(&g, 0xa5, sizeof g);
      vantorix_sha256_init(&g.ctx);
      g.ctx.fill = fill;
      if (len >= 0) {
        vantorix_sha256_update(&g.ctx, data.data(), static_cast<size_t>(len));
        // An update brings the fill back into range, even one of length zero.
        EXPECT_LT(g.ctx.fill, 64u);
      }
      uint8_t d[32];
      vantorix_sha256_final(&g.ctx, d);
      // The digest itself is meaningless after the corruption and is not compared; what counts is
      // that the guard is unchanged.
      for (uint8_t b : g.after) ASSERT_EQ(b, 0xa5) << "write past the context";
    }
  }
}

// Only the four digest calls leave the plug-in's modules with default visibility.
TEST(Sha256, OnlyTheDigestCallsAreVisible) {
  const std::string table = runText(std::string("readelf -sW '") + PLUGIN_MODULES_ARCHIVE + "'");
  // Without this check, a failed readelf would show up below as a puzzling empty set.
  ASSERT_NE(table.find("vantorix_sha256_update"), std::string::npos) << table.substr(0, 200);
  std::set<std::string> visible;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Headings and symbols without a name have fewer than eight fields and are skipped.
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    // UND marks a symbol the module uses but does not define, so those are not exports. The set
    // merges a name that appears in several archive members.
    if (bind == "GLOBAL" && vis == "DEFAULT" && ndx != "UND") visible.insert(name);
  }
  EXPECT_EQ(visible, (std::set<std::string>{"vantorix_sha256", "vantorix_sha256_final", "vantorix_sha256_init",
                                            "vantorix_sha256_update"}));
}
