// Volume information over a device that does not answer: the caller gets
// null after the time limit, and the late construction finishes on its own
// thread without the caller, freeing everything it held.
#include <gtest/gtest.h>

#include <unistd.h>

#include "engine/enginelog.h"
#include "engine/fs/volumeinfo.h"
#include "platform/core/sys.h"
#include "platform/core/thread.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Every read waits until the test lets it go; the device tells when it is
// freed.
class StuckDevice : public BlockDev {
 public:
  StuckDevice(Ref<Sem> release, Ref<Sem> freed) : release_(std::move(release)), freed_(std::move(freed)) {}
  ~StuckDevice() override { freed_->post(); }
  u32 blockSize() override { return 512; }
  u64 blockCount() override { return 4096; }
  u32 read(u64, u32, void*) override {
    release_->wait();
    release_->post();  // every later read goes through at once
    return 0;
  }
  u32 readDma(u64 block, u32 count, u32) override { return read(block, count, nullptr); }
  u32 writeDma(u64, u32, u32) override { return 0; }
  u32 write(u64, u32, const void*) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return false; }

 private:
  Ref<Sem> release_;
  Ref<Sem> freed_;
};

}  // namespace

TEST(VolumeInfoLimit, ADeviceThatDoesNotAnswerGivesNullAndTheLateJobCleansUpAlone) {
  testsupport::TempDir dir;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EngineLog::instance()->setLevel(kLogWarning);

  Ref<Sem> release = Sem::create(0);
  Ref<Sem> freed = Sem::create(0);
  Ref<BlockDev> device(new StuckDevice(release, freed));
  Ref<VolumeInfo> info = VolumeInfo::create(device);
  EXPECT_FALSE(info);
  // The caller lets go of everything before the late job ends.
  device = nullptr;
  info = nullptr;
  EXPECT_FALSE(freed->wait(50)) << "the running job still holds the device";
  release->post();
  EXPECT_TRUE(freed->wait(60000)) << "the late job ended and let go of the device";

  EngineLog::instance()->setOutput(0, Debug::out());
  EngineLog::instance()->setLevel(EngineLog::kInitialThreshold);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_NE(testsupport::readFile(dir.file("sparsa.log")).find("Creation of VolumeInfo probably failed"),
            std::string::npos);
}
