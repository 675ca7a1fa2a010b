// Listings of image places: one tree of image directories, written on a
// host directory through the image writer and copied onto a FAT volume
// (mtools) and an NTFS volume (mkntfs, libntfs-3g, ntfscp), listed through
// each place's accessor. Directories come first, plain files are left out,
// images show their directory's name, kind, date, sizes and figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "imaging/format/imageformat.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/imagedescriptor.h"
#include "imaging/places/imagestore.h"
#include "imaging/places/vmdkhook.h"
#include "imaging/tests/blockstream_testutil.h"
#include "imaging/tests/places_testutil.h"

using namespace Orvane14;
using placetest::TestPlace;
using testsupport::run;
using testsupport::shellQuote;

namespace {

Ref<String> str(const std::string& s) { return String::create(s); }

struct Expected {
  u32 kind;
  u64 storedBytes;
  // The end of the stream that reaches farthest, start + highest block + 1: for two.img 1000 + 50
  // + 1 = 1051, against 164 for its first stream.
  u64 span;       // sizeBlocks(1)
  u64 partition;  // sizeBlocks(2)
  bool figures;
  bool sectorImage;
  bool allBlocks;
};

// The tree: a partition image whose directory was renamed, a raw sector
// image, an image of two streams, a directory whose header is damaged, an
// ordinary directory and a plain file.
class ListingTree {
 public:
  ListingTree() : place_("w32") {
    Ref<FileAccessorFactory> f = place_.factory();
    Ref<ImageStore> store = ImageStore::create(f, str("Vortaly Images"));
    {
      // A FAT16 volume as the partition stream, so that its file system is
      // recognised in the image.
      const std::string vol = tmp_.file("vol.img");
      EXPECT_TRUE(fattest::makeVolume(vol, {"fat16", 16, 512, 4, 16}, "LISTVOL"));
      const std::string bytes = testsupport::readFile(vol);
      Ref<MemBlockDev> src = MemBlockDev::create(512, bytes.size() / 512);
      std::memcpy(src->bytes(), bytes.data(), bytes.size());
      const u64 blocks = src->blockCount();
      // Blocks 100 to 199 are left out, which is why the block count set below is 100 less than
      // the volume's while the highest block stays its last.
      imagingtest::Written w = imagingtest::writeStream(src, {{0, 99}, {200, blocks - 1}}, true, 0x10000);
      EXPECT_TRUE(w.complete);
      Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("part.img"), true, 512);
      Ref<ImageStreamOutput> out = writer->createStream(str("1"), 63, 2);
      EXPECT_EQ(out->write(w.bytes.data(), static_cast<u32>(w.bytes.size())), w.bytes.size());
      out->setBlockCount(blocks - 100);
      out->setHighestBlock(blocks - 1);
      out->setComplete();
      EXPECT_TRUE(out->close());
      // No length is set on this stream, so the stored bytes in the listing have to match what was
      // written.
      partStored = w.bytes.size();
      partBlocks = blocks;
    }
    {
      Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("raw.img"), false, 512);
      EXPECT_TRUE(addRawDataStream(writer, 2048, 512));
      // 2048 blocks with 2047 as the highest leave no gap, which raw.img has to show through
      // hasAllBlocks.
      EXPECT_TRUE(writer->finishStream(str(kRawStreamName), 0, 4, 2048 * 512, 2048, 2047, true, nullptr));
    }
    {
      Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("two.img"), false, 512);
      struct S {
        const char* name;
        u64 start, highest;
        u32 type;
      };
      for (const S& s : {S{"1", 63, 100, 2}, S{"2", 1000, 50, 0}}) {
        Ref<ImageStreamOutput> out = writer->createStream(str(s.name), s.start, s.type);
        out->setBlockCount(s.highest);  // one block short of all
        out->setHighestBlock(s.highest);
        // Nothing is written into these two streams; the stored bytes of the listing come from
        // this length, 2 * 4096 = 8192.
        out->setLength(4096);
        out->setComplete();
        out->close();
      }
    }
    const std::string base = place_.hostPath("Vortaly Images");
    // mv renames the directory alone, so the files in Partition.img keep the names they were
    // written under. broken.img holds a file named like its directory but without a valid header,
    // and so must be listed as an ordinary directory.
    EXPECT_EQ(run("cd " + shellQuote(base) + " && mv part.img Partition.img && mkdir sub broken.img && "
                  "echo not-a-header > broken.img/broken.img && echo text > notes.txt"),
              0);
    partDate = headerDate(store, "Partition.img");
  }

  static DateTimeFields headerDate(const Ref<ImageStore>& store, const char* name) {
    DateTimeFields d;
    Ref<ImageFile> img = store->openImage(str(name));
    EXPECT_TRUE(img);
    // EXPECT lets the function go on, so an image that did not open needs this guard; the date
    // then stays at its default.
    if (img) img->describe()->date(&d);
    return d;
  }

  // partStored and partBlocks are known only once the constructor has written the image, so the
  // table is built on request. The span of Partition.img is its start of 63 plus all blocks of the
  // volume, the gap included.
  std::map<std::string, Expected> expected() const {
    return {
        {"Partition.img", {ImageDescriptor::kPartitionImage, partStored, 63 + partBlocks, partBlocks - 1, true, false, false}},
        {"raw.img", {ImageDescriptor::kSectorImage, 2048 * 512, 2048, 0, false, true, true}},
        {"two.img", {ImageDescriptor::kImage, 8192, 1051, 100, false, false, false}},
    };
  }

  std::string hostRoot() const { return place_.hostPath(""); }
  TestPlace& place() { return place_; }

  u64 partStored = 0, partBlocks = 0;
  DateTimeFields partDate;

 private:
  testsupport::TempDir tmp_;
  TestPlace place_;
};

Ref<ImageDescriptorList> listImagesOf(const Ref<FileAccessorFactory>& f) {
  Ref<ImageEnumeratorImpl> e = ImageEnumeratorImpl::create(f);
  EXPECT_TRUE(e);
  // An empty list instead of a null one, so that judge fails on the count and does not read
  // through a null reference.
  if (!e) return ImageDescriptorList::create();
  EXPECT_EQ(e->rootPath()->componentCount(), 0u);
  return e->list(e->rootPath()->append(str("Vortaly Images")));
}

void judge(const std::string& where, ListingTree& tree, const Ref<ImageDescriptorList>& list) {
  SCOPED_TRACE(where);
  // Three images and two directories; notes.txt would make it six. ASSERT leaves judge alone, so
  // the calling test still goes on to its later steps.
  ASSERT_EQ(list->count(), 5u);
  std::vector<std::string> dirs, images;
  const std::map<std::string, Expected> expected = tree.expected();
  bool sawImage = false;
  for (const Ref<ImageDescriptor>& d : *list) {
    const std::string n = d->name()->str();
    if (d->kind() == ImageDescriptor::kDirectory) {
      EXPECT_FALSE(sawImage) << n << ": directories come first";
      dirs.push_back(n);
      DateTimeFields date;
      d->date(&date);
      EXPECT_GE(date.year, 2020u) << n;
      // The 7 shows that a refused call leaves the caller's variable as it was; the other two
      // figures are not asked for and passed as null.
      u64 a = 7;
      EXPECT_FALSE(d->volumeFigures(&a, nullptr, nullptr));
      EXPECT_EQ(a, 7u);
      EXPECT_EQ(d->storedBytes(), 0u);
      continue;
    }
    sawImage = true;
    images.push_back(n);
    auto it = expected.find(n);
    ASSERT_NE(it, expected.end()) << n;
    const Expected& x = it->second;
    EXPECT_EQ(d->kind(), x.kind) << n;
    EXPECT_EQ(d->storedBytes(), x.storedBytes) << n;
    EXPECT_EQ(d->sizeBlocks(1), x.span) << n;
    EXPECT_EQ(d->sizeBlocks(2), x.partition) << n << ": the partition's own size";
    EXPECT_EQ(d->isSectorImage(), x.sectorImage) << n;
    EXPECT_EQ(d->hasAllBlocks(), x.allBlocks) << n;
    EXPECT_FALSE(d->isIncomplete()) << n;
    EXPECT_EQ(d->originalSectorSize(), 512u) << n;
    EXPECT_EQ(d->reserved(), 0u);
    u64 a = 0, b = 0, c = 0;
    EXPECT_EQ(d->volumeFigures(&a, &b, &c), x.figures) << n;
    if (x.figures) {
      EXPECT_EQ(a, x.span);
      EXPECT_EQ(b, kAllOnes64);
      EXPECT_EQ(c, kAllOnes64);
    }
    DateTimeFields date;
    d->date(&date);
    EXPECT_GE(date.year, 2020u) << n;
    // The listed date must be the one in the header, also after the directory was renamed and
    // copied to another volume.
    if (n == "Partition.img") {
      EXPECT_EQ(date, tree.partDate);
    }
  }
  // The order within each group is not checked, just that directories precede images, so the names
  // are sorted before they are compared.
  std::sort(dirs.begin(), dirs.end());
  std::sort(images.begin(), images.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"broken.img", "sub"}));
  EXPECT_EQ(images, (std::vector<std::string>{"Partition.img", "raw.img", "two.img"}));
}

TEST(ImageListing, HostDirectoryAsWindowsDrive) {
  ListingTree tree;
  judge("w32", tree, listImagesOf(tree.place().factory()));
}

TEST(ImageListing, FatVolume) {
  ListingTree tree;
  testsupport::TempDir tmp;
  const std::string vol = tmp.file("fat.img");
  ASSERT_TRUE(fattest::makeVolume(vol, {"fat32", 32, 512, 1, 40}, "IMAGES"));
  // -s copies the directory with all that is below it into the volume's root, where listImagesOf
  // looks for it.
  ASSERT_EQ(fattest::mt("copy", vol, "-s " + shellQuote(tree.hostRoot() + "/Vortaly Images") + " ::/"), 0);
  Ref<FileAccessorFactory> f = createFileAccessorFactoryForDevice(fattest::imageDevice(vol, 512), false);
  ASSERT_TRUE(f);
  judge("fat", tree, listImagesOf(f));
  // Gives up this reference to the factory before the volume file is checked; listing must leave
  // the file system consistent.
  f = nullptr;
  EXPECT_TRUE(fattest::fsckClean(vol));
}

TEST(ImageListing, NtfsVolume) {
  ListingTree tree;
  testsupport::TempDir tmp;
  const std::string vol = tmp.file("ntfs.img");
  // The script gets the volume's path, its size of 32 MiB and the host root, the directory above
  // "Vortaly Images".
  ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/imaging/tests/scripts/ntfstree.sh") + " " +
                shellQuote(vol) + " 33554432 " + shellQuote(tree.hostRoot())),
            0);
  Ref<FileAccessorFactory> f = createFileAccessorFactoryForDevice(fattest::imageDevice(vol, 512), false);
  ASSERT_TRUE(f);
  judge("ntfs", tree, listImagesOf(f));
}

// An enumerator over nothing, and a directory that is not there.
TEST(ImageListing, NothingToList) {
  EXPECT_FALSE(ImageEnumeratorImpl::create(nullptr));
  TestPlace place("w32");
  Ref<ImageEnumeratorImpl> e = ImageEnumeratorImpl::create(place.factory());
  // A directory that is not there gives an empty list, not null, so the count can be asked at
  // once.
  EXPECT_EQ(e->list(e->rootPath()->append(str("Vortaly Images")))->count(), 0u);
  DateTimeFields when{1, 2, 2003, 4, 5, 6};
  // With false as the last argument the entry is of the kind kOtherEntry, and it hands back the
  // date it was given.
  Ref<DirectoryEntryDescriptor> other = DirectoryEntryDescriptor::create(str("x"), when, false);
  EXPECT_EQ(other->kind(), ImageDescriptor::kOtherEntry);
  DateTimeFields got;
  other->date(&got);
  EXPECT_EQ(got, when);
}

}  // namespace
