// Hive fixtures for the boot-repair tests: the boot files of a copied
// Windows volume built by tests/fixtures/mkhives.sh, and the tools that
// judge them.
#pragma once

#include "bootrepair/tests/bootrepair_testutil.h"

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
