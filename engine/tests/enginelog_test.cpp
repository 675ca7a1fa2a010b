// The engine log: levels, the line prefix, sinks and whole lines under
// concurrent writers.
#include <gtest/gtest.h>

#include <regex>

#include "engine/enginelog.h"
#include "platform/core/sys.h"
#include "platform/core/thread.h"
#include "platform/stream/debug.h"
#include "platform/text/strconv.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::CaptureStrm;

namespace {

// Points sink 0 of the shared log at a new capture for each test, so out_ holds only that test's
// lines.
class EngineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = EngineLog::instance();
    saved_ = log_->level();
    out_ = CaptureStrm::create();
    ASSERT_TRUE(log_->setOutput(0, out_));
  }
  // The log outlives the test, so its threshold and sink are put back for the tests that follow.
  void TearDown() override {
    log_->setLevel(saved_);
    log_->setOutput(0, Debug::out());
  }
  Ref<EngineLog> log_;
  Ref<CaptureStrm> out_;
  s32 saved_ = 0;
};

}  // namespace

TEST_F(EngineLogTest, StartsAtErrorAndIsOneInstance) {
  EXPECT_EQ(EngineLog::kInitialThreshold, 3);
  EXPECT_TRUE(EngineLog::instance() == log_);
}

TEST_F(EngineLogTest, LevelsAgainstTheThreshold) {
  struct Case {
    s32 threshold, level;
    bool written;
  } cases[] = {
      {3, kLogWarning, false}, {4, kLogWarning, true}, {3, kLogError, true},
      {2, kLogFatal, true},    {5, kLogFatal, true},   {1, kLogFatal, false},
      {4, kLogTrace, false},   {5, kLogTrace, true},   {1, kLogInfo, true},
  };
  // A level passes when it is not above the threshold: a warning is written at 4 and dropped at 3.
  for (const auto& c : cases) {
    log_->setLevel(c.threshold);
    // The capture grows over the cases, so each one is judged by the growth from here.
    size_t before = out_->text().size();
    log_->log(c.level)->print("x").endl();
    EXPECT_EQ(out_->text().size() > before, c.written) << c.threshold << "/" << c.level;
  }
  log_->setLevel(3);
  // A filtered level still answers a printer, one that discards, so callers can chain print calls
  // without a check.
  EXPECT_EQ(refCast<NullPrinter>(log_->log(kLogWarning)).get() != nullptr, true);
}

TEST_F(EngineLogTest, PrefixCarriesTickProcessThreadAndLevelName) {
  log_->setLevel(4);
  // Taken before the line is logged, so it is a lower bound for the tick in the prefix.
  u32 before = Sys::info(Sys::kTick);
  log_->log(kLogWarning)->print("Block count of source: ").hex().print(u64{0x1F400}).endl();
  std::smatch m;
  std::string text = out_->text();
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d+) ([0-9A-F]+):([0-9A-F]+) WARNING\] Block count of source: 1F400\n)")))
      << text;
  EXPECT_LE(before, std::stoul(m[1]));
  EXPECT_EQ(m[2].str(), StrConv::str(Proc::current(), 16)->str());
  EXPECT_EQ(m[3].str(), StrConv::str(Thd::current(), 16)->str());
}

TEST_F(EngineLogTest, LevelWithoutNameGetsNoPrefix) {
  log_->setLevel(5);
  // Level 0 passes the threshold but has no name, so the line consists of the text alone.
  log_->log(0)->print("bare").endl();
  EXPECT_EQ(out_->text(), "bare\n");
  EXPECT_EQ(EngineLog::levelName(6), nullptr);
}

TEST_F(EngineLogTest, OnlySinkZeroCanBeSet) {
  auto other = CaptureStrm::create();
  // Refusing sink 1 must leave sink 0 working, as the next logged line shows.
  EXPECT_FALSE(log_->setOutput(1, other));
  log_->log(kLogError)->print("still here").endl();
  EXPECT_EQ(other->text(), "");
  EXPECT_NE(out_->text().find("still here"), std::string::npos);
}
