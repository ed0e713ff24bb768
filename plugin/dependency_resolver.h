// Finding the shared audio-encoder models outside the bundle: beside the plug-in's library,
// under a models root, in well-known system places or the user's directory. Also a
// content-addressed lookup by SHA-256 digest for bundles that list their dependencies.
//
//   std::string w2v = resolve_shared_audio_encoder(install_dir);   // "" when none is found
//   std::string trunk, head;
//   if (resolve_audio_encoder_window_pair(trunk, head, install_dir)) { /* both set */ }
//
// Nothing here reports an error: a search that finds nothing gives "" or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorix::engine::container {

struct Dependency {
  std::string id;      // asset id, e.g. "audio-encoder-fp32"
  std::string sha256;  // expected digest, 64 lower-case hex digits; may be empty
  uint64_t bytes = 0;  // expected size, 0 when not given
};

// Path of the long-window audio-encoder model: VANTORIX_W2V_ONNX when it names a regular
// file, else the first accepted file name listed in a shared asset directory; "" when none.
std::string resolve_shared_audio_encoder(const std::string& install_dir);

// Finds a short-window trunk and head of the same naming scheme beside VANTORIX_W2V_ONNX,
// beside W2V_ONNX, or in a shared asset directory. True with both set; false leaves them as
// they were.
bool resolve_audio_encoder_window_pair(std::string& trunk, std::string& head, const std::string& install_dir);

// True for a file name accepted as a long-window audio-encoder model; false for NULL or "".
bool is_audio_encoder_filename(const char* name);

// Accepted file names of an audio-encoder asset id in preference order; none for other ids.
std::vector<std::string> canonical_filenames(const std::string& id);

// Directories searched for shared models, in order, whether or not they exist.
std::vector<std::string> shared_asset_dirs(const std::string& install_dir);

// Directories of the content-addressed dependency store, in order.
std::vector<std::string> dependency_store_dirs();

// The manifest's "dependencies" list, found by a tolerant scan of length bytes of text (no
// terminator needed). Objects without an id are dropped.
std::vector<Dependency> parse_dependencies(const char* text, size_t length);

// True for the four audio-encoder asset ids.
bool is_audio_encoder_id(const std::string& id);

// Copies out the audio-encoder dependency with the preferred id, else the first one. False
// when the list has none.
bool find_audio_encoder(const std::vector<Dependency>& deps, const std::string& preferred, Dependency& out);

// Path of the dependency's file from the store (by digest), an explicit variable or a shared
// asset directory; with verify, files outside the store must match the digest. "" when none.
std::string resolve_dependency(const Dependency& dep, bool verify, const std::string& install_dir);

// SHA-256 of the file as 64 lower-case hex digits; "" when it cannot be opened or read.
std::string sha256_file_hex(const std::string& path);

}  // namespace vantorix::engine::container
