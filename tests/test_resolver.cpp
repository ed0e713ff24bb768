/*
 * Exercises the dependency resolver from outside: which file names count as an audio encoder,
 * which directories are searched and in what order, how a dependency list is parsed, and how an
 * entry becomes a path on disk. Most tests are tables of cases run in a loop. A case that touches
 * the disk builds its files below a per-test root, sets the environment and compares the returned
 * path as exact text. Tests using the Resolver fixture start with the resolver's variables unset;
 * the parsing and naming tests need no fixture because they work on strings alone. Digests are
 * compared with the sha256sum command.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dependency_resolver.h"

namespace fs = std::filesystem;
using namespace vantorix::engine::container;

namespace {

// SetUp saves and clears these names, setEnv clears them again between cases, and TearDown clears
// them once more. A variable the resolver starts to read has to be added here, or a value from the
// developer's shell would change the results.
const char* const kVars[] = {"VANTORIX_W2V_ONNX",    "W2V_ONNX",
                             "VANTORIX_MODELS_ROOT", "HOME",
                             "VANTORIX_DEPS_DIR",    "VANTORIX_AUDIO_ENCODER_FP32",
                             "VANTORIX_AUDIO_ENCODER_FP16"};

// The resolver looks in these absolute paths whatever the environment says. A model installed
// there would turn an expected "nothing found" into a hit, so SetUp skips the test when one of
// them exists.
const char* const kSystemDirs[] = {"/opt/vantorix/models", "/usr/local/share/vantorix", "/opt/vantorix/deps"};

// Missing parent directories are created first, so a case can name a deep path directly. The
// stream is a temporary that is flushed and closed at the end of the statement, so the resolver
// sees the complete file straight afterwards.
void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives back the command's standard output, or an empty string when the pipe cannot be opened. The
// exit status is not reported, so callers have to notice a failed command by its output.
std::string runText(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // The loop above stops at the first read of zero bytes, so output longer than the 512-byte
  // buffer is collected over several rounds.
  return out;
}

// Every variable the resolver reads starts unset and is restored afterwards; files live in a
// fresh directory, and the fixed system directories must not exist on the test machine.
class Resolver : public ::testing::Test {
 protected:
  // The skip check comes before anything is saved or created; GTEST_SKIP returns from SetUp at
  // once and the test body is not run.
  void SetUp() override {
    for (const char* d : kSystemDirs) {
      if (fs::exists(d)) GTEST_SKIP() << d << " exists on this machine";
    }
    // The value is copied into saved_ before unsetenv, since the pointer from getenv need not
    // survive the change. A variable that was not set gets no entry, which is how TearDown knows
    // to leave it unset.
    for (const char* v : kVars) {
      if (const char* s = std::getenv(v)) saved_[v] = s;
      ::unsetenv(v);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id keep tests apart when several run in parallel processes. Removing
    // the directory first clears whatever an earlier run with the same id left behind.
    root_ = std::string(LE_TEST_TMP) + "/resolver_" + info->name() + "_" + std::to_string(::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // Clearing comes before restoring, so variables a test set but the caller did not have are gone
  // afterwards.
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Sets variables from a table; values may name paths below the root as "@/...".
  void setEnv(const std::map<std::string, std::string>& env) {
    // Starting from a clean slate keeps one case's variables out of the next. An empty value in
    // the table is set as an empty string rather than left unset, and the "empty values count as
    // unset" case depends on that difference.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), at(v).c_str(), 1);
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // "@/lib" becomes the root followed by "/lib", while "" and "/opt/x" come back unchanged; that
  // lets an expected "" mean "nothing found".
  std::string at(const std::string& s) const { return s.rfind("@", 0) == 0 ? root_ + s.substr(1) : s; }
  // Paths start with a slash because they are appended to the root as text. The default content is
  // no real model; these lookups are decided by name and by being a regular file.
  void files(const std::vector<std::string>& rel, const std::string& bytes = "model") {
    for (const std::string& r : rel) spit(root_ + r, bytes);
  }

  // Has no trailing slash, so the relative paths in the tables bring their own.
  std::string root_;
  std::map<std::string, std::string> saved_;
};

}  // namespace

// Matching is case sensitive and anchored at the start, and the name must end in ".onnx". A
// "wav2vec2" name needs something more: "wav2vec2_fp32_8s.onnx" and "wav2vec2_int8.onnx" pass,
// "wav2vec2_fp16.onnx" does not. The window trunk is refused although it starts like an accepted
// name, because it is half of a pair that has its own lookup.
TEST(ResolverNames, AudioEncoderFileNames) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"a2x_w2v.onnx", true},          {"wav2vec2_fp32_8s.onnx", true},
      {"wav2vec2_int8.onnx", true},    {"audio_encoder_fp32.onnx", true},
      {"audio_encoder_fp16.onnx", true}, {"a2x_w2v_custom.onnx", true},
      {"a2x_w2v.fp16.onnx", true},     {"wav2vec2_fp16_8s.onnx", true},
      {"wav2vec2-large-8s.onnx", true}, {nullptr, false},
      {"", false},                     {"a2x_w2v", false},
      {"my_a2x_w2v.onnx", false},      {"wav2vec2_fp16.onnx", false},
      {"wav2vec2_8s.onnx.bak", false}, {"w2v.onnx", false},
      {"audio_encoder_fp16_window_trunk.onnx", false}, {"A2X_W2V.onnx", false},
  };
  // The null entry has no text to print, so the failure message substitutes a label.
  for (const Case& c : cases) EXPECT_EQ(is_audio_encoder_filename(c.name), c.accepted) << (c.name ? c.name : "NULL");
}

// Compares the complete lists, so both membership and order are fixed. Install directories come
// first, then the models root, then the fixed directories, then home. None of the paths has to
// exist: building the list is separate from looking inside it.
TEST_F(Resolver, SearchDirectoriesFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::string install;
    std::map<std::string, std::string> env;
    std::vector<std::string> shared;
    std::vector<std::string> store;
  };
  // Present in each expected list, even with nothing set.
  const std::vector<std::string> fixed = {"/opt/vantorix/models", "/usr/local/share/vantorix",
                                          "/usr/local/share/vantorix/quorvel2-resources"};
  // The first list is taken by value, so the shared constants stay intact while longer lists are
  // built from them. With everything set the result has 6 + 2 + 3 + 1 = 12 entries.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Paths with ".." are expected as written: the resolver joins text and does not normalise, so
  // tidying them up would break these comparisons. An empty install directory contributes none of
  // the six.
  const std::vector<std::string> installDirs = {
      "/p/lib", "/p/lib/models", "/p/lib/quorvel2-resources", "/p/lib/../share/vantorix",
      "/p/lib/../share/vantorix/quorvel2-resources", "/p/lib/../models"};
  const Case cases[] = {
      {"nothing set", "", {}, fixed, {"/opt/vantorix/deps"}},
      {"everything set",
       "/p/lib",
       {{"VANTORIX_MODELS_ROOT", "/m"}, {"HOME", "/h"}, {"VANTORIX_DEPS_DIR", "/d"}},
       join(join(installDirs, {"/m", "/m/quorvel2-resources"}), join(fixed, {"/h/.vantorix/models"})),
       {"/d", "/h/.vantorix/deps", "/opt/vantorix/deps"}},
      {"empty values count as unset",
       "",
       {{"VANTORIX_MODELS_ROOT", ""}, {"HOME", ""}, {"VANTORIX_DEPS_DIR", ""}},
       fixed,
       {"/opt/vantorix/deps"}},
      {"home only", "", {{"HOME", "/home/u"}}, join(fixed, {"/home/u/.vantorix/models"}),
       {"/home/u/.vantorix/deps", "/opt/vantorix/deps"}},
  };
  // Both lists are read under the same environment. The store list takes no install directory; it
  // depends on the dependency variable and HOME, with the fixed store last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv(c.env);
    EXPECT_EQ(shared_asset_dirs(c.install), c.shared);
    EXPECT_EQ(dependency_store_dirs(), c.store);
  }
}

// The first match in search order wins, and an explicit file named by the environment goes before
// all directories. That file may have any name, such as "any.bin", but it must be a regular file;
// a missing path or a directory falls through to the normal search.
TEST_F(Resolver, SharedAudioEncoder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the root
    std::string install;             // "@/..." below the root
    std::map<std::string, std::string> env;
    std::string expected;  // "@/..." below the root, or "" for none
  };
  // The "share beside the library" case also puts a file into /lib. The path under test goes
  // through "/lib/..", which the file system resolves only when /lib exists.
  const Case cases[] = {
      {"8s fp16 beside the library", {"/lib/wav2vec2_fp16_8s.onnx"}, "@/lib", {}, "@/lib/wav2vec2_fp16_8s.onnx"},
      {"no 8s in the name", {"/lib/wav2vec2_fp16.onnx"}, "@/lib", {}, ""},
      {"models below the library", {"/lib/models/a2x_w2v.onnx"}, "@/lib", {}, "@/lib/models/a2x_w2v.onnx"},
      {"share beside the library",
       {"/lib/libengine-backend-quorvel2-light.so", "/share/vantorix/quorvel2-resources/audio_encoder_fp32.onnx"}, "@/lib", {},
       "@/lib/../share/vantorix/quorvel2-resources/audio_encoder_fp32.onnx"},
      {"empty install dir starts at the models root",
       {"/lib/a2x_w2v.onnx", "/root/quorvel2-resources/a2x_w2v.onnx"}, "",
       {{"VANTORIX_MODELS_ROOT", "@/root"}}, "@/root/quorvel2-resources/a2x_w2v.onnx"},
      {"install dir before models root before home",
       {"/lib/models/audio_encoder_fp16.onnx", "/root/a2x_w2v.onnx", "/home/.vantorix/models/a2x_w2v.onnx"}, "@/lib",
       {{"VANTORIX_MODELS_ROOT", "@/root"}, {"HOME", "@/home"}}, "@/lib/models/audio_encoder_fp16.onnx"},
      {"home last", {"/home/.vantorix/models/a2x_w2v.onnx"}, "@/lib", {{"HOME", "@/home"}},
       "@/home/.vantorix/models/a2x_w2v.onnx"},
      {"explicit file first", {"/x/any.bin", "/lib/a2x_w2v.onnx"}, "@/lib", {{"VANTORIX_W2V_ONNX", "@/x/any.bin"}},
       "@/x/any.bin"},
      {"explicit file missing", {"/lib/a2x_w2v.onnx"}, "@/lib", {{"VANTORIX_W2V_ONNX", "@/x/gone.onnx"}},
       "@/lib/a2x_w2v.onnx"},
      {"explicit path a directory", {"/x/f", "/lib/a2x_w2v.onnx"}, "@/lib", {{"VANTORIX_W2V_ONNX", "@/x"}},
       "@/lib/a2x_w2v.onnx"},
      {"W2V_ONNX is not a search hint here", {"/w/a2x_w2v.onnx"}, "@/lib", {{"W2V_ONNX", "@/w/a2x_w2v.onnx"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's files, which could otherwise satisfy this case from an earlier
    // directory. The root itself goes too and is recreated when files() writes.
    fs::remove_all(root_);
    files(c.files);
    setEnv(c.env);
    EXPECT_EQ(resolve_shared_audio_encoder(at(c.install)), at(c.expected));
  }
}

// A pair counts only when trunk and head of one naming scheme are regular files in one directory.
// Directories named by the two model variables come before the install directory, and the model
// file itself need not exist: "@/v/gone.onnx" is missing, yet /v is searched.
TEST_F(Resolver, WindowPair) {
  // The canonical names. The other scheme, w2v_trunk32 with w2v_head32, is tried when the
  // canonical pair is incomplete.
  const std::string kTrunk = "audio_encoder_fp16_window_trunk.onnx", kHead = "audio_encoder_fp16_window_head.onnx";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::map<std::string, std::string> env;
    std::string trunk, head;  // both "" when no pair is found
  };
  // In "a directory is no model" the trunk's name is created as a directory holding a file x, so a
  // plain existence check would accept it by mistake.
  const Case cases[] = {
      {"canonical pair", {"/lib/" + kTrunk, "/lib/" + kHead}, {}, "@/lib/" + kTrunk, "@/lib/" + kHead},
      {"legacy pair", {"/lib/models/w2v_trunk32.onnx", "/lib/models/w2v_head32.onnx"}, {},
       "@/lib/models/w2v_trunk32.onnx", "@/lib/models/w2v_head32.onnx"},
      {"schemes never mix", {"/lib/" + kTrunk, "/lib/w2v_head32.onnx"}, {}, "", ""},
      {"canonical preferred", {"/lib/" + kTrunk, "/lib/" + kHead, "/lib/w2v_trunk32.onnx", "/lib/w2v_head32.onnx"},
       {}, "@/lib/" + kTrunk, "@/lib/" + kHead},
      {"beside W2V_ONNX first", {"/w/w2v_trunk32.onnx", "/w/w2v_head32.onnx", "/lib/" + kTrunk, "/lib/" + kHead},
       {{"W2V_ONNX", "@/w/model.onnx"}}, "@/w/w2v_trunk32.onnx", "@/w/w2v_head32.onnx"},
      {"VANTORIX_W2V_ONNX before W2V_ONNX",
       {"/v/" + kTrunk, "/v/" + kHead, "/w/" + kTrunk, "/w/" + kHead},
       {{"VANTORIX_W2V_ONNX", "@/v/gone.onnx"}, {"W2V_ONNX", "@/w/model.onnx"}}, "@/v/" + kTrunk, "@/v/" + kHead},
      {"a directory is no model", {"/lib/" + kTrunk + "/x", "/lib/" + kHead}, {}, "", ""},
      {"home models", {"/home/.vantorix/models/" + kTrunk, "/home/.vantorix/models/" + kHead},
       {{"HOME", "@/home"}}, "@/home/.vantorix/models/" + kTrunk, "@/home/.vantorix/models/" + kHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    files(c.files);
    setEnv(c.env);
    // Marker values show that a failed lookup leaves both outputs as they were, so half a pair
    // cannot leak out to the caller.
    std::string trunk = "untouched", head = "untouched";
    const bool found = resolve_audio_encoder_window_pair(trunk, head, root_ + "/lib");
    // The expected result is derived from the table: an empty trunk means that no pair may be
    // found.
    EXPECT_EQ(found, !c.trunk.empty());
    EXPECT_EQ(trunk, c.trunk.empty() ? "untouched" : at(c.trunk));
    EXPECT_EQ(head, c.head.empty() ? "untouched" : at(c.head));
  }
}

// A bare W2V_ONNX has no directory: the working directory is not searched.
TEST_F(Resolver, WindowPairIgnoresABareModelName) {
  files({"/cwd/w2v_trunk32.onnx", "/cwd/w2v_head32.onnx"});
  // The working directory belongs to the whole process, so it is remembered here and put back
  // before the checks.
  const fs::path before = fs::current_path();
  fs::current_path(root_ + "/cwd");
  ::setenv("W2V_ONNX", "w2v.onnx", 1);
  std::string trunk, head;
  // With an empty install directory and HOME unset, the working directory is the one place where
  // the pair exists. A hit here could come from nowhere else.
  const bool found = resolve_audio_encoder_window_pair(trunk, head, "");
  ::setenv("W2V_ONNX", "./w2v.onnx", 1);
  // "./w2v.onnx" names the same file but has a directory part, so now that directory is searched.
  const bool foundWithDir = resolve_audio_encoder_window_pair(trunk, head, "");
  fs::current_path(before);
  EXPECT_FALSE(found);
  EXPECT_TRUE(foundWithDir);
  // The directory part is kept as the caller wrote it and is not made absolute.
  EXPECT_EQ(trunk, "./w2v_trunk32.onnx");
}

// The parser is looser than JSON inside an entry: colons and commas may be missing, numbers may be
// quoted, unknown keys are skipped and a backslash yields the next character as it is. The outer
// key is strict and needs both a colon and a list, or the result is empty.
TEST(ResolverDependencies, ParseTolerantly) {
  // Carries its own comparison with Dependency so that a case can be written as plain braces. The
  // operator is a member, hence the expected value stands on the left below.
  struct Dep {
    std::string id, sha256;
    uint64_t bytes;
    bool operator==(const Dependency& d) const { return id == d.id && sha256 == d.sha256 && bytes == d.bytes; }
  };
  struct Case {
    const char* name;
    std::string text;
    size_t length;  // 0: the whole text
    std::vector<Dep> expected;
  };
  // In "stops at the length", 35 characters cover the complete first entry (it ends at 29) and
  // break off inside the second entry's "id" key. The first is kept and the cut one is dropped.
  const Case cases[] = {
      {"no key", R"({"deps": [{"id": "a"}]})", 0, {}},
      {"key without a list", R"({"dependencies": {"id": "a"}})", 0, {}},
      {"key without a colon", R"({"dependencies" [{"id": "a"}]})", 0, {}},
      {"two entries",
       R"({"format": 1, "dependencies": [ {"id": "audio-encoder-fp32", "sha256": "ab12", "bytes": 123},
           {"id": "x", "bytes": "456", "sha256": "cd"} ]})",
       0,
       {{"audio-encoder-fp32", "ab12", 123}, {"x", "cd", 456}}},
      {"entry without id dropped", R"({"dependencies":[{"sha256":"ab"},{"id":"k"}]})", 0, {{"k", "", 0}}},
      {"blanks, tabs and no colons", "\"dependencies\"\t:\r\n[{\"id\"\t\"a\" \"bytes\"\n77}]", 0, {{"a", "", 77}}},
      {"escaped bytes", R"({"dependencies": [{"id": "a\"b\\c", "sha256": "\e"}]})", 0, {{"a\"b\\c", "e", 0}}},
      {"other keys skipped", R"({"dependencies": [{"name": "n", "id": "a", "size": 9, "bytes": 5}]})", 0,
       {{"a", "", 5}}},
      {"list ends at ]", R"({"dependencies": [{"id": "a"}], "more": [{"id": "b"}]})", 0, {{"a", "", 0}}},
      {"] inside a text does not end", R"({"dependencies": [{"id": "a]"}, {"id": "b"}]})", 0,
       {{"a]", "", 0}, {"b", "", 0}}},
      {"stops at the length", R"({"dependencies": [{"id": "a"}, {"id": "b"}]})", 35, {{"a", "", 0}}},
      {"unquoted value runs to }", R"({"dependencies": [{"id": "a", "bytes": 12}]})", 0, {{"a", "", 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is passed as pointer and length, so the parser has to stop at the length and cannot
    // count on a terminator.
    const std::vector<Dependency> got = parse_dependencies(c.text.data(), c.length ? c.length : c.text.size());
    // Stops the test on a size mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(c.expected[i] == got[i]) << got[i].id << " / " << got[i].sha256 << " / " << got[i].bytes;
    }
  }
  // A null text gives an empty list even when the length claims ten bytes.
  EXPECT_TRUE(parse_dependencies(nullptr, 10).empty());
}

// The preferred id is used when the list has it and it is an audio encoder. Otherwise the first
// audio encoder in list order is taken, so "missing" and "other" both end at the entry with digest
// "1".
TEST(ResolverDependencies, FindAudioEncoder) {
  // The digests are just tags that show which entry was picked.
  const std::vector<Dependency> list = {{"other", "0", 0}, {"audio-encoder-fp32", "1", 0},
                                        {"audio-encoder-fp16", "2", 0}, {"audio-encoder-fp16-window-head", "3", 0}};
  struct Case {
    const char* preferred;
    std::vector<Dependency> deps;
    bool found;
    const char* sha;
  };
  const Case cases[] = {
      {"audio-encoder-fp16", list, true, "2"},
      {"", list, true, "1"},
      {"audio-encoder-fp16-window-head", list, true, "3"},
      {"other", list, true, "1"},  // not an audio encoder: the first one instead
      {"missing", list, true, "1"},
      {"", {{"other", "0", 0}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred);
    // Seeded so that a failed search can be seen to leave the output alone.
    Dependency out{"untouched", "", 0};
    EXPECT_EQ(find_audio_encoder(c.deps, c.preferred, out), c.found);
    EXPECT_EQ(out.sha256, c.sha);
    if (!c.found) {
      EXPECT_EQ(out.id, "untouched");
    }
  }
}

// Lookup order is the store by digest, then the explicit variable for the id's precision, then
// known file names in the search directories. With verify set, a candidate from the last two whose
// digest differs is passed over and the search goes on; a store file is accepted by its name.
TEST_F(Resolver, ResolveDependency) {
  const std::string good = "the model bytes", bad = "other bytes";
  spit(root_ + "/good.bin", good);
  // The digest is computed rather than written out, so the test content can change freely. The
  // size check catches a failed read, which would give an empty string.
  const std::string digest = sha256_file_hex(root_ + "/good.bin");
  ASSERT_EQ(digest.size(), 64u);
  // Has the shape of a digest but does not match the stored bytes, which is how the table shows
  // that store files are not hashed. In a sharded store the first two characters name the
  // subdirectory, here "aa".
  const std::string stored = std::string(64, 'a');
  struct File {
    std::string path, bytes;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::map<std::string, std::string> env;
    Dependency dep;
    bool verify;
    std::string expected;
  };
  // In "digest with a directory" the file /deps/aa/bb exists and is still not returned: a digest
  // is a single name, not a path. The two "names in order" cases use the same files and differ in
  // verify alone, which moves the answer from the first name to the second.
  const Case cases[] = {
      {"store by digest, taken unchecked", {{"/deps/" + stored, bad}}, {{"VANTORIX_DEPS_DIR", "@/deps"}},
       {"audio-encoder-fp32", stored, 0}, true, "@/deps/" + stored},
      {"sharded store below home", {{"/home/.vantorix/deps/aa/" + stored, bad}}, {{"HOME", "@/home"}},
       {"x", stored, 0}, false, "@/home/.vantorix/deps/aa/" + stored},
      {"digest that climbs out of the store", {{"/outside.onnx", good}}, {{"VANTORIX_DEPS_DIR", "@/deps"}},
       {"x", "../outside.onnx", 0}, false, ""},
      {"digest with a directory", {{"/deps/aa/bb", good}}, {{"VANTORIX_DEPS_DIR", "@/deps"}}, {"x", "aa/bb", 0},
       false, ""},
      {"explicit fp16 file matching", {{"/e.onnx", good}}, {{"VANTORIX_AUDIO_ENCODER_FP16", "@/e.onnx"}},
       {"audio-encoder-fp16", digest, 0}, true, "@/e.onnx"},
      {"explicit fp16 file failing the digest", {{"/e.onnx", bad}, {"/lib/a2x_w2v.fp16.onnx", good}},
       {{"VANTORIX_AUDIO_ENCODER_FP16", "@/e.onnx"}}, {"audio-encoder-fp16", digest, 0}, true,
       "@/lib/a2x_w2v.fp16.onnx"},
      {"explicit file unverified", {{"/e.onnx", bad}}, {{"VANTORIX_AUDIO_ENCODER_FP32", "@/e.onnx"}},
       {"audio-encoder-fp32", digest, 0}, false, "@/e.onnx"},
      {"explicit variable of the other precision", {{"/e.onnx", good}}, {{"VANTORIX_AUDIO_ENCODER_FP32", "@/e.onnx"}},
       {"audio-encoder-fp16", "", 0}, false, ""},
      {"names in order, verified", {{"/lib/audio_encoder_fp32.onnx", bad}, {"/lib/models/w2v.onnx", good}}, {},
       {"audio-encoder-fp32", digest, 0}, true, "@/lib/models/w2v.onnx"},
      {"names in order, unverified", {{"/lib/audio_encoder_fp32.onnx", bad}, {"/lib/models/w2v.onnx", good}}, {},
       {"audio-encoder-fp32", digest, 0}, false, "@/lib/audio_encoder_fp32.onnx"},
      {"unknown id", {{"/lib/w2v.onnx", good}}, {}, {"something", "", 0}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Covers each top-level path the cases create. A new case that writes elsewhere has to extend
    // this list, or its files stay for the cases after it.
    for (const char* d : {"/deps", "/home", "/lib", "/outside.onnx", "/e.onnx"}) fs::remove_all(root_ + d);
    for (const File& f : c.files) spit(root_ + f.path, f.bytes);
    setEnv(c.env);
    EXPECT_EQ(resolve_dependency(c.dep, c.verify, root_ + "/lib"), at(c.expected));
  }
}

TEST_F(Resolver, FileDigestMatchesCoreutils) {
  // Two full 65536-byte blocks and 100 bytes more, so reading in chunks has to handle whole blocks
  // and a short tail.
  std::string bytes(65536 * 2 + 100, '\0');
  // The shift term makes the two 65536-byte halves differ by 128 in each byte, so a reader that
  // repeated or swapped them would produce another digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  for (size_t len : {size_t(0), size_t(65536), bytes.size()}) {
    SCOPED_TRACE(len);
    const std::string path = root_ + "/f" + std::to_string(len);
    spit(path, bytes.substr(0, len));
    // sha256sum prints the digest, then the file name; the first 64 characters are the digest.
    EXPECT_EQ(sha256_file_hex(path), runText("sha256sum '" + path + "'").substr(0, 64));
  }
  // Failure is reported as an empty string, which cannot be confused with a 64-character digest.
  EXPECT_EQ(sha256_file_hex(root_ + "/missing"), "");
  EXPECT_EQ(sha256_file_hex(root_), "") << "a directory opens but cannot be read";
}
