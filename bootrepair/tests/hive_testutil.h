// Hive fixtures for the boot-repair tests: the boot files of a copied
// Windows volume built by tests/fixtures/mkhives.sh, and the tools that
// judge them.
#pragma once

#include "bootrepair/tests/bootrepair_testutil.h"
#include "platform/core/le.h"

namespace brtest {

inline constexpr u32 kSourceSignature = 0x11223344;
inline constexpr u32 kOtherSignature = 0x55667788;

// Boot/BCD, Windows/System32/config/SYSTEM and drivers under `dir`, naming
// the disk of kSourceSignature at `starts` (512-byte sectors).
inline bool makeHives(const std::string& dir, const std::vector<u64>& starts) {
  char args[64];
  std::snprintf(args, sizeof args, " %08x %08x 512", kSourceSignature, kOtherSignature);
  std::string cmd = "bash ";
  cmd += shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkhives.sh");
  cmd += ' ';
  cmd += shellQuote(dir);
  cmd += args;
  for (u64 s : starts) {
    cmd += ' ';
    cmd += std::to_string(s);
  }
  return run(cmd + " >/dev/null 2>&1") == 0;
}

inline std::vector<u8> bytesOf(const std::string& path) {
  const std::string s = testsupport::readFile(path);
  return std::vector<u8>(s.begin(), s.end());
}

inline bool writeBytes(const std::string& path, const std::vector<u8>& b) {
  return testsupport::writeFile(path, std::string(b.begin(), b.end()));
}

// The value's bytes as hivexget gives them.
inline std::vector<u8> hiveValue(const std::string& hive, const std::string& key, const std::string& value) {
  std::string out;
  run("hivexget " + shellQuote(hive) + " " + shellQuote(key) + " " + shellQuote(value), &out);
  return std::vector<u8>(out.begin(), out.end());
}

inline std::string exportOf(const std::string& hive) { return tool("hivexregedit --export " + shellQuote(hive) + " '\\'"); }

// Lines of `b` that `a` lacks, and the other way round, each sorted.
inline std::pair<std::vector<std::string>, std::vector<std::string>> lineDiff(const std::string& a,
                                                                              const std::string& b) {
  auto lines = [](const std::string& t) {
    std::multiset<std::string> s;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) s.insert(l);
    return s;
  };
  std::multiset<std::string> la = lines(a), lb = lines(b);
  std::vector<std::string> gone, added;
  std::set_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(gone));
  std::set_difference(lb.begin(), lb.end(), la.begin(), la.end(), std::back_inserter(added));
  return {gone, added};
}

// The 12 bytes of a MountedDevices value.
inline std::string mountedHex(u32 sig, u64 offset) {
  std::string s;
  char b[4];
  for (int i = 0; i < 4; ++i) std::snprintf(b, sizeof b, "%s%02x", i ? "," : "", (sig >> (8 * i)) & 0xFF), s += b;
  for (int i = 0; i < 8; ++i) std::snprintf(b, sizeof b, ",%02x", static_cast<unsigned>((offset >> (8 * i)) & 0xFF)), s += b;
  return s;
}

}  // namespace brtest

namespace brtest {

inline constexpr const char* kBcdPath = "Boot/BCD";
inline constexpr const char* kSystemPath = "Windows/System32/config/SYSTEM";

// A copied Windows disk: volume 1 (partition 1) holds Boot/BCD, volume 2
// the SYSTEM hive and the drivers, both beside the fixture files; the
// disk's signature is kSourceSignature and the hives name it at the
// partitions' starts.
struct BootDisk {
  std::string image;
  std::vector<LayoutLine> layout;
  std::string sums[2];  // the fixture's checksums of each volume's files
};

inline bool makeBootDisk(const std::string& dir, const std::string& name, const std::string& extra, BootDisk* out) {
  const std::string args = "--align track -s 48M -p ntfs:16M -p ntfs:24M";
  out->image = dir + "/" + name;
  if (!makeDisk(out->image, args)) return false;
  out->layout = layoutOf(out->image);
  if (out->layout.size() != 2) return false;
  const std::string hives = dir + "/" + name + ".hives";
  if (!makeHives(hives, {out->layout[0].start, out->layout[1].start})) return false;
  const std::string boot = hives + ".boot", win = hives + ".win";
  if (run("mkdir -p " + shellQuote(boot) + " " + shellQuote(win) + " && mv " + shellQuote(hives + "/Boot") + " " +
          shellQuote(boot) + " && mv " + shellQuote(hives + "/Windows") + " " + shellQuote(win)) != 0)
    return false;
  if (!makeDisk(out->image, args + " --add 1:" + shellQuote(boot) + " --add 2:" + shellQuote(win) + " " + extra))
    return false;
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", kSourceSignature);
  for (int i = 0; i < 2; ++i) out->sums[i] = out->image + ".p" + std::to_string(i + 1) + ".sha256";
  return run("sfdisk -q --disk-id " + shellQuote(out->image) + " " + id + " >/dev/null 2>&1") == 0;
}

inline u32 diskSignatureOf(const std::string& image) { return le::get32(peek(image, 440, 4).data()); }

// Volume `n` (0 or 1) of `image` at the start the image's own table gives.
inline std::string volumeOf(const std::string& image, u32 n, const std::string& out) {
  std::string dump = tool("sfdisk -d " + shellQuote(image));
  std::vector<std::pair<u64, u64>> parts;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("start=");
    if (at == std::string::npos) continue;
    parts.push_back({std::stoull(line.substr(at + 6)), std::stoull(line.substr(line.find("size=") + 5))});
  }
  if (n >= parts.size()) return std::string();
  extract(image, 512, parts[n].first, parts[n].second, out);
  return out;
}

inline std::string ntfsCat(const std::string& volume, const std::string& path) {
  std::string out;
  if (run("ntfscat " + shellQuote(volume) + " " + shellQuote(path) + " 2>/dev/null", &out) != 0) return "<unreadable>";
  return out;
}

inline bool ntfsClean(const std::string& volume) {
  return run("ntfsfix -n " + shellQuote(volume) + " >/dev/null 2>&1") == 0;
}

// Every file the fixture listed for the volume, but `except`, reads back
// with its checksum; the first that does not is named in `bad`.
inline bool filesMatch(const std::string& volume, const std::string& sums, const std::set<std::string>& except,
                       std::string* bad) {
  std::istringstream in(testsupport::readFile(sums));
  u32 seen = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string sum = line.substr(0, 64), path = line.substr(66);
    if (except.count(path)) continue;
    ++seen;
    std::string got;
    run("ntfscat " + shellQuote(volume) + " " + shellQuote(path) + " 2>/dev/null | sha256sum", &got);
    if (got.substr(0, 64) != sum) {
      *bad = path;
      return false;
    }
  }
  return seen > 10;
}

}  // namespace brtest

namespace brtest {

// A REG_SZ as hivexregedit shows one it leaves undecoded: UTF-16LE bytes
// and a two-byte terminator.
inline std::string utf16Hex(const std::string& text) {
  std::string s;
  char b[8];
  for (unsigned char c : text) std::snprintf(b, sizeof b, "%02x,00,", c), s += b;
  return s + "00,00";
}

// The lines the export of the fixture's SYSTEM hive loses and gains when
// the values naming partitions 0 and 1 at `was` move to `now` of the new
// signature and the drivers pciide and atapi are enabled; each sorted.
inline std::pair<std::vector<std::string>, std::vector<std::string>> systemChanges(u32 newSignature, const u64 was[2],
                                                                                  const u64 now[2]) {
  std::vector<std::string> gone = {"\"Start\"=dword:00000003", "\"Start\"=dword:00000003"};
  std::vector<std::string> added = {
      "\"Start\"=dword:00000000",
      "\"Start\"=dword:00000000",
      "[\\ControlSet002\\Control\\CriticalDeviceDatabase\\pci#cc_0101]",
      "\"ClassGUID\"=hex(1):" + utf16Hex("{4D36E96A-E325-11CE-BFC1-08002BE10318}"),
      "\"Service\"=hex(1):" + utf16Hex("pciide"),
      "\"ImagePath\"=hex(1):" + utf16Hex("system32\\drivers\\pciide.sys"),
      "",
  };
  for (int i = 0; i < 2; ++i) {
    const std::string names[2] = {std::string("\"\\\\??\\\\Volume{") + char('0' + i) + "}\"=hex(3):",
                                  std::string("\"\\\\DosDevices\\\\") + char('C' + i) + ":\"=hex(3):"};
    for (const std::string& n : names) {
      gone.push_back(n + mountedHex(kSourceSignature, was[i]));
      added.push_back(n + mountedHex(newSignature, now[i]));
    }
  }
  std::sort(gone.begin(), gone.end());
  std::sort(added.begin(), added.end());
  return {gone, added};
}

}  // namespace brtest

namespace brtest {

// The two hive files as the field's tools read them from an image.
struct Hives {
  std::string bcd, system;
  bool operator==(const Hives&) const = default;
};

inline Hives hivesOf(const std::string& image, const std::string& scratch) {
  return Hives{ntfsCat(volumeOf(image, 0, scratch + "/hv0"), kBcdPath),
               ntfsCat(volumeOf(image, 1, scratch + "/hv1"), kSystemPath)};
}

// Both volumes of `image` pass ntfsfix and every fixture file but the
// hives holds its checksum.
inline void expectVolumesSound(const std::string& image, const BootDisk& disk, const std::string& scratch) {
  std::string bad;
  for (u32 n = 0; n < 2; ++n) {
    const std::string v = volumeOf(image, n, scratch + "/sv" + std::to_string(n));
    EXPECT_TRUE(ntfsClean(v)) << "volume " << n;
    EXPECT_TRUE(filesMatch(v, disk.sums[n], {kBcdPath, kSystemPath}, &bad)) << bad;
  }
}

// After the step on `image`: its table names signature `sig`; the BCD's
// device elements of the disk name `sig` and the partitions' new byte
// offsets `now` (the other disk's stays); the SYSTEM hive differs from
// `originalSystem` only in the lines the edit changes.
inline void expectBootFilesFollow(const std::string& image, const std::string& originalSystem,
                                  const std::string& scratch, u32 sig, const u64 was[2], const u64 now[2]) {
  char id[32];
  std::snprintf(id, sizeof id, "label-id: 0x%08x", sig);
  EXPECT_NE(tool("sfdisk -d " + shellQuote(image)).find(id), std::string::npos);
  const Hives after = hivesOf(image, scratch);
  const std::string bcd = scratch + "/bcd.out", system = scratch + "/system.out";
  ASSERT_TRUE(testsupport::writeFile(bcd, after.bcd));
  ASSERT_TRUE(testsupport::writeFile(system, after.system));
  auto expectElement = [&](const char* object, u32 s, u64 offset) {
    const std::vector<u8> e = hiveValue(bcd, std::string("\\Objects\\") + object + "\\Elements\\11000001", "Element");
    ASSERT_EQ(e.size(), 88u) << object;
    EXPECT_EQ(le::get32(&e[56]), s) << object;
    EXPECT_EQ(le::get64(&e[32]), offset) << object;
  };
  expectElement("{first}", sig, now[0]);
  expectElement("{os0}", sig, now[1]);
  expectElement("{otherdisk}", kOtherSignature, was[0]);
  EXPECT_EQ(lineDiff(exportOf(originalSystem), exportOf(system)), systemChanges(sig, was, now));
}

}  // namespace brtest

