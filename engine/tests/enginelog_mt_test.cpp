// Lines of the engine log stay whole when many threads log at once.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/enginelog.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

TEST(EngineLogConcurrency, ConcurrentWritersProduceWholeLines) {
  Ref<EngineLog> log_ = EngineLog::instance();
  s32 saved = log_->level();
  auto out_ = testsupport::CaptureStrm::create();
  log_->setOutput(0, out_);
  // Level 5 lets trace lines through; at 4 they would be dropped and nothing captured.
  log_->setLevel(5);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        elog(kLogTrace)->print("thread ").print(s32{t}).print(" line ").print(s32{i}).print(" end").endl();
    });
  // All writers must have finished before the captured text is read.
  for (auto& t : ts) t.join();
  std::istringstream in(out_->text());
  std::string line;
  int count = 0;
  std::vector<int> next(kThreads, 0);
  std::regex shape(R"(\[\d+ [0-9A-F]+:[0-9A-F]+ TRACE\] thread (\d+) line (\d+) end)");
  while (std::getline(in, line)) {
    std::smatch m;
    // The whole line has to match, so text of another thread mixed into it fails here.
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    ++count;
  }
  // 8 threads times 400 lines make 3200; this catches missing last lines of a thread, which the
  // order check cannot see.
  EXPECT_EQ(count, kThreads * kLines);
  log_->setLevel(saved);
  log_->setOutput(0, Debug::out());
}
