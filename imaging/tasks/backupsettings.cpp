/*
 * Holds the choices for one image creation and one restore in plain fields behind the two abstract
 * settings interfaces. A caller gets an object with its defaults from create, overwrites what it
 * wants through the setters, and whoever runs the task reads the values back through the getters.
 * Setters store what they are given, with no range check and no lock, so filling should be
 * finished before another thread reads. Strings and the area list are kept as shared references,
 * and null is a possible value for each of them. The print methods write the current values for a
 * log and mask the password.
 */
#include "imaging/tasks/backupsettings.h"

#include <new>

#include "engine/fs/arealist.h"
#include "platform/core/sys.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace {

// Both constructors take their default name from here, so a restore left at its defaults names the
// same image as a default backup as long as Sys::info(0) gives the same value. The trailing space
// in the literal separates the text from that number.
Ref<String> defaultImageName() { return String::create("Vortaly Backup ")->concat(StrConv::str(Sys::info(0))->view()); }

// Shows only whether a password is set. The mask has a fixed width, so it doesn't give away the
// length; a null reference leaves the rest of the line blank, while a non-null but empty string
// still prints the mask.
void printPassword(CharPrinter& p, const Ref<String>& password) {
  p.print("Password: ");
  if (password) p.print("***");
  p.endl();
}

class BackupSettingsImpl : public BackupSettings {
 public:
  // The folder text equals kDefaultImageFolder in copysourceimage.h, which CopySourceImageImpl
  // uses when it gets a null folder. Change both together, or default backups and default lookups
  // use different folders. The password stays null, meaning none is set.
  BackupSettingsImpl() : name_(defaultImageName()), folder_(String::create("Vortaly Images")) {}

  // Null is accepted and replaces the default name, which is why print tests the name before using
  // it.
  void setName(Ref<String> v) override { name_ = std::move(v); }
  Ref<String> getName() override { return name_; }
  void setPassword(Ref<String> v) override { password_ = std::move(v); }
  Ref<String> getPassword() override { return password_; }
  void setVerify(bool v) override { verify_ = v; }
  bool getVerify() override { return verify_; }
  void setCacheSize(u32 v) override { cacheSize_ = v; }
  u32 getCacheSize() override { return cacheSize_; }
  void setPhysical(bool v) override { physical_ = v; }
  bool isPhysical() override { return physical_; }
  void setCompression(u32 v) override { compression_ = v; }
  u32 getCompression() override { return compression_; }
  void setBrisola(bool v) override { brisola_ = v; }
  bool getBrisola() override { return brisola_; }
  void setPellow(bool v) override { pellow_ = v; }
  bool getPellow() override { return pellow_; }
  void setSkipUnused(bool v) override { skipUnused_ = v; }
  bool getSkipUnused() override { return skipUnused_; }
  void setCopyFreeAreas(bool v) override { copyFreeAreas_ = v; }
  bool getCopyFreeAreas() override { return copyFreeAreas_; }
  void setCopySwapFiles(bool v) override { copySwapFiles_ = v; }
  bool getCopySwapFiles() override { return copySwapFiles_; }
  void setDefragInfo(bool v) override { defragInfo_ = v; }
  bool getDefragInfo() override { return defragInfo_; }
  void setFolder(Ref<String> v) override { folder_ = std::move(v); }
  Ref<String> getFolder() override { return folder_; }
  void setOverwrite(bool v) override { overwrite_ = v; }
  bool getOverwrite() override { return overwrite_; }

  void print(Ref<CharPrinter> printer) override {
    if (!printer) return;
    // The by-value parameter keeps the printer alive for the whole call, so a plain reference to
    // it is enough here.
    CharPrinter& p = *printer;
    p.print("Compression: ").print(compression_).endl();
    // Appears only for a physical backup; the absence of this line means the flag is off.
    if (physical_) p.print("Creating physical backup\n");
    p.print("Brisola: ").print(brisola_).endl();
    // A null name prints as an empty text instead of being dereferenced.
    p.print("Name: ").print(name_ ? name_->view() : std::string_view()).endl();
    printPassword(p, password_);
    p.print("Verify: ").print(verify_).endl();
    p.print("Cache size: ").print(cacheSize_).endl();
    p.print("Pellow: ").print(pellow_).endl();
    p.print("Skip unused sectors: ").print(skipUnused_).endl();
    p.print("Copy free drive areas: ").print(copyFreeAreas_).endl();
    p.print("Copy pagefile/hiperfil: ").print(copySwapFiles_).endl();
    p.print("Generate defrag info: ").print(defragInfo_).endl();
  }

 private:
  bool physical_ = false;
  u32 compression_ = 0;
  bool brisola_ = false;
  Ref<String> name_;
  Ref<String> password_;
  bool verify_ = false;
  // 0x20000 is 131072 bytes, or 128 KiB.
  u32 cacheSize_ = 0x20000;
  bool pellow_ = true;
  bool skipUnused_ = true;
  bool copyFreeAreas_ = true;
  bool copySwapFiles_ = false;
  bool defragInfo_ = false;
  Ref<String> folder_;
  bool overwrite_ = false;
};

class RestoreSettingsImpl : public RestoreSettings {
 public:
  RestoreSettingsImpl() : name_(defaultImageName()) {}

  void setName(Ref<String> v) override { name_ = std::move(v); }
  Ref<String> getName() override { return name_; }
  void setPassword(Ref<String> v) override { password_ = std::move(v); }
  Ref<String> getPassword() override { return password_; }
  void setVerify(bool v) override { verify_ = v; }
  bool getVerify() override { return verify_; }
  void setCacheSize(u32 v) override { cacheSize_ = v; }
  u32 getCacheSize() override { return cacheSize_; }
  void setPellow(bool v) override { pellow_ = v; }
  bool getPellow() override { return pellow_; }
  // Stores the reference, not a copy of the list: later changes to the list by the caller show up
  // through the getter.
  void setAreaInfoList(Ref<TList<AreaInfo>> v) override { areas_ = std::move(v); }
  Ref<TList<AreaInfo>> getAreaInfoList() override { return areas_; }
  void setErrorThreshold(u32 v) override { errorThreshold_ = v; }
  u32 getErrorThreshold() override { return errorThreshold_; }
  void setSectorAlignment(u32 v) override { sectorAlignment_ = v; }
  u32 getSectorAlignment() override { return sectorAlignment_; }
  void setDefragging(bool v) override { defragging_ = v; }
  bool getDefragging() override { return defragging_; }

  void print(Ref<CharPrinter> printer) override {
    if (!printer) return;
    CharPrinter& p = *printer;
    p.print("Name: ").print(name_ ? name_->view() : std::string_view()).endl();
    printPassword(p, password_);
    p.print("Verify: ").print(verify_).endl();
    p.print("Cache size: ").print(cacheSize_).endl();
    p.print("Pellow: ").print(pellow_).endl();
    p.print("Error threshold: ").print(errorThreshold_).endl();
    p.print("Sector alignment: ").print(sectorAlignment_).endl();
    p.print("Defragging: ").print(defragging_).endl();
    // The list has no default, so a null reference is passed on here when none was set. This call
    // takes the reference-counted printer, not the plain reference used above.
    AreaInfoList::print(areas_, printer);
  }

 private:
  Ref<String> name_;
  Ref<String> password_;
  bool verify_ = false;
  u32 cacheSize_ = 0x20000;
  bool pellow_ = true;
  Ref<TList<AreaInfo>> areas_;
  // ImageCopyTaskBase turns a threshold of 0 into this same all-ones value, so 0 doesn't mean
  // "fail at the first error" there.
  u32 errorThreshold_ = kAllOnes32;
  u32 sectorAlignment_ = 0;
  bool defragging_ = false;
};

}  // namespace

Ref<BackupSettings> BackupSettings::create() {
  // With the nothrow form a failed allocation gives null and the constructor isn't run; the null
  // then travels out in the returned reference, so callers must test it.
  auto* s = new (std::nothrow) BackupSettingsImpl();
  return Ref<BackupSettings>(s);
}

Ref<RestoreSettings> RestoreSettings::create() {
  auto* s = new (std::nothrow) RestoreSettingsImpl();
  return Ref<RestoreSettings>(s);
}

}  // namespace Orvane14
