#include "app/chsgeometry.h"

#include <vector>

namespace Orvane14 {

void translateGeometry(MbrHelperOptions& opts) {
  const u32 c0 = opts.chsCylinders[0], h0 = opts.chsHeads[0], s0 = opts.chsSectors[0];

  // Large: trade cylinders for heads while the heads still fit in a byte.
  u32 c = c0, h = h0;
  while (((2 * h) & 0xFF) > h && c >= 2 && h != 0) {
    c >>= 1;
    h *= 2;
  }
  opts.chsCylinders[1] = static_cast<u16>(c);
  opts.chsHeads[1] = static_cast<u8>(h);
  opts.chsSectors[1] = static_cast<u8>(s0);

  // LBA: the usual 255 heads of 63 sectors over the same capacity, in
  // 32-bit arithmetic as the drive's own counts are.
  u16 lbaCylinders = static_cast<u16>(static_cast<u32>(c0 * h0 * s0) / 16065u);
  if (lbaCylinders == 0) lbaCylinders = 1;
  for (int i : {2, 3}) {
    opts.chsCylinders[i] = lbaCylinders;
    opts.chsHeads[i] = 255;
    opts.chsSectors[i] = 63;
  }
}

void driveGeometry(const Ref<BlockDev>& drive, MbrHelperOptions& opts) {
  u32 cylinders = 0, heads = 0, sectors = 0;
  const u32 size = drive ? drive->blockSize() : 0;
  // A one-block read at block all ones answers the identify words.
  std::vector<u8> id(size >= 13 ? size : 512, 0);
  if (drive && size != 0 && drive->read(kAllOnes64, 1, id.data()) == 1) {
    cylinders = static_cast<u32>(id[2] | (id[3] << 8));
    heads = id[6];
    sectors = id[12];
  }
  if (cylinders == 0 || heads == 0 || sectors == 0) {
    cylinders = 1;
    heads = 255;
    sectors = 63;
  }
  opts.chsCylinders[0] = static_cast<u16>(cylinders);
  opts.chsHeads[0] = static_cast<u8>(heads);
  opts.chsSectors[0] = static_cast<u8>(sectors);
  translateGeometry(opts);
}

}  // namespace Orvane14
