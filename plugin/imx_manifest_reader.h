// Reader and unpacker of the packed bundle container (.imx): a header, a table of named
// byte ranges and the raw bytes they point at; no compression, checksum or alignment.
//
//   if (imx_is_container(path)) {
//     int rc = imx_extract_all(path, dir);   // 0, or 1/2 with nothing of the container left in dir
//   }
//   std::vector<uint8_t> manifest;
//   imx_read_manifest(path, manifest);       // also reads <dir>/manifest.json when path is a directory
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorix::engine::container {

// Results of every call below that returns an int.
enum ImxStatus : int {
  kImxOk = 0,
  kImxBadArgument = 1,  // NULL or empty argument, a path that cannot be opened, not a regular file
  kImxBadFormat = 2,    // malformed container, or an input/output failure
};

struct ImxEntry {
  std::string name;
  uint64_t offset = 0;  // from the start of the container file
  uint64_t size = 0;
};

// True when path is a regular file that starts with the magic "IMX\0" and version 2.
// The entry table is not looked at.
bool imx_is_container(const char* path);

// Unpacks every entry of the container at path below output_dir (created when missing).
// The whole table is validated first: bounds, names, and a total size no larger than the
// container itself; a refusal writes nothing. When a write fails midway, the files and
// directories this call created are removed again. Returns 0, 1 or 2.
int imx_extract_all(const char* path, const char* output_dir);

// Reads the entry called name (the last one when several match) into out. When path is a
// directory, reads the regular file path/name instead. A missing entry or member gives 0
// with out empty; a name that could leave the directory gives 1. out is cleared on failure.
int imx_read_entry(const char* path, const char* name, std::vector<uint8_t>& out);

// imx_read_entry(path, "manifest.json", out).
int imx_read_manifest(const char* path, std::vector<uint8_t>& out);

// The container's table in file order; out is empty on failure. Returns 0, 1 or 2.
int imx_list_entries(const char* path, std::vector<ImxEntry>& out);

}  // namespace vantorix::engine::container
