// An image is marked complete only over files that are on the medium: the
// place is wrapped so that every data write, end of file, flush of a file
// or directory and header replacement is recorded in order, and the header
// that first calls a stream complete must come after its files and the
// directory were flushed. A place that cannot flush leaves the stream
// incomplete.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/imagedirwriter.h"
#include "imaging/imageheader.h"
#include "imaging/imagestore.h"
#include "imaging/tests/places_testutil.h"
#include "imaging/vmdkhook.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

Ref<String> str(const char* s) { return String::create(s); }

struct Journal {
  std::vector<std::string> events;
  bool failSync = false;
  void add(std::string e) {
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

INSTANTIATE_TEST_SUITE_P(Places, ImageDurability, ::testing::ValuesIn(placetest::kPlaceKinds),
                         [](const auto& p) { return std::string(p.param); });
