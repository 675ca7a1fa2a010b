// The line collector of the imaging log: a thread's line reaches the file
// whole, also while other threads write half lines in turn, and the log
// can be opened again while threads are logging.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "engine/enginelog.h"
#include "imaging/tasks/imaginglog.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

TEST(ThreadLineLog, HoldsAThreadsLineUntilItEnds) {
  auto out = testsupport::CaptureStrm::create();
  Ref<ThreadLineLog> log = ThreadLineLog::create(out);
  EXPECT_EQ(log->write("abc", 3), 3u);
  EXPECT_EQ(out->text(), "");
  EXPECT_EQ(log->write("def\ngh", 6), 6u);
  EXPECT_EQ(out->text(), "abcdef\n");
  EXPECT_EQ(log->write("\n", 1), 1u);
  EXPECT_EQ(out->text(), "abcdef\ngh\n");
  EXPECT_FALSE(ThreadLineLog::create(nullptr));
}

TEST(ThreadLineLog, ThreadsWritingHalfLinesInTurnGiveWholeLines) {
  auto out = testsupport::CaptureStrm::create();
  Ref<ThreadLineLog> log = ThreadLineLog::create(out);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string a = "thread " + std::to_string(t), b = " line " + std::to_string(i) + "\n";
        log->write(a.data(), static_cast<u32>(a.size()));
        std::this_thread::yield();
        log->write(b.data(), static_cast<u32>(b.size()));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(out->text());
  int count = 0;
  std::vector<int> next(kThreads, 0);
  for (std::string line; std::getline(in, line); ++count) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines whole and in its order
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ImagingLog, ReopenedWhileThreadsLog) {
  testsupport::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const s32 level = EngineLog::instance()->level();
  openImagingLog();
  // Few enough lines to stay far below the file's limit.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) elog(kLogWarning)->print("busy ").print(u32{7}).endl();
    });
  for (int i = 0; i < 20; ++i) openImagingLog();
  for (auto& th : threads) th.join();
  EngineLog::instance()->setOutput(0, Debug::out());
  EngineLog::instance()->setLevel(level);
  std::string text = testsupport::readFile(dir.file("imaging.log"));
  EXPECT_EQ(chdir(old), 0);
  // Every open wrote the banner; every line in the file is whole.
  size_t banners = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("ImagingCopyTask last changed on $Date: 2011-02-18 14:35:31 +0100 (Fr, 18 Feb 2011) $") != std::string::npos)
      ++banners;
    else
      EXPECT_NE(line.find("busy 7"), std::string::npos) << line;
  }
  EXPECT_EQ(banners, 21u);
  EXPECT_LE(text.size(), kImagingLogLimit);
}

}  // namespace
