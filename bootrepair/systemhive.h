// The SYSTEM hive of a Windows volume: the values of MountedDevices name
// a volume by disk signature and partition offset (12 bytes of binary: u32
// signature, u64 offset in bytes), and the storage drivers a copied system
// needs may have to be started at boot.
//
// The hive is edited with hivex on a copy in memory: its bytes go into an
// anonymous memory file that hivex opens by its /proc path, the edit is
// committed into a second one, and that result is opened again and read
// back before anything is written to the volume.
#pragma once

#include <hivex.h>

#include <functional>
#include <string>
#include <vector>

#include "bootrepair/volumefiles.h"

namespace Orvane14 {

// The path of "WINDOWS/SYSTEM32/CONFIG/SYSTEM", each name found without
// regard to case and spelt as on disk; empty when one is missing, or when
// a directory on the way cannot be read, which `unreadable` (when given)
// then names.
std::string findSystemHive(VolumeFiles& files, std::string* unreadable = nullptr);
// Whether "WINDOWS/SYSTEM32/DRIVERS/<name>" exists; false also when a
// directory on the way cannot be read, which `unreadable` then names.
bool driverFileExists(VolumeFiles& files, const std::string& name, std::string* unreadable = nullptr);

// A REG_SZ value as Windows reads it: UTF-16LE with a two-byte terminator.
std::vector<u8> registryString(const std::string& text);

// Sets one value on a node: an existing value of the same key is replaced
// in its place, otherwise the value is appended; the node's other values
// stay as they are. `changed` (when given) tells whether the stored value
// differed. False when hivex refused.
bool setHiveValue(hive_h* h, hive_node_h node, const hive_set_value& value, bool* changed = nullptr);

class SystemHive : public virtual Object {
 public:
  using DriverCheck = std::function<bool(const std::string& fileName)>;
  // Opens the hive `bytes` (read from `path`, named in messages), runs the
  // driver edit when asked and collects the values of MountedDevices. See
  // isOpen() and failed().
  static Ref<SystemHive> create(const std::vector<u8>& bytes, const std::string& path, u32 oldSignature,
                                u32 newSignature, bool adjustDriver, DriverCheck driverExists);
  ~SystemHive() override;

  bool isOpen() const noexcept { return h_ != nullptr; }
  // The hive is damaged or an edit failed: nothing of it may be written.
  bool failed() const noexcept { return failed_; }
  const std::string& reason() const noexcept { return reason_; }
  bool driversChanged() const noexcept { return driversChanged_; }
  bool modified() const noexcept { return modified_ || driversChanged_; }

  // Rewrites the collected values naming the old signature and `oldOffset`.
  void adjustMountedDevice(u64 oldOffset, u64 newOffset);

  // When something changed: sets back the changed values, commits into a
  // second memory file, checks that result and reads the edits back.
  // True with `out` holding the new hive; false when nothing changed
  // (failed() false) or the result does not check out (failed() true).
  bool prepare(std::vector<u8>* out);
  void close();

 private:
  struct Value {
    std::string key;
    u32 type = 0;  // as stored, which may be no hive_type
    std::vector<u8> data;
    bool changed = false;
  };
  // A value that the edit set and that must read back from the result.
  struct Expected {
    std::vector<std::string> path;
    std::string key;
    hive_type type;
    std::vector<u8> data;
  };
  SystemHive(std::string path, u32 oldSignature, u32 newSignature)
      : path_(std::move(path)), oldSignature_(oldSignature), newSignature_(newSignature) {}
  void open(const std::vector<u8>& bytes, bool adjustDriver, const DriverCheck& driverExists);
  void fail(std::string reason);
  bool collect(hive_node_h node);
  bool verify(int fd);
  friend class MBRHelperImpl;
  // Sets one value and expects it back from the result; `driver` marks an
  // edit of the driver settings.
  bool set(hive_node_h node, const std::vector<std::string>& path, const std::string& key, hive_type type,
           const std::vector<u8>& data, bool driver = true);

  std::string path_;
  u32 oldSignature_, newSignature_;
  int in_ = -1;
  hive_h* h_ = nullptr;
  hive_node_h mounted_ = 0;
  std::vector<Value> values_;
  std::vector<Expected> expected_;
  bool modified_ = false;
  bool driversChanged_ = false;
  bool failed_ = false;
  std::string reason_;
};

}  // namespace Orvane14
