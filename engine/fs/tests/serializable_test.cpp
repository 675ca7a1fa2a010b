// Tagged records: the header at its named fields, the window through which
// a record's content is read, and headers or streams cut short.
#include <gtest/gtest.h>

#include <string>

#include "engine/fs/offsetprovider.h"
#include "engine/fs/recordformat.h"
#include "engine/fs/serializable.h"
#include "platform/core/le.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::CaptureStrm;
using testsupport::StringInStrm;

namespace {

std::string stored(u32 tag, const std::string& content) {
  Ref<CaptureStrm> out = CaptureStrm::create();
  EXPECT_TRUE(writeTag(tag, content.data(), static_cast<u32>(content.size()), out));
  return out->text();
}

}  // namespace

TEST(TaggedRecord, HeaderFieldsStandWhereTheFormatNamesThem) {
  const std::string r = stored(kTagShiftProvider, "abc");
  ASSERT_EQ(r.size(), record::kHeaderBytes + 3);
  const u8* p = reinterpret_cast<const u8*>(r.data());
  EXPECT_EQ(le::get32(p + record::kTag), kTagShiftProvider);
  EXPECT_EQ(le::get32(p + record::kLength), 3u);
  EXPECT_EQ(r.substr(record::kHeaderBytes), "abc");

  // An object's record measures its content first: the shift provider's
  // eight bytes.
  Ref<CaptureStrm> out = CaptureStrm::create();
  ASSERT_TRUE(writeObject(ShiftOffsetProvider::create(-5), out));
  const std::string o = out->text();
  ASSERT_EQ(o.size(), record::kHeaderBytes + 8);
  const u8* q = reinterpret_cast<const u8*>(o.data());
  EXPECT_EQ(le::get32(q + record::kTag), kTagShiftProvider);
  EXPECT_EQ(le::get32(q + record::kLength), 8u);
}

TEST(TaggedRecord, ContentIsReadThroughAWindowOfItsLength) {
  // Two records back to back: reading the first one's window past its end
  // gives only its content, and skipping the rest keeps the stream in step.
  Ref<StringInStrm> in = StringInStrm::create(stored(1, "first") + stored(2, "second"), 3);
  RecordHeader h;
  ASSERT_TRUE(readRecordHeader(*in, &h));
  EXPECT_EQ(h.tag, 1u);
  ASSERT_EQ(h.length, 5u);
  Ref<RecordInStrm> window = RecordInStrm::create(in, h.length);
  char buffer[16] = {};
  EXPECT_EQ(window->read(buffer, 2), 2u);
  EXPECT_EQ(window->left(), 3u);
  ASSERT_TRUE(window->skipRest());
  EXPECT_EQ(window->read(buffer, sizeof buffer), 0u);
  ASSERT_TRUE(readRecordHeader(*in, &h));
  EXPECT_EQ(h.tag, 2u);
  EXPECT_EQ(h.length, 6u);
}

TEST(TaggedRecord, CutHeadersAndContentFail) {
  const std::string r = stored(7, "content");
  struct Case {
    size_t keep;
    bool headerReads;
    bool restSkips;
  } cases[] = {
      {0, false, false},
      {record::kHeaderBytes - 1, false, false},
      {record::kHeaderBytes, true, false},
      {r.size() - 1, true, false},
      {r.size(), true, true},
  };
  for (const Case& c : cases) {
    Ref<StringInStrm> in = StringInStrm::create(r.substr(0, c.keep));
    RecordHeader h;
    ASSERT_EQ(readRecordHeader(*in, &h), c.headerReads) << c.keep << " bytes";
    if (!c.headerReads) continue;
    EXPECT_EQ(RecordInStrm::create(in, h.length)->skipRest(), c.restSkips) << c.keep << " bytes";
  }
  // A record is not written to no stream, nor data that is not there.
  EXPECT_FALSE(writeTag(7, nullptr, 0, nullptr));
  EXPECT_FALSE(writeTag(7, nullptr, 4, CaptureStrm::create()));
  EXPECT_FALSE(writeObject(nullptr, CaptureStrm::create()));
}
