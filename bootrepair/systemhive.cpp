/*
 * Edits a SYSTEM hive wholly in memory and hands back the new bytes, leaving the replacement of
 * the file to the caller. Opening checks the bytes, gives them to hivex through a memory file,
 * makes the optional driver edits and copies the values of MountedDevices into a list. Offset
 * pairs then change that list only; prepare() sets the changed values in the hive, commits to a
 * second memory file and compares the result with every value set. So the order is create,
 * adjustMountedDevice for each pair, then prepare. A failure is remembered and blocks the later
 * steps.
 */
#include "bootrepair/systemhive.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bootrepair/hiveformat.h"
#include "bootrepair/mbrhelperimpl.h"
#include "bootrepair/mounteddevicesformat.h"
#include "engine/enginelog.h"
#include "platform/core/le.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

// No SYSTEM hive of a real system comes near this.
constexpr u64 kSystemHiveLimit = u64{512} << 20;

Ref<CharPrinter> out() { return StdIO::stdOutPrinter(); }

// hivex takes file names, not descriptors, so a memory file is named through /proc: descriptor 7
// becomes "/proc/self/fd/7". The name works only while that descriptor stays open in this process.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An anonymous memory file holding `bytes`; -1 when it cannot be made.
int memoryFile(const std::vector<u8>* bytes) {
  const int fd = memfd_create("vortaly-hive", MFD_CLOEXEC);
  // A null `bytes` asks for an empty file, which prepare() uses as the target of the commit.
  if (fd < 0 || !bytes) return fd;
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    // A write that moves nothing counts as a failure, since retrying it could loop for ever; only
    // an interrupted call is repeated.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

bool readAll(int fd, std::vector<u8>* out) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // The size is bounded before the buffer is allocated, so an absurd length costs no memory.
  if (size < 0 || static_cast<u64>(size) > kSystemHiveLimit || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  out->assign(static_cast<size_t>(size), 0);
  size_t done = 0;
  while (done < out->size()) {
    // Reads at explicit offsets, so the file position plays no part. Reaching the end before the
    // measured size is a failure, not a short result.
    const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The value's type and bytes; false when hivex cannot give them.
// `type` as the hive stores it: a damaged hive may hold any 32-bit figure,
// which hive_type cannot hold, so it is never read back as one.
bool valueOf(hive_h* h, hive_value_h v, u32* type, std::vector<u8>* data) {
  size_t len = 0;
  std::underlying_type_t<hive_type> raw = 0;
  char* bytes = hivex_value_value(h, v, reinterpret_cast<hive_type*>(&raw), &len);
  if (!bytes) return false;
  *type = static_cast<u32>(raw);
  // hivex returns a malloc'd buffer that the caller owns; it is copied out and then released with
  // free.
  data->assign(reinterpret_cast<u8*>(bytes), reinterpret_cast<u8*>(bytes) + len);
  std::free(bytes);
  return true;
}

// Node 0 means not found and is passed through to the end, so a missing link anywhere gives 0. An
// empty path gives `node` itself.
hive_node_h childPath(hive_h* h, hive_node_h node, const std::vector<std::string>& path) {
  for (const std::string& p : path) {
    if (!node) return 0;
    node = hivex_node_get_child(h, node, p.c_str());
  }
  return node;
}

std::vector<u8> dword(u32 v) {
  std::vector<u8> d(4);
  le::put32(d.data(), v);
  return d;
}

}  // namespace

std::string findSystemHive(VolumeFiles& files, std::string* unreadable) {
  return files.walk({"WINDOWS", "SYSTEM32", "CONFIG", "SYSTEM"}, unreadable);
}

bool driverFileExists(VolumeFiles& files, const std::string& name, std::string* unreadable) {
  // An empty result of the walk means that the file was not found; `unreadable` is handed through
  // for the walk to fill.
  return !files.walk({"WINDOWS", "SYSTEM32", "DRIVERS", name}, unreadable).empty();
}

// Registry strings are UTF-16LE with a two-byte terminator. Each input byte becomes one code unit,
// so the text has to be ASCII: "pciide" gives 6 * 2 + 2 = 14 bytes.
std::vector<u8> registryString(const std::string& text) {
  std::vector<u8> d;
  d.reserve(2 * text.size() + 2);
  for (unsigned char c : text) {
    d.push_back(c);
    d.push_back(0);
  }
  d.push_back(0);
  d.push_back(0);
  return d;
}

bool setHiveValue(hive_h* h, hive_node_h node, const hive_set_value& value, bool* changed) {
  if (changed) *changed = false;
  hive_value_h existing = hivex_node_get_value(h, node, value.key);
  if (existing) {
    u32 t = 0;
    std::vector<u8> data;
    // An identical value is success without a change, so repeating an edit does not mark the hive
    // as modified. A value that cannot be read counts as different and is replaced.
    if (valueOf(h, existing, &t, &data) && t == static_cast<u32>(value.t) && data.size() == value.len &&
        std::memcmp(data.data(), value.value, value.len) == 0)
      return true;
    out()->print("found, replace").endl();
  } else {
    out()->print("not found insert").endl();
  }
  // hivex keeps the node's other values and their order, and puts a new
  // key at the end.
  const int res = hivex_node_set_value(h, node, &value, 0);
  out()->print("hivex_node_set_values res = ").print(static_cast<s32>(res)).endl();
  if (res != 0) return false;
  if (changed) *changed = true;
  return true;
}

SystemHive::~SystemHive() { close(); }

void SystemHive::close() {
  // The hive handle goes before the descriptor its file was opened through. Resetting each field
  // makes a second call harmless, as when the destructor follows an explicit close.
  if (h_) hivex_close(h_);
  h_ = nullptr;
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  values_.clear();
}

void SystemHive::fail(std::string reason) {
  // Only the first failure is logged; the stored reason follows the latest one.
  if (!failed_) elog(kLogWarning)->print(path_.c_str()).print(" left as it is: ").print(reason.c_str()).endl();
  failed_ = true;
  reason_ = std::move(reason);
}

// The object is returned even when opening failed; its failed state then makes adjustMountedDevice
// do nothing and prepare answer false.
Ref<SystemHive> SystemHive::create(const std::vector<u8>& bytes, const std::string& path, u32 oldSignature,
                                   u32 newSignature, bool adjustDriver, DriverCheck driverExists) {
  Ref<SystemHive> s(new SystemHive(path, oldSignature, newSignature));
  s->open(bytes, adjustDriver, driverExists);
  return s;
}

void SystemHive::open(const std::vector<u8>& bytes, bool adjustDriver, const DriverCheck& driverExists) {
  // hivex is given only hives that check out whole, and none whose log
  // Windows would replay over the edit.
  const hive::Fault fault = hive::check(bytes.data(), bytes.size());
  if (fault != hive::Fault::None) return fail(std::string("damaged hive: ") + hive::faultText(fault));
  in_ = memoryFile(&bytes);
  if (in_ < 0) return fail("no memory file for the hive");
  h_ = hivex_open(procPath(in_).c_str(), HIVEX_OPEN_WRITE | HIVEX_OPEN_VERBOSE);
  if (!h_) return fail("hivex cannot open it");
  const hive_node_h root = hivex_root(h_);
  if (!root) return fail("the hive has no root");

  if (adjustDriver) {
    out()->print("adjustDriver activated").endl();
    const hive_node_h select = hivex_node_get_child(h_, root, "Select");
    const hive_value_h current = select ? hivex_node_get_value(h_, select, "Current") : 0;
    if (current) {
      const s32 number = hivex_value_dword(h_, current);
      out()->print("controlSetNumber = ").print(number).endl();
      // The number is padded to three digits: 1 gives "ControlSet001", 12 gives "ControlSet012".
      // Zero, negative and four-digit numbers skip the driver edit without failing the hive, as
      // does a missing Select key or control set.
      if (number > 0 && number < 1000) {
        std::string name = std::to_string(number);
        name = "ControlSet" + std::string(name.size() < 3 ? 3 - name.size() : 0, '0') + name;
        out()->print("controlSet = ").print(name.c_str()).endl();
        if (const hive_node_h set = hivex_node_get_child(h_, root, name.c_str())) {
          if (!MBRHelperImpl::adjustDriver(*this, set, name, driverExists)) return fail("the driver edit failed");
        }
      }
    }
  }

  mounted_ = hivex_node_get_child(h_, root, "MountedDevices");
  // A hive without MountedDevices is no failure: the list stays empty, and driver edits made above
  // still stand.
  if (!mounted_) return;
  if (!collect(mounted_)) return fail("the values of MountedDevices cannot be read");
  elog(kLogInfo)->print("Adjusting HKLM/System/MountedDevices").endl();
}

// The node's own values; those of its subkeys are no business of it.
bool SystemHive::collect(hive_node_h node) {
  // hivex returns a malloc'd array ending in 0. One unreadable value fails the whole collection,
  // and the loop is left by break so that the array is still freed.
  hive_value_h* list = hivex_node_values(h_, node);
  if (!list) return false;
  bool ok = true;
  for (hive_value_h* v = list; *v && ok; ++v) {
    Value value;
    char* key = hivex_value_key(h_, *v);
    if (!key) {
      ok = false;
      break;
    }
    value.key = key;
    std::free(key);
    ok = valueOf(h_, *v, &value.type, &value.data);
    values_.push_back(std::move(value));
  }
  std::free(list);
  return ok;
}

void SystemHive::adjustMountedDevice(u64 oldOffset, u64 newOffset) {
  if (!h_ || failed_) return;
  for (Value& v : values_) {
    if (v.type != static_cast<u32>(hive_t_REG_BINARY) || v.data.size() != mounted::kValueBytes) continue;
    u8* const value = v.data.data();
    // Both signature and offset must match, since other disks may have volumes at the same offset.
    // With pairs 32256 to 1048576 and 1048576 to 2097152, a value moved by the first pair ends at
    // 1048576 and is not moved on by the second, provided the two signatures differ.
    if (le::get32(value + mounted::kDiskSignature) != oldSignature_ ||
        le::get64(value + mounted::kPartitionOffset) != oldOffset)
      continue;
    // A value rewritten by an earlier pair names the new signature and is
    // not met again.
    le::put32(value + mounted::kDiskSignature, newSignature_);
    le::put64(value + mounted::kPartitionOffset, newOffset);
    v.changed = true;
    modified_ = true;
  }
}

bool SystemHive::set(hive_node_h node, const std::vector<std::string>& path, const std::string& key, hive_type type,
                     const std::vector<u8>& data, bool driver) {
  hive_set_value v;
  // The hivex struct has non-const pointers, hence the casts; key and data are only lent for this
  // call.
  v.key = const_cast<char*>(key.c_str());
  v.t = type;
  v.len = data.size();
  v.value = reinterpret_cast<char*>(const_cast<u8*>(data.data()));
  bool changed = false;
  if (!setHiveValue(h_, node, v, &changed)) return false;
  if (changed && driver) driversChanged_ = true;
  // Recorded even when the value was already right, so verify() checks it too. `path` must lead
  // from the hive's root to `node`, because verify() finds the node again by it.
  expected_.push_back(Expected{path, key, type, data});
  return true;
}

bool SystemHive::prepare(std::vector<u8>* result) {
  // Having nothing to change also answers false, but without marking the hive as failed.
  if (!h_ || failed_ || !modified()) return false;
  if (modified_) elog(kLogInfo)->print("Comitting changes to HKLM/System/MountedDevices").endl();
  for (const Value& v : values_) {
    if (!v.changed) continue;
    // Only values of REG_BINARY are ever changed.
    if (!set(mounted_, {"MountedDevices"}, v.key, hive_t_REG_BINARY, v.data, false)) {
      fail("a value of MountedDevices cannot be set");
      return false;
    }
  }
  elog(kLogInfo)->print("hivex_commit").endl();
  const int fd = memoryFile(nullptr);
  if (fd < 0) {
    fail("no memory file for the result");
    return false;
  }
  bool ok = hivex_commit(h_, procPath(fd).c_str(), 0) == 0;
  if (!ok) elog(kLogWarning)->print("Couldn't write system registry file!").endl();
  elog(kLogInfo)->print("hivex_commit done").endl();
  // The steps run in this order and stop at the first failure: commit, read back, verify. Any
  // failure empties the result, so the caller never gets a hive that was not checked.
  ok = ok && readAll(fd, result) && verify(fd);
  ::close(fd);
  if (!ok) {
    fail("the committed hive did not check out");
    result->clear();
  }
  return ok;
}

// The committed hive checks out whole and holds every value the edit set.
bool SystemHive::verify(int fd) {
  std::vector<u8> bytes;
  if (!readAll(fd, &bytes) || hive::check(bytes.data(), bytes.size()) != hive::Fault::None) return false;
  hive_h* h = hivex_open(procPath(fd).c_str(), 0);
  if (!h) return false;
  bool ok = true;
  const hive_node_h root = hivex_root(h);
  // Every recorded value is compared with the final hive, so setting one key twice with different
  // data in a run would fail here on the earlier record.
  for (const Expected& e : expected_) {
    const hive_node_h node = childPath(h, root, e.path);
    const hive_value_h v = node ? hivex_node_get_value(h, node, e.key.c_str()) : 0;
    u32 t = 0;
    std::vector<u8> data;
    if (!v || !valueOf(h, v, &t, &data) || t != static_cast<u32>(e.type) || data != e.data) {
      ok = false;
      break;
    }
  }
  hivex_close(h);
  return ok;
}

// A false return may leave some edits in the open hive; open() then marks it failed, so they are
// never committed.
bool MBRHelperImpl::adjustDriver(SystemHive& hive, hive_node_h controlSet, const std::string& controlSetName,
                                 const SystemHive::DriverCheck& driverExists) {
  hive_h* h = hive.h_;
  const std::vector<std::string> base{controlSetName};
  const hive_node_h control = hivex_node_get_child(h, controlSet, "Control");
  const hive_node_h cdd = control ? hivex_node_get_child(h, control, "CriticalDeviceDatabase") : 0;
  // An entry that already exists is left alone, whatever service it names.
  if (cdd && !hivex_node_get_child(h, cdd, "pci#cc_0101")) {
    const hive_node_h entry = hivex_node_add_child(h, cdd, "pci#cc_0101");
    if (!entry) return false;
    // The new key is a change in itself, so the flag is set here and does not wait for its values.
    hive.driversChanged_ = true;
    const std::vector<std::string> path{controlSetName, "Control", "CriticalDeviceDatabase", "pci#cc_0101"};
    if (!hive.set(entry, path, "ClassGUID", hive_t_REG_SZ, registryString("{4D36E96A-E325-11CE-BFC1-08002BE10318}")) ||
        !hive.set(entry, path, "Service", hive_t_REG_SZ, registryString("pciide")))
      return false;
  }
  out()->print("ControlSet found").endl();
  const hive_node_h services = hivex_node_get_child(h, controlSet, "Services");
  if (!services) return true;
  out()->print("Services found").endl();
  for (const char* d : {"msahci", "pciide", "intelide", "atapi"}) {
    const std::string driver(d);
    // Without a check function no driver counts as present, and no start value is touched.
    if (!driverExists || !driverExists(driver + ".sys")) {
      if (driver != "atapi") out()->print(d).print(".sys not found").endl();
      continue;
    }
    out()->print(d).print(".sys found").endl();
    const hive_node_h node = hivex_node_get_child(h, services, d);
    // A driver file without a service key is skipped; no service is created for it.
    if (!node) continue;
    out()->print(d).print(" found").endl();
    const std::vector<std::string> path{controlSetName, "Services", driver};
    // Start 0 is boot start: the boot loader loads the driver itself, before Windows can reach its
    // disk through drivers of its own.
    if (!hive.set(node, path, "Start", hive_t_REG_DWORD, dword(0))) return false;
    // An existing ImagePath is kept; only a missing one is filled in, for atapi with
    // "system32\drivers\atapi.sys".
    if (!hivex_node_get_value(h, node, "ImagePath") &&
        !hive.set(node, path, "ImagePath", hive_t_REG_SZ, registryString("system32\\drivers\\" + driver + ".sys")))
      return false;
  }
  return true;
}

}  // namespace Orvane14
