// Paths of the FAT driver: resolving the directories on the way, the
// open-item table, and opening or creating files and directories.
#include <cstring>

#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatvolume.h"
#include "platform/core/le.h"

namespace Orvane14 {

namespace {

u64 itemKey(u32 dirCluster, u32 baseIndex) { return (u64{dirCluster} << 32) | baseIndex; }

}  // namespace

Ref<FatFile> FATFileSystemBase::itemFor(const Ref<FatDirectory>& dir, const Ref<FatDirEntry>& entry, bool readOnly) {
  Mon::Guard guard(lock_);
  const u64 key = itemKey(dir->firstCluster(), entry->index());
  if (Ref<FatFile> open = openItem(key)) {
    if (!readOnly) open->makeWritable();
    return open;
  }
  Ref<FatFile> f = FatFile::create(Ref<FATFileSystemBase>(this), entry, readOnly);
  if (!f) {
    elog(kLogError)->print("Out of memory").endl();
    return nullptr;
  }
  registerItem(key, f);
  return f;
}

FatLookup FATFileSystemBase::lookupIn(const Ref<FatDirectory>& dir, std::string_view name, Ref<FatDirEntry>* entry,
                                      const Ref<String>& path) {
  const FatLookup found = dir->lookup(String::create(name), entry);
  if (found == FatLookup::unreadable)
    elog(kLogError)->print("FAT: a directory on the way to ").print(path).print(" cannot be read").endl();
  return found;
}

Ref<FatDirectory> FATFileSystemBase::resolveParent(const Ref<String>& path, std::string* last) {
  Ref<FatDirectory> dir = rootDirectory_;
  if (!dir || !path) return nullptr;
  std::string_view p = path->view();
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    size_t slash = p.find('/');
    std::string_view component = p.substr(0, slash);
    if (slash == std::string_view::npos) {
      *last = std::string(component);
      return dir;
    }
    // "." and ".." name the directories around this one under other names;
    // following them would give one directory two objects.
    if (component.empty() || component == "." || component == "..") return nullptr;
    Ref<FatDirEntry> entry;
    if (lookupIn(dir, component, &entry, path) != FatLookup::found || !entry->isDirectory()) return nullptr;
    // A directory's data is written whenever an entry in it changes, so it
    // is opened writable whatever the caller asked for the last component.
    Ref<FatFile> data = itemFor(dir, entry, false);
    if (!data) return nullptr;
    Ref<FatClusterDirectory> sub = FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, false);
    if (!sub) return nullptr;
    dir = sub;
    p.remove_prefix(slash + 1);
  }
}

Ref<FatFile> FATFileSystemBase::openFile(Ref<String> path, u32 flags) {
  Mon::Guard guard(lock_);
  std::string name;
  Ref<FatDirectory> dir = resolveParent(path, &name);
  if (!dir || name.empty() || name == "." || name == "..") return nullptr;
  const bool readOnly = (flags & kFatOpenWrite) == 0;
  Ref<FatDirEntry> entry;
  const FatLookup found = lookupIn(dir, name, &entry, path);
  if (found == FatLookup::found) {
    if (entry->isDirectory()) return nullptr;
    return itemFor(dir, entry, readOnly);
  }
  if (found == FatLookup::unreadable || (flags & kFatOpenCreate) == 0) return nullptr;
  entry = dir->createEntry(String::create(name), false);
  if (!entry) return nullptr;
  return itemFor(dir, entry, readOnly);
}

Ref<FatDirectory> FATFileSystemBase::openDirectory(Ref<String> path, u32 flags) {
  Mon::Guard guard(lock_);
  std::string name;
  Ref<FatDirectory> dir = resolveParent(path, &name);
  if (!dir) return nullptr;
  if (name.empty()) {
    // "" and "/" are the root; a path ending in "/" names no directory.
    if (!path || path->view().empty() || path->view() == "/") return dir;
    return nullptr;
  }
  if (name == "." || name == "..") return nullptr;
  Ref<FatDirEntry> entry;
  const FatLookup found = lookupIn(dir, name, &entry, path);
  if (found == FatLookup::found) {
    if (!entry->isDirectory()) return nullptr;
    Ref<FatFile> data = itemFor(dir, entry, false);
    return data ? Ref<FatDirectory>(FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, false)) : nullptr;
  }
  if (found == FatLookup::unreadable || (flags & kFatOpenCreate) == 0) return nullptr;
  entry = dir->createEntry(String::create(name), true);
  if (!entry) return nullptr;
  Ref<FatFile> data = itemFor(dir, entry, false);
  if (!data) return nullptr;
  Ref<FatClusterDirectory> created = FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, false);
  if (!created || !created->initDirectory(dir->isRoot() ? 0 : dir->firstCluster())) return nullptr;
  return created;
}

bool FATFileSystemBase::renameOnto(Ref<String> source, Ref<String> target) {
  Mon::Guard guard(lock_);
  std::string sourceName, targetName;
  Ref<FatDirectory> sourceDir = resolveParent(source, &sourceName);
  Ref<FatDirectory> targetDir = resolveParent(target, &targetName);
  if (!sourceDir || !targetDir || sourceName.empty() || targetName.empty()) return false;
  Ref<FatDirEntry> from = sourceDir->find(String::create(sourceName));
  Ref<FatDirEntry> to = targetDir->find(String::create(targetName));
  if (!from || !to || from->isDirectory() || to->isDirectory()) return false;
  const u64 fromKey = itemKey(sourceDir->firstCluster(), from->index());
  const u64 toKey = itemKey(targetDir->firstCluster(), to->index());
  // An open object keeps its own copy of the chain and writes its entry
  // back when it goes: it would undo the change or read freed clusters.
  if (fromKey == toKey || openItem(fromKey) || openItem(toKey)) {
    elog(kLogError)->print("FAT: cannot replace ").print(target).print(" while either file is open").endl();
    return false;
  }
  u8 fromEntry[fat::de::kSize], toEntry[fat::de::kSize];
  if (!from->read(fromEntry) || !to->read(toEntry)) return false;

  // The source's entries: its long-name pieces and its base entry.
  u32 firstIndex = from->index();
  FatEntryIterator it(sourceDir.get());
  while (it.next()) {
    if (it.item().baseIndex == from->index()) {
      firstIndex = it.item().firstIndex;
      break;
    }
  }
  // Without its long-name pieces the old name would stay half in place.
  if (it.failed()) return false;
  const u32 newFirst = (u32{le::get16(fromEntry + fat::de::kFirstClusterHigh)} << 16) |
                       le::get16(fromEntry + fat::de::kFirstClusterLow);
  const u32 oldFirst = (u32{le::get16(toEntry + fat::de::kFirstClusterHigh)} << 16) |
                       le::get16(toEntry + fat::de::kFirstClusterLow);
  ExtentRunList newRuns, oldRuns;
  if (isCluster(newFirst) && !readChain(&newRuns, newFirst)) return false;
  const bool oldChainWhole = !isCluster(oldFirst) || readChain(&oldRuns, oldFirst);

  // 1. The source's name goes first: its clusters are then lost, not
  //    shared, should the next step never happen.
  u8 gone[fat::de::kSize];
  for (u32 i = firstIndex; i <= from->index(); ++i) {
    if (!sourceDir->readEntry(i, gone)) return false;
    gone[0] = fat::de::kDeleted;
    if (!sourceDir->writeEntry(i, gone)) {
      elog(kLogError)->print("FAT: cannot remove the name of ").print(source).endl();
      return false;
    }
  }
  bumpDirectoryGeneration();
  // 2. One entry write moves the target onto the new chain.
  std::memcpy(toEntry + fat::de::kFirstClusterHigh, fromEntry + fat::de::kFirstClusterHigh, 2);
  std::memcpy(toEntry + fat::de::kWriteTime, fromEntry + fat::de::kWriteTime, 4);
  std::memcpy(toEntry + fat::de::kFirstClusterLow, fromEntry + fat::de::kFirstClusterLow, 2);
  std::memcpy(toEntry + fat::de::kFileSize, fromEntry + fat::de::kFileSize, 4);
  if (!targetDir->writeEntry(to->index(), toEntry)) {
    elog(kLogError)->print("FAT: cannot point ").print(target).print(" at its new data").endl();
    u32 freed = 0;
    freeRunsRaw(newRuns, 0, &freed);
    freeSectorsCache_ = kUnknown;
    return false;
  }
  bumpDirectoryGeneration();
  // 3. The old data is given back; a chain that could not be followed is
  //    left alone rather than freeing clusters it may share.
  if (oldChainWhole) {
    u32 freed = 0;
    freeRunsRaw(oldRuns, 0, &freed);
  } else {
    elog(kLogWarning)->print("FAT: the old chain of ").print(target).print(" is damaged; its clusters stay").endl();
  }
  freeSectorsCache_ = kUnknown;
  return true;
}

bool FATFileSystemBase::remove(Ref<String> path) {
  Mon::Guard guard(lock_);
  std::string name;
  Ref<FatDirectory> dir = resolveParent(path, &name);
  if (!dir || name.empty() || name == "." || name == "..") return false;
  Ref<FatDirEntry> entry;
  if (lookupIn(dir, name, &entry, path) != FatLookup::found) return false;
  // An open object writes its entry back when it goes, and would read or
  // write freed clusters meanwhile.
  if (openItem(itemKey(dir->firstCluster(), entry->index()))) {
    elog(kLogError)->print("FAT: cannot remove ").print(path).print(" while it is open").endl();
    return false;
  }
  u8 base[fat::de::kSize];
  if (!entry->read(base)) return false;
  if (entry->isDirectory()) {
    // Only an empty directory goes: what it holds would be lost with it.
    Ref<FatFile> data = itemFor(dir, entry, true);
    Ref<FatClusterDirectory> sub =
        data ? FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, false) : nullptr;
    if (!sub) return false;
    FatEntryIterator inside(sub.get());
    if (inside.next() || inside.failed()) {
      elog(kLogError)->print("FAT: ").print(path).print(" is not an empty directory that can be read").endl();
      return false;
    }
  }
  const u32 first = (u32{le::get16(base + fat::de::kFirstClusterHigh)} << 16) |
                    le::get16(base + fat::de::kFirstClusterLow);
  ExtentRunList runs;
  if (isCluster(first) && !readChain(&runs, first)) {
    elog(kLogError)->print("FAT: the chain of ").print(path).print(" is damaged; it is not removed").endl();
    return false;
  }
  // Its long-name pieces stand before the base entry.
  u32 firstIndex = entry->index();
  FatEntryIterator it(dir.get());
  while (it.next()) {
    if (it.item().baseIndex == entry->index()) {
      firstIndex = it.item().firstIndex;
      break;
    }
  }
  if (it.failed()) return false;
  u8 gone[fat::de::kSize];
  for (u32 i = firstIndex; i <= entry->index(); ++i) {
    if (!dir->readEntry(i, gone)) return false;
    gone[0] = fat::de::kDeleted;
    if (!dir->writeEntry(i, gone)) {
      elog(kLogError)->print("FAT: cannot remove the name of ").print(path).endl();
      bumpDirectoryGeneration();
      return false;
    }
  }
  bumpDirectoryGeneration();
  u32 freed = 0;
  freeRunsRaw(runs, 0, &freed);
  freeSectorsCache_ = kUnknown;
  return true;
}

}  // namespace Orvane14
