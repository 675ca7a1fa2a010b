// The partition list of a Drive over fixture images, judged by `sfdisk -d`:
// every data partition the tool reports is listed with its start, size
// and type, numbered in start order (logical ones from 4 in chain order),
// followed by the free-space and whole-disk entries of the scan's rules.
// Damaged tables are made with a few patched bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "drive_testutil.h"
#include "platform/core/le.h"
#include "tests/support/partition_testutil.h"

using namespace Orvane14;
using drivetest::mkdisk;
using drivetest::patch;

namespace {

struct Listed {
  u64 start, count;
  u32 type, number, slot;
  bool synthetic;
  bool operator==(const Listed& o) const {
    return start == o.start && count == o.count && type == o.type && number == o.number && slot == o.slot &&
           synthetic == o.synthetic;
  }
};

std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << l.start << "+" << l.count << " type " << std::hex << l.type << std::dec << " #" << l.number
            << " slot " << l.slot << (l.synthetic ? " pseudo" : "") << "}";
}

std::vector<Listed> listOf(const Ref<Drive>& d) {
  std::vector<Listed> out;
  for (u32 i = 0; i < d->partitionCount(); ++i) {
    Ref<DrivePartition> p = d->partition(i);
    out.push_back({p->startBlock(), p->blockCount(), p->type(), p->number(), p->slotIndex(), p->isSynthetic()});
  }
  return out;
}

// What the tool reports, as the list numbers it: primaries by start from
// 0, logicals from 4 in the tool's order; extended containers are not
// listed. `clipTo` cuts sizes at the disk's end.
std::vector<Listed> fromTool(const std::string& image, u64 clipTo, u32 sectorSize) {
  // sfdisk takes an image file's sectors as 512 bytes; partx is told.
  std::vector<parttest::ToolPartition> t =
      sectorSize == 512 ? parttest::sfdiskDump(image) : parttest::partxShow(image, sectorSize);
  std::vector<parttest::ToolPartition> primaries, logicals;
  for (const auto& p : t) {
    if (p.type == 0x05 || p.type == 0x0F || p.type == 0x85) continue;
    (p.number <= 4 ? primaries : logicals).push_back(p);
  }
  std::stable_sort(primaries.begin(), primaries.end(), [](auto& a, auto& b) { return a.start < b.start; });
  std::vector<Listed> out;
  u32 n = 0;
  for (const auto& p : primaries)
    out.push_back({p.start, std::min(p.sectors, clipTo - p.start), p.type, n++, p.number - 1, false});
  n = 4;
  for (const auto& p : logicals) out.push_back({p.start, std::min(p.sectors, clipTo - p.start), p.type, n++, 0, false});
  return out;
}

struct Pseudo {
  u64 start, end;
  u32 type;
};

struct Case {
  const char* name;
  const char* mkdiskArgs;  // empty: sfdiskScript instead
  const char* sfdiskScript;
  u32 sectorSize;
  // Patches applied after the tool has read the intact table (they break
  // it in ways the tool need not survive).
  std::function<void(const std::string&)> damage;
  bool toolAfterDamage;  // read the tool's view after the patch
  std::vector<Pseudo> pseudo;
};

void swapMbrEntries(const std::string& img) {
  auto a = drivetest::readBytes(img, 446, 16), b = drivetest::readBytes(img, 462, 16);
  ASSERT_TRUE(patch(img, 446, b) && patch(img, 462, a));
}

// The second extended boot record's link entry pointed back at the first:
// a chain of two records that loops.
void loopChain(const std::string& img) {
  // Extended partition in slot 2 (after two primaries); its first record
  // links to the second in its second entry.
  auto ext = drivetest::readBytes(img, 446 + 2 * 16, 16);
  const u64 extStart = le::get32(ext.data() + 8);
  auto link = drivetest::readBytes(img, extStart * 512 + 446 + 16, 16);
  const u64 second = extStart + le::get32(link.data() + 8);
  std::vector<unsigned char> back(16, 0);
  back[4] = 0x05;
  le::put32(back.data() + 8, 0);  // relative to the extended partition: the first record
  le::put32(back.data() + 12, 2048);
  ASSERT_TRUE(patch(img, second * 512 + 446 + 16, back));
}

void hugeCount(const std::string& img) {
  std::vector<unsigned char> count(4);
  le::put32(count.data(), 0x00FFFFFF);
  ASSERT_TRUE(patch(img, 462 + 12, count));
}

}  // namespace

class PartitionScan : public ::testing::TestWithParam<Case> {};

TEST_P(PartitionScan, ListsWhatTheToolReportsPlusFreeSpace) {
  const Case& c = GetParam();
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img");
  if (*c.mkdiskArgs) {
    ASSERT_TRUE(mkdisk(img, c.mkdiskArgs)) << c.mkdiskArgs;
  } else {
    ASSERT_TRUE(parttest::makeImage(img, 16 << 20, c.sfdiskScript));
  }
  const u64 sectors = std::filesystem::file_size(img) / c.sectorSize;
  std::vector<Listed> want;
  if (!c.toolAfterDamage) want = fromTool(img, sectors, c.sectorSize);
  if (c.damage) c.damage(img);
  if (c.toolAfterDamage) want = fromTool(img, sectors, c.sectorSize);
  for (const Pseudo& p : c.pseudo)
    want.push_back({p.start, p.end - p.start, p.type, p.type == kTypeFreeSpace ? static_cast<u32>(want.size()) : 0, 0,
                    true});

  drivetest::Host host(img + (c.sectorSize != 512 ? "#sector=" + std::to_string(c.sectorSize) : std::string()));
  Ref<Drive> d = Drive::create(String::create("W32_PHYS_BD0"));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->blockCount(), sectors);
  EXPECT_EQ(listOf(d), want);
  // A rescan gives the same list; the chain-only scan just the table's
  // data partitions (numbered with the chain's links counted in).
  d->scanPartitions(true);
  auto ranges = [](const std::vector<Listed>& v) {
    std::vector<std::pair<u64, u64>> r;
    for (const Listed& l : v)
      if (!l.synthetic) r.emplace_back(l.start, l.count);
    return r;
  };
  EXPECT_EQ(ranges(listOf(d)), ranges(want));
  EXPECT_EQ(listOf(d).size(), ranges(want).size());
  d->scanPartitions(false);
  EXPECT_EQ(listOf(d), want);
}

INSTANTIATE_TEST_SUITE_P(
    Images, PartitionScan,
    ::testing::Values(
        // Two primaries and the extended one in the master boot record: the
        // logical partition of the second record is number 5.
        Case{"primary_and_logical", "-s 64M --no-fill -p raw:8M -p raw:2M -l raw:2M -l raw:4M", "", 512, nullptr,
             false,
             {{63, 2048, 0x30}, {22528, 24576, 0x30}, {28672, 30720, 0x30}, {38912, 131072, 0x30}}},
        Case{"no_table", "-s 4M --label none", "", 512, nullptr, false, {{0, 8192, 0x31}}},
        Case{"empty_table", "-s 4M --label empty", "", 512, nullptr, false, {{0, 8192, 0x32}}},
        // At sector 63: no free space before it; a 61-sector gap is not listed.
        Case{"track_aligned_at_63", "-s 16M --no-fill --align track -p raw:4M -p raw:2M", "", 512, nullptr, false,
             {{12412, 32768, 0x30}}},
        Case{"sector_4096", "-b 4096 -s 64M --no-fill -p raw:16M -l raw:8M", "", 4096, nullptr, false,
             {{63, 256, 0x30}, {4352, 4608, 0x30}, {6656, 16384, 0x30}}},
        Case{"unsorted_entries", "-s 16M --no-fill -p raw:4M -p raw:4M", "", 512, swapMbrEntries, true,
             {{63, 2048, 0x30}, {18432, 32768, 0x30}}},
        Case{"two_record_loop", "-s 64M --no-fill -p raw:8M -p raw:2M -l raw:2M -l raw:4M", "", 512, loopChain, false,
             {{63, 2048, 0x30}, {22528, 24576, 0x30}, {28672, 30720, 0x30}, {38912, 131072, 0x30}}},
        Case{"entry_past_the_end", "-s 16M --no-fill -p raw:4M -p raw:4M", "", 512, hugeCount, true,
             {{63, 2048, 0x30}}},
        // A gap of exactly 128 sectors is not listed, one of 129 is.
        Case{"gaps_of_128_and_129", "",
             "label: dos\nstart=2048, size=2048, type=83\nstart=4224, size=2048, type=83\nstart=6401, size=2048, "
             "type=83\n",
             512, nullptr, false, {{63, 2048, 0x30}, {6272, 6401, 0x30}, {8449, 32768, 0x30}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The slot each entry came from stays with it when the list is in start
// order.
TEST(PartitionScanSlots, UnsortedEntriesKeepTheirSlots) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(mkdisk(img, "-s 16M --no-fill -p raw:4M -p raw:4M"));
  swapMbrEntries(img);
  drivetest::Host host(img);
  Ref<Drive> d = Drive::create(String::create("W32_PHYS_BD0"));
  ASSERT_TRUE(d);
  ASSERT_GE(d->partitionCount(), 2u);
  EXPECT_EQ(d->partition(0)->startBlock(), 2048u);
  EXPECT_EQ(d->partition(0)->slotIndex(), 1u);
  EXPECT_EQ(d->partition(1)->slotIndex(), 0u);
  const std::string name = d->partition(0)->typeName()->str();
  EXPECT_EQ(name.substr(name.size() - catalogText(94)->length()), catalogText(94)->str());
  EXPECT_FALSE(d->partition(99));
}
