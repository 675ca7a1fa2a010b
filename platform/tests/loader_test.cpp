// The program loader without a program run: names it answers, arguments
// it refuses, connections without a program, and the reading of the
// resize tool's progress from its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/loader/binary.h"
#include "platform/loader/child_progress.h"
#include "platform/loader/con.h"
#include "platform/blockdev/device_registry.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

TEST(ProgramLoader, NamesAndConnections) {
  // No drives at all: the device names below are in no registry.
  testsupport::ScopedEnv drives("VORTALY_DRIVES", "");
  DeviceRegistry::reload();
  EXPECT_EQ(Binary::create(String::create("platsata.exe")), 1u);
  EXPECT_EQ(Binary::create(String::create("platscsi.srv")), 1u);
  EXPECT_EQ(Binary::create(String::create("sh")), 0u);
  Ref<String> args[3] = {String::create("W32_PHYS_BD7F"), String::create("100"), String::create("offset=0")};
  EXPECT_EQ(Binary::create(String::create("resize2fs.exe"), 16, args, 3), 0u);
  Ref<String> malformed[3] = {String::create("W32_PHYS_BD0"), String::create("12x"), String::create("offset=0")};
  EXPECT_EQ(Binary::create(String::create("resize2fs.exe"), 16, malformed, 3), 0u);
  EXPECT_FALSE(Con::create(String::create("Resize2FSProgress"), 2000));
  EXPECT_FALSE(Con::create(String::create("Other"), 2000));
  s32 status = 0;
  EXPECT_FALSE(Binary::wait(12345, &status));
  DeviceRegistry::reload();
}

TEST(ProgramLoader, ReadsResize2fsProgress) {
  struct Row {
    const char* what;
    std::string output;
    u32 percent;
  };
  const std::string bar = "Scanning inode table    " + std::string(40, '-') + std::string(40, '\b');
  const Row rows[] = {
      {"nothing yet", "Resizing the filesystem on d.img to 30000 (1k) blocks.\n", 0},
      {"pass 2 begun", "Begin pass 2 (max = 8)\n", 20},
      {"pass 3 half way", "Begin pass 3 (max = 8)\n" + bar + std::string(20, 'X'), 50},
      {"pass 5 whole", "Begin pass 5 (max = 8)\n" + bar + std::string(40, 'X') + "\n", 99},
      {"pass out of range", "Begin pass 9 (max = 8)\n" + bar + "XXXX\n", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Resize2fsProgress p;
    // In pieces, as a pipe delivers it.
    for (size_t i = 0; i < r.output.size(); i += 7) p.feed(r.output.data() + i, std::min<size_t>(7, r.output.size() - i));
    EXPECT_EQ(p.percent(), r.percent);
    if (r.percent > 0) {
      EXPECT_EQ(p.tail().find('X'), std::string::npos);
    }
  }
}
