/*
 * Builds and reads the short texts by which drives, volumes and controllers are named and
 * described. The text() methods join fields in a fixed order, and DeviceNames turns numbers into
 * registry names and back, so that parse() accepts just what the three builders can give, apart
 * from letter case. The remaining functions map host file-system names and UTF-8 labels to the
 * program's forms. There is no shared state.
 */
#include "platform/blockdev/device_info.h"

#include <cctype>

namespace Orvane14 {

namespace {

// Fills the buffer from its end, 16 digits at most for 64 bits plus the terminator. The do-while
// runs once even for 0, which gives "0" and not an empty string.
std::string hex(u64 v) {
  static const char digits[] = "0123456789ABCDEF";
  char buf[17];
  int i = 16;
  buf[i] = '\0';
  do {
    buf[--i] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  return std::string(buf + i);
}

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds only `s`, so `prefix` must be given in upper case.
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (upperAscii(s[i]) != prefix[i]) return false;
  return true;
}

// 1 to 8 hexadecimal digits without a leading zero (except "0" itself).
bool parseHex(std::string_view s, u32* out) {
  // Eight digits are the most that 32 bits hold, so the shift below loses nothing. `*out` is
  // written only on success.
  if (s.empty() || s.size() > 8 || (s.size() > 1 && s[0] == '0')) return false;
  u32 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<u32>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::string DeviceInfoText::text() const {
  std::string t;
  t += firmware;
  t += '\n';
  t += logical ? "logical" : "physical";
  t += '\n';
  for (size_t i = 0; i < extents.size(); ++i) {
    if (i) t += ' ';
    t += std::to_string(extents[i]);
  }
  t += '\n';
  t += std::to_string(number);
  t += '\n';
  t += path;
  t += '\n';
  t += line6;
  t += '\n';
  t += fileSystem;
  t += '\n';
  t += name;
  t += '\n';
  t += std::to_string(sizeMB);
  t += '\n';
  t += std::to_string(freeMB);
  t += '\n';
  t += std::to_string(driveType);
  return t;
}

std::string ControllerText::text() const {
  return bus + "/" + hex(slot) + "/" + hex(pciBus) + "/" + hex(pciDevice) + "/" + hex(pciFunction) +
         "/" + hex(vendorId) + "/" + hex(deviceId);
}

std::string DeviceNames::physical(u32 n) { return "W32_PHYS_BD" + hex(n); }
std::string DeviceNames::volume(u32 letter) { return "W32_VOL_BD" + hex(letter); }
std::string DeviceNames::boot(u32 n) { return "AHCI" + hex(n / 8) + hex(n % 8) + "0"; }

DeviceNames::Kind DeviceNames::parse(std::string_view name, u32* number) {
  u32 n = 0;
  if (startsWithIgnoreCase(name, "W32_PHYS_BD")) {
    if (!parseHex(name.substr(11), &n)) return Kind::None;
    *number = n;
    return Kind::Physical;
  }
  if (startsWithIgnoreCase(name, "W32_VOL_BD")) {
    // Letter numbers run from 0 to 25: "W32_VOL_BD19" is 25, drive Z, and "W32_VOL_BD1A" is
    // refused.
    if (!parseHex(name.substr(10), &n) || n >= 26) return Kind::None;
    *number = n;
    return Kind::Volume;
  }
  if (startsWithIgnoreCase(name, "AHCI")) {
    // hex(n / 8), then one digit 0..7, then "0".
    std::string_view rest = name.substr(4);
    // "AHCI120" leaves "120": the last 0 is fixed, 2 is the low digit and 1 the high part, so the
    // number is 1 * 8 + 2 = 10.
    if (rest.size() < 3 || rest.back() != '0') return Kind::None;
    char low = rest[rest.size() - 2];
    if (low < '0' || low > '7') return Kind::None;
    u32 high = 0;
    // The bound on `high` keeps high * 8 + 7 within 32 bits.
    if (!parseHex(rest.substr(0, rest.size() - 2), &high) || high > (kAllOnes32 >> 3)) return Kind::None;
    *number = high * 8 + static_cast<u32>(low - '0');
    return Kind::Boot;
  }
  return Kind::None;
}

std::string hostFileSystemName(std::string_view type, std::string_view version) {
  if (type == "vfat") return version == "FAT32" ? "FAT32" : "FAT";
  if (type == "ntfs") return "NTFS";
  if (type == "exfat") return "exFAT";
  return std::string(type);
}

std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
    // C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
    u32 cp = ok ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (cc & 0x3F);
    }
    out += (ok && cp <= 0xFF) ? static_cast<char>(cp) : '?';
    i += ok ? len : 1;
  }
  return out;
}

}  // namespace Orvane14
