// The drive-information job on its own thread: the three estimates of a
// fixture disk (used areas, partitions, whole medium) as the imaging
// functions give them, the one notification under the GUI lock after they
// are written, a job without a listener, and the empty result cache.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/drive.h"
#include "imaging/tasks/imagingcopytask.h"
#include "platform/blockdev/device_registry.h"
#include "platform/gui/win.h"
#include "tests/support/testsupport.h"
#include "wizard/driveinfojob.h"

namespace Orvane14 {
namespace {

// Counts the notifications and what the job showed at the first one.
class Recorder : public EstimateListener {
 public:
  void estimatesReady() override {
    std::lock_guard<std::mutex> g(m_);
    ++calls_;
    heldLock_ = App::getApp()->holdsLock();
    otherThread_ = std::this_thread::get_id() != testThread_;
    if (job_) {
      doneSeen_ = job_->isDone();
      used_ = job_->usedEstimate();
      partitions_ = job_->partitionsEstimate();
      whole_ = job_->wholeEstimate();
    }
    cv_.notify_all();
  }
  bool waitCalled(int seconds) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return calls_ > 0; });
  }
  void setJob(Ref<DriveInfoJob> job) {
    std::lock_guard<std::mutex> g(m_);
    job_ = std::move(job);
  }
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool heldLock_ = false, otherThread_ = false, doneSeen_ = false;
  u64 used_ = 0, partitions_ = 0, whole_ = 0;
  Ref<DriveInfoJob> job_;
  std::thread::id testThread_ = std::this_thread::get_id();
};

class DriveInfoJobTest : public ::testing::Test {
 protected:
  // A disk with room before, between and after its partitions, so that the
  // three estimates differ.
  Ref<Drive> makeDrive(const std::string& blockOption, const std::string& args) {
    disk_ = dir_.file("disk.img");
    const std::string cmd = "bash " + testsupport::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                            " -o " + testsupport::shellQuote(disk_) + " " + args + " >/dev/null 2>&1";
    if (testsupport::run(cmd) != 0) return nullptr;
    setenv("VORTALY_DRIVES", (disk_ + blockOption).c_str(), 1);
    setenv("VORTALY_VOLUMES", "", 1);
    unsetenv("VORTALY_HOST");
    DeviceRegistry::reload();
    return Drive::create(String::create("W32_PHYS_BD0"));
  }
  void TearDown() override {
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
    DeviceRegistry::reload();
  }
  static bool waitDone(const Ref<DriveInfoJob>& job, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!job->isDone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return job->isDone();
  }
  testsupport::TempDir dir_;
  std::string disk_;
};

TEST_F(DriveInfoJobTest, ThreeEstimatesThenOneNotificationUnderTheGuiLock) {
  Ref<Drive> drive = makeDrive("", "-s 40M -p fat16:8M -p ext2:8M");
  ASSERT_TRUE(drive);
  Ref<Recorder> rec(new Recorder());
  Ref<DriveInfoJob> job = DriveInfoJob::start(drive, rec);
  rec->setJob(job);
  ASSERT_TRUE(rec->waitCalled(60));
  ASSERT_TRUE(waitDone(job, 5));
  // The job's thread may still be unwinding; the count cannot grow.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(rec->m_);
  EXPECT_EQ(rec->calls_, 1);
  EXPECT_TRUE(rec->heldLock_);
  EXPECT_TRUE(rec->otherThread_);
  EXPECT_TRUE(rec->doneSeen_);

  Ref<Medium> m = Medium::createWhole(drive);
  const u64 used = ImagingCopyTask::estimateImageSize(m, true, false);
  const u64 partitions = ImagingCopyTask::estimateImageSize(m, false, false);
  const u64 whole = ImagingCopyTask::estimateImageSize(m, false, true);
  EXPECT_EQ(job->usedEstimate(), used);
  EXPECT_EQ(job->partitionsEstimate(), partitions);
  EXPECT_EQ(job->wholeEstimate(), whole);
  // The notification saw them written.
  EXPECT_EQ(rec->used_, used);
  EXPECT_EQ(rec->partitions_, partitions);
  EXPECT_EQ(rec->whole_, whole);
  // Partitions of 2 x 8 MiB, the whole 40 MiB disk, each half a percent more.
  const u64 sixteen = 16 * 2048, forty = 40 * 2048;
  EXPECT_EQ(partitions, sixteen + sixteen / 200);
  EXPECT_EQ(whole, forty + forty / 200);
  EXPECT_LT(used, partitions);
  EXPECT_GT(used, 0u);
  EXPECT_EQ(job->blockSize(), 512u);
}

TEST_F(DriveInfoJobTest, WithoutListenerTheJobStillEndsDone) {
  Ref<Drive> drive = makeDrive("", "-s 24M -p fat16:8M");
  ASSERT_TRUE(drive);
  Ref<DriveInfoJob> job = DriveInfoJob::start(drive, nullptr);
  ASSERT_TRUE(waitDone(job, 60));
  EXPECT_EQ(job->wholeEstimate(), 24 * 2048 + 24 * 2048 / 200);
  EXPECT_EQ(job->partitionsEstimate(), 8 * 2048 + 8 * 2048 / 200);
  u64 value = 77;
  for (u64 key : {u64{0}, u64{1}, kAllOnes64}) {
    EXPECT_FALSE(job->cachedResult(key, &value)) << key;
  }
  EXPECT_EQ(value, 77u);
}

TEST_F(DriveInfoJobTest, EstimatesAreInBlocksOfTheDrive) {
  Ref<Drive> drive = makeDrive("#sector=4096", "-b 4096 -s 40M -p ext2:16M");
  ASSERT_TRUE(drive);
  ASSERT_EQ(drive->blockSize(), 4096u);
  Ref<DriveInfoJob> job = DriveInfoJob::start(drive, nullptr);
  ASSERT_TRUE(waitDone(job, 60));
  EXPECT_EQ(job->blockSize(), 4096u);
  const u64 blocks = 40 * 256;
  EXPECT_EQ(job->wholeEstimate(), blocks + blocks / 200);
}

TEST_F(DriveInfoJobTest, AJobWithoutDriveEndsDoneWithNothing) {
  Ref<Recorder> rec(new Recorder());
  Ref<DriveInfoJob> job = DriveInfoJob::start(nullptr, rec);
  ASSERT_TRUE(rec->waitCalled(30));
  ASSERT_TRUE(waitDone(job, 5));
  EXPECT_EQ(job->usedEstimate(), 0u);
  EXPECT_EQ(job->wholeEstimate(), 0u);
  EXPECT_EQ(job->blockSize(), 0u);
}

}  // namespace
}  // namespace Orvane14
