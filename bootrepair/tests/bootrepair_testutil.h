// Fixture disks for the boot-repair tests and the tools that judge them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/io/medium.h"
#include "tests/support/partition_testutil.h"
#include "tests/support/testsupport.h"

namespace brtest {

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

// One line of the ".layout" file that the fixture builder leaves beside an image; its type column
// is read but not kept.
struct LayoutLine {
  u32 number;
  u64 start;
  u64 sectors;
  std::string fs;
};

// Builds an image with the fixture builder; false when it fails.
inline bool makeDisk(const std::string& image, const std::string& args) {
  return run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
             shellQuote(image) + " " + args + " >/dev/null 2>&1") == 0;
}

// Stops at the first line that does not yield all five columns, so a caller that needs a certain
// number of partitions has to check the size.
inline std::vector<LayoutLine> layoutOf(const std::string& image) {
  std::vector<LayoutLine> out;
  std::istringstream in(testsupport::readFile(image + ".layout"));
  LayoutLine l;
  std::string type;
  while (in >> l.number >> l.start >> l.sectors >> type >> l.fs) out.push_back(l);
  return out;
}

// The exit status is dropped and stderr joins the result, so a failing command shows up as its
// error text in the caller's comparison.
inline std::string tool(const std::string& command) {
  std::string out;
  run(command + " 2>&1", &out);
  return out;
}

// Feeding the file through stdin keeps its name out of the output, so equal bytes give equal
// strings whatever the path.
inline std::string sha(const std::string& path) { return tool("sha256sum < " + shellQuote(path)); }

// `count` blocks of `blockSize` bytes from `start` copied into `out`.
inline void extract(const std::string& image, u32 blockSize, u64 start, u64 count, const std::string& out) {
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(run("dd if=" + shellQuote(image) + " of=" + shellQuote(out) + " bs=" + std::to_string(blockSize) +
                " skip=" + std::to_string(start) + " count=" + std::to_string(count) + " 2>/dev/null"),
            0);
}

// Writes `bytes` at byte `offset` of the file.
inline void poke(const std::string& path, u64 offset, const std::vector<u8>& bytes) {
  // Opening for both reading and writing keeps the rest of the file, and fails when the file does
  // not exist.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<u8> peek(const std::string& path, u64 offset, u32 length) {
  std::ifstream f(path, std::ios::binary);
  // Filled with zeros first, so a read past the end still gives `length` bytes, the missing ones
  // 0.
  std::vector<u8> out(length, 0);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(out.data()), length);
  return out;
}

}  // namespace brtest
