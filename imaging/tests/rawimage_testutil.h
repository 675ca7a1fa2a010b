// Raw sector images for the tests: an image directory whose raw data
// stream is recorded and not yet complete, and how a reader sees its mark.
#pragma once

#include <gtest/gtest.h>

#include "imaging/format/imageformat.h"
#include "imaging/places/imagestore.h"
#include "imaging/places/vmdkhook.h"

namespace rawtest {

using namespace Orvane14;

// An image directory on a place with its raw data stream recorded, not yet
// complete.
struct RawImage {
  Ref<FileAccessorFactory> factory;
  Ref<ImageStore> store;
  Ref<ImageDirectoryWriter> writer;
  Ref<String> dataPath;  // as the accessor names it
};

RawImage makeRawImage(const Ref<FileAccessorFactory>& factory, u64 blocks) {
  RawImage r;
  r.factory = factory;
  r.store = ImageStore::create(factory, String::create("Vortaly Images"));
  r.writer = r.store->createImageWriter(String::create("disk.img"), false, 512);
  EXPECT_TRUE(r.writer);
  if (!r.writer) return r;
  EXPECT_TRUE(addRawDataStream(r.writer, blocks, 512));
  r.dataPath = factory->join(r.writer->directoryPath(), String::create(kRawStreamName));
  return r;
}

// Whether the image's data stream is recorded complete, as a reader sees it.
int dataComplete(const Ref<ImageStore>& store) {
  Ref<ImageFile> img = store->openImage(String::create("disk.img"));
  if (!img || img->header()->streamCount() != 1) return -1;
  Ref<StreamDescriptor> d = img->header()->stream(0);
  return d->incomplete() ? 0 : 1;
}

}  // namespace rawtest
