// The plug-in's small helpers: thread-count choice, key filter, options-text scan, RGBA to
// RGB on every step width and overlap, and the tree removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backend_quorvel2_light.h"

using namespace vantorix::engine;

namespace {

// A nonzero request is returned as it is, even when negative. With 0 the variable decides if its
// leading digits give a positive number: 12abc counts as 12, and a value too large for int becomes
// INT_MAX. Otherwise half the hardware count is used, held between 2 and 4: 3 gives 2, 6 gives 3,
// 16 gives 4.
TEST(BackendThreads, HostValueAsGivenElseVariableElseHardware) {
  struct Case {
    int requested;
    const char* env;
    unsigned hardware;
    int expected;
  };
  const Case cases[] = {
      {0, nullptr, 0, 2},  {0, nullptr, 2, 2},   {0, nullptr, 3, 2},    {0, nullptr, 4, 2},
      {0, nullptr, 6, 3},  {0, nullptr, 8, 4},   {0, nullptr, 16, 4},   {0, "abc", 16, 4},
      {0, "0", 6, 3},      {0, "-2", 6, 3},      {0, "12", 2, 12},      {0, "12abc", 2, 12},
      {0, "1000", 2, 1000}, {0, "99999999999999999999", 2, INT_MAX},    {5, "9", 16, 5},
      {-3, nullptr, 16, -3}, {INT_MAX, nullptr, 16, INT_MAX},           {INT_MIN, nullptr, 16, INT_MIN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_threads(c.requested, c.env, c.hardware), c.expected)
        << c.requested << " " << (c.env ? c.env : "(unset)") << " hc=" << c.hardware;
}

// Letters, digits and underscores pass. The key becomes part of a model file name, so slashes and
// dots, which could lead out of the bundle directory, are refused along with blanks, hyphens,
// non-ASCII bytes and a null or empty key.
TEST(BackendModelKey, OnlyPlainKeyCharacters) {
  struct Case {
    const char* key;
    bool ok;
  };
  const Case cases[] = {{"b1_int8", true},  {"B24_FP32", true}, {"x", true},     {nullptr, false}, {"", false},
                        {"../x", false},    {"a/b", false},     {"a.b", false},  {"a b", false},   {"a-b", false},
                        {"k\xc3\xa9", false}};
  for (const Case& c : cases) EXPECT_EQ(model_key_allowed(c.key), c.ok) << (c.key ? c.key : "(null)");
}

// The scan is textual, not a JSON parse: it finds the quoted key, skips blanks and colons behind
// it and returns the rest of the text. Text that ends right behind the key gives an empty string,
// not null.
TEST(BackendOptionsText, ValueBehindTheFirstQuotedKey) {
  struct Case {
    const char* text;
    const char* key;
    const char* expected;  // the rest of the text from the value on; nullptr: not found
  };
  const Case cases[] = {
      {"{\"threads\": 3}", "threads", "3}"},
      {"{\"threads\"\t: :4}", "threads", "4}"},
      {"{\"a\":\"threads\",\"threads\":2}", "threads", ",\"threads\":2}"},  // first occurrence, even in a value
      {"{\"x\":{\"threads\":5}}", "threads", "5}}"},
      {"{threads: 3}", "threads", nullptr},
      {"", "threads", nullptr},
      {nullptr, "threads", nullptr},
      {"{\"threads\"", "threads", ""},
  };
  for (const Case& c : cases) {
    const char* v = spi_json_value(c.text, c.key);
    if (!c.expected) {
      EXPECT_EQ(v, nullptr) << (c.text ? c.text : "(null)");
    } else {
      ASSERT_NE(v, nullptr) << c.text;
      EXPECT_STREQ(v, c.expected) << c.text;
    }
  }
}

TEST(BackendRgbaToRgb, EveryWidthAndTailMatchesThePixelRule) {
  // Many counts sit at, just below or just above multiples of 8, where a vector loop hands over to
  // the remainder.
  for (size_t pixels : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 25u, 33u, 1000u, 1921u}) {
    std::vector<uint8_t> rgba(pixels * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + 3);
    // Eight guard bytes past the output reveal a wide store that runs over the end.
    std::vector<uint8_t> rgb(pixels * 3 + 8, 0xCD);
    rgba_to_rgb(rgba.data(), rgb.data(), pixels);
    for (size_t p = 0; p < pixels; ++p)
      for (size_t c = 0; c < 3; ++c) ASSERT_EQ(rgb[3 * p + c], rgba[4 * p + c]) << pixels << " px " << p;
    for (size_t i = pixels * 3; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], 0xCD) << "written past the end, " << pixels;
  }
}

TEST(BackendRgbaToRgb, InPlaceConversionIsCorrect) {
  const size_t pixels = 100;
  std::vector<uint8_t> buf(pixels * 4), want(pixels * 3);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i ^ 0x5A);
  // The expected bytes are taken first, because the call overwrites its own input. Pixel p goes to
  // byte 3p and comes from byte 4p, so a store wider than the pixel must not reach source bytes
  // still to be read.
  for (size_t p = 0; p < pixels; ++p)
    for (size_t c = 0; c < 3; ++c) want[3 * p + c] = buf[4 * p + c];
  rgba_to_rgb(buf.data(), buf.data(), pixels);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + pixels * 3), want);
}

TEST(BackendRmrf, RemovesTheTreeAndOnlyUnlinksSymbolicLinks) {
  const std::string root = std::string(LE_TEST_TMP) + "/backend_rmrf";
  std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "/tree/a/b' '" + root + "/keep'").c_str());
  std::ofstream(root + "/tree/a/b/f") << "x";
  std::ofstream(root + "/tree/g") << "y";
  std::ofstream(root + "/keep/precious") << "z";
  // A removal that followed this link would empty the directory beside the tree.
  ASSERT_EQ(symlink((root + "/keep").c_str(), (root + "/tree/a/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/dangling", (root + "/tree/dangling").c_str()), 0);
  rmrf(root + "/tree");
  struct stat st;
  EXPECT_NE(lstat((root + "/tree").c_str(), &st), 0);
  EXPECT_EQ(stat((root + "/keep/precious").c_str(), &st), 0);
  rmrf(root + "/missing");  // nothing to do, no crash
}

}  // namespace
