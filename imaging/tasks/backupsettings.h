// The choices of one image creation (BackupSettings) and of one restore
// (RestoreSettings). The program creates one, fills it through the setters
// and hands it to the imaging functions, which read it while they build
// and run the task. Plain value holders: nothing is checked here.
#pragma once

#include "engine/fs/areainfo.h"
#include "platform/core/containers.h"
#include "platform/text/charprinter.h"

namespace Orvane14 {

class BackupSettings : public virtual Object {
 public:
  // The defaults; null when memory runs out.
  static Ref<BackupSettings> create();

  virtual void setName(Ref<String> name) = 0;                // 0
  virtual Ref<String> getName() = 0;                         // 1
  // Kept and printed masked; no image operation reads it.
  virtual void setPassword(Ref<String> password) = 0;        // 2
  virtual Ref<String> getPassword() = 0;                     // 3
  virtual void setVerify(bool verify) = 0;                   // 4
  virtual bool getVerify() = 0;                              // 5
  // Transfer buffer bytes per source or target.
  virtual void setCacheSize(u32 bytes) = 0;                  // 6
  virtual u32 getCacheSize() = 0;                            // 7
  // A sector-by-sector image of the whole source instead of its used areas.
  virtual void setPhysical(bool physical) = 0;               // 8
  virtual bool isPhysical() = 0;                             // 9
  // 0: plain block streams, else compressed.
  virtual void setCompression(u32 compression) = 0;          // 10
  virtual u32 getCompression() = 0;                          // 11
  // Rescue mode: unreadable ranges are read again in a second pass.
  virtual void setBrisola(bool rescue) = 0;                  // 12
  virtual bool getBrisola() = 0;                             // 13
  // Fast mode: overlapped transfers on a pool of threads.
  virtual void setPellow(bool fast) = 0;                     // 14
  virtual bool getPellow() = 0;                              // 15
  virtual void setSkipUnused(bool skip) = 0;                 // 16
  virtual bool getSkipUnused() = 0;                          // 17
  // Also the sectors outside the partitions.
  virtual void setCopyFreeAreas(bool copy) = 0;              // 18
  virtual bool getCopyFreeAreas() = 0;                       // 19
  // Also the page and hibernation files.
  virtual void setCopySwapFiles(bool copy) = 0;              // 20
  virtual bool getCopySwapFiles() = 0;                       // 21
  // Store the defragmenting offset providers with the image.
  virtual void setDefragInfo(bool store) = 0;                // 22
  virtual bool getDefragInfo() = 0;                          // 23
  // Base folder of the images on a target.
  virtual void setFolder(Ref<String> folder) = 0;            // 24
  virtual Ref<String> getFolder() = 0;                       // 25
  // One line per value; the password only as "***".
  virtual void print(Ref<CharPrinter> printer) = 0;          // 26
  // An existing image of the same name may be replaced.
  virtual void setOverwrite(bool overwrite) = 0;             // 27
  virtual bool getOverwrite() = 0;                           // 28
};

class RestoreSettings : public virtual Object {
 public:
  static Ref<RestoreSettings> create();

  virtual void setName(Ref<String> name) = 0;                          // 0
  virtual Ref<String> getName() = 0;                                   // 1
  virtual void setPassword(Ref<String> password) = 0;                  // 2
  virtual Ref<String> getPassword() = 0;                               // 3
  virtual void setVerify(bool verify) = 0;                             // 4
  virtual bool getVerify() = 0;                                        // 5
  virtual void setCacheSize(u32 bytes) = 0;                            // 6
  virtual u32 getCacheSize() = 0;                                      // 7
  virtual void setPellow(bool fast) = 0;                               // 8
  virtual bool getPellow() = 0;                                        // 9
  // Planned target sizes per area.
  virtual void setAreaInfoList(Ref<TList<AreaInfo>> areas) = 0;        // 10
  virtual Ref<TList<AreaInfo>> getAreaInfoList() = 0;                  // 11
  // Errors at which a target counts as failed; all ones = no limit.
  virtual void setErrorThreshold(u32 errors) = 0;                      // 12
  virtual u32 getErrorThreshold() = 0;                                 // 13
  // Partition alignment in bytes, 0 = none.
  virtual void setSectorAlignment(u32 bytes) = 0;                      // 14
  virtual u32 getSectorAlignment() = 0;                                // 15
  virtual void setDefragging(bool defrag) = 0;                         // 16
  virtual bool getDefragging() = 0;                                    // 17
  virtual void print(Ref<CharPrinter> printer) = 0;                    // 18
};

}  // namespace Orvane14
