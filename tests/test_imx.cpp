/*
 * Checks the IMX container reader against files built byte by byte with Container: what is
 * recognised, listed, unpacked and read back one entry at a time. A table of small containers,
 * sound and damaged, goes through recognition, listing and unpacking, and later tests take up
 * large entries, output paths, rollback, special files and single reads. Return codes carry the
 * meaning: 0 is success, 1 a path or argument that cannot be used, 2 a container whose content is
 * refused. The tests share no state, since they work in directories of their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imx_builder.h"
#include "imx_manifest_reader.h"

namespace fs = std::filesystem;
using namespace vantorix::engine::container;
using imxtest::absolute;
using imxtest::atEnd;
using imxtest::Container;
using imxtest::own;
using imxtest::shared;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> bytes ("<dir>" for a directory)

// The process id keeps parallel runs apart, and the removal clears what an earlier process with
// the same id left. A test needs a name no other test uses, or it would wipe that test's files.
std::string freshDir(const std::string& name) {
  const std::string dir = std::string(LE_TEST_TMP) + "/imx_" + name + "_" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, so an expected empty result does not
// prove that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call reads it. Write errors are not reported.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Throws when root does not exist, so comparing with an empty Tree still proves that the directory
// was created.
Tree readTree(const std::string& root) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    t[rel] = e.is_directory() ? "<dir>" : slurp(e.path());
  }
  return t;
}

std::string asText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Aborts the test program instead of hanging when an open blocks on a FIFO.
struct Watchdog {
  // A process has a single alarm: a second Watchdog would replace the first one's deadline, and
  // whichever ended first would cancel it. SIGALRM is left unhandled here, so its default action
  // ends the program.
  explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
  ~Watchdog() { ::alarm(0); }
};

// extract and list are separate because listing accepts some containers that unpacking refuses,
// such as those with bad names. isContainer can be true for a container that both refuse, as it
// does not depend on a sound entry table.
struct Case {
  std::string name;
  Container c;
  bool isContainer;
  int extract;   // imx_extract_all
  int list;      // imx_list_entries
  Tree written;  // what the unpack leaves below the output directory when it succeeds
};

std::vector<Case> cases() {
  const std::string payload = "0123456789abcdef";
  std::vector<Case> t;
  // Takes the container by value, so c can be reset and refilled after each call. Without the
  // reset, a truncateTo or count from one case would leak into the next.
  auto add = [&](std::string name, Container c, bool isC, int extract, int list, Tree written = {}) {
    t.push_back({std::move(name), std::move(c), isC, extract, list, std::move(written)});
  };
  Container c;

  c = {};
  c.truncateTo = 0;
  add("empty file", c, false, 2, 2);
  c = {};
  c.truncateTo = 7;
  add("short header", c, false, 2, 2);
  add("header only, no entries", Container{}, true, 0, 0);
  c = {};
  // The explicit length keeps the NUL as the fourth byte; a plain literal would end after three.
  c.magic = std::string("IMY\0", 4);
  add("wrong magic", c, false, 2, 2);
  c = {};
  c.magic = "IMX\1";
  add("magic with a non-zero fourth byte", c, false, 2, 2);
  for (uint16_t v : {1, 3}) {
    c = {};
    c.version = v;
    c.entries = {own("a", "x")};
    add("version " + std::to_string(v), c, false, 2, 2);
  }

  c = {};
  c.entries = {own("manifest.json", "{\"format\": 1}")};
  add("one entry", c, true, 0, 0, {{"manifest.json", "{\"format\": 1}"}});
  c = {};
  c.entries = {own("a/b/c.bin", payload), own("a/d.txt", "d"), own("top", "")};
  add("nested names", c, true, 0, 0,
      {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c.bin", payload}, {"a/d.txt", "d"}, {"top", ""}});

  c = {};
  c.entries = {own("abcdef", "xyz")};
  // 8 header bytes, 2 ahead of the name and 3 letters make 13 bytes, so the file stops after "abc"
  // of "abcdef".
  c.truncateTo = 8 + 2 + 3;
  add("table cut inside a name", c, true, 2, 2);
  c = {};
  c.entries = {own("abc", "xyz"), own("second", "s")};
  // The first name is complete, but only 12 of the 16 bytes that a 64-bit offset and a 64-bit size
  // take are left.
  c.truncateTo = 8 + 2 + 3 + 12;
  add("table cut inside offset and size", c, true, 2, 2);
  c = {};
  // The one real entry has no data, so no bytes follow the table that could be taken for the
  // second entry.
  c.entries = {atEnd("only", 0)};
  c.count = 2;
  add("count larger than the table", c, true, 2, 2);

  c = {};
  c.entries = {own("d", payload), atEnd("empty.bin", 0)};
  add("size 0 at the end of the file", c, true, 0, 0, {{"d", payload}, {"empty.bin", ""}});
  c = {};
  c.entries = {own("d", payload), atEnd("over.bin", 1)};
  add("size 1 at the end of the file", c, true, 2, 2);
  c = {};
  // The payload has 16 bytes and is the last thing in the file: 10 + 7 = 17 runs one byte over,
  // while 10 + 6 = 16 in the next case just fits.
  c.entries = {own("d", payload), shared("tail", 0, 10, 7)};
  add("range one byte past the end", c, true, 2, 2);
  c = {};
  c.entries = {own("d", payload), shared("tail", 0, 10, 6)};
  add("range ending exactly at the end", c, true, 0, 0, {{"d", payload}, {"tail", "abcdef"}});
  c = {};
  // An offset beyond the file is refused even for zero bytes, unlike an offset equal to the file
  // size, which was accepted above.
  c.entries = {own("d", payload), absolute("far", 1u << 20, 0)};
  add("offset past the end", c, true, 2, 2);
  c = {};
  // In these wrapping cases a check that only compares offset + size with the file size would
  // pass, because the wrapped sum is small.
  c.entries = {own("d", payload), absolute("wrap", 8, UINT64_MAX - 7)};  // 8 + size wraps to 0
  add("offset plus size wraps to zero", c, true, 2, 2);
  c = {};
  c.entries = {own("d", payload), absolute("wrap", 8, UINT64_MAX)};  // 8 + size wraps to 7
  add("offset plus size wraps below the end", c, true, 2, 2);
  c = {};
  c.entries = {own("d", payload), absolute("wrap", UINT64_MAX, 2)};
  add("offset near 2^64", c, true, 2, 2);

  c = {};
  // Sharing bytes is allowed by itself: 16 + 8 = 24 bytes are written, fewer than the container
  // holds with its header and table.
  c.entries = {own("a", payload), shared("b", 0, 4, 8)};
  add("overlapping entries", c, true, 0, 0, {{"a", payload}, {"b", "456789ab"}});
  c = {};
  c.entries = {own("m.json", "first"), own("m.json", "second!")};
  add("duplicate names, the later wins", c, true, 0, 0, {{"m.json", "second!"}});
  c = {};
  // Each range is valid, so listing succeeds, but unpacking would write 3 x 4096 = 12288 bytes
  // from a file with little more than 4096.
  c.entries = {own("big", std::string(4096, 'b')), shared("copy1", 0, 0, 4096), shared("copy2", 0, 0, 4096)};
  add("entries writing more than the container holds", c, true, 2, 0);

  // Names are checked before the first byte is written, so a good entry ahead of a bad one
  // leaves nothing behind either.
  for (const std::string& bad :
       {std::string(""), std::string("/etc/x"), std::string("\\x"), std::string("a\\b"), std::string(".."),
        std::string("../x"), std::string("a/../../x"), std::string("a..b"), std::string("c:x"), std::string("c:"),
        std::string("a\0b", 3), std::string("x\0", 2)}) {
    c = {};
    c.entries = {own("good.txt", "fine"), own(bad, "x")};
    std::string shown;
    // Spells NUL out as \0 so that the case name stays readable in a failure trace.
    for (char ch : bad) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    add("bad name '" + shown + "'", c, true, 2, 0);
  }

  // Failures while writing: the partial tree goes away.
  c = {};
  // Both names pass the name check. The failure comes only when "a" is needed as a directory after
  // it was written as a file.
  c.entries = {own("a", "file"), own("a/b", "below a file")};
  add("entry below a file entry", c, true, 2, 0);
  c = {};
  c.entries = {own("x/ok", "1"), own("d/", "")};
  add("entry naming a directory", c, true, 2, 0);
  return t;
}

}  // namespace

TEST(ImxContainer, TableOfValidAndMalformedContainers) {
  const std::string dir = freshDir("table");
  int i = 0;
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    const std::string path = dir + "/c" + std::to_string(i) + ".imx";
    // The output directory lies two levels below anything that exists, so the check on its parent
    // also catches intermediate directories left by a refused unpack.
    const std::string out = dir + "/out" + std::to_string(i++) + "/sub";
    k.c.write(path);
    EXPECT_EQ(imx_is_container(path.c_str()), k.isContainer);

    // The stale entry shows that a listing replaces the vector's contents on success and empties
    // it on failure.
    std::vector<ImxEntry> listed{{"stale", 1, 1}};
    ASSERT_EQ(imx_list_entries(path.c_str(), listed), k.list);
    if (k.list == 0) {
      ASSERT_EQ(listed.size(), k.c.entries.size());
      for (size_t j = 0; j < listed.size(); ++j) EXPECT_EQ(listed[j].name, k.c.entries[j].name);
    } else {
      EXPECT_TRUE(listed.empty());
    }

    ASSERT_EQ(imx_extract_all(path.c_str(), out.c_str()), k.extract);
    if (k.extract == 0) {
      EXPECT_EQ(readTree(out), k.written);
    } else {
      EXPECT_FALSE(fs::exists(fs::path(out).parent_path())) << "a refused unpack left files behind";
    }
  }
}

TEST(ImxContainer, EntriesLargerThanTheCopyBufferArriveWhole) {
  const std::string dir = freshDir("large");
  // Two blocks of 8388608 bytes plus 13, so the copy cannot end on a block boundary. The random
  // bytes below make swapped or repeated blocks visible.
  std::string big(8388608 * 2 + 13, '\0');
  std::mt19937 rng(7);
  for (char& ch : big) ch = static_cast<char>(rng());
  Container c;
  c.entries = {own("small", "s"), own("models/big.onnx", big), shared("tail", 1, big.size() - 5, 5)};
  c.write(dir + "/c.imx");
  ASSERT_EQ(imx_extract_all((dir + "/c.imx").c_str(), (dir + "/out").c_str()), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of binary data.
  EXPECT_TRUE(slurp(dir + "/out/models/big.onnx") == big);
  EXPECT_EQ(slurp(dir + "/out/tail"), big.substr(big.size() - 5));
  EXPECT_EQ(slurp(dir + "/out/small"), "s");
}

TEST(ImxContainer, OutputDirectorySpellingsGiveTheSamePaths) {
  const std::string dir = freshDir("spelling");
  Container c;
  c.entries = {own("target_frames/frame_000000.jpg", "jpg"), own("manifest.json", "{}")};
  c.write(dir + "/c.imx");
  const Tree expected = {{"manifest.json", "{}"}, {"target_frames", "<dir>"}, {"target_frames/frame_000000.jpg", "jpg"}};
  for (const char* suffix : {"", "/", "\\"}) {
    SCOPED_TRACE(std::string("suffix '") + suffix + "'");
    // Files from the previous spelling would otherwise satisfy the comparison even if this unpack
    // wrote somewhere else.
    fs::remove_all(dir + "/out");
    const std::string out = dir + "/out" + suffix;
    ASSERT_EQ(imx_extract_all((dir + "/c.imx").c_str(), out.c_str()), 0);
    EXPECT_EQ(readTree(dir + "/out"), expected);
  }
}

TEST(ImxContainer, FailedUnpackKeepsWhatWasThereBefore) {
  const std::string dir = freshDir("existing");
  fs::create_directories(dir + "/out/a");
  spit(dir + "/out/keep.txt", "mine");
  Container c;
  // "f/z" fails because "f" is already a file, after the three earlier entries were written. The
  // rollback must remove "new" with its file, but take only "y" out of "a", which existed before.
  c.entries = {own("new/x", "1"), own("a/y", "2"), own("f", "3"), own("f/z", "4")};
  c.write(dir + "/c.imx");
  ASSERT_EQ(imx_extract_all((dir + "/c.imx").c_str(), (dir + "/out").c_str()), 2);
  EXPECT_EQ(readTree(dir + "/out"), (Tree{{"a", "<dir>"}, {"keep.txt", "mine"}}));
}

TEST(ImxContainer, PathsThatAreNotRegularFiles) {
  const std::string dir = freshDir("kinds");
  const std::string fifo = dir + "/pipe.imx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir + "/folder.imx");
  struct Kind {
    const char* name;
    const char* path;
    int result;  // extract, list and read_entry alike
  };
  // These strings must outlive kinds, which stores only their c_str() pointers.
  const std::string missing = dir + "/missing.imx", folder = dir + "/folder.imx";
  const Kind kinds[] = {
      {"FIFO", fifo.c_str(), 1}, {"directory", folder.c_str(), 1}, {"missing", missing.c_str(), 1},
      {"empty path", "", 1},     {"NULL path", nullptr, 1},
  };
  Watchdog dog(20);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(imx_is_container(k.path));
    EXPECT_EQ(imx_extract_all(k.path, (dir + "/out").c_str()), k.result);
    std::vector<ImxEntry> entries;
    EXPECT_EQ(imx_list_entries(k.path, entries), k.result);
    if (std::string(k.name) != "directory") {  // a directory is read as a bundle directory
      std::vector<uint8_t> bytes;
      EXPECT_EQ(imx_read_entry(k.path, "manifest.json", bytes), k.result);
    }
  }
  EXPECT_FALSE(fs::exists(dir + "/out"));
  // The container is valid, so the result 1 below can come only from the output path.
  Container{}.write(dir + "/ok.imx");
  EXPECT_EQ(imx_extract_all((dir + "/ok.imx").c_str(), nullptr), 1);
  EXPECT_EQ(imx_extract_all((dir + "/ok.imx").c_str(), ""), 1);
}

TEST(ImxContainer, ReadEntryFromAContainer) {
  const std::string dir = freshDir("read");
  Container c;
  // The repeated manifest.json must yield its last copy, as unpacking does. "zero" and an absent
  // name both give 0 with no bytes, so the return code cannot tell them apart.
  c.entries = {own("manifest.json", "old"), own("zero", ""), own("manifest.json", "new one"), own("x/y", "deep")};
  const std::string path = dir + "/c.imx";
  c.write(path);
  struct Read {
    const char* name;
    int rc;
    std::string bytes;
  };
  const Read reads[] = {
      {"manifest.json", 0, "new one"}, {"x/y", 0, "deep"}, {"zero", 0, ""},
      {"manifest.jso", 0, ""},         {"missing", 0, ""}, {"manifest.json\n", 0, ""},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    // Old bytes in the vector reveal a read that appends, or that leaves the vector untouched when
    // the name is absent.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(imx_read_entry(path.c_str(), r.name, out), r.rc);
    EXPECT_EQ(asText(out), r.bytes);
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(imx_read_manifest(path.c_str(), out), 0);
  EXPECT_EQ(asText(out), "new one");
  EXPECT_EQ(imx_read_entry(path.c_str(), nullptr, out), 1);

  Container broken = c;
  // The entry asked for is intact, yet a bad range elsewhere in the table makes the read fail with
  // 2.
  broken.entries.push_back(absolute("bad", 8, UINT64_MAX));
  broken.write(path);
  out = {1};
  EXPECT_EQ(imx_read_entry(path.c_str(), "manifest.json", out), 2);
  EXPECT_TRUE(out.empty());
}

TEST(ImxContainer, ReadEntryFromABundleDirectory) {
  const std::string dir = freshDir("dir");
  const std::string bundle = dir + "/bundle";
  fs::create_directories(bundle + "/drive/sub");
  spit(bundle + "/manifest.json", "{\"NT\": 2}");
  spit(bundle + "/drive/src.bin", "kp");
  // A real file beside the bundle: a name that reached it would return 0 with its text, and a
  // merely missing file gives 0 with no bytes, so 1 shows that the name itself was refused.
  spit(dir + "/secret", "outside the bundle");
  ASSERT_EQ(::mkfifo((bundle + "/fifo").c_str(), 0600), 0);
  struct Read {
    std::string name;
    int rc;
    std::string bytes;
  };
  const Read reads[] = {
      {"manifest.json", 0, "{\"NT\": 2}"},
      {"drive/src.bin", 0, "kp"},
      {"missing.bin", 0, ""},
      {"../secret", 1, ""},
      {"drive/../../secret", 1, ""},
      {dir + "/secret", 1, ""},
      {"drive\\src.bin", 1, ""},
      {std::string("manifest.json\0x", 15), 0, "{\"NT\": 2}"},  // a C string ends at its NUL
      {"", 1, ""},
      {"drive", 1, ""},
      {"drive/sub", 1, ""},
      {"fifo", 1, ""},
  };
  // Opening a FIFO that has no writer can block for ever, so the "fifo" row needs the time limit.
  Watchdog dog(20);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> out = {9};
    EXPECT_EQ(imx_read_entry(bundle.c_str(), r.name.c_str(), out), r.rc);
    EXPECT_EQ(asText(out), r.bytes);
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(imx_read_manifest((bundle + "/").c_str(), out), 0);
  EXPECT_EQ(asText(out), "{\"NT\": 2}");
}
