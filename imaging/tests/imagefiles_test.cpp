// Image files on their three places (a FAT32 volume through the engine's
// driver, a file system of the platform interface, a host directory as the
// Windows drive): images written and read back, judged by mtools, fsck.fat
// and the host's own view; the part-file rule; names that would leave the
// image's directory; a failed header rewrite; the recursive unlink.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/tests/fat_testutil.h"
#include "imaging/format/imageformat.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/fsaccessor.h"
#include "imaging/places/imagestore.h"
#include "imaging/places/w32accessor.h"
#include "imaging/tests/blockstream_testutil.h"
#include "imaging/tests/hostfilesys_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/text/strconv.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

std::string slurp(const Ref<InFilterBase>& in) {
  std::string out;
  char buf[7000];  // not a divisor of any part size used below
  for (u32 n; (n = in->read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// One place for images and how the field's tools see it.
struct Place {
  std::string kind;
  Ref<FileAccessorFactory> factory;
  char sep = '/';
  // Bytes of a file of the place (path relative to its root, '/'-separated), or "<missing>".
  std::function<std::string(const std::string&)> cat;
  // Names in a directory of the place, sorted, blank-separated.
  std::function<std::string(const std::string&)> ls;
  // The holding volume is consistent (after the factory was dropped).
  std::function<::testing::AssertionResult()> check;
};

const std::string kSbin = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

// A bare, empty NTFS volume from the fixture builder.
bool makeNtfsVolume(const std::string& img, const std::string& size) {
  return run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " --volume -t ntfs --no-fill -o " +
             shellQuote(img) + " -s " + size + " >/dev/null 2>&1") == 0;
}

::testing::AssertionResult ntfsClean(const std::string& img) {
  std::string out;
  if (run(kSbin + "ntfsfix -n " + shellQuote(img) + " 2>&1", &out) == 0 &&
      out.find("processed successfully") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ntfsfix -n:\n" << out;
}

class PlaceMaker {
 public:
  explicit PlaceMaker(const std::string& kind) : kind_(kind) {}

  Place make() {
    Place p;
    p.kind = kind_;
    if (kind_ == "fat32") {
      image_ = dir_.file("holder.img");
      EXPECT_TRUE(fattest::makeVolume(image_, {"fat32", 32, 512, 1, 40}));
      dev_ = fattest::imageDevice(image_, 512);
      p.factory = createFileAccessorFactoryForDevice(dev_, true);
      std::string img = image_, scratch = dir_.file("out");
      p.cat = [img, scratch](const std::string& f) {
        std::string out;
        run("rm -f " + shellQuote(scratch));
        if (fattest::mt("copy", img, "-n " + shellQuote("::/" + f) + " " + shellQuote(scratch)) != 0) return std::string("<missing>");
        return testsupport::readFile(scratch);
      };
      p.ls = [img](const std::string& d) {
        std::string out;
        fattest::mt("dir", img, "-a -b " + shellQuote("::/" + d + "/"), &out);
        // mdir -b prints full paths; keep the last names, sorted.
        std::string names;
        run("printf %s " + shellQuote(out) + " | sed 's#.*/##' | grep -v '^$' | LC_ALL=C sort | tr '\\n' ' '", &names);
        return names;
      };
      p.check = [img] { return fattest::fsckClean(img); };
    } else if (kind_ == "ntfs") {
      image_ = dir_.file("holder.img");
      EXPECT_TRUE(makeNtfsVolume(image_, "48M"));
      dev_ = fattest::imageDevice(image_, 512);
      p.factory = createFileAccessorFactoryForDevice(dev_, true);
      std::string img = image_;
      p.cat = [img](const std::string& f) {
        std::string out;
        if (run(kSbin + "ntfscat " + shellQuote(img) + " " + shellQuote("/" + f) + " 2>/dev/null", &out) != 0)
          return std::string("<missing>");
        return out;
      };
      p.ls = [img](const std::string& d) {
        std::string out;
        run(kSbin + "ntfsls -p " + shellQuote("/" + d) + " " + shellQuote(img) +
                " 2>/dev/null | grep -vx '[.]\\{1,2\\}' | LC_ALL=C sort | tr '\\n' ' '",
            &out);
        return out;
      };
      p.check = [img] { return ntfsClean(img); };
    } else {
      root_ = dir_.file("root");
      run("mkdir -p " + shellQuote(root_));
      if (kind_ == "hostfs") {
        hostFs_ = imagingtest::HostFileSys::create(root_);
        p.factory = FileSysFileAccessorFactory::create(hostFs_);
      } else {
        env_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_VOLUMES", ("D=" + root_).c_str());
        drives_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", "");
        DeviceRegistry::reload();
        p.factory = W32FileAccessorFactory::create(W32FileSys::create(), 3);
        p.sep = '\\';
      }
      std::string r = root_;
      p.cat = [r](const std::string& f) {
        if (run("test -f " + shellQuote(r + "/" + f)) != 0) return std::string("<missing>");
        return testsupport::readFile(r + "/" + f);
      };
      p.ls = [r](const std::string& d) {
        std::string out;
        run("ls -A " + shellQuote(r + "/" + d) + " | LC_ALL=C sort | tr '\\n' ' '", &out);
        return out;
      };
      p.check = [] { return ::testing::AssertionSuccess(); };
    }
    return p;
  }

  ~PlaceMaker() {
    if (env_) DeviceRegistry::reload();
  }
  imagingtest::HostFileSys* hostFs() { return hostFs_.get(); }
  std::string root() const { return root_; }

 private:
  std::string kind_;
  testsupport::TempDir dir_;
  std::string image_, root_;
  Ref<BlockDev> dev_;
  Ref<imagingtest::HostFileSys> hostFs_;
  std::unique_ptr<testsupport::ScopedEnv> env_, drives_;
};

// A small FAT16 volume as the source of an image stream.
Ref<MemBlockDev> sourceVolume(const testsupport::TempDir& dir) {
  const std::string img = dir.file("source.img");
  EXPECT_TRUE(fattest::makeVolume(img, {"fat16", 16, 512, 4, 16}, "SRCVOL"));
  const std::string bytes = testsupport::readFile(img);
  Ref<MemBlockDev> dev = MemBlockDev::create(512, bytes.size() / 512);
  std::memcpy(dev->bytes(), bytes.data(), bytes.size());
  return dev;
}

std::string indexBytes(const std::vector<imagingtest::Report>& reports) {
  std::string out;
  for (const auto& r : reports) {
    u8 rec[kIndexRecordBytes];
    le::put64(rec, r.offset);
    le::put64(rec + 8, r.first);
    out.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  return out;
}

class ImagePlaces : public ::testing::TestWithParam<const char*> {};

TEST_P(ImagePlaces, ImageWrittenAndReadBack) {
  testsupport::TempDir tmp;
  PlaceMaker maker(GetParam());
  Place place = maker.make();
  ASSERT_TRUE(place.factory);
  Ref<MemBlockDev> src = sourceVolume(tmp);
  const u64 blocks = src->blockCount();
  // Used blocks in two runs, so the stream has several records.
  imagingtest::Written w = imagingtest::writeStream(src, {{0, 99}, {200, blocks - 1}}, false, 0x10000, 0, 0x9000);
  ASSERT_TRUE(w.complete);
  ASSERT_GE(w.reports.size(), 2u);

  Ref<ImageStore> store = ImageStore::create(place.factory, str("Vortaly Images"));
  ASSERT_FALSE(imageExists(str("disk"), store));
  Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("disk.img"), false, 512);
  ASSERT_TRUE(writer);
  {
    Ref<ImageStreamOutput> out = writer->createStream(str("1F2E3D"), 63, 2);
    ASSERT_TRUE(out);
    for (size_t at = 0; at < w.bytes.size();) {  // pieces of an odd size
      const u32 n = static_cast<u32>(std::min<size_t>(0x7001, w.bytes.size() - at));
      ASSERT_EQ(out->write(w.bytes.data() + at, n), n);
      at += n;
    }
    for (const auto& r : w.reports) out->addIndexEntry(r.offset, r.first);
    out->setBlockCount(blocks - 100);
    out->setHighestBlock(blocks - 1);
    out->setComplete();
    EXPECT_TRUE(out->close());
  }
  // Released unfinished: stays in the header as incomplete, leaves no file.
  ASSERT_TRUE(writer->createStream(str("abc"), 0, 0));
  const std::string dirPath = "Vortaly Images/disk.img";
  writer = nullptr;
  place.factory->flush();

  Ref<ImageFile> image = store->openImage(str("disk.img"));
  ASSERT_TRUE(image);
  EXPECT_TRUE(imageExists(str("disk"), store));
  ASSERT_EQ(image->header()->streamCount(), 2u);
  EXPECT_TRUE(image->header()->stream(1)->incomplete());
  EXPECT_FALSE(image->header()->stream(0)->incomplete());
  Ref<ImageStreamVolume> v = image->openStream(0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->isPartition());
  EXPECT_EQ(v->type(), 2u);
  EXPECT_EQ(v->start(), 63u);
  EXPECT_EQ(v->length(), w.bytes.size());
  EXPECT_EQ(v->blockCount(), blocks - 100);
  EXPECT_NE(v->fileSystemType(), kAllOnes32);
  EXPECT_EQ(v->sizeInSectors(), blocks);
  EXPECT_EQ(std::string(v->label()->view()).substr(0, 6), "SRCVOL");
  EXPECT_EQ(slurp(v), w.bytes);
  Ref<ImageStreamVolume> raw = image->openStream(1);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type(), 5u);  // area type 0 reads back as 5
  EXPECT_EQ(raw->label()->str(), "RAW");
  EXPECT_EQ(raw->sizeInSectors(), 1u);
  EXPECT_FALSE(image->openStream(2));

  // The place as its own tools see it.
  const std::string header = place.cat(dirPath + "/disk.img");
  Ref<StreamDescriptor> d0 = image->header()->stream(0);
  EXPECT_EQ(place.ls(dirPath), "1F2E3D 1F2E3D.ix desktop.ini disk.img vortaly.ico ");
  EXPECT_EQ(place.cat(dirPath + "/1F2E3D"), w.bytes);
  EXPECT_EQ(place.cat(dirPath + "/1F2E3D.ix"), indexBytes(w.reports));
  EXPECT_EQ(place.cat(dirPath + "/1F2E3D.ix").size(), kIndexRecordBytes * w.reports.size());
  EXPECT_EQ(header.substr(0, 4), "IMGC");
  EXPECT_NE(place.cat(dirPath + "/desktop.ini").find("IconResource=vortaly.ico"), std::string::npos);
  EXPECT_EQ(place.cat(dirPath + "/vortaly.ico").substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_EQ(place.cat(dirPath + "/abc"), "<missing>");
  image = nullptr;
  v = raw = nullptr;
  store = nullptr;
  place.factory = nullptr;
  EXPECT_TRUE(place.check());
}

// Parts: a new part starts before a chunk would make the current one reach
// the part size; a chunk of the part size or more fills a part of its own.
struct PartCase {
  u64 partSize;
  std::vector<u32> chunks;
  std::vector<size_t> parts;  // expected sizes of name, name.1, ...
};

TEST_P(ImagePlaces, DataContinuesInNumberedParts) {
  const std::vector<PartCase> cases = {
      {0x50000, {0x20000, 0x20000, 0x20000}, {0x40000, 0x20000}},
      {0x40000, {0x20000, 0x20000, 0x20000}, {0x20000, 0x20000, 0x20000}},
      {0x40001, {0x20000, 0x20000, 0x1000}, {0x40000, 0x1000}},
      // Twelve parts: the last suffixes are hexadecimal (.A, .B).
      {0x100, std::vector<u32>(12, 0x100), std::vector<size_t>(12, 0x100)},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    PlaceMaker maker(GetParam());
    Place place = maker.make();
    std::string all;
    const std::string name = "parts" + std::to_string(c);
    {
      Ref<OutFilterBase> out = place.factory->openWrite(str(std::string("dir") + place.sep + name), cases[c].partSize);
      ASSERT_TRUE(out);
      for (u32 n : cases[c].chunks) {
        std::string chunk(n, '\0');
        for (u32 i = 0; i < n; ++i) chunk[i] = static_cast<char>((all.size() + i) * 7 + (all.size() + i) / 251);
        ASSERT_EQ(out->write(chunk.data(), n), n);
        all += chunk;
      }
      out->eof();
    }
    place.factory->flush();
    for (size_t i = 0; i < cases[c].parts.size(); ++i) {
      const std::string part = accessor::partName(str("dir/" + name), static_cast<u32>(i))->str();
      EXPECT_EQ(place.cat(part).size(), cases[c].parts[i]) << part;
    }
    const u32 after = static_cast<u32>(cases[c].parts.size());
    EXPECT_EQ(place.cat(accessor::partName(str("dir/" + name), after)->str()), "<missing>");
    // The suffixes are hexadecimal, as the part rule writes them.
    if (after == 12) {
      EXPECT_EQ(place.cat("dir/" + name + ".B").size(), 0x100u);
    }
    EXPECT_EQ(slurp(place.factory->openRead(str(std::string("dir") + place.sep + name))), all);
    place.factory->flush();
    place.factory = nullptr;
    EXPECT_TRUE(place.check());
  }
}

// An image written all or nothing and released before its commit has no
// header, and its name serves the next writer, whose image is then the only
// one there; a committed image keeps its name.
TEST_P(ImagePlaces, AnImageLeftUnfinishedGivesItsNameBack) {
  PlaceMaker maker(GetParam());
  Place place = maker.make();
  Ref<ImageStore> store = ImageStore::create(place.factory, str("Vortaly Images"));
  auto oneStream = [&](const char* stream, bool commit) {
    Ref<ImageDirectoryWriter> w = store->createImageWriter(str("u.img"), false, 512);
    if (!w) return false;
    w->setAllOrNothing();
    {
      Ref<ImageStreamOutput> out = w->createStream(str(stream), 0, 2);
      if (!out || out->write("abcd", 4) != 4) return false;
      out->setComplete();
    }
    return !commit || w->commit();
  };
  ASSERT_TRUE(oneStream("A1", false));
  EXPECT_FALSE(store->openImage(str("u.img")));
  place.factory->flush();
  EXPECT_EQ(place.ls("Vortaly Images"), "") << "a writer let go unfinished removes what it wrote";
  ASSERT_TRUE(oneStream("B2", true));
  Ref<ImageFile> image = store->openImage(str("u.img"));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->header()->streamCount(), 1u);
  EXPECT_EQ(image->header()->stream(0)->name()->str(), "B2");
  image = nullptr;
  place.factory->flush();
  const std::string whole = place.ls("Vortaly Images/u.img");
  EXPECT_EQ(whole, "B2 desktop.ini u.img vortaly.ico ");
  bool taken = false;
  EXPECT_FALSE(store->createImageWriter(str("u.img"), false, 512, &taken));
  EXPECT_TRUE(taken);
  EXPECT_TRUE(store->openImage(str("u.img")));

  // What a run that never ended leaves (no header, streams' data and
  // index parts, a header's scratch copy, a descriptor): the next writer of
  // the name takes the folder over, and the folder then holds its image
  // alone.
  const Ref<String> left = place.factory->join(str("Vortaly Images"), str("k.img"));
  for (const char* f : {"A1", "A1.ix", "A1.ix.1", "data", "data.1", "data.vmdk", "k.img.new", "desktop.ini"}) {
    ASSERT_TRUE(accessor::writeWhole(place.factory->openWrite(place.factory->join(left, str(f)), kAllOnes64),
                                     "leftover", 8))
        << f;
  }
  place.factory->flush();
  ASSERT_EQ(place.ls("Vortaly Images/k.img"), "A1 A1.ix A1.ix.1 data data.1 data.vmdk desktop.ini k.img.new ");
  {
    Ref<ImageDirectoryWriter> w = store->createImageWriter(str("k.img"), false, 512);
    ASSERT_TRUE(w);
    w->setAllOrNothing();
    {
      Ref<ImageStreamOutput> out = w->createStream(str("B2"), 0, 2);
      ASSERT_TRUE(out && out->write("abcd", 4) == 4);
      out->setComplete();
    }
    ASSERT_TRUE(w->commit());
  }
  place.factory->flush();
  EXPECT_EQ(place.ls("Vortaly Images/k.img"), "B2 desktop.ini k.img vortaly.ico ");
  EXPECT_EQ(place.cat("Vortaly Images/k.img/B2"), place.cat("Vortaly Images/u.img/B2"));
  store = nullptr;
  place.factory->flush();
  place.factory = nullptr;
  EXPECT_TRUE(place.check());
}

TEST_P(ImagePlaces, NamesThatWouldLeaveTheImageAreRefused) {
  PlaceMaker maker(GetParam());
  Place place = maker.make();
  Ref<ImageStore> store = ImageStore::create(place.factory, str("Vortaly Images"));
  for (const char* bad : {"..", ".", "", "a/b", "a\\b", "../x", "x\x01y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store->createImageWriter(str(bad), false, 512));
    EXPECT_FALSE(store->openImage(str(bad)));
  }
  EXPECT_FALSE(ImageStore::create(place.factory, str("Images/../.."))->createImageWriter(str("x.img"), false, 512));
  Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("ok.img"), false, 512);
  ASSERT_TRUE(writer);
  for (const char* bad : {"../escape", "a/b", "ok.img", "12345678901234567", "xyz"}) EXPECT_FALSE(writer->createStream(str(bad), 0, 2)) << bad;
  EXPECT_TRUE(writer->createStream(str("data"), 0, 4));
  writer = nullptr;

  // Headers that name a stream outside, or claim a sector size nothing may
  // be divided by.
  struct BadHeader {
    const char* image;
    const char* stream;
    u32 sectorSize;
    bool opens;
  };
  for (const BadHeader& b : {BadHeader{"s0.img", "1", 0, false}, BadHeader{"s520.img", "1", 520, false},
                             BadHeader{"up.img", "../../secret", 512, true}, BadHeader{"good.img", "1", 4096, true}}) {
    SCOPED_TRACE(b.image);
    Ref<ImageHeader> h = ImageHeader::create(str(b.image), str("Vortaly"), String::create(), b.sectorSize);
    h->addStream(StreamDescriptor::create(str(b.stream)));
    std::string bytes;
    class Sink : public OutStrm {
     public:
      explicit Sink(std::string* s) : s_(s) {}
      u32 write(const void* p, u32 n) override {
        s_->append(static_cast<const char*>(p), n);
        return n;
      }
      std::string* s_;
    };
    ASSERT_TRUE(h->save(Ref<OutStrm>(new Sink(&bytes))));
    Ref<String> dir = place.factory->join(store->baseDirectory(), str(b.image));
    ASSERT_TRUE(place.factory->replaceFile(place.factory->join(dir, str(b.image)), bytes.data(), static_cast<u32>(bytes.size())));
    Ref<ImageFile> img = store->openImage(str(b.image));
    EXPECT_EQ(static_cast<bool>(img), b.opens);
    if (img) {
      EXPECT_EQ(static_cast<bool>(img->openStream(0)), std::string(b.stream) == "1");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Places, ImagePlaces, ::testing::Values("fat32", "ntfs", "hostfs", "w32"),
                         [](const auto& p) { return std::string(p.param); });

TEST(ImageHeaderRewrite, AFailedRewriteKeepsThePreviousHeaderAndIsReported) {
  PlaceMaker maker("hostfs");
  Place place = maker.make();
  Ref<ImageStore> store = ImageStore::create(place.factory, str("imgs"));
  Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("k.img"), false, 512);
  {
    Ref<ImageStreamOutput> out = writer->createStream(str("A1"), 0, 2);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->write("blocks", 6), 6u);
    out->setComplete();
    ASSERT_TRUE(out->close());
  }
  const std::string before = place.cat("imgs/k.img/k.img");
  ASSERT_EQ(before.substr(0, 4), "IMGC");
  maker.hostFs()->failWrites = true;
  EXPECT_FALSE(writer->finishStream(str("A1"), 0, 2, 99, 1, 1, true, nullptr));
  EXPECT_EQ(place.cat("imgs/k.img/k.img"), before);
  EXPECT_EQ(place.cat("imgs/k.img/k.img.new"), "<missing>");
  Ref<ImageFile> img = store->openImage(str("k.img"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->header()->stream(0)->length(), 6u);
  maker.hostFs()->failWrites = false;
  EXPECT_TRUE(writer->finishStream(str("A1"), 0, 2, 99, 1, 1, true, nullptr));
  EXPECT_EQ(store->openImage(str("k.img"))->header()->stream(0)->length(), 99u);
  EXPECT_EQ(maker.hostFs()->attributes.count(maker.root() + "/imgs/k.img/desktop.ini:hidden"), 1u);
  EXPECT_EQ(maker.hostFs()->attributes[maker.root() + "/imgs/k.img:system"], 1u);
}

TEST(ImageHeaderRewrite, OnFatTheNewHeaderTakesThePlaceOfTheOldOnlyWhenWrittenWhole) {
  testsupport::TempDir dir;
  const std::string img = dir.file("holder.img");
  ASSERT_TRUE(fattest::makeVolume(img, {"fat12", 12, 512, 1, 2}));
  {
    Ref<FileAccessorFactory> factory = createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), true);
    ASSERT_TRUE(factory);
    Ref<ImageStore> store = ImageStore::create(factory, str("imgs"));
    Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("k.img"), false, 512);
    {
      Ref<ImageStreamOutput> out = writer->createStream(str("A1"), 0, 2);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->write("blocks", 6), 6u);
      out->setComplete();
      ASSERT_TRUE(out->close());
    }
    // The volume is filled: the new header has no room beside the old one.
    {
      Ref<OutFilterBase> filler = factory->openWrite(str("filler"), kImagePartSize);
      ASSERT_TRUE(filler);
      const std::string chunk(0x10000, 'f');
      for (u32 n : {0x10000u, 0x1000u, 0x200u}) {
        while (filler->write(chunk.data(), n) == n) {
        }
      }
      filler->eof();
    }
    ASSERT_EQ(factory->freeSpace(), 0u);
    EXPECT_FALSE(writer->finishStream(str("A1"), 0, 2, 99, 1, 1, true, nullptr));
    Ref<ImageFile> kept = store->openImage(str("k.img"));
    ASSERT_TRUE(kept && kept->header());
    EXPECT_EQ(kept->header()->stream(0)->length(), 6u);
    kept = nullptr;
    // With room again the rewrite goes through and leaves nothing beside.
    Ref<AccessorFile> f = factory->openFile(str("filler"), 1);
    ASSERT_TRUE(f);
    f->setSize(0);
    f = nullptr;
    EXPECT_TRUE(writer->finishStream(str("A1"), 0, 2, 99, 1, 1, true, nullptr));
    EXPECT_EQ(store->openImage(str("k.img"))->header()->stream(0)->length(), 99u);
    EXPECT_FALSE(factory->exists(str("imgs/k.img/k.img.new")));
  }
  EXPECT_TRUE(fattest::fsckClean(img));
  std::string listing;
  fattest::mt("dir", img, "-b ::/imgs/k.img/", &listing);
  EXPECT_EQ(listing.find("k.img.new"), std::string::npos) << listing;
  Ref<ImageStore> again = ImageStore::create(createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), false),
                                             str("imgs"));
  Ref<ImageFile> reread = again->openImage(str("k.img"));
  ASSERT_TRUE(reread && reread->header());
  EXPECT_EQ(reread->header()->stream(0)->length(), 99u);
}

namespace {

// Passes transfers on to a device until a budget of writes is spent; every
// write after that fails, as on a device that went away.
class WriteBudgetDevice : public BlockDev {
 public:
  explicit WriteBudgetDevice(Ref<BlockDev> inner) : inner_(std::move(inner)) {}
  std::atomic<s64> writesLeft{-1};  // -1: no limit
  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 read(u64 b, u32 n, void* p) override { return inner_->read(b, n, p); }
  u32 readDma(u64 b, u32 n, u32 o) override { return inner_->readDma(b, n, o); }
  u32 write(u64 b, u32 n, const void* p) override { return spend() ? inner_->write(b, n, p) : 0; }
  u32 writeDma(u64 b, u32 n, u32 o) override { return spend() ? inner_->writeDma(b, n, o) : 0; }
  bool setDmaMemory(Ref<PMem> m) override { return inner_->setDmaMemory(m); }

 private:
  bool spend() {
    s64 left = writesLeft.load();
    while (left != 0) {
      if (left < 0 || writesLeft.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }
  Ref<BlockDev> inner_;
};

// The length the header of image "k.img" in "imgs" records for its stream;
// kAllOnes64 when the header cannot be read.
u64 recordedLength(const std::string& img) {
  Ref<ImageStore> store =
      ImageStore::create(createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), false), str("imgs"));
  Ref<ImageFile> file = store ? store->openImage(str("k.img")) : nullptr;
  if (!file || !file->header() || !file->header()->stream(0)) return kAllOnes64;
  return file->header()->stream(0)->length();
}

}  // namespace

TEST(ImageHeaderRewrite, AWriteCutAnywhereLeavesTheOldHeaderOrTheNewOne) {
  for (const char* kind : {"fat16", "ntfs"}) {
    SCOPED_TRACE(kind);
    testsupport::TempDir dir;
    const std::string blank = dir.file("blank.img"), img = dir.file("holder.img");
    const bool fat = std::string(kind) == "fat16";
    ASSERT_TRUE(fat ? fattest::makeVolume(blank, {"fat16", 16, 512, 4, 16}) : makeNtfsVolume(blank, "8M"));
    bool done = false;
    for (s64 budget = 0; budget < 400 && !done; ++budget) {
      SCOPED_TRACE("writes allowed: " + std::to_string(budget));
      ASSERT_EQ(run("cp " + shellQuote(blank) + " " + shellQuote(img)), 0);
      {
        Ref<WriteBudgetDevice> device(new WriteBudgetDevice(fattest::imageDevice(img, 512)));
        Ref<FileAccessorFactory> factory = createFileAccessorFactoryForDevice(device, true);
        ASSERT_TRUE(factory);
        Ref<ImageDirectoryWriter> writer =
            ImageStore::create(factory, str("imgs"))->createImageWriter(str("k.img"), false, 512);
        Ref<ImageStreamOutput> out = writer->createStream(str("A1"), 0, 2);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->write("blocks", 6), 6u);
        out->setComplete();
        ASSERT_TRUE(out->close());
        factory->flush();
        device->writesLeft = budget;
        done = writer->finishStream(str("A1"), 0, 2, 99, 1, 1, true, nullptr);
      }
      const u64 length = recordedLength(img);
      if (done) {
        EXPECT_EQ(length, 99u);
        EXPECT_TRUE(fat ? fattest::fsckClean(img) : ntfsClean(img));
      } else {
        EXPECT_TRUE(length == 6 || length == 99) << "the header was lost: " << length;
      }
    }
    EXPECT_TRUE(done);
  }
}

namespace {

// fsck.fat -n finds the volume sound, or finds only clusters that are
// marked used but that no entry names: what a run stopped between claiming
// clusters in the FAT and naming them in a directory leaves behind. A stop
// between the writes of the two FAT copies leaves such clusters in the
// first copy only, so the copies may differ too; on FAT32 the FSInfo free
// count then counts them as used, off by exactly their number, or it is
// still marked unknown, as it is while a run has the volume open for
// writing. Either way fsck.fat's own
// repair (the first FAT, the lost clusters freed) must leave nothing to
// say. Anything else (an entry naming free or foreign clusters, a broken
// directory, a wrong size) is damage.
::testing::AssertionResult fatSoundButForLostClusters(const std::string& img) {
  std::string out;
  const int rc = run("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n " + shellQuote(img) + " 2>&1", &out);
  if (rc == 0 && fattest::fsckClean(img)) return ::testing::AssertionSuccess();
  auto damage = [&](const std::string& why) {
    return ::testing::AssertionFailure() << why << "; fsck.fat -n (status " << rc << "):\n" << out;
  };
  std::istringstream in(out);
  std::string line;
  long lost = 0, summaryOff = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged.") continue;
    if (line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos) continue;
    if (line == "FATs differ but appear to be intact." || line == "  Using first FAT.") continue;
    if (line.rfind("Reclaimed ", 0) == 0 && line.find(" unused cluster") != std::string::npos) {
      lost += std::atol(line.c_str() + 10);
      continue;
    }
    long said = 0, really = 0;
    if (std::sscanf(line.c_str(), "Free cluster summary wrong (%ld vs. really %ld)", &said, &really) == 2) {
      summaryOff += really - said;
      continue;
    }
    if (line == "  Auto-correcting." && summaryOff != 0) continue;
    if (line.rfind("Free cluster summary uninitialized", 0) == 0) continue;
    return damage("more than lost clusters");
  }
  if (rc != 0 && lost == 0) return damage("no lost clusters, yet not clean");
  if (summaryOff != 0 && summaryOff != lost) return damage("the free count is off by more than the lost clusters");
  const std::string repaired = img + ".repaired";
  if (run("cp " + shellQuote(img) + " " + shellQuote(repaired) + " && PATH=$PATH:/usr/sbin:/sbin fsck.fat -a " +
          shellQuote(repaired) + " >/dev/null 2>&1; true") != 0)
    return damage("no copy to repair");
  ::testing::AssertionResult after = fattest::fsckClean(repaired);
  run("rm -f " + shellQuote(repaired));
  if (!after) return damage("fsck.fat's repair leaves more to say") << after.message();
  return ::testing::AssertionSuccess();
}

}  // namespace

// An image made all or nothing on a volume whose run stops (the device
// takes no more writes, as when the program is killed) after any number of
// writes while its folder, first files and first stream come to be: the
// next run of the name takes over what is left and makes the image whole,
// and the volume stays sound.
TEST(ImageTakeOver, AnImageStoppedAnywhereInItsSetUpIsMadeByTheNextRun) {
  for (const char* kind : {"ntfs", "fat16", "fat32"}) {
    SCOPED_TRACE(kind);
    testsupport::TempDir dir;
    const std::string blank = dir.file("blank.img"), img = dir.file("holder.img");
    const std::string k = kind;
    ASSERT_TRUE(k == "ntfs"    ? makeNtfsVolume(blank, "8M")
                : k == "fat16" ? fattest::makeVolume(blank, {"fat16", 16, 512, 4, 16})
                               : fattest::makeVolume(blank, {"fat32", 32, 512, 1, 40}));
    // One run: the image made whole, false at the first step that fails.
    auto make = [](const Ref<BlockDev>& device) {
      Ref<FileAccessorFactory> factory = createFileAccessorFactoryForDevice(device, true);
      Ref<ImageDirectoryWriter> writer =
          factory ? ImageStore::create(factory, str("Image Store"))->createImageWriter(str("k.img"), false, 512) : nullptr;
      if (!writer) return false;
      writer->setAllOrNothing();
      Ref<ImageStreamOutput> out = writer->createStream(str("A1"), 0, 2);
      if (!out || out->write("blocks", 6) != 6) return false;
      out->setComplete();
      if (!out->close()) return false;
      return writer->commit();
    };
    auto store = [&img]() {
      return ImageStore::create(createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), false),
                                str("Image Store"));
    };
    bool whole = false;
    for (s64 budget = 0; budget < 400 && !whole; ++budget) {
      SCOPED_TRACE("writes allowed: " + std::to_string(budget));
      ASSERT_EQ(run("cp " + shellQuote(blank) + " " + shellQuote(img)), 0);
      {
        Ref<WriteBudgetDevice> device(new WriteBudgetDevice(fattest::imageDevice(img, 512)));
        device->writesLeft = budget;
        whole = make(device);
      }
      // Stopped after the header took its name: the image is whole, and its
      // name taken.
      if (whole || store()->openImage(str("k.img"))) break;
      if (k != "ntfs") {
        EXPECT_TRUE(fatSoundButForLostClusters(img)) << "after the stop";
      }
      // A stop can fall between a record and its copy in the $MFT's mirror;
      // the next run's mount brings the mirror level, so the volume is judged
      // after it. On FAT a stop can fall between claiming clusters in the
      // table and naming them in a directory: those clusters are lost, not
      // damage, and are all the judge allows.
      ASSERT_TRUE(make(fattest::imageDevice(img, 512))) << "the next run cannot make the image";
      EXPECT_TRUE(k == "ntfs" ? ntfsClean(img) : fatSoundButForLostClusters(img)) << "after the next run";
      Ref<ImageFile> file = store()->openImage(str("k.img"));
      ASSERT_TRUE(file && file->header() && file->header()->stream(0));
      EXPECT_EQ(file->header()->stream(0)->length(), 6u);
    }
    EXPECT_TRUE(whole || store()->openImage(str("k.img")));
  }
}

// A folder of an unfinished image that cannot be cleared whole (here a
// leftover whose entry names a free cluster, which the driver will not
// free blindly) gives no writer: a writer in a half-cleared folder would
// mix the old run's parts with the new image's.
TEST(ImageTakeOver, AFolderThatCannotBeClearedWholeGivesNoWriter) {
  testsupport::TempDir dir;
  const std::string img = dir.file("holder.img");
  ASSERT_TRUE(fattest::makeVolume(img, {"fat16", 16, 512, 4, 16}));
  ASSERT_TRUE(testsupport::writeFile(dir.file("B2"), "broken") && testsupport::writeFile(dir.file("A1.1"), "leftover"));
  ASSERT_EQ(fattest::mt("md", img, "::/imgs ::/imgs/k.img"), 0);
  ASSERT_EQ(fattest::mt("copy", img, shellQuote(dir.file("B2")) + " " + shellQuote(dir.file("A1.1")) + " ::/imgs/k.img/"), 0);
  {
    Ref<FATFileSystemBase> fat = openFatFileSystem(fattest::imageDevice(img, 512), FatAccess::Write);
    ASSERT_TRUE(fat);
    Ref<FatFile> broken = fat->openFile(str("imgs/k.img/B2"), 0);
    ASSERT_TRUE(broken && broken->entry());
    const u32 cluster = broken->entry()->entryFirstCluster();
    broken = nullptr;
    ASSERT_TRUE(fat->writeEntry(cluster, fat->specialValue(FATFileSystemBase::kFree)));
    ASSERT_TRUE(fat->flush());
  }
  Ref<ImageStore> store =
      ImageStore::create(createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), true), str("imgs"));
  bool taken = true;
  EXPECT_FALSE(store->createImageWriter(str("k.img"), false, 512, &taken));
  EXPECT_FALSE(taken);
  store = nullptr;
  std::string listing;
  fattest::mt("dir", img, "-b ::/imgs/k.img/", &listing);
  EXPECT_NE(listing.find("A1.1"), std::string::npos) << listing;
}

TEST(W32Accessor, RecursiveUnlinkRemovesLinksNotWhatTheyPointTo) {
  PlaceMaker maker("w32");
  Place place = maker.make();
  testsupport::TempDir outside;
  ASSERT_TRUE(testsupport::writeFile(outside.file("keep.txt"), "precious"));
  const std::string r = maker.root();
  ASSERT_EQ(run("mkdir -p " + shellQuote(r + "/img/sub/deeper") + " && echo a > " + shellQuote(r + "/img/a") +
                " && echo b > " + shellQuote(r + "/img/sub/deeper/b") + " && ln -s " + shellQuote(outside.path()) + " " +
                shellQuote(r + "/img/sub/link") + " && ln -s " + shellQuote(outside.file("keep.txt")) + " " +
                shellQuote(r + "/img/filelink")),
            0);
  EXPECT_TRUE(place.factory->unlink(str("img"), true));
  EXPECT_NE(run("test -e " + shellQuote(r + "/img")), 0);
  EXPECT_EQ(testsupport::readFile(outside.file("keep.txt")), "precious");
  // Nothing is reached through a link or "..".
  ASSERT_EQ(run("ln -s " + shellQuote(outside.path()) + " " + shellQuote(r + "/out")), 0);
  EXPECT_FALSE(place.factory->openFile(str("out\\keep.txt"), 1));
  EXPECT_FALSE(place.factory->exists(str("..\\..\\etc\\passwd")));
  EXPECT_FALSE(place.factory->openWrite(str("x\\..\\..\\escape"), kImagePartSize) &&
               run("test -e " + shellQuote(r + "/../escape")) == 0);
}

// One name, one image: a second writer of a name that a live writer holds
// is told the name is taken; an all-or-nothing image released before it is
// whole goes with the folders made for it, and a folder that no run holds
// any more is cleared only when it holds what an unfinished image leaves.
TEST(W32Accessor, AnImageNameIsClaimedOnceAndFreedWhenTheImageIsNotMade) {
  PlaceMaker maker("w32");
  Place place = maker.make();
  const std::string r = maker.root();
  Ref<ImageStore> store = ImageStore::create(place.factory, str("imgs"));
  bool taken = false;
  Ref<ImageDirectoryWriter> first = store->createImageWriter(str("one.img"), false, 512, &taken);
  ASSERT_TRUE(first);
  EXPECT_FALSE(taken);
  first->setAllOrNothing();
  EXPECT_FALSE(store->createImageWriter(str("one.img"), false, 512, &taken));
  EXPECT_TRUE(taken);
  {
    Ref<ImageStreamOutput> out = first->createStream(str("A1"), 0, 2);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->write("abcd", 4), 4u);
    out->setComplete();
  }
  // Whole streams, but no header before the commit.
  EXPECT_NE(run("test -e " + shellQuote(r + "/imgs/one.img/one.img")), 0);
  EXPECT_FALSE(store->openImage(str("one.img")));
  first = nullptr;
  EXPECT_NE(run("test -e " + shellQuote(r + "/imgs")), 0) << "the image and the folder made for it stay";

  // A committed image stays, and its name stays taken.
  Ref<ImageDirectoryWriter> made = store->createImageWriter(str("one.img"), false, 512);
  ASSERT_TRUE(made);
  made->setAllOrNothing();
  EXPECT_FALSE(made->commit()) << "an image without streams is no image";
  made->createStream(str("B2"), 0, 2)->setComplete();
  EXPECT_TRUE(made->commit());
  made = nullptr;
  EXPECT_TRUE(store->openImage(str("one.img")));
  EXPECT_FALSE(store->createImageWriter(str("one.img"), false, 512, &taken));
  EXPECT_TRUE(taken);
  EXPECT_TRUE(store->openImage(str("one.img")));

  // Folders that no run holds: what a run killed before its commit leaves
  // is cleared and the name made anew; anything else keeps the name taken.
  struct Left {
    const char* what;
    const char* files;  // made in imgs/<name>
    bool cleared;
  };
  const Left cases[] = {
      {"an empty folder", "", true},
      {"the decoration files", "desktop.ini vortaly.ico", true},
      {"streams, indexes, parts and the header's scratch copy",
       "desktop.ini 1F2E3D 1F2E3D.ix 1F2E3D.1 1F2E3D.ix.A two.img.new data data.vmdk", true},
      {"a file of someone else", "desktop.ini notes.txt", false},
      {"a header", "1F2E3D two.img", false},
      {"a stream name with a strange part", "1F2E3D.x1", false},
  };
  for (const Left& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = r + "/imgs/two.img";
    std::string cmd = "rm -rf " + shellQuote(dir) + " && mkdir -p " + shellQuote(dir) + " && cd " + shellQuote(dir);
    std::istringstream files(c.files);
    for (std::string f; files >> f;) cmd += " && echo x > " + shellQuote(f);
    ASSERT_EQ(run(cmd), 0);
    std::string before;
    run("ls -A " + shellQuote(dir), &before);
    Ref<ImageDirectoryWriter> w = store->createImageWriter(str("two.img"), false, 512, &taken);
    EXPECT_EQ(static_cast<bool>(w), c.cleared);
    EXPECT_EQ(taken, !c.cleared);
    std::string after;
    run("ls -A " + shellQuote(dir), &after);
    if (c.cleared) {
      EXPECT_EQ(after, "desktop.ini\nvortaly.ico\n");
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(FatAccessor, OpenedToReadChangesNothing) {
  testsupport::TempDir tmp;
  const std::string img = tmp.file("v.img");
  ASSERT_TRUE(fattest::makeVolume(img, {"fat32", 32, 512, 1, 40}));
  std::string before;
  run("sha256sum < " + shellQuote(img), &before);
  Ref<FileAccessorFactory> f = createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), false);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->openWrite(str("a/b"), kImagePartSize));
  EXPECT_FALSE(f->createDirectory(str(""), str("d")));
  EXPECT_FALSE(f->openFile(str("x"), 3));
  EXPECT_TRUE(f->list(str("")));
  f->flush();
  f = nullptr;
  std::string after;
  run("sha256sum < " + shellQuote(img), &after);
  EXPECT_EQ(before, after);
  EXPECT_FALSE(createFileAccessorFactoryForDevice(nullptr));
  EXPECT_FALSE(createFileAccessorFactoryForDevice(MemBlockDev::create(512, 2048)));
}

TEST(FatAccessor, FreeSpaceInUnitsOf512BytesWhateverTheSectorSize) {
  testsupport::TempDir tmp;
  for (u32 ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    const std::string img = tmp.file("v.img");
    ASSERT_TRUE(fattest::makeVolume(img, {"fat16", 16, ss, 0, 64}));
    std::string out;
    fattest::mt("dir", img, "::/", &out);
    std::string digits;
    for (char c : out.substr(0, out.find(" bytes free")).substr(out.rfind('\n', out.find(" bytes free")) + 1))
      if (c != ' ') digits += c;
    ASSERT_FALSE(digits.empty()) << out;
    EXPECT_EQ(createFileAccessorFactoryForDevice(fattest::imageDevice(img, ss), false)->freeSpace() * 512,
              std::stoull(digits));
  }
}

TEST(NtfsAccessor, OpenedToReadMountsReadOnlyAndReadsAHibernatedVolume) {
  testsupport::TempDir tmp;
  const std::string tree = tmp.file("tree");
  ASSERT_EQ(run("mkdir -p " + shellQuote(tree)), 0);
  // An image made in a host directory, carried onto NTFS volumes by the
  // fixture builder (ntfscp).
  const std::string payload = "stream bytes of an image kept on NTFS";
  {
    Ref<ImageStore> store = ImageStore::create(FileSysFileAccessorFactory::create(imagingtest::HostFileSys::create(tree)),
                                               str("imgs"));
    Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("k.img"), false, 512);
    ASSERT_TRUE(writer);
    Ref<ImageStreamOutput> out = writer->createStream(str("A1"), 0, 2);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->write(payload.data(), static_cast<u32>(payload.size())), payload.size());
    out->setComplete();
    ASSERT_TRUE(out->close());
  }
  for (bool hibernated : {false, true}) {
    SCOPED_TRACE(hibernated ? "hibernated" : "plain");
    const std::string img = tmp.file("v.img");
    ASSERT_EQ(run("rm -f " + shellQuote(img) + " && bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                  " --volume -t ntfs -s 8M -o " + shellQuote(img) + " --tree " + shellQuote(tree) + " >/dev/null 2>&1"),
              0);
    if (hibernated) {
      // Last: the tools refuse a hibernated volume from then on.
      const std::string hib = tmp.file("hiberfil.sys");
      ASSERT_TRUE(testsupport::writeFile(hib, "HIBR" + std::string(9000, 'h')));
      ASSERT_EQ(run(kSbin + "ntfscp -q " + shellQuote(img) + " " + shellQuote(hib) + " hiberfil.sys"), 0);
    }
    const std::string before = testsupport::readFile(img);
    // Windows would replay or resume over what a writer changed: only a
    // reader may have a hibernated volume.
    EXPECT_EQ(static_cast<bool>(createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), true)), !hibernated);
    Ref<FileAccessorFactory> reader = createFileAccessorFactoryForDevice(fattest::imageDevice(img, 512), false);
    ASSERT_TRUE(reader);
    Ref<ImageFile> image = ImageStore::create(reader, str("imgs"))->openImage(str("k.img"));
    ASSERT_TRUE(image && image->header());
    EXPECT_EQ(slurp(image->openStream(0)), payload);
    EXPECT_FALSE(accessor::writeWhole(reader->openWrite(str("imgs/new"), kImagePartSize), "x", 1));
    EXPECT_FALSE(reader->createDirectory(str("imgs"), str("d")));
    EXPECT_FALSE(reader->replaceFile(str("imgs/k.img/k.img"), "x", 1));
    reader->flush();
    image = nullptr;
    reader = nullptr;
    EXPECT_TRUE(testsupport::readFile(img) == before) << "reading wrote to the volume";
  }
}

// ---- pure rules ----

TEST(AccessorRules, Joins) {
  Ref<FileAccessorFactory> w = W32FileAccessorFactory::create(W32FileSys::create(), 2);
  Ref<FileAccessorFactory> s = FileSysFileAccessorFactory::create(imagingtest::HostFileSys::create("/nonexistent"));
  struct Case {
    bool win;
    const char* a;
    const char* b;
    const char* joined;
  };
  for (const Case& c : {Case{false, "a/", "/b", "a/b"}, Case{false, "", "x", "/x"}, Case{false, "a//", "//b/c", "a/b/c"},
                        Case{true, "C:", "..", ""}, Case{true, "C:\\dir", "..", "C:\\"}, Case{true, "C:\\d", ".", "C:\\d"},
                        Case{true, "C:\\", "\\x", "C:\\x"}}) {
    EXPECT_EQ((c.win ? w : s)->join(str(c.a), str(c.b))->str(), c.joined) << c.a << " + " << c.b;
  }
  Ref<FileNameSet> root = s->pathObject();
  EXPECT_EQ(root->toString()->str(), "");
  EXPECT_EQ(root->append(str("Vortaly Images"))->toString()->str(), "/Vortaly Images");
  EXPECT_EQ(root->append(str("a"))->append(str("b"))->parent()->toString()->str(), "/a");
}

TEST(AccessorRules, Dates) {
  struct Case {
    u64 fileTime;
    DateTimeFields f;
  };
  for (const Case& c : {Case{0, {1, 1, 1601, 0, 0, 0}}, Case{864000000000ull, {2, 1, 1601, 0, 0, 0}},
                        Case{132539328000000000ull, {1, 1, 2021, 0, 0, 0}},
                        Case{125963424000000000ull - 1, {29, 2, 2000, 23, 59, 59}}, Case{125963424000000000ull, {1, 3, 2000, 0, 0, 0}}}) {
    EXPECT_EQ(w32FileTimeFields(c.fileTime), c.f) << c.fileTime;
  }
  // 7 March 2011, 13:45:30.
  const u64 date = (31u << 9) | (3u << 5) | 7u, time = (13u << 11) | (45u << 5) | 15u;
  EXPECT_EQ(fatStampFields((date << 32) | (time << 8)), (DateTimeFields{7, 3, 2011, 13, 45, 30}));
  const PackedDateFields p = unpackDateTime(packDateTime({2026, 12, 26, 13, 45, 31, 0}));
  EXPECT_EQ(p.minute, 45u);
  EXPECT_EQ(p.second, 31u);
}

TEST(ImageDirectory, VmdkExtentsAndStreamTypes) {
  struct Case {
    u64 sectors;
    const char* text;
  };
  for (const Case& c : {Case{0x3FFFFF, "ddb.geometry.cylinders = \"261\"\nRW 4194303 FLAT \"data\"  0 \n"},
                        Case{0x400000, "ddb.geometry.cylinders = \"261\"\nRW 4194303 FLAT \"data\"  0 \nRW 1 FLAT \"data.1\"  0 \n"},
                        Case{16064, "ddb.geometry.cylinders = \"0\"\nRW 16064 FLAT \"data\"  0 \n"}}) {
    EXPECT_EQ(vmdkExtentText(c.sectors), c.text);
  }
  const std::string many = vmdkExtentText(17 * 0x3FFFFFull);
  EXPECT_NE(many.find("\"data.10\""), std::string::npos);
  EXPECT_EQ(many.find("\"data.16\""), std::string::npos);
  for (u32 t : {0u, 1u, 2u, 3u, 4u, 7u}) {
    const u32 back = areaTypeOfStored(storedStreamType(t));
    EXPECT_EQ(back, t == 0 || t == 1 || t == 7 ? 5u : t) << t;
  }
  EXPECT_EQ(areaTypeOfStored(6), 3u);
  EXPECT_FALSE(writeVmdkDescriptor(nullptr, str("x"), 512, 1));
}

TEST(ImageDirectory, VmdkDescriptorBesideTheRawData) {
  PlaceMaker maker("hostfs");
  Place place = maker.make();
  EXPECT_FALSE(writeVmdkDescriptor(place.factory, str("img/disk"), 4096, 100));
  EXPECT_EQ(place.cat("img/disk.vmdk"), "<missing>");
  ASSERT_TRUE(writeVmdkDescriptor(place.factory, str("img/disk"), 512, 5000000));
  const std::string text = place.cat("img/disk.vmdk");
  EXPECT_EQ(text.find("# Disk DescriptorFile"), 0u);
  EXPECT_NE(text.find("RW 4194303 FLAT \"data\"  0 \nRW 805697 FLAT \"data.1\"  0 \n"), std::string::npos);
}

}  // namespace

namespace {

TEST(ImageStore, TheHeaderListedLastWinsWhateverItsCase) {
  PlaceMaker maker("hostfs");
  Place place = maker.make();
  Ref<ImageStore> store = ImageStore::create(place.factory, str("imgs"));
  for (const char* file : {"a.img", "b.IMG"}) {
    Ref<ImageHeader> h = ImageHeader::create(str(file), str("Vortaly"), String::create(), 512);
    h->addStream(StreamDescriptor::create(str(file[0] == 'a' ? "A" : "B")));
    class Sink : public OutStrm {
     public:
      u32 write(const void* p, u32 n) override {
        s.append(static_cast<const char*>(p), n);
        return n;
      }
      std::string s;
    };
    Ref<Sink> sink(new Sink());
    ASSERT_TRUE(h->save(sink));
    ASSERT_TRUE(place.factory->replaceFile(str(std::string("imgs/two/") + file), sink->s.data(), static_cast<u32>(sink->s.size())));
  }
  Ref<ImageFile> img = store->openImage(str("two"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->header()->stream(0)->name()->str(), "B");
  EXPECT_FALSE(store->openImage(str("none")));
  EXPECT_EQ(maker.hostFs()->openCount(), 0u);
}

}  // namespace

// A Windows drive whose space cannot be queried (no volume has its letter)
// has free space unknown, not none.
TEST(AccessorRules, UntoldFreeSpaceIsUnknownNotNone) {
  {
    testsupport::ScopedEnv drives("VORTALY_DRIVES", "");
    testsupport::ScopedEnv volumes("VORTALY_VOLUMES", "");
    DeviceRegistry::reload();
    Ref<FileAccessorFactory> w = W32FileAccessorFactory::create(W32FileSys::create(), 25);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->freeSpace(), kFreeSpaceUnknown);
  }
  DeviceRegistry::reload();
}
