// FAT volume fixtures for the driver's tests: image files made with
// mkfs.fat, filled and fragmented with mtools, judged by fsck.fat -n and by
// the checksums of every file.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/blockdev/host_blockdev.h"
#include "tests/support/testsupport.h"

namespace fattest {

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

// One volume to make: FAT bits, sector size, sectors per cluster (0: the
// tool's choice) and image size in MiB.
struct VolumeShape {
  const char* name;
  u32 bits;
  u32 sectorSize;
  u32 sectorsPerCluster;
  u32 mebibytes;
};

// Runs an mtools command ("copy", "dir", ...) on `image`.
inline int mt(const std::string& tool, const std::string& image, const std::string& args, std::string* out = nullptr) {
  return run("MTOOLS_SKIP_CHECK=1 m" + tool + " -i " + shellQuote(image) + " " + args + (out ? " 2>&1" : " >/dev/null 2>&1"),
             out);
}

// An empty volume (`label` null: none); false when mkfs.fat refuses it.
inline bool makeVolume(const std::string& image, const VolumeShape& v, const char* label = "VTYFAT") {
  std::string cmd = "rm -f " + shellQuote(image) + " && truncate -s " + std::to_string(v.mebibytes) + "M " +
                    shellQuote(image) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F " + std::to_string(v.bits) +
                    " -S " + std::to_string(v.sectorSize) +
                    (v.sectorsPerCluster ? " -s " + std::to_string(v.sectorsPerCluster) : std::string()) +
                    (label ? std::string(" -n ") + label : std::string()) + " " + shellQuote(image) +
                    " >/dev/null 2>&1";
  return run(cmd) == 0;
}

// Writes `bytes` random bytes to a host file.
inline bool randomFile(const std::string& path, u64 bytes) {
  return run("mkdir -p \"$(dirname " + shellQuote(path) + ")\" && head -c " + std::to_string(bytes) +
             " /dev/urandom > " + shellQuote(path)) == 0;
}

// A tree of files in host directory `tree`, copied onto the volume, then
// fragmented: every other file of a first batch is deleted and a second
// batch fills the holes, so that later files run in several pieces. A
// deleted file's data stays in the free clusters, as on a used disk.
inline bool fillVolume(const std::string& image, const std::string& tree, const std::string& scratch) {
  bool ok = true;
  ok = ok && randomFile(tree + "/readme.txt", 300);
  ok = ok && randomFile(tree + "/empty.dat", 0);
  ok = ok && randomFile(tree + "/Mixed Case Name.Data", 5000);
  ok = ok && randomFile(tree + "/dir/sub/deep.bin", 70000);
  ok = ok && randomFile(tree + "/dir/note.txt", 1234);
  for (int i = 0; i < 24; ++i) ok = ok && randomFile(tree + "/many/entry-with-a-longer-name-" + std::to_string(i) + ".bin", 1 + i * 1777);
  ok = ok && mt("copy", image, "-s -Q " + shellQuote(tree + "/readme.txt") + " " + shellQuote(tree + "/empty.dat") + " " +
                                   shellQuote(tree + "/Mixed Case Name.Data") + " " + shellQuote(tree + "/dir") + " " +
                                   shellQuote(tree + "/many") + " ::/") == 0;
  // Holes: files that are deleted again.
  for (int i = 0; i < 12; ++i) {
    std::string f = scratch + "/hole" + std::to_string(i);
    ok = ok && randomFile(f, 3000 + i * 900);
    ok = ok && mt("copy", image, "-Q " + shellQuote(f) + " ::/hole" + std::to_string(i)) == 0;
  }
  for (int i = 0; i < 12; i += 2) ok = ok && mt("del", image, "::/hole" + std::to_string(i)) == 0;
  // Later files fill the holes and run on past them.
  ok = ok && randomFile(tree + "/frag/big.bin", 300 * 1024 + 123);
  ok = ok && randomFile(tree + "/frag/medium.bin", 40000);
  ok = ok && mt("md", image, "::/frag") == 0;
  ok = ok && mt("copy", image, "-Q " + shellQuote(tree + "/frag/big.bin") + " " + shellQuote(tree + "/frag/medium.bin") +
                                   " ::/frag/") == 0;
  for (int i = 1; i < 12; i += 2) {
    std::string f = scratch + "/hole" + std::to_string(i);
    ok = ok && run("mkdir -p " + shellQuote(tree + "/holes") + " && cp " + shellQuote(f) + " " + shellQuote(tree + "/holes/")) == 0;
  }
  ok = ok && mt("md", image, "::/holes") == 0;
  for (int i = 1; i < 12; i += 2) ok = ok && mt("move", image, "::/hole" + std::to_string(i) + " ::/holes/") == 0;
  // A deleted file whose data stays behind in the free clusters.
  ok = ok && randomFile(scratch + "/gone.bin", 200000);
  ok = ok && mt("copy", image, "-Q " + shellQuote(scratch + "/gone.bin") + " ::/gone.bin") == 0;
  ok = ok && mt("del", image, "::/gone.bin") == 0;
  return ok;
}

// sha256sum lines of every regular file below `dir`, sorted by path.
inline std::string checksums(const std::string& dir) {
  std::string out;
  run("cd " + shellQuote(dir) + " && find . -type f -printf '%P\\n' | LC_ALL=C sort | while IFS= read -r f; do sha256sum \"$f\"; done", &out);
  return out;
}

// The files of the volume, copied out with mcopy, have these checksums.
inline std::string volumeChecksums(const std::string& image, const std::string& into) {
  if (run("rm -rf " + shellQuote(into) + " && mkdir -p " + shellQuote(into)) != 0) return "mkdir failed";
  if (mt("copy", image, "-s -n ::/ " + shellQuote(into)) != 0) return "mcopy failed";
  return checksums(into);
}

// fsck.fat -n finds nothing to say about the volume: exit status 0 and no
// line besides its banner and its summary.
inline ::testing::AssertionResult fsckClean(const std::string& image) {
  std::string out;
  int rc = run("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n " + shellQuote(image) + " 2>&1", &out);
  std::istringstream in(out);
  std::string line, extra;
  while (std::getline(in, line)) {
    if (line.rfind("fsck.fat ", 0) == 0) continue;
    if (line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos) continue;
    extra += line + "\n";
  }
  if (rc == 0 && extra.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fsck.fat -n (status " << rc << "):\n" << out;
}

// The value of a "key: value" or "key=value" line of minfo.
inline std::string minfoValue(const std::string& image, const std::string& key) {
  std::string out;
  mt("info", image, "::", &out);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    while (!v.empty() && (v[0] == ':' || v[0] == '=' || v[0] == ' ')) v.erase(0, 1);
    return v;
  }
  return {};
}

// A device over an image file with `sectorSize` blocks.
inline Ref<BlockDev> imageDevice(const std::string& image, u32 sectorSize) {
  HostMedium m;
  m.path = image;
  m.options.sectorSize = sectorSize;
  return HostBlockDev::create(m);
}

}  // namespace fattest
