// Helpers of the ext tests: volumes made with mke2fs -d at test time, their
// free and bad blocks as dumpe2fs reports them, and the checksums of their
// files as debugfs dumps them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/testsupport.h"

namespace exttest {

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

inline const char* kSbin = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

// A tree of files in `dir`: small, block-edge and multi-group sizes, a
// directory with many entries.
inline bool makeTree(const std::string& dir) {
  std::string q = shellQuote(dir);
  return run("set -e; rm -rf " + q + "; mkdir -p " + q + "/d/sub " + q + "/many; cd " + q +
             "; head -c 1234 /dev/urandom > small; head -c 4097 /dev/urandom > edge;"
             " head -c 3000000 /dev/urandom > big; : > empty; head -c 70000 /dev/urandom > d/sub/deep;"
             " for i in $(seq 1 60); do head -c $((i * 97)) /dev/urandom > many/file-with-a-long-name-$i; done") == 0;
}

// The tree of makeTree and a folder of 3000 small files.
inline bool makeBusyTree(const std::string& dir) {
  std::string q = shellQuote(dir);
  return makeTree(dir) && run("set -e; mkdir -p " + q + "/crowd; head -c 900000 /dev/urandom > " + q +
                              "/crowd.bin; split -b 300 -a 4 " + q + "/crowd.bin " + q + "/crowd/f; rm " + q +
                              "/crowd.bin") == 0;
}

// Removes every other file of /crowd and writes `bytes` of noise as /frag
// into the holes they leave: a large file in many pieces.
inline bool fragment(const std::string& volume, const std::string& scratch, unsigned bytes) {
  std::string q = shellQuote(scratch);
  return run("set -e; head -c " + std::to_string(bytes) + " /dev/urandom > " + q + ".data; " + kSbin +
             "debugfs -R 'ls -p /crowd' " + shellQuote(volume) +
             " 2>/dev/null | awk -F/ 'NF > 5 && $6 ~ /^f/ && (n++ % 2) { print \"rm /crowd/\" $6 }' > " + q +
             ".cmds; echo 'write " + scratch + ".data /frag' >> " + q + ".cmds; " + kSbin + "debugfs -w -f " + q +
             ".cmds " + shellQuote(volume) + " >/dev/null 2>&1") == 0;
}

// mke2fs over `bytes` of `image` from byte `offset` (a partition of a disk
// image, or 0 for a bare volume), filled from `tree`.
inline bool makeExt(const std::string& image, unsigned long long offset, unsigned long long bytes,
                    const std::string& options, const std::string& tree, const std::string& extra = "") {
  std::string cmd = std::string(kSbin) + "mke2fs -q -F " + options + " -d " + shellQuote(tree) +
                    (offset ? " -E offset=" + std::to_string(offset) : std::string()) + " " + extra + " " +
                    shellQuote(image) + " " + std::to_string(bytes / 1024) + "k >/dev/null 2>&1";
  return run(cmd) == 0;
}

// Makes the volume need repairs that a check without questions refuses to
// make (e2fsck -p ends with status 4): /edge claims the first block of /big.
inline bool shareABlock(const std::string& volume) {
  std::string q = shellQuote(volume);
  return run(std::string(kSbin) + "B=$(debugfs -R 'blocks /big' " + q + " 2>/dev/null | awk '{print $1}') && " +
             "[ -n \"$B\" ] && debugfs -w -R \"sif /edge block[5] $B\" " + q + " >/dev/null 2>&1") == 0;
}

// `image`, or the volume at byte `offset` of it, as the ext tools name it.
inline std::string at(const std::string& image, unsigned long long offset) {
  return offset ? image + "?offset=" + std::to_string(offset) : image;
}

inline bool fsckClean(const std::string& volume) {
  return run(std::string(kSbin) + "e2fsck -fn " + shellQuote(volume) + " >/dev/null 2>&1") == 0;
}

// A "Key: value" line of dumpe2fs -h.
inline unsigned long long superField(const std::string& volume, const std::string& key) {
  std::string out;
  run(std::string(kSbin) + "dumpe2fs -h " + shellQuote(volume) + " 2>/dev/null", &out);
  std::smatch m;
  std::regex re("\n" + key + ":\\s+(\\d+)");
  return std::regex_search(out, m, re) ? std::stoull(m[1]) : 0;
}

// Inclusive block ranges "a-b, c" as dumpe2fs prints them.
inline void parseRanges(const std::string& text, std::vector<BlockArea>& out) {
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(' '));
    if (item.empty() || !isdigit(static_cast<unsigned char>(item[0]))) continue;
    size_t dash = item.find('-');
    u64 a = std::stoull(item.substr(0, dash));
    u64 b = dash == std::string::npos ? a : std::stoull(item.substr(dash + 1));
    out.push_back(BlockArea{a, b});
  }
}

// The blocks dumpe2fs calls free, over all groups.
inline std::vector<BlockArea> freeBlocks(const std::string& volume) {
  std::string out;
  run(std::string(kSbin) + "dumpe2fs " + shellQuote(volume) + " 2>/dev/null", &out);
  std::vector<BlockArea> free;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find("  Free blocks: ");
    if (p == std::string::npos) continue;
    parseRanges(line.substr(p + 15), free);
  }
  return free;
}

// The blocks of the bad-blocks inode.
inline std::vector<BlockArea> badBlocks(const std::string& volume) {
  std::string out;
  run(std::string(kSbin) + "dumpe2fs -b " + shellQuote(volume) + " 2>/dev/null", &out);
  std::vector<BlockArea> bad;
  std::istringstream in(out);
  u64 b;
  while (in >> b) bad.push_back(BlockArea{b, b});
  return bad;
}

// Sorted, merged where they touch.
inline std::vector<BlockArea> merged(std::vector<BlockArea> v) {
  std::sort(v.begin(), v.end(), [](const BlockArea& a, const BlockArea& b) { return a.first < b.first; });
  std::vector<BlockArea> out;
  for (const BlockArea& r : v) {
    if (!out.empty() && r.first <= out.back().last + 1) out.back().last = std::max(out.back().last, r.last);
    else out.push_back(r);
  }
  return out;
}

// [0, count) without `holes`.
inline std::vector<BlockArea> complement(const std::vector<BlockArea>& holes, u64 count) {
  std::vector<BlockArea> out;
  u64 from = 0;
  for (const BlockArea& h : merged(holes)) {
    if (h.first > from) out.push_back(BlockArea{from, h.first - 1});
    from = std::max(from, h.last + 1);
  }
  if (from < count) out.push_back(BlockArea{from, count - 1});
  return out;
}

// Block ranges as the device sectors that hold them.
inline std::vector<BlockArea> toSectors(const std::vector<BlockArea>& blocks, u32 blockSize, u32 sectorSize) {
  std::vector<BlockArea> out;
  for (const BlockArea& r : blocks) {
    u64 first = r.first * blockSize / sectorSize;
    u64 end = ((r.last + 1) * blockSize + sectorSize - 1) / sectorSize;
    out.push_back(BlockArea{first, end - 1});
  }
  return merged(out);
}

// Every range the walk yields; fails the test when they do not ascend.
inline std::vector<BlockArea> walk(FileSystem& fs, bool usedOnly = true) {
  std::vector<BlockArea> out;
  fs.reset(usedOnly);
  BlockArea r;
  while (fs.next(&r)) {
    EXPECT_LE(r.first, r.last);
    if (!out.empty()) {
      EXPECT_GT(r.first, out.back().last);
    }
    out.push_back(r);
  }
  return out;
}

// A memory device holding `bytes` of `file` from `offset`.
inline Ref<MemBlockDev> load(const std::string& file, u32 sectorSize, u64 offset = 0, u64 bytes = 0) {
  std::string data = testsupport::readFile(file);
  if (offset > data.size()) return nullptr;
  if (bytes == 0) bytes = data.size() - offset;
  Ref<MemBlockDev> dev = MemBlockDev::create(sectorSize, bytes / sectorSize);
  if (!dev) return nullptr;
  std::memcpy(dev->bytes(), data.data() + offset, std::min<u64>(bytes, data.size() - offset));
  return dev;
}

inline std::string toText(const std::vector<BlockArea>& v) {
  std::string s;
  for (const BlockArea& r : v) s += std::to_string(r.first) + "-" + std::to_string(r.last) + " ";
  return s;
}

// sha256sum lines of every file of the volume, dumped with debugfs, sorted
// by path; empty when the dump fails.
inline std::string fileSums(const std::string& volume, const std::string& scratch) {
  std::string q = shellQuote(scratch);
  if (run("rm -rf " + q + " && mkdir -p " + q + " && " + kSbin + "debugfs -R 'rdump / " + scratch + "' " +
          shellQuote(volume) + " >/dev/null 2>&1") != 0) {
    return std::string();
  }
  std::string out;
  run("cd " + q + " && find . -type f ! -path './lost+found/*' -print0 | sort -z | xargs -0 sha256sum", &out);
  return out;
}

}  // namespace exttest
