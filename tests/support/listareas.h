// An area enumerator over a fixed list of block areas, handed out in
// order; reset starts the list again.
#pragma once

#include <utility>
#include <vector>

#include "engine/fs/filesystem.h"

namespace testsupport {

class ListAreas : public Orvane14::AreaEnumerator {
 public:
  using BlockArea = Orvane14::BlockArea;
  static Orvane14::Ref<ListAreas> create(std::vector<BlockArea> areas) {
    return Orvane14::Ref<ListAreas>(new ListAreas(std::move(areas)));
  }
  bool next(BlockArea* out) override {
    if (i_ >= areas_.size()) return false;
    *out = areas_[i_++];
    return true;
  }
  void reset(bool) override { i_ = 0; }
  Orvane14::u32 maxGap() override { return 0; }
  void setMaxGap(Orvane14::u32) override {}

 private:
  explicit ListAreas(std::vector<BlockArea> areas) : areas_(std::move(areas)) {}
  std::vector<BlockArea> areas_;
  size_t i_ = 0;
};

}  // namespace testsupport
