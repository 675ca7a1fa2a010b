// Image header files as outside input: the "IMGC" container with its
// records, stream descriptors and stored objects, read through a stream
// that hands out odd-sized pieces. A header that loads is saved again and
// the saved bytes must load too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_streams.h"
#include "imaging/format/imageheader.h"

using namespace Orvane14;

namespace {

using fuzzing::BytesIn;

class StringOut : public OutStrm {
 public:
  u32 write(const void* buffer, u32 len) override {
    s.append(static_cast<const char*>(buffer), len);
    return len;
  }
  std::string s;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  u32 piece = 1 + data[0] % 64;
  Ref<ImageHeader> h = ImageHeader::create();
  if (h->load(Ref<InStrm>(new BytesIn(data + 1, size - 1, piece)))) {
    Ref<StringOut> out(new StringOut());
    if (h->save(out)) {
      Ref<ImageHeader> again = ImageHeader::create();
      const auto* p = reinterpret_cast<const uint8_t*>(out->s.data());
      if (!again->load(Ref<InStrm>(new BytesIn(p, out->s.size(), 1u << 30)))) std::abort();
    }
  }
  // The descriptor alone, as a stream volume would read it.
  Ref<StreamDescriptor> d = StreamDescriptor::create();
  (void)d->load(Ref<InStrm>(new BytesIn(data + 1, size - 1, piece)));
  return 0;
}
