// Several threads on host devices at once: the first writes of many threads
// reopen the medium read-write together, readers of other devices over the
// same image flush what the writers left in the page cache, and a lock is
// taken and given up meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/blockdev/device_registry.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

TEST(BlockDevHostMt, ConcurrentWritersReadersAndLock) {
  testsupport::TempDir t;
  std::string img = t.file("mt.img");
  ASSERT_EQ(testsupport::run("truncate -s 4M " + testsupport::shellQuote(img)), 0);
  testsupport::ScopedEnv drives("VORTALY_DRIVES", img.c_str());
  testsupport::ScopedEnv volumes("VORTALY_VOLUMES", nullptr);
  DeviceRegistry::reload();

  Ref<BlockDev> writer = BlockDev::create(str("W32_PHYS_BD0"));
  Ref<BlockDev> reader = BlockDev::create(str("W32_PHYS_BD0"));
  ASSERT_TRUE(writer && reader);
  constexpr u32 kThreads = 4;
  constexpr u32 kRounds = 64;
  constexpr u32 kBlocks = 4;  // per round and thread, in its own stripe
  std::atomic<u32> bad{0};
  std::vector<std::thread> threads;
  for (u32 id = 0; id < kThreads; ++id)
    threads.emplace_back([&, id] {
      std::vector<u8> out(kBlocks * 512), in(kBlocks * 512);
      for (u32 r = 0; r < kRounds; ++r) {
        u64 block = (u64{id} * kRounds + r) * kBlocks;
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(id * 31 + r * 7 + i);
        if (writer->write(block, kBlocks, out.data()) != kBlocks) ++bad;
        if (reader->read(block, kBlocks, in.data()) != kBlocks || in != out) ++bad;
      }
    });
  threads.emplace_back([&] {
    for (u32 r = 0; r < kRounds; ++r) {
      reader->setFlags(BlockDev::kFlagLock);
      reader->setFlags(0);
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_FALSE(reader->flags() & BlockDev::kFlagLock);
}
