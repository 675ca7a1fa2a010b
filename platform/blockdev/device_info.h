// The texts a hosted drive or volume answers about itself, and the device
// names of the registry. Pure functions: no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

namespace Orvane14 {

// The information text of a drive or volume on the hosted road: eleven
// lines separated by line feeds, parsed by the program's drive descriptor.
struct DeviceInfoText {
  static constexpr u32 kDriveTypeRemovable = 2;
  static constexpr u32 kDriveTypeFixed = 3;

  std::string firmware = "N/A";   // 1: firmware revision
  bool logical = false;           // 2: "logical" for a volume, "physical" for a drive
  std::vector<u32> extents;       // 3: drive numbers the volume lies on
  u32 number = 0;                 // 4: drive number, or letter number of a volume
  std::string path;               // 5: "E:\" for a volume with a letter
  std::string line6;              // 6: not interpreted by the program
  std::string fileSystem;         // 7: file-system name of a volume
  std::string name;               // 8: model of a drive, label of a volume
  u64 sizeMB = 0;                 // 9
  u64 freeMB = 0;                 // 10
  u32 driveType = 0;              // 11: drive-type code of a volume

  std::string text() const;
};

// "BUS/slot/bus/dev/fn/vendor/device"; the numbers in hexadecimal, 0 when
// unknown.
struct ControllerText {
  std::string bus = "FILE";
  u32 slot = 0;
  u32 pciBus = 0;
  u32 pciDevice = 0;
  u32 pciFunction = 0;
  u32 vendorId = 0;
  u32 deviceId = 0;

  std::string text() const;
};

struct DeviceNames {
  // "W32_PHYS_BD" + hex(n), "W32_VOL_BD" + hex(letter), and on the boot
  // system "AHCI" + hex(n / 8) + hex(n % 8) + "0"; hex digits upper case.
  static std::string physical(u32 n);
  static std::string volume(u32 letter);
  static std::string boot(u32 n);

  enum class Kind { None, Physical, Volume, Boot };
  // Which registry name `name` is (case-insensitive), and its number.
  // Only the canonical spelling matches (no leading zeros, no blanks).
  static Kind parse(std::string_view name, u32* number);
};

// The name a Windows host gives a file system libblkid reports as `type`
// (with its `version`): FAT32, FAT, NTFS, exFAT; others keep the probe's
// name, and an empty type gives an empty name.
std::string hostFileSystemName(std::string_view type, std::string_view version);

// UTF-8 (as the host's tools and libblkid give it) to the platform's
// Latin-1; characters Latin-1 lacks and broken sequences become '?'.
std::string utf8ToLatin1(std::string_view text);

}  // namespace Orvane14
