// Raw sector images: the clone task writes a drive through a loopback
// device into the "data" files of an image directory, and the completion
// hook gives a finished image its VMDK descriptor and its complete mark.
// Judged by qemu-img (info and compare against the source), by the sector
// files put end to end, and by the image header read back.
#include <gtest/gtest.h>

#include "engine/clone/multisparsatask.h"
#include "engine/io/medium.h"
#include "imaging/format/imageformat.h"
#include "imaging/places/imagestore.h"
#include "imaging/places/vmdkhook.h"
#include "imaging/tests/places_testutil.h"
#include "imaging/tests/rawimage_testutil.h"

using namespace Orvane14;
using placetest::TestPlace;
using testsupport::run;
using testsupport::shellQuote;

namespace {

using rawtest::dataComplete;
using rawtest::makeRawImage;
using rawtest::RawImage;

constexpr u64 kFullFile = 0x7FFFFFFF;


// A 3 GiB sparse drive with a partition table, a FAT volume and data near
// the start, across the boundary of the first sector file and at the end.
TEST(RawImage, SparseDriveThroughLoopbackOpensInQemuImg) {
  TestPlace place("w32");
  testsupport::TempDir tmp;
  const std::string src = tmp.file("source.img");
  ASSERT_EQ(run("truncate -s 3G " + shellQuote(src) + " && printf 'label: dos\\n2048,204800,c\\n206848,,83\\n' | "
                "PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + shellQuote(src) + " >/dev/null 2>&1"),
            0);
  const std::string vol = tmp.file("vol.img");
  ASSERT_TRUE(fattest::makeVolume(vol, {"fat32", 32, 512, 1, 100}, "RAWSRC"));
  ASSERT_TRUE(fattest::randomFile(tmp.file("tree/f.bin"), 300000));
  ASSERT_EQ(fattest::mt("copy", vol, shellQuote(tmp.file("tree/f.bin")) + " ::/f.bin"), 0);
  auto put = [&](const std::string& from, u64 atSector, const std::string& count) {
    return run("dd if=" + from + " of=" + shellQuote(src) + " bs=512 seek=" + std::to_string(atSector) + " count=" +
               count + " conv=notrunc,sparse status=none") == 0;
  };
  ASSERT_TRUE(put(shellQuote(vol), 2048, "204800"));
  ASSERT_TRUE(put("/dev/urandom", 0x3FFFFF - 100, "300"));  // across data and data.1
  ASSERT_TRUE(put("/dev/urandom", 6291456 - 64, "64"));     // the last sectors
  const u64 blocks = 6291456;

  Ref<LoopbackBlockDev> loop = place.loopback("Vortaly Images/disk.img/data", kFullFile, true);
  ASSERT_TRUE(loop);
  RawImage image = makeRawImage(loop->createFileAccessorFactory(), blocks);
  ASSERT_TRUE(image.writer);
  loop->setReportedBlockCount(blocks);
  Ref<Medium> source = Medium::createWhole(fattest::imageDevice(src, 512));
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::createWhole(loop));
  Ref<MultiSparsaTaskImpl> task = MultiSparsaTaskImpl::create(source, targets, 0x100000, false, false, false, nullptr,
                                                              true, true, 0xFFFFFFFF, 0, false, nullptr);
  ASSERT_TRUE(task);
  CountedArray<Ref<FileAccessorFactory>> places;
  places.append(image.factory);
  CountedArray<Ref<String>> names;
  names.append(image.dataPath);
  CountedArray<Ref<ImageDirectoryWriter>> writers;
  writers.append(image.writer);
  task->setCompletionStep(VmdkDescriptorHook::create(places, names, blocks, 512, writers));
  loop->setFailureListener(task);
  EXPECT_EQ(dataComplete(image.store), 0);
  loop = nullptr;
  task->start();
  for (u32 i = 0; i < 6000 && !task->isFinished(); ++i) Thd::sleep(100);
  ASSERT_TRUE(task->isFinished());
  // The image is complete once the task says it is finished.
  EXPECT_EQ(task->errorCode(), 0);
  EXPECT_EQ(task->readErrors(), 0u);
  EXPECT_EQ(task->totalWriteErrors(), 0u);
  EXPECT_TRUE(task->copyPassDone());
  EXPECT_EQ(dataComplete(image.store), 1);

  const std::string dir = place.hostPath("Vortaly Images/disk.img");
  std::string info;
  ASSERT_EQ(run("qemu-img info " + shellQuote(dir + "/data.vmdk") + " 2>&1", &info), 0) << info;
  EXPECT_NE(info.find("file format: vmdk"), std::string::npos) << info;
  EXPECT_NE(info.find("virtual size: 3 GiB (3221225472 bytes)"), std::string::npos) << info;
  std::string cmp;
  EXPECT_EQ(run("qemu-img compare -f raw -F vmdk " + shellQuote(src) + " " + shellQuote(dir + "/data.vmdk") + " 2>&1", &cmp), 0)
      << cmp;
  EXPECT_NE(cmp.find("Images are identical"), std::string::npos) << cmp;
  std::string sizes;
  run("stat -c %s " + shellQuote(dir + "/data") + " " + shellQuote(dir + "/data.1") + " | tr '\\n' ' '", &sizes);
  EXPECT_EQ(sizes, std::to_string(0x3FFFFFull * 512) + " " + std::to_string((blocks - 0x3FFFFF) * 512) + " ");
  EXPECT_EQ(run("cat " + shellQuote(dir + "/data") + " " + shellQuote(dir + "/data.1") + " | cmp -s - " + shellQuote(src)), 0)
      << "the sector files end to end are the drive";
  // Nothing is left in the image directory that is not the image's own.
  std::string ls;
  run("ls " + shellQuote(dir) + " | tr '\\n' ' '", &ls);
  EXPECT_EQ(ls, "data data.1 data.vmdk desktop.ini disk.img vortaly.ico ");
}

}  // namespace
