// Every file system the library hands out runs its operations one at a
// time: the volume's objects are not safe for concurrent use, and the
// engine's threads may share one volume.
#include "ntfscore/ntsyncwrapper.h"

#include "ntfscore/ntfilesystem.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

// Hands out mounted volumes behind a monitor, so that one operation finishes before the next one
// starts. NTFileSystem::create mounts the device and passes the result to the wrapper, which pairs
// it with a monitor of its own. An operation first checks that both are there, then enters the
// monitor and forwards its arguments unchanged. With either one missing it answers a fixed neutral
// value and forwards nothing. The lock covers a single call, so a sequence such as setSize and
// then write can be interleaved with other threads.
Ref<NtfsSyncWrapper> NtfsSyncWrapper::create(Ref<FileSys> inner) {
  Ref<NtfsSyncWrapper> w(new NtfsSyncWrapper());
  w->mon_ = Mon::create();
  w->inner_ = std::move(inner);
  // An incomplete wrapper is reported but still returned, so a non-null result does not prove that
  // a volume is behind it.
  if (!w->mon_ || !w->inner_)
    StdIO::stdOutPrinter()->print("Orvane14::NtfsSyncWrapper::NtfsSyncWrapper").print(" : ").print("Invalid").endl();
  return w;
}

// The guard is a local of the calling method and lives until the forwarded result has been formed.
// The early return makes the macro usable only as the end of a body.
#define NT_SYNC(neutral, call)          \
  if (!mon_ || !inner_) return neutral; \
  Mon::Guard guard(mon_);               \
  return inner_->call

bool NtfsSyncWrapper::reserved0() { NT_SYNC(false, reserved0()); }
u32 NtfsSyncWrapper::open(const Ref<String>& path, u32 type, bool write) { NT_SYNC(0, open(path, type, write)); }
u32 NtfsSyncWrapper::type(u32 handle) { NT_SYNC(0, type(handle)); }
bool NtfsSyncWrapper::flush(u32 handle) { NT_SYNC(false, flush(handle)); }
bool NtfsSyncWrapper::reserved4(u32 a, u32 b, u32 c) { NT_SYNC(false, reserved4(a, b, c)); }
void NtfsSyncWrapper::close(u32 handle) {
  if (!mon_ || !inner_) return;
  Mon::Guard guard(mon_);
  inner_->close(handle);
}
u64 NtfsSyncWrapper::capacity(u32 handle) { NT_SYNC(0, capacity(handle)); }
u32 NtfsSyncWrapper::reserved7(u32 a, u32 b, u32 c, u32 d) { NT_SYNC(11, reserved7(a, b, c, d)); }
u32 NtfsSyncWrapper::reserved8(u32 a, u32 b, u32 c, u32 d) { NT_SYNC(11, reserved8(a, b, c, d)); }
// The neutral answer is 11 because 0 is what an accepted attribute returns.
u32 NtfsSyncWrapper::setAttribute(u32 handle, const Ref<String>& name, const void* value, u32 size) {
  NT_SYNC(11, setAttribute(handle, name, value, size));
}
u32 NtfsSyncWrapper::getAttribute(u32 handle, const Ref<String>& name, void* value, u32 size) {
  NT_SYNC(11, getAttribute(handle, name, value, size));
}
u32 NtfsSyncWrapper::read(u32 handle, MemAddr buffer, u64 position, u32 length) {
  NT_SYNC(0, read(handle, buffer, position, length));
}
u32 NtfsSyncWrapper::write(u32 handle, MemAddr buffer, u64 position, u32 length) {
  NT_SYNC(0, write(handle, buffer, position, length));
}
void NtfsSyncWrapper::reserved14(u32 a, u32 b, u32 c, u32 d) {
  if (!mon_ || !inner_) return;
  Mon::Guard guard(mon_);
  inner_->reserved14(a, b, c, d);
}
u64 NtfsSyncWrapper::size(u32 handle) { NT_SYNC(0, size(handle)); }
u32 NtfsSyncWrapper::setSize(u32 handle, u64 size) { NT_SYNC(0, setSize(handle, size)); }
bool NtfsSyncWrapper::remove(u32 directory, const Ref<String>& name) { NT_SYNC(false, remove(directory, name)); }
u32 NtfsSyncWrapper::openHandleOf(u32 directory, const Ref<String>& name) { NT_SYNC(0, openHandleOf(directory, name)); }
u32 NtfsSyncWrapper::create(u32 directory, const Ref<String>& name, u32 type) {
  NT_SYNC(0, create(directory, name, type));
}
u32 NtfsSyncWrapper::reserved20(u32 a, const Ref<String>& s, u32 b) { NT_SYNC(0, reserved20(a, s, b)); }
u32 NtfsSyncWrapper::rename(u32 directory, const Ref<String>& name, u32 handle) {
  NT_SYNC(0, rename(directory, name, handle));
}
u32 NtfsSyncWrapper::entryCount(u32 directory) { NT_SYNC(0, entryCount(directory)); }
Ref<FSEntryInfo> NtfsSyncWrapper::entryInfo(u32 handle) { NT_SYNC(nullptr, entryInfo(handle)); }
Ref<FSEntryInfo> NtfsSyncWrapper::entryInfoAt(u32 directory, u32 index) { NT_SYNC(nullptr, entryInfoAt(directory, index)); }
Ref<FSExtentEnumerator> NtfsSyncWrapper::extents(u32 handle) { NT_SYNC(nullptr, extents(handle)); }
bool NtfsSyncWrapper::isDirty() { NT_SYNC(false, isDirty()); }
// The neutral answer is a real string, so a caller may dereference the label without a null check.
Ref<String> NtfsSyncWrapper::label() { NT_SYNC(String::create("Invalid"), label()); }

#undef NT_SYNC

// A failed mount gives null here, never an empty wrapper.
Ref<FileSys> NTFileSystem::create(Ref<BlockDev> device, bool writable) {
  Ref<NTFileSystem> fs = mountVolume(std::move(device), writable);
  if (!fs) return nullptr;
  return NtfsSyncWrapper::create(fs);
}

}  // namespace Orvane14
