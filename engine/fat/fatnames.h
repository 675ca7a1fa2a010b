// Names and time stamps of FAT directory entries: short (8.3) names and
// their numeric tails, long-name pieces, the checksum that ties them to
// their base entry, and the packed date and time. Pure functions, tested by
// tables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/fat/fatdefs.h"

namespace Orvane14::fat {

// The checksum of a base entry's 11 name bytes that each of its long-name
// pieces carries.
u8 shortNameChecksum(const u8* name11) noexcept;

// The readable form of a base entry's 11 name bytes: NAME.EXT without the
// blanks ('.' only when the extension is not blank); a first byte 0x05
// reads as 0xE5. A volume label is its 11 bytes without trailing blanks.
// `caseFlags` is the entry's byte 12, whose bits 0x08 and 0x10 mark a name
// and an extension stored in upper case but written in lower case (an 8.3
// name such as "readme.txt" is kept that way, without a long name).
std::string shortNameText(const u8* name11, bool volumeLabel, u8 caseFlags = 0);

// Compares two names without regard to the case of A to Z.
bool sameName(std::string_view a, std::string_view b) noexcept;

// The 8.3 basis of a long name and whether it had to be changed to get
// there (a character replaced by '_'); `upper` is the upper-case form the
// basis is compared with.
struct ShortNameBasis {
  std::string basis;
  std::string upper;
  bool changed = false;
};
ShortNameBasis shortNameBasis(std::string_view name);

// The numeric-tail candidate k (1 ..) of a basis: "REPORT.TXT", 2 ->
// "REPORT~2.TXT".
std::string shortNameWithTail(std::string_view basis, u32 k);

// The short name of a new entry named `name` in a directory, given whether a
// name is taken there; empty when every candidate is taken.
std::string generateShortName(std::string_view name, const std::function<bool(std::string_view)>& taken);

// The 11 blank-padded name bytes of a short name "NAME.EXT".
void shortNameBytes(std::string_view shortName, u8* name11) noexcept;

// Long-name pieces needed for `name` (13 characters each).
u32 longNamePieces(std::string_view name) noexcept;

// Fills `entry` as piece `piece` (0: the first 13 characters) of `name`,
// with sequence number piece + 1 (plus 0x40 when it is the last piece).
void encodeLongNamePiece(std::string_view name, u32 piece, u8 checksum, u8* entry) noexcept;

// The characters of one piece up to the terminating unit, each unit's low
// byte (names are 8-bit).
std::string decodeLongNamePiece(const u8* entry);

// The packed date ((year - 1980) x 512 + month x 32 + day, year at least
// 1980) and time (hour x 2048 + minute x 32 + second / 2).
u16 packDate(u32 year, u32 month, u32 day) noexcept;
u16 packTime(u32 hour, u32 minute, u32 second) noexcept;

}  // namespace Orvane14::fat
