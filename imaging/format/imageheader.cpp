/*
 * Writes an image's header to a stream and reads it back as a run of tagged records. Saving goes
 * through one buffer in a fixed order that ends with the sector size, and loading takes that last
 * record as proof that the file is whole. Loading accepts records in whatever order they come,
 * gathers them in locals and moves them into the object only after the last check. Stream
 * descriptors read and write their own records on the same buffered stream, so both sides must
 * agree on where a descriptor ends.
 */
#include "imaging/format/imageheader.h"

#include <cstring>

#include "engine/enginelog.h"
#include "platform/sysint/rtc.h"

namespace Orvane14 {

namespace {
// Unknown records are passed over in pieces of this size, so their length never sets the memory
// used: 600 bytes go as 256, 256 and 88.
constexpr u32 kSkipPiece = 256;

bool fail(const char* why) {
  elog(kLogError)->print(why).endl();
  return false;
}

// A null string becomes a record of length 0.
bool writeString(u32 tag, const Ref<String>& s, const Ref<OutStrm>& out) {
  return writeTag(tag, s ? s->c_str() : nullptr, s ? s->length() : 0, out);
}
}  // namespace

Ref<ImageHeader> ImageHeader::create() { return Ref<ImageHeader>(new ImageHeader()); }

Ref<ImageHeader> ImageHeader::create(Ref<String> name, Ref<String> creator, Ref<String> comment,
                                     u32 originalSectorSize) {
  Ref<ImageHeader> h(new ImageHeader());
  h->name_ = std::move(name);
  h->creator_ = creator ? std::move(creator) : String::create();
  h->comment_ = comment ? std::move(comment) : String::create();
  h->originalSectorSize_ = originalSectorSize;
  Ref<RTC> rtc = RTC::create();
  u32 y = 0, mo = 0, d = 0, hh = 0, mi = 0, s = 0;
  rtc->date(&y, &mo, &d);
  rtc->time(&hh, &mi, &s);
  h->date_ = ImageDateFields{static_cast<u8>(d), static_cast<u8>(mo), static_cast<u16>(y),
                             static_cast<u8>(hh), static_cast<u8>(mi), static_cast<u8>(s)};
  return h;
}

void ImageHeader::addStream(Ref<StreamDescriptor> stream) {
  if (!stream) return;
  // The back link is set first, because the move on the next line gives the reference away.
  stream->setHeader(Ref<ImageHeader>(this));
  streams_.push_back(std::move(stream));
}

void ImageHeader::removeStream(const Ref<String>& name) {
  std::erase_if(streams_, [&](const Ref<StreamDescriptor>& s) {
    Ref<String> n = s->name();
    // A null name matches only unnamed streams; both sides are tested before equals is called.
    return (!n && !name) || (n && name && n->equals(name));
  });
}

bool ImageHeader::save(Ref<OutStrm> out) {
  if (!out) return false;
  Ref<OutBuffer> buf = OutBuffer::create(out, kImageHeaderBuffer);
  Ref<OutStrm> s = buf;
  // The &= does not short-circuit: after a failed write the later records are still attempted, and
  // the result stays false.
  bool ok = true;
  ImageFileHead head;
  std::memcpy(head.magic, kImageMagic, sizeof head.magic);
  le::put32(head.version, kImageVersion);
  ok &= s->write(&head, sizeof head) == sizeof head;
  ok &= writeString(kImageRecordName, name_, s);
  ok &= writeString(kImageRecordCreator, creator_, s);
  ok &= writeString(kImageRecordComment, comment_, s);
  ImageDate d;
  d.day = date_.day;
  d.month = date_.month;
  le::put16(d.year, date_.year);
  d.hour = date_.hour;
  d.minute = date_.minute;
  d.second = date_.second;
  ok &= writeTag(kImageRecordDate, &d, sizeof d, s);
  for (const Ref<StreamDescriptor>& stream : streams_) {
    ok &= writeTag(kImageRecordStream, nullptr, 0, s);
    if (!stream->save(s)) {
      // The sector size record is left out here, so a load refuses what was written so far.
      buf->flush();
      return false;
    }
  }
  u8 size[8];
  le::put64(size, originalSectorSize_);
  ok &= writeTag(kImageRecordSectorSize, size, sizeof size, s);
  // Bytes may wait in the buffer until now, so success is known only after the flush.
  ok &= buf->flush();
  return ok;
}

bool ImageHeader::load(Ref<InStrm> in) {
  if (!in) return false;
  return loadFrom(InBuffer::create(in, kImageHeaderBuffer));
}

bool ImageHeader::loadFrom(const Ref<InStrm>& in) {
  ImageFileHead head;
  if (!readFully(*in, &head, sizeof head) || std::memcmp(head.magic, kImageMagic, sizeof head.magic) != 0 ||
      le::get32(head.version) != kImageVersion)
    return fail("Wrong image tag/version");
  Ref<String> name, creator = String::create(), comment = String::create();
  std::vector<Ref<StreamDescriptor>> streams;
  ImageDateFields date;
  u32 sectorSize = 512;
  // Every header file that holds records was written with the sector size
  // as its last record: one without it has been cut short.
  bool anyRecord = false;
  bool sectorSizeSeen = false;
  for (;;) {
    u8 tagBytes[4];
    u32 got = in->read(tagBytes, 4);
    if (got == 0) break;
    // No bytes at a record boundary is the regular end. One to three bytes are a tag split by a
    // short read, and the rest is fetched.
    if (got < 4 && !readFully(*in, tagBytes + got, 4 - got)) return fail("Couldn't read size!");
    u32 tag = le::get32(tagBytes);
    u32 length = 0;
    if (!readU32(in, &length)) return fail("Couldn't read size!");
    anyRecord = true;
    switch (tag) {
      case kImageRecordName:
      case kImageRecordCreator:
      case kImageRecordComment: {
        // Checked before the string is allocated, so a damaged length cannot demand gigabytes.
        if (length > kMaxImageString) {
          return fail(tag == kImageRecordName      ? "Name too long!"
                      : tag == kImageRecordCreator ? "Creator too long!"
                                                   : "Comment too long!");
        }
        std::string s(length, '\0');
        if (length && !readFully(*in, s.data(), length)) return fail("Header cut short");
        (tag == kImageRecordName ? name : tag == kImageRecordCreator ? creator : comment) =
            String::create(std::move(s));
        break;
      }
      case kImageRecordDate: {
        if (length != kImageDateBytes) return fail("Date has wrong format");
        ImageDate d;
        if (!readFully(*in, &d, sizeof d)) return fail("Header cut short");
        date = ImageDateFields{d.day, d.month, le::get16(d.year), d.hour, d.minute, d.second};
        break;
      }
      case kImageRecordStream: {
        // The descriptor's records follow the empty record directly.
        Ref<StreamDescriptor> stream = StreamDescriptor::create();
        // The end record must have been seen, since only it tells that the next tag belongs to the
        // header again.
        if (!stream->load(in) || !stream->endSeen()) return fail("Unable to read stream descriptor");
        streams.push_back(stream);
        break;
      }
      case kImageRecordSectorSize: {
        if (length != 8) return fail("Original sector size too small");
        u8 v[8];
        if (!readFully(*in, v, sizeof v)) return fail("Header cut short");
        // It becomes the block size of every stream: a power of two from
        // 512 to 64 KiB, or the header is not trusted.
        u64 size = le::get64(v);
        // Tested on all 64 bits before narrowing. 4096 & 4095 is 0 and passes; 1536 & 1535 is 1024
        // and is refused.
        if (size < 512 || size > 0x10000 || (size & (size - 1)) != 0) return fail("Original sector size invalid");
        sectorSize = static_cast<u32>(size);
        sectorSizeSeen = true;
        break;
      }
      default: {
        u8 scratch[kSkipPiece];
        for (u32 left = length; left > 0;) {
          u32 n = in->read(scratch, std::min(left, kSkipPiece));
          // A count above what was asked for would wrap the unsigned remainder.
          if (n == 0 || n > left) return fail("Header cut short");
          left -= n;
        }
        break;
      }
    }
  }
  // A file of just the eight-byte head passes and gives an empty header with sector size 512.
  if (anyRecord && !sectorSizeSeen) return fail("Header cut short");
  name_ = name;
  creator_ = creator;
  comment_ = comment;
  date_ = date;
  originalSectorSize_ = sectorSize;
  streams_.clear();
  // Going through addStream links each descriptor to this header, which a refused load never does.
  for (Ref<StreamDescriptor>& s : streams) addStream(s);
  return true;
}

}  // namespace Orvane14
