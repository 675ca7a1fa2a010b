// The devices the registry hands out: a drive (a whole medium) and a volume
// (a partition of a drive, a partition node, or a host directory without
// sectors), with the texts they answer about themselves.
#pragma once

#include "platform/blockdev/device_info.h"
#include "platform/blockdev/device_registry.h"

namespace Orvane14 {

// What /sys/block tells about a host disk.
struct DriveDescription {
  std::string description = "N/A";
  std::string vendor = "N/A";
  std::string serial = "N/A";
  std::string revision = "N/A";
  ControllerText controller;
};
DriveDescription describeDrive(const RegistryDrive& drive);

class DriveDev : public HostBlockDev {
 public:
  static Ref<DriveDev> create(const RegistryDrive& drive, bool hosted);

  Ref<String> controller() override;
  Ref<String> description() override;
  Ref<String> serial() override;
  Ref<String> vendor() override;
  // Hosted: the information text; on the boot system the firmware revision.
  Ref<String> firmware() override;

 protected:
  void update() override;

 private:
  DriveDev(HostMedium medium, const RegistryDrive& drive, bool hosted);
  RegistryDrive drive_;
  bool hosted_;
  DriveDescription text_;
};

class VolumeDev : public HostBlockDev {
 public:
  static Ref<VolumeDev> create(const RegistryVolume& volume, const RegistryDrive* drive);

  // A volume without sectors (a directory) reports block size 0, as the
  // program expects of a place that only holds images.
  Ref<String> controller() override;
  Ref<String> description() override;
  Ref<String> firmware() override;
  u32 supportedFlags() override;

  // The information text's fields as they stand now (tests and the Windows
  // services read them).
  DeviceInfoText info();

 protected:
  void dismount() override;
  void update() override;
  bool mayLock() override;

 private:
  VolumeDev(HostMedium medium, const RegistryVolume& volume, const RegistryDrive* drive);
  RegistryVolume volume_;
  bool removable_ = false;
  std::string controller_;
};

}  // namespace Orvane14
