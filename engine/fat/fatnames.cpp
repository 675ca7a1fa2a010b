/*
 * Converts between file names and the byte forms of FAT directory entries, and packs dates and
 * times. For a new name, `generateShortName` reduces it with `shortNameBasis` and tries numbered
 * tails until the caller's `taken` reports one free; `shortNameBytes` lays such a name out in 11
 * bytes. The checksum of those bytes goes into each long-name piece and ties the pieces to their
 * short entry.
 */
#include "engine/fat/fatnames.h"

#include <cstring>

#include "platform/core/le.h"

namespace Orvane14::fat {

namespace {

char upperAscii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The marks a short name may hold besides A-Z and 0-9.
constexpr std::string_view kShortNameMarks = ".$%-_@~`!(){}^#&";

bool shortNameChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kShortNameMarks.find(c) != std::string_view::npos;
}

}  // namespace

u8 shortNameChecksum(const u8* name11) noexcept {
  u8 sum = 0;
  // Rotates the sum right by one bit before adding each byte, so the order of the characters
  // counts too; a sum of 0x01 rotates to 0x80.
  for (u32 i = 0; i < 11; ++i) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

std::string shortNameText(const u8* name11, bool volumeLabel, u8 caseFlags) {
  if (volumeLabel) {
    // A label uses all 11 bytes as one text without a dot, so only its trailing blanks are
    // dropped.
    std::string s(reinterpret_cast<const char*>(name11), 11);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  auto lowered = [](u8 c, bool lower) {
    return static_cast<char>(lower && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  std::string s;
  for (u32 i = 0; i < 8 && name11[i] != ' '; ++i) {
    u8 c = name11[i];
    // Undoes the swap made by `shortNameBytes`.
    if (i == 0 && c == de::kKanjiE5) c = 0xE5;
    s += lowered(c, caseFlags & de::kCaseLowerName);
  }
  if (name11[8] != ' ') {
    s += '.';
    for (u32 i = 8; i < 11 && name11[i] != ' '; ++i) s += lowered(name11[i], caseFlags & de::kCaseLowerExt);
  }
  return s;
}

bool sameName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
  return true;
}

ShortNameBasis shortNameBasis(std::string_view name) {
  ShortNameBasis r;
  for (char c : name) r.upper += upperAscii(c);
  std::string kept;
  size_t i = 0;
  while (i < r.upper.size() && (r.upper[i] == ' ' || r.upper[i] == '.')) ++i;
  for (; i < r.upper.size(); ++i) {
    char c = r.upper[i];
    if (c == ' ') continue;
    if (shortNameChar(c)) {
      kept += c;
    } else {
      kept += '_';
      r.changed = true;
    }
  }
  // The stem ends at the first dot but the extension starts after the last: A.TAR.GZ gives A.GZ.
  size_t first = kept.find('.');
  size_t last = kept.rfind('.');
  r.basis = kept.substr(0, first == std::string::npos ? 8 : std::min<size_t>(first, 8));
  if (first != std::string::npos) {
    r.basis += '.';
    r.basis.append(kept, last + 1, 3);
  }
  return r;
}

std::string shortNameWithTail(std::string_view basis, u32 k) {
  std::string digits = std::to_string(k);
  size_t dot = basis.find('.');
  std::string_view stem = basis.substr(0, dot);
  // Stem, tilde and digits together must fit in 8 characters: LONGFILE with 12 becomes LONGF~12.
  size_t keep = digits.size() >= 7 ? 0 : 7 - digits.size();
  std::string out(stem.substr(0, keep));
  out += '~';
  out += digits;
  if (dot != std::string_view::npos) out += basis.substr(dot);
  return out;
}

std::string generateShortName(std::string_view name, const std::function<bool(std::string_view)>& taken) {
  ShortNameBasis b = shortNameBasis(name);
  if (b.basis.empty() || b.basis.front() == '.') b.basis.insert(b.basis.begin(), '_');  // nothing usable: one mark
  // The plain basis is used only if nothing but letter case was lost; a.tar.gz gets A~1.GZ even
  // when A.GZ is free.
  if (b.basis == b.upper && !b.changed && !taken(b.basis)) return b.basis;
  for (u32 k = 1; k < 999999; ++k) {
    std::string candidate = shortNameWithTail(b.basis, k);
    if (!taken(candidate)) return candidate;
  }
  // An empty string means failure: every tail tried was taken.
  return {};
}

void shortNameBytes(std::string_view shortName, u8* name11) noexcept {
  std::memset(name11, ' ', 11);
  size_t dot = shortName.rfind('.');
  std::string_view stem = shortName.substr(0, dot);
  for (size_t i = 0; i < stem.size() && i < 8; ++i) name11[i] = static_cast<u8>(stem[i]);
  if (dot != std::string_view::npos) {
    std::string_view ext = shortName.substr(dot + 1);
    if (ext.size() <= 3)
      for (size_t i = 0; i < ext.size(); ++i) name11[8 + i] = static_cast<u8>(ext[i]);
  }
  // A first character 0xE5 would read as a deleted entry.
  if (name11[0] == de::kDeleted) name11[0] = de::kKanjiE5;
}

u32 longNamePieces(std::string_view name) noexcept {
  return static_cast<u32>((name.size() + de::kLfnChars - 1) / de::kLfnChars);
}

void encodeLongNamePiece(std::string_view name, u32 piece, u8 checksum, u8* e) noexcept {
  std::memset(e, 0, de::kSize);
  u32 pieces = longNamePieces(name);
  e[0] = static_cast<u8>((piece + 1) | (piece + 1 == pieces ? de::kLfnLast : 0));
  e[de::kAttributes] = de::kAttrLongName;
  e[de::kLfnChecksum] = checksum;
  size_t from = size_t{piece} * de::kLfnChars;
  for (u32 k = 0; k < de::kLfnChars; ++k) {
    size_t at = from + k;
    // The cast to `u8` stops sign extension from turning a byte such as 0xE9 into 0xFFE9. A zero
    // ends the name and 0xFFFF fills the rest; a name that fills its last piece exactly gets
    // neither.
    u16 unit = at < name.size() ? static_cast<u8>(name[at]) : at == name.size() ? 0x0000 : 0xFFFF;
    le::put16(e + de::kLfnUnitOffsets[k], unit);
  }
}

std::string decodeLongNamePiece(const u8* e) {
  std::string s;
  for (u32 k = 0; k < de::kLfnChars; ++k) {
    u16 unit = le::get16(e + de::kLfnUnitOffsets[k]);
    if (unit == 0x0000 || unit == 0xFFFF) break;
    s += static_cast<char>(unit & 0xFF);
  }
  return s;
}

u16 packDate(u32 year, u32 month, u32 day) noexcept {
  u32 y = year > 1980 ? year - 1980 : 0;
  // Seven bits hold the year, so years after 2107 stay at 2107, and those before 1980 become 1980.
  // 15 March 2024 packs as 44 * 512 + 3 * 32 + 15 = 22639.
  if (y > 127) y = 127;
  return static_cast<u16>(y * 512 + (month & 15) * 32 + (day & 31));
}

u16 packTime(u32 hour, u32 minute, u32 second) noexcept {
  // Seconds are stored in steps of two, so 31 becomes 15 and stands for 30.
  return static_cast<u16>((hour & 31) * 2048 + (minute & 63) * 32 + (second & 63) / 2);
}

}  // namespace Orvane14::fat
