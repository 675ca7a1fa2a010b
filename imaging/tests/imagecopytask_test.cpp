// The image task base as the program polls it, the failed task, the
// settings with their defaults and printed form, and the two helpers of
// the imaging functions.
#include <gtest/gtest.h>

#include "engine/enginelog.h"
#include "imaging/tasks/backupsettings.h"
#include "imaging/tasks/imagecopytask.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Sets the states, counters and failure codes of a task without copy logic by hand, then reads
// them back through the calls a polling caller uses. The failed task, the name and memory helpers
// and both settings types are tested apart from it, on objects each test builds itself. What
// outlives a test is process-wide: the log's output and level, and the memory limit in the
// environment. The settings' printed text is split into lines that are compared by index, so a new
// printed line shifts the expectations.
class IdleTask : public ImageCopyTaskBase {
 public:
  static Ref<IdleTask> create(u32 targets, u32 threshold) { return Ref<IdleTask>(new IdleTask(targets, threshold)); }

 private:
  IdleTask(u32 targets, u32 threshold) : ImageCopyTaskBase(targets, threshold) {}
};

TEST(ImageCopyTaskBase, StatesMapToStatus) {
  Ref<IdleTask> t = IdleTask::create(1, 0);
  // The last row casts the number 9 instead of naming a state. It reads as Idle and finished, just
  // like Done, so a caller polling isFinished() stops.
  struct Case {
    ImageTaskState state;
    CopyTaskStatus status;
    bool finished;
  } cases[] = {
      {ImageTaskState::Preparing, CopyTaskStatus::Initializing, false},
      {ImageTaskState::Copying, CopyTaskStatus::Copying, false},
      {ImageTaskState::Rescue, CopyTaskStatus::RescuePass, false},
      {ImageTaskState::Verifying, CopyTaskStatus::Verifying, false},
      {ImageTaskState::PostProcessing, CopyTaskStatus::PostProcessing, false},
      {ImageTaskState::Done, CopyTaskStatus::Idle, true},
      {static_cast<ImageTaskState>(9), CopyTaskStatus::Idle, true},
  };
  for (const Case& c : cases) {
    t->setState(c.state);
    EXPECT_EQ(t->status(), c.status) << static_cast<int>(c.state);
    EXPECT_EQ(t->isFinished(), c.finished) << static_cast<int>(c.state);
  }
}

TEST(ImageCopyTaskBase, TargetCountersAndThreshold) {
  Ref<IdleTask> t = IdleTask::create(2, 3);
  t->target(0).writeErrors = 2;
  t->target(1).writeErrors = 5;
  t->target(1).verifyReadErrors = 1;
  t->target(0).verifyErrors = 7;
  EXPECT_EQ(t->writeErrors(1), 5u);
  // Index 5 is beyond the two targets. The query answers 0, and targetFailed(5) below answers
  // false.
  EXPECT_EQ(t->writeErrors(5), 0u);
  EXPECT_EQ(t->totalWriteErrors(), 7u);
  EXPECT_EQ(t->totalVerifyErrors(), 7u);
  EXPECT_EQ(t->totalVerifyReadErrors(), 1u);
  // Target 0 has 7 verify errors against a threshold of 3 and still has not failed: verify errors
  // do not count toward the limit.
  EXPECT_FALSE(t->targetFailed(0));
  EXPECT_TRUE(t->targetFailed(1));
  EXPECT_FALSE(t->targetFailed(5));
  // Its 2 write errors alone stayed below the limit of 3. Raising the verify read errors from 0 to
  // 3 fails the target, so these do count.
  t->target(0).verifyReadErrors = 3;
  EXPECT_TRUE(t->targetFailed(0));

  // No limit: only a counter at the top of the 32-bit range fails.
  Ref<IdleTask> open = IdleTask::create(1, 0);
  // A threshold of 0 is turned into the largest 32-bit value; taken literally, it would fail a
  // target that has no errors.
  EXPECT_EQ(open->errorThreshold(), kAllOnes32);
  open->target(0).writeErrors = 0xFFFFFFFEu;
  EXPECT_FALSE(open->targetFailed(0));
  open->target(0).writeErrors = 0xFFFFFFFFu;
  EXPECT_TRUE(open->targetFailed(0));
}

TEST(ImageCopyTaskBase, ErrorCodeIsTheFirstCodeAndHiddenOnceAborted) {
  Ref<IdleTask> t = IdleTask::create(3, 0);
  EXPECT_EQ(t->errorCode(), 0);
  // Target 2 gets its code before target 1, yet target 1's is reported: the lowest index with a
  // code wins, not the earliest failure.
  t->target(2).failureCode = ImageError::SetupFailed;
  t->target(1).failureCode = ImageError::NoSpace;
  EXPECT_EQ(t->errorCode(), ImageError::NoSpace);
  t->abort();  // never started: nothing to wait for
  EXPECT_TRUE(t->isCancelled());
  EXPECT_EQ(t->errorCode(), 0);
}

TEST(ImageCopyTaskBase, UnimplementedTotalsWarn) {
  auto capture = testsupport::CaptureStrm::create();
  EngineLog::instance()->setOutput(0, capture);
  const s32 level = EngineLog::instance()->level();
  // The messages looked for below are warnings, so the level is set to let them through whatever
  // it was before.
  EngineLog::instance()->setLevel(kLogWarning);
  Ref<IdleTask> t = IdleTask::create(1, 0);
  EXPECT_EQ(t->totalSectors(), 0u);
  EXPECT_EQ(t->totalSectorsDone(), 0u);
  EngineLog::instance()->setLevel(level);
  EngineLog::instance()->setOutput(0, nullptr);
  EXPECT_NE(capture->text().find("ImageCopyTaskBase::totalSectors not implemented"), std::string::npos);
  EXPECT_NE(capture->text().find("ImageCopyTaskBase::totalSectorsDone not implemented"), std::string::npos);
}

TEST(FailedCopyTask, IsFinishedWithItsCodeAlsoAfterAbort) {
  Ref<FailedCopyTask> t = FailedCopyTask::create(ImageError::ImageExists);
  EXPECT_TRUE(t->isFinished());
  EXPECT_EQ(t->errorCode(), ImageError::ImageExists);
  t->start();
  // Unlike the base task above, whose code reads 0 after an abort, this one keeps its code, so the
  // caller can still learn why no copy began.
  t->abort();
  EXPECT_TRUE(t->isFinished());
  EXPECT_EQ(t->status(), CopyTaskStatus::Idle);
  EXPECT_EQ(t->errorCode(), ImageError::ImageExists);
}

TEST(ImageHelpers, NormalizeImageName) {
  // Blanks, slashes, backslashes, colons and asterisks each become one underscore, while bytes
  // above ASCII stay. The suffix is added unless the name already ends in ".img", which "img"
  // alone does not.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My Backup/2026", "My_Backup_2026.img"},
      {"disk.img", "disk.img"},
      {"a(1){2}^#&!~`@%$-_.x", "a(1){2}^#&!~`@%$-_.x.img"},
      {"img", "img.img"},
      {"", ".img"},
      {"back\\slash:colon*", "back_slash_colon_.img"},
      {"caf\xc3\xa9", "caf\xc3\xa9.img"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeImageName(String::create(c.in))->str(), c.out) << c.in;
}

TEST(ImageHelpers, ShrinkingPMemHalvesUntilItFits) {
  testsupport::ScopedEnv limit("VORTALY_PMEM_LIMIT", "0x30000");
  // The size goes 0x100000, 0x80000, 0x40000, 0x20000; the last is the first within 0x30000.
  Ref<PMem> m = createShrinkingPMem(0x100000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 0x20000u);
  testsupport::ScopedEnv none("VORTALY_PMEM_LIMIT", "0");
  // With a limit of 0 no size fits, and the halving ends in null.
  EXPECT_FALSE(createShrinkingPMem(0x1000));
}

TEST(BackupSettings, Defaults) {
  Ref<BackupSettings> s = BackupSettings::create();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->getCacheSize(), 0x20000u);
  EXPECT_TRUE(s->getPellow());
  EXPECT_TRUE(s->getSkipUnused());
  EXPECT_TRUE(s->getCopyFreeAreas());
  EXPECT_FALSE(s->isPhysical() || s->getBrisola() || s->getVerify() || s->getCopySwapFiles() ||
               s->getDefragInfo() || s->getOverwrite());
  EXPECT_EQ(s->getCompression(), 0u);
  EXPECT_EQ(s->getFolder()->str(), "Vortaly Images");
  EXPECT_FALSE(s->getPassword());
  EXPECT_TRUE(s->getName()->startsWith("Vortaly Backup "));

  Ref<RestoreSettings> r = RestoreSettings::create();
  ASSERT_TRUE(r);
  // The same value a task reports for a threshold of 0, so a restore has no error limit by
  // default.
  EXPECT_EQ(r->getErrorThreshold(), 0xFFFFFFFFu);
  EXPECT_EQ(r->getSectorAlignment(), 0u);
  EXPECT_EQ(r->getCacheSize(), 0x20000u);
  EXPECT_TRUE(r->getPellow());
  EXPECT_FALSE(r->getAreaInfoList());
  EXPECT_TRUE(r->getName()->startsWith("Vortaly Backup "));
}

// Takes the print call as a function because the two settings types are printed through their own
// methods. Carriage returns are dropped, and text after the last newline is not returned, so an
// unterminated last line would be missing from the count.
std::vector<std::string> printedLines(const std::function<void(Ref<CharPrinter>)>& print) {
  Ref<StringPrinter> p = StringPrinter::create();
  print(p);
  std::vector<std::string> lines;
  std::string text = p->string()->str(), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  return lines;
}

TEST(BackupSettings, PrintMasksThePassword) {
  Ref<BackupSettings> s = BackupSettings::create();
  s->setName(String::create("nightly"));
  s->setPassword(String::create("hunter2"));
  s->setCompression(3);
  auto lines = printedLines([&](Ref<CharPrinter> p) { s->print(p); });
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Compression: 3");
  EXPECT_EQ(lines[2], "Name: nightly");
  // Three asterisks stand for a password of seven characters, so the length is not shown either.
  EXPECT_EQ(lines[3], "Password: ***");
  EXPECT_EQ(lines[10], "Generate defrag info: false");
  s->setPhysical(true);
  s->setPassword(nullptr);
  lines = printedLines([&](Ref<CharPrinter> p) { s->print(p); });
  // The physical line is inserted at index 1, which moves the name from 2 to 3 and the password
  // from 3 to 4. A null password prints as nothing, without the mask.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "Creating physical backup");
  EXPECT_EQ(lines[4], "Password: ");

  Ref<RestoreSettings> r = RestoreSettings::create();
  r->setPassword(String::create("hunter2"));
  lines = printedLines([&](Ref<CharPrinter> p) { r->print(p); });
  // Stops the test if there are too few lines, since index 8 is read below.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[1], "Password: ***");
  EXPECT_EQ(lines[5], "Error threshold: 4294967295");
  EXPECT_EQ(lines[8], "AreaInfoList not set");
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos);
}

}  // namespace
