// Drive images made and restored as a user runs them (`vortaly -MODE:D2I`,
// then `-MODE:I2D`), over fixture disk images named through VORTALY_DRIVES
// and an image place in a host directory: what the restore writes, and
// that every image the program reports made restores.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/app_testutil.h"
#include "tests/support/testsupport.h"

using testsupport::run;
using testsupport::shellQuote;

namespace {

using apptest::le32;
using apptest::layoutOf;
using apptest::Outcome;
using apptest::Part;
using apptest::tablePartitions;

// Runs the program in `dir` with these drives, this image place (letter P)
// and these words; no other VORTALY_ setting reaches it.
Outcome vortaly(const std::string& dir, const std::vector<std::string>& drives, const std::string& place,
                const std::vector<std::string>& args) {
  Outcome r;
  r.status = run(apptest::programCommand(VORTALY_PROGRAM, dir, apptest::driveList(drives), "P=" + place, args) +
                     " 2>&1",
                 &r.out);
  return r;
}

// The sectors of a disk image's partition table: sector 0 and every
// extended boot record of its chain.
std::vector<unsigned long> tableSectors(const std::string& disk) {
  std::vector<unsigned long> sectors{0};
  const std::string all = testsupport::readFile(disk);
  if (all.size() < 512) return sectors;
  for (int e = 0; e < 4; ++e) {
    const size_t p = 446 + 16 * e;
    const unsigned char type = static_cast<unsigned char>(all[p + 4]);
    if (type != 0x05 && type != 0x0F && type != 0x85) continue;
    const unsigned long ext = le32(all, p + 8);
    unsigned long ebr = ext;
    for (int guard = 0; guard < 64 && (ebr + 1) * 512 <= all.size(); ++guard) {
      sectors.push_back(ebr);
      const size_t link = ebr * 512 + 446 + 16;
      const unsigned char lt = static_cast<unsigned char>(all[link + 4]);
      if (lt != 0x05 && lt != 0x0F && lt != 0x85) break;
      const unsigned long next = ext + le32(all, link + 8);
      if (next <= ebr) break;
      ebr = next;
    }
  }
  return sectors;
}

}  // namespace

// A drive of primary FAT12, FAT32 and NTFS partitions and logical ext4 and
// FAT16 volumes, laid out on tracks, imaged and restored onto a larger
// drive that gets a layout of its own, on cylinder boundaries, so that the
// partitions move (a drive laid out on whole mebibytes keeps its layout): every
// file of every volume reads back with its checksum, and the restore wrote
// nothing outside the new layout (its boot area in front of the first
// partition, its partitions and its extended boot records): every other
// sector of the target, filled with 0xA5 before, still holds it.
TEST(ImageLayoutCli, MovedPartitionsGetEveryFileAndNothingOutsideTheirLayout) {
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img"), target = dir.file("target.img"), place = dir.file("place");
  ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                shellQuote(src) +
                " -s 80M --align track -p fat12:2M -p fat32:36M -p ntfs:8M -l ext4:8M -l fat16:8M >/dev/null 2>&1"),
            0);
  const std::vector<Part> parts = layoutOf(src);
  ASSERT_EQ(parts.size(), 5u);
  constexpr unsigned long kTargetSectors = 128ul * 2048;
  ASSERT_EQ(run("head -c " + std::to_string(kTargetSectors * 512) + " /dev/zero | tr '\\000' '\\245' > " +
                shellQuote(target) + " && mkdir " + shellQuote(place)),
            0);

  Outcome made = vortaly(dir.path(), {src, target}, place,
                         {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:disk", "-TIMESTAMP:OFF"});
  ASSERT_EQ(made.status, 0) << made.out;
  Outcome restored =
      vortaly(dir.path(), {src, target}, place, {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:disk", "-DSTDRV:1", "-VERIFY:ON"});
  EXPECT_EQ(restored.status, 0) << restored.out;

  const auto table = tablePartitions(target);
  ASSERT_EQ(table.size(), parts.size()) << restored.out;
  bool moved = false;
  for (size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(parts[k].fs);
    moved = moved || table[k].first != parts[k].start;
    const std::string sums = src + ".p" + std::to_string(parts[k].n) + ".sha256";
    EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                  shellQuote(target) + " " + std::to_string(table[k].first) + " " + std::to_string(table[k].second) +
                  " " + parts[k].fs + " " + shellQuote(sums) + " >/dev/null 2>&1"),
              0)
        << "at sector " << table[k].first << "\n"
        << restored.out;
  }
  EXPECT_TRUE(moved) << "the layout did not move the partitions";

  std::vector<bool> inLayout(kTargetSectors, false);
  for (unsigned long s = 0; s < table.front().first; ++s) inLayout[s] = true;  // the boot area
  for (const auto& [start, size] : table)
    for (unsigned long s = start; s < start + size && s < kTargetSectors; ++s) inLayout[s] = true;
  const std::vector<unsigned long> records = tableSectors(target);
  EXPECT_EQ(records.size(), 3u) << "sector 0 and two extended boot records";
  for (unsigned long s : records)
    if (s < kTargetSectors) inLayout[s] = true;
  const std::string all = testsupport::readFile(target);
  ASSERT_EQ(all.size(), kTargetSectors * 512);
  const std::string filler(512, '\xA5');
  std::vector<unsigned long> written;
  for (unsigned long s = 0; s < kTargetSectors; ++s) {
    if (inLayout[s]) continue;
    if (all.compare(s * 512, 512, filler) != 0) written.push_back(s);
  }
  EXPECT_TRUE(written.empty()) << written.size() << " sectors outside the layout written, the first at "
                               << written.front();

  // Restored again onto that drive, one sector of an NTFS file unreadable
  // there: the verify names the volume and the file.
  const auto& ntfs = table[2];
  std::string lcn, clusterBytes;
  ASSERT_EQ(run("dd if=" + shellQuote(target) + " of=" + shellQuote(dir.file("ntfs.vol")) + " bs=512 skip=" +
                    std::to_string(ntfs.first) + " count=" + std::to_string(ntfs.second) +
                    " status=none && ntfscluster -F /big.bin " + shellQuote(dir.file("ntfs.vol")) +
                    " 2>/dev/null | awk '/VCN +LCN/ {getline; print $2; exit}'",
                &lcn),
            0);
  ASSERT_EQ(run("ntfsinfo -m " + shellQuote(dir.file("ntfs.vol")) +
                    " 2>/dev/null | awk '/Cluster Size:/ {print $3; exit}'",
                &clusterBytes),
            0);
  ASSERT_FALSE(lcn.empty());
  ASSERT_FALSE(clusterBytes.empty());
  const unsigned long bad = ntfs.first + (std::stoul(lcn) + 1) * (std::stoul(clusterBytes) / 512);
  Outcome checked = vortaly(dir.path(), {src, target + "#bad=" + std::to_string(bad)}, place,
                            {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:disk", "-DSTDRV:1", "-VERIFY:ON"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  const std::string named = "from sector " + std::to_string(bad) + " could not be read back, in the volume at sector " +
                            std::to_string(ntfs.first);
  EXPECT_NE(checked.out.find(named), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("in the file /big.bin"), std::string::npos) << checked.out;
}

// Fifty images of a small drive made one after another and each restored,
// in each mode: every image the program reports made restores, and the
// restored drive is the source byte for byte past block 0 (where the disk
// signature is new and a rebuilt table may write its own CHS bytes). The
// modes run side by side, each with a drive, a target and a place of its
// own; within a mode every image is made and restored after the one before.
TEST(ImageLayoutCli, EveryImageReportedMadeRestores) {
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img");
  ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                shellQuote(src) + " -s 4M -p fat12:2M >/dev/null 2>&1"),
            0);
  struct Mode {
    const char* what;
    std::vector<std::string> words;
    int restoredWhole = 0;
    std::string failure;  // the first round that went wrong, with the program's words
  };
  std::vector<Mode> modes = {
      {"raw", {"-RAW:ON"}, 0, {}},
      {"plain", {}, 0, {}},
      {"compressed", {"-COMPRESSION:ON"}, 0, {}},
  };
  constexpr int kRounds = 50;
  auto rounds = [&](Mode& m) {
    const std::string own = dir.file(m.what), source = own + "/src.img", target = own + "/target.img",
                      place = own + "/place";
    if (run("mkdir -p " + shellQuote(place) + " && cp --sparse=always " + shellQuote(src) + " " +
            shellQuote(source)) != 0) {
      m.failure = "no drive of its own";
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = std::string(m.what) + std::to_string(i);
      std::vector<std::string> create{"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:" + name, "-TIMESTAMP:OFF"};
      create.insert(create.end(), m.words.begin(), m.words.end());
      run("rm -f " + shellQuote(target) + " && truncate -s 4M " + shellQuote(target));
      const Outcome made = vortaly(own, {source, target}, place, create);
      const Outcome restored = made.status == 0 ? vortaly(own, {source, target}, place,
                                                          {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:" + name, "-DSTDRV:1"})
                                                : Outcome{};
      const bool same =
          restored.status == 0 && run("cmp -s -i 512 " + shellQuote(source) + " " + shellQuote(target)) == 0;
      run("rm -rf " + shellQuote(place + "/Vortaly Images/" + name) + "*");
      if (!same) {
        m.failure = "round " + std::to_string(i) + ": made with status " + std::to_string(made.status) +
                    ", restored with status " + std::to_string(restored.status) + "\n" + made.out + "\n" +
                    restored.out;
        return;
      }
      ++m.restoredWhole;
    }
  };
  std::vector<std::thread> workers;
  for (Mode& m : modes) workers.emplace_back(rounds, std::ref(m));
  for (std::thread& w : workers) w.join();
  for (const Mode& m : modes) EXPECT_EQ(m.restoredWhole, kRounds) << m.what << ": " << m.failure;
}
