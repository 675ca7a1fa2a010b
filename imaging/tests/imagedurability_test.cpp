// An image is marked complete only over files that are on the medium: the
// place is wrapped so that every data write, end of file, flush of a file
// or directory and header replacement is recorded in order, and the header
// that first calls a stream complete must come after its files and the
// directory were flushed. A place that cannot flush leaves the stream
// incomplete.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/io/medium.h"
#include "imaging/format/imageheader.h"
#include "imaging/places/imagedirwriter.h"
#include "imaging/places/imagestore.h"
#include "imaging/places/vmdkhook.h"
#include "imaging/tests/places_testutil.h"
#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

Ref<String> str(const char* s) { return String::create(s); }

struct Journal {
  std::vector<std::string> events;
  bool failSync = false;
  std::mutex lock;  // the clone task writes from threads of its own
  void add(std::string e) {
    std::lock_guard<std::mutex> g(lock);
    // Runs of writes to one file count once.
    if (!events.empty() && events.back() == e) return;
    events.push_back(std::move(e));
  }
};

// The last name of a path of either separator.
std::string lastName(const Ref<String>& path) {
  std::string p = path ? path->str() : std::string();
  const size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

class RecordingOut : public OutFilterBase {
 public:
  RecordingOut(Ref<OutFilterBase> inner, std::string name, Journal& journal)
      : inner_(std::move(inner)), name_(std::move(name)), journal_(journal) {}

 protected:
  void getBufferInner(Ref<MemBuffer>& out) override { inner_->getBuffer(out); }
  u32 commitInner(u32 n) override {
    if (n != 0) journal_.add("data " + name_);
    return inner_->commit(n);
  }
  void eofInner() override {
    journal_.add("end " + name_);
    inner_->eof();
  }

 private:
  Ref<OutFilterBase> inner_;
  std::string name_;
  Journal& journal_;
};

class RecordingFactory : public FileAccessorFactory {
 public:
  RecordingFactory(Ref<FileAccessorFactory> inner, Journal& journal) : inner_(std::move(inner)), journal_(journal) {}

  Ref<InFilterBase> openRead(Ref<String> name) override { return inner_->openRead(name); }
  Ref<OutFilterBase> openWrite(Ref<String> name, u64 partSize) override {
    Ref<OutFilterBase> out = inner_->openWrite(name, partSize);
    if (!out) return out;
    return Ref<OutFilterBase>(new RecordingOut(out, lastName(name), journal_));
  }
  Ref<AccessorDirEnumerator> list(Ref<String> directory) override { return inner_->list(directory); }
  Ref<String> join(Ref<String> a, Ref<String> b) override { return inner_->join(a, b); }
  bool exists(Ref<String> name) override { return inner_->exists(name); }
  u64 freeSpace() override { return inner_->freeSpace(); }
  bool setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) override {
    return inner_->setAttribute(name, key, value);
  }
  void flush() override { inner_->flush(); }
  bool syncFile(Ref<String> name) override {
    journal_.add("sync " + lastName(name));
    return !journal_.failSync && inner_->syncFile(name);
  }
  bool syncDirectory(Ref<String> directory) override {
    journal_.add("syncdir " + lastName(directory));
    return !journal_.failSync && inner_->syncDirectory(directory);
  }
  Ref<AccessorFile> openFile(Ref<String> name, u32 mode) override { return inner_->openFile(name, mode); }
  Ref<FileNameSet> pathObject() override { return inner_->pathObject(); }
  bool createDirectory(Ref<String> parent, Ref<String> name) override { return inner_->createDirectory(parent, name); }
  bool unlink(Ref<String> name, bool recursive) override { return inner_->unlink(name, recursive); }
  bool replaceFile(Ref<String> name, const void* data, u32 length) override {
    // The header as it goes down: which streams it calls complete.
    Ref<ImageHeader> h = ImageHeader::create();
    Ref<InStrm> in = testsupport::StringInStrm::create(std::string(static_cast<const char*>(data), length));
    std::string complete;
    if (h->load(in)) {
      for (u32 i = 0; i < h->streamCount(); ++i)
        if (!h->stream(i)->incomplete()) complete += " " + h->stream(i)->name()->str();
    }
    journal_.add("header" + complete);
    return inner_->replaceFile(name, data, length);
  }

 private:
  Ref<FileAccessorFactory> inner_;
  Journal& journal_;
};

// Index of the first event equal to `e` from `from` on; -1 when none.
long firstIndex(const std::vector<std::string>& v, const std::string& e, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i)
    if (v[i] == e) return static_cast<long>(i);
  return -1;
}

// Index of the last event before `end` that equals `e` (or, with `prefix`,
// starts with it); -1 when none.
long lastIndexBefore(const std::vector<std::string>& v, const std::string& e, long end, bool prefix = false) {
  long found = -1;
  for (long i = 0; i < end && i < static_cast<long>(v.size()); ++i) {
    const std::string& x = v[static_cast<size_t>(i)];
    if (prefix ? x.rfind(e, 0) == 0 : x == e) found = i;
  }
  return found;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += e + "\n";
  return s;
}

// A stream with a few bytes of data and an index entry.
bool writeStream(const Ref<ImageDirectoryWriter>& writer, const char* name, bool complete) {
  Ref<ImageStreamOutput> out = writer->createStream(str(name), 0, 2);
  if (!out) return false;
  const std::string bytes(5000, 'x');
  if (out->write(bytes.data(), static_cast<u32>(bytes.size())) != bytes.size()) return false;
  out->addIndexEntry(0, 0);
  out->setBlockCount(1);
  if (complete) out->setComplete();
  return out->close();
}

}  // namespace

class ImageDurability : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageDurability, FilesAndDirectoryAreFlushedBeforeTheHeaderCallsAStreamComplete) {
  placetest::TestPlace place(GetParam());
  Journal journal;
  Ref<FileAccessorFactory> factory(new RecordingFactory(place.factory(), journal));
  Ref<ImageStore> store = ImageStore::create(factory, str("Vortaly Images"));
  Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("d.img"), false, 512);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writeStream(writer, "1", true));
  ASSERT_TRUE(writeStream(writer, "2", true));
  // A raw image's data stream with its descriptor beside it.
  ASSERT_TRUE(accessor::writeWhole(factory->openWrite(factory->join(writer->directoryPath(), str("data")), kAllOnes64),
                                   std::string(51200, 'r').data(), 51200));
  ASSERT_TRUE(writeVmdkDescriptor(factory, factory->join(writer->directoryPath(), str("data")), 512, 100));
  ASSERT_TRUE(writer->finishStream(str("data"), 0, 4, 51200, 100, 99, true, nullptr));
  const std::vector<std::string>& e = journal.events;
  struct Expect {
    const char* header;                  // the header that first calls the stream complete
    std::vector<std::string> files;      // flushed before it, after their last write
  };
  const std::vector<Expect> expected = {
      {"header 1", {"1", "1.ix"}},
      {"header 1 2", {"2", "2.ix"}},
      {"header 1 2 data", {"data", "data.vmdk"}},
  };
  for (const Expect& x : expected) {
    SCOPED_TRACE(x.header);
    const long h = firstIndex(e, x.header);
    ASSERT_GE(h, 0) << joined(e);
    for (const std::string& f : x.files) {
      const long sync = lastIndexBefore(e, "sync " + f, h);
      ASSERT_GE(sync, 0) << f << "\n" << joined(e);
      // The file was written and ended before its flush, and nothing of it
      // is written after.
      EXPECT_GE(lastIndexBefore(e, "data " + f, h), 0) << f << "\n" << joined(e);
      EXPECT_LT(lastIndexBefore(e, "data " + f, h), sync) << f << "\n" << joined(e);
      EXPECT_LT(lastIndexBefore(e, "end " + f, h), sync) << f << "\n" << joined(e);
      EXPECT_EQ(firstIndex(e, "data " + f, static_cast<size_t>(sync)), -1) << f << "\n" << joined(e);
    }
    // The directory's entries, after every file was flushed.
    const long dir = lastIndexBefore(e, "syncdir d.img", h);
    ASSERT_GE(dir, 0) << joined(e);
    EXPECT_GT(dir, lastIndexBefore(e, "sync ", h, true)) << joined(e);
  }
  // Every header before the first complete one calls nothing complete.
  for (long i = 0; i < firstIndex(e, "header 1"); ++i) {
    if (e[static_cast<size_t>(i)].rfind("header", 0) == 0) {
      EXPECT_EQ(e[static_cast<size_t>(i)], "header") << joined(e);
    }
  }
  writer = nullptr;
  Ref<ImageFile> image = store->openImage(str("d.img"));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->restoreFault()) << image->restoreFault()->str();
}

TEST_P(ImageDurability, APlaceThatCannotFlushLeavesTheStreamIncomplete) {
  placetest::TestPlace place(GetParam());
  Journal journal;
  Ref<FileAccessorFactory> factory(new RecordingFactory(place.factory(), journal));
  Ref<ImageStore> store = ImageStore::create(factory, str("Vortaly Images"));
  Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("f.img"), false, 512);
  ASSERT_TRUE(writer);
  journal.failSync = true;
  EXPECT_FALSE(writeStream(writer, "1", true));
  writer = nullptr;
  Ref<ImageFile> image = store->openImage(str("f.img"));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->header()->streamCount(), 1u);
  EXPECT_TRUE(image->header()->stream(0)->incomplete());
  ASSERT_TRUE(image->restoreFault());
  EXPECT_NE(image->restoreFault()->str().find("not finished"), std::string::npos) << image->restoreFault()->str();
}

namespace {

// A device that records its writes and flushes: the medium under a FAT
// place ("devwrite", "devflush"), or the loopback device the clone task
// writes a sector image through ("data NAME" per sector file, "flush loop").
class RecordingDev : public DescribedByBlockDev {
 public:
  RecordingDev(Ref<BlockDev> inner, Journal& journal, u64 sectorsPerFile)
      : DescribedByBlockDev(inner), inner_(std::move(inner)), journal_(journal), perFile_(sectorsPerFile) {}
  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 read(u64 block, u32 count, void* buffer) override { return inner_->read(block, count, buffer); }
  u32 readDma(u64 block, u32 count, u32 offset) override { return inner_->readDma(block, count, offset); }
  bool setDmaMemory(Ref<PMem> memory) override { return inner_->setDmaMemory(std::move(memory)); }
  u32 write(u64 block, u32 count, const void* buffer) override {
    wrote(block, count);
    return inner_->write(block, count, buffer);
  }
  u32 writeDma(u64 block, u32 count, u32 offset) override {
    wrote(block, count);
    return inner_->writeDma(block, count, offset);
  }
  bool flush() override {
    const bool ok = inner_->flush();
    journal_.add(perFile_ ? "flush loop" : "devflush");
    return ok;
  }

 private:
  void wrote(u64 block, u32 count) {
    if (!perFile_) {
      journal_.add("devwrite");
      return;
    }
    for (u64 f = block / perFile_; f <= (block + count - 1) / perFile_; ++f)
      journal_.add(f == 0 ? "data data" : "data data." + std::to_string(f));
  }
  Ref<BlockDev> inner_;
  Journal& journal_;
  u64 perFile_;
};

}  // namespace

// The sector-by-sector road: the clone task writes the source through a
// loopback device into the image's sector files, flushes its target, and
// its completion step writes the descriptor and the header that calls the
// data complete. That header comes after the last write of every sector
// file and of the descriptor, after the loopback device was flushed, after
// each of those files and the folder were synced; on a FAT place each sync
// reaches the medium under the volume.
TEST_P(ImageDurability, SectorImageFilesAreOnTheMediumBeforeTheHeaderCallsThemComplete) {
  placetest::TestPlace place(GetParam());
  Journal journal;
  constexpr u64 kBlocks = 3000, kFileBytes = 1024 * 512;
  const std::string dataPath = "Vortaly Images/disk.img/data";
  Ref<LoopbackBlockDev> loop;
  if (place.isFat()) {
    Ref<BlockDev> medium(new RecordingDev(fattest::imageDevice(place.image(), 512), journal, 0));
    loop = createLoopbackBlockDev(medium, str(dataPath.c_str()), kFileBytes, true);
  } else {
    loop = place.loopback(dataPath, kFileBytes, true);
  }
  ASSERT_TRUE(loop);
  Ref<FileAccessorFactory> factory(new RecordingFactory(loop->createFileAccessorFactory(), journal));
  Ref<ImageStore> store = ImageStore::create(factory, str("Vortaly Images"));
  Ref<ImageDirectoryWriter> writer = store->createImageWriter(str("disk.img"), false, 512);
  ASSERT_TRUE(writer);
  writer->setAllOrNothing();
  ASSERT_TRUE(addRawDataStream(writer, kBlocks, 512));
  loop->setReportedBlockCount(kBlocks);

  Ref<MemBlockDev> source = MemBlockDev::create(512, kBlocks);
  ASSERT_TRUE(source);
  for (u64 i = 0; i < source->byteCount(); ++i) source->bytes()[i] = static_cast<u8>(i * 2654435761u >> 13);
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::createWhole(Ref<BlockDev>(new RecordingDev(loop, journal, kFileBytes / 512))));
  Ref<MultiSparsaTaskImpl> task = MultiSparsaTaskImpl::create(Medium::createWhole(source), targets, 0x100000, false,
                                                              false, false, nullptr, true, true, 0xFFFFFFFF, 0, false,
                                                              nullptr);
  ASSERT_TRUE(task);
  CountedArray<Ref<FileAccessorFactory>> places;
  places.append(factory);
  CountedArray<Ref<String>> names;
  names.append(factory->join(writer->directoryPath(), str("data")));
  CountedArray<Ref<ImageDirectoryWriter>> writers;
  writers.append(writer);
  task->setCompletionStep(VmdkDescriptorHook::create(places, names, kBlocks, 512, writers));
  loop->setFailureListener(task);
  task->start();
  for (u32 i = 0; i < 600 && !task->isFinished(); ++i) Thd::sleep(100);
  ASSERT_TRUE(task->isFinished());
  task->abort();
  EXPECT_EQ(task->errorCode(), 0);
  EXPECT_EQ(task->totalWriteErrors(), 0u);

  std::vector<std::string> e;
  {
    std::lock_guard<std::mutex> g(journal.lock);
    e = journal.events;
  }
  const long h = firstIndex(e, "header data");
  ASSERT_GE(h, 0) << joined(e);
  // Every sector file: written, the loopback device flushed after, and the
  // file synced after that; nothing of it written once the header is there.
  for (const std::string f : {"data", "data.1", "data.2"}) {
    SCOPED_TRACE(f);
    const long written = lastIndexBefore(e, "data " + f, h);
    ASSERT_GE(written, 0) << joined(e);
    EXPECT_EQ(firstIndex(e, "data " + f, static_cast<size_t>(h)), -1) << joined(e);
    const long flushed = firstIndex(e, "flush loop", static_cast<size_t>(written));
    EXPECT_GT(flushed, written) << joined(e);
    EXPECT_LT(flushed, h) << joined(e);
    const long synced = lastIndexBefore(e, "sync " + f, h);
    EXPECT_GT(synced, flushed) << joined(e);
  }
  // The descriptor, written whole before its sync.
  const long vmdk = lastIndexBefore(e, "data data.vmdk", h);
  ASSERT_GE(vmdk, 0) << joined(e);
  EXPECT_LT(lastIndexBefore(e, "end data.vmdk", h), lastIndexBefore(e, "sync data.vmdk", h)) << joined(e);
  EXPECT_LT(vmdk, lastIndexBefore(e, "sync data.vmdk", h)) << joined(e);
  // The folder's entries after every file.
  const long dir = lastIndexBefore(e, "syncdir disk.img", h);
  ASSERT_GE(dir, 0) << joined(e);
  EXPECT_GT(dir, lastIndexBefore(e, "sync ", h, true)) << joined(e);
  if (place.isFat()) {
    // A sync of the FAT place flushes the medium before it answers.
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i].rfind("sync", 0) != 0) continue;
      EXPECT_TRUE(i + 1 < e.size() && e[i + 1] == "devflush") << i << "\n" << joined(e);
    }
  }
  writer = nullptr;
  task = nullptr;
  targets = nullptr;
  loop = nullptr;
  factory = nullptr;
  Ref<ImageFile> image = store->openImage(str("disk.img"));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->restoreFault()) << image->restoreFault()->str();
}

INSTANTIATE_TEST_SUITE_P(Places, ImageDurability, ::testing::ValuesIn(placetest::kPlaceKinds),
                         [](const auto& p) { return std::string(p.param); });
