// How large an image of a drive or volume will be, in source sectors:
// the used sectors of every volume (or every sector, without analysis),
// optionally the sectors outside the partitions, and half a percent more.
#pragma once

#include "engine/fs/volumeinfo.h"
#include "engine/io/medium.h"

namespace Orvane14 {

// The volume's used sectors: total less free, without the sectors of
// "/hiberfil.sys" and "/pagefile.sys" unless `keepSwapFiles`. Never below
// 0; 0 for no information.
u64 usedSectorsEstimate(Ref<VolumeInfo> info, bool keepSwapFiles);

// The estimate of an image of the medium, in its device's sectors.
u64 estimateImageSize(Ref<Medium> medium, bool analyzeVolumes, bool includeGaps);

}  // namespace Orvane14
