// What the layer answers for the host: the end of the process with a
// status, the first close signal, and the stand-ins of the boot system's
// driver programs and device nodes.
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/core/sys.h"
#include "platform/device/deviceclient.h"
#include "platform/loader/binary.h"
#include "platform/stream/stream.h"
#include "platform/text/stdio.h"

using namespace Orvane14;

namespace {
void endWith(u32 status) { Sys::command(Sys::kEndProcess, status); }

// Two close signals; the run then ends as a shell expects of the first.
void closeTwice() {
  Sys::command(Sys::kCloseRequest);  // handlers in place
  raise(SIGTERM);
  raise(SIGHUP);
  if (Sys::command(Sys::kCloseRequest) == 0) Proc::exit(9);
  Sys::command(Sys::kEndProcess, 128 + Sys::closeSignal());
}

// Standard output made a buffer over standard error, a line written and
// left in the buffer, then the process ended by one of the layer's ends.
void endWithBufferedLine(int how) {
  StdIO::setStdOut(OutBuffer::create(FdOutStrm::create(2), 4096));
  StdIO::stdOut()->write("held line", 9);
  switch (how) {
    case 0: Proc::exit(4);
    case 1: Sys::command(Sys::kEndProcess, 4); break;
    default: Sys::command(Sys::kCloseKey); break;
  }
}
}  // namespace

TEST(HostDeathTest, EndingTheProcessCarriesItsStatus) {
  EXPECT_EXIT(endWith(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(endWith(2), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(endWith(3), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(closeTwice(), ::testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_EQ(Sys::closeSignal(), 0u);  // none arrived in this process
}

TEST(HostDeathTest, EveryEndFlushesWhatStandsAsStandardOutput) {
  EXPECT_EXIT(endWithBufferedLine(0), ::testing::ExitedWithCode(4), "^held line$");
  EXPECT_EXIT(endWithBufferedLine(1), ::testing::ExitedWithCode(4), "^held line$");
  EXPECT_EXIT(endWithBufferedLine(2), ::testing::ExitedWithCode(0), "^held line$");
}

TEST(Host, DriverProgramsAreAnsweredAsStartedAndNoDeviceNodeAppears) {
  for (const char* p : {"platsata.exe", "platata.srv", "platscsi.srv", "platfirewire.srv"})
    EXPECT_NE(Binary::create(String::create(p)), 0u) << p;
  EXPECT_EQ(Binary::create(String::create("format.exe")), 0u);
  EXPECT_EQ(Binary::create(nullptr), 0u);
  std::vector<std::string> started = Binary::startedDrivers();
  ASSERT_GE(started.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(started.end() - 4, started.end()),
            (std::vector<std::string>{"platsata.exe", "platata.srv", "platscsi.srv", "platfirewire.srv"}));
  EXPECT_FALSE(DeviceClient::create(String::create("IDE0"), 0));
}
