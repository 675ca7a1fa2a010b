// Places for image files in the tests of loopback devices and listings: a
// FAT16 volume in an image file (the engine's driver, judged by mtools and
// fsck.fat), a host directory served through the platform file-system
// interface, and a host directory as the Windows drive D:.
#pragma once

#include <memory>
#include <string>

#include "engine/fat/tests/fat_testutil.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/fsaccessor.h"
#include "imaging/places/loopback.h"
#include "imaging/places/w32accessor.h"
#include "imaging/tests/hostfilesys_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "tests/support/testsupport.h"

namespace placetest {

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

inline constexpr const char* kPlaceKinds[] = {"fat", "hostfs", "w32"};

class TestPlace {
 public:
  explicit TestPlace(std::string kind) : kind_(std::move(kind)) {
    if (kind_ == "fat") {
      image_ = dir_.file("holder.img");
      EXPECT_TRUE(fattest::makeVolume(image_, {"fat16", 16, 512, 4, 32}, "HOLDER"));
      device_ = fattest::imageDevice(image_, 512);
      return;
    }
    root_ = dir_.file("root");
    run("mkdir -p " + shellQuote(root_));
    if (kind_ == "hostfs") {
      hostFs_ = imagingtest::HostFileSys::create(root_);
    } else {
      env_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_VOLUMES", ("D=" + root_).c_str());
      drives_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", "");
      DeviceRegistry::reload();
      w32_ = W32FileSys::create();
    }
  }
  ~TestPlace() {
    if (env_) DeviceRegistry::reload();
  }
  TestPlace(const TestPlace&) = delete;
  TestPlace& operator=(const TestPlace&) = delete;

  const std::string& kind() const { return kind_; }
  bool isFat() const { return kind_ == "fat"; }
  imagingtest::HostFileSys* hostFs() { return hostFs_.get(); }
  const std::string& image() const { return image_; }

  // A '/'-separated path of the place as the loopback devices of the place
  // name it.
  Ref<String> devicePath(const std::string& path) const {
    if (kind_ != "w32") return String::create(path);
    std::string p = "D:";
    for (char c : "\\" + path) p += c == '/' ? '\\' : c;
    return String::create(p);
  }

  Ref<LoopbackBlockDev> loopback(const std::string& path, u64 fileBytes, bool writable) {
    if (kind_ == "fat") return createLoopbackBlockDev(device_, String::create(path), fileBytes, writable);
    if (kind_ == "hostfs") return NtfsLoopbackBlockDev::create(nullptr, hostFs_, String::create(path), fileBytes, writable, kAllOnes64);
    return createWin32LoopbackBlockDev(w32_, devicePath(path), fileBytes, writable, kAllOnes64);
  }

  // A file accessor of the place, made afresh (for FAT, use one only while
  // no loopback device holds the volume).
  Ref<FileAccessorFactory> factory(bool writable = true) {
    if (kind_ == "fat") return createFileAccessorFactoryForDevice(device_, writable);
    if (kind_ == "hostfs") return FileSysFileAccessorFactory::create(hostFs_);
    return W32FileAccessorFactory::create(w32_, 3);
  }

  bool mkdir(const std::string& path) {
    if (kind_ == "fat") return fattest::mt("md", image_, shellQuote("::/" + path)) == 0;
    return run("mkdir -p " + shellQuote(root_ + "/" + path)) == 0;
  }
  bool put(const std::string& path, const std::string& bytes) {
    const std::string tmp = dir_.file("put.tmp");
    if (!testsupport::writeFile(tmp, bytes)) return false;
    if (kind_ == "fat") return fattest::mt("copy", image_, "-o " + shellQuote(tmp) + " " + shellQuote("::/" + path)) == 0;
    return run("cp " + shellQuote(tmp) + " " + shellQuote(root_ + "/" + path)) == 0;
  }
  // The bytes of a file, or "<missing>".
  std::string cat(const std::string& path) {
    if (kind_ == "fat") {
      const std::string tmp = dir_.file("cat.tmp");
      run("rm -f " + shellQuote(tmp));
      if (fattest::mt("copy", image_, "-n " + shellQuote("::/" + path) + " " + shellQuote(tmp)) != 0) return "<missing>";
      return testsupport::readFile(tmp);
    }
    if (run("test -f " + shellQuote(root_ + "/" + path)) != 0) return "<missing>";
    return testsupport::readFile(root_ + "/" + path);
  }
  // Host path of a file (not for FAT).
  std::string hostPath(const std::string& path) const { return root_ + "/" + path; }
  ::testing::AssertionResult check() {
    return isFat() ? fattest::fsckClean(image_) : ::testing::AssertionSuccess();
  }

 private:
  std::string kind_;
  testsupport::TempDir dir_;
  std::string image_, root_;
  Ref<BlockDev> device_;
  Ref<imagingtest::HostFileSys> hostFs_;
  Ref<W32FileSys> w32_;
  std::unique_ptr<testsupport::ScopedEnv> env_, drives_;
};

}  // namespace placetest
