/*
 * Fills the shared picture, font and text references from named files. Pictures take one path:
 * gifDecoder opens a decoder for a name, then loadImage takes its first frame while loadGifFrames
 * drains it. loadResources goes through the whole list and assigns the Res references and the text
 * catalogue, so code that draws or looks up texts has to run after it. A picture that fails is
 * passed on as null, an animation or text file as an empty list, and neither stops the rest.
 */
#include "app/resources.h"

#include "app/buildinfo.h"
#include "app/texttable.h"
#include "platform/stream/emb.h"
#include "platform/text/stringutil.h"

namespace Orvane14 {

namespace Res {
// Null until loadResources has run; from then on it is an object even when it holds no frames,
// unlike the single pictures.
Ref<ImageFrames> modesFrames;
Ref<Image> banner;
Ref<Font> fontN7, fontB7, fontB13;
Ref<Image> dummyIcon, optIcon, optIconBig, cycle32;
Ref<Image> harddisk16, harddisk32, harddisk64x51, harddiskMult64x51, grayHarddisk64x51;
Ref<Image> image16, image32, image64x51, grayImage64x51;
Ref<Image> partition16, partition32, partition64x51, partitionMult64x51, grayPartition64x51;
Ref<Image> btHelp, btHelpM, btHelpMp, btHelpP;
Ref<Image> btClose, btCloseM, btCloseMp, btCloseP;
Ref<Image> btSpeedTest;
Ref<Image> sparsaOn, sparsaOff, sparsaDisabled;
Ref<ImageFrames> runFrames;
Ref<Image> frameIcon;
Ref<Image> arrowDd, arrowDp, arrowDi, arrowPd, arrowPp, arrowPi, arrowId, arrowIp;
Ref<Image> format16;
Ref<Image> defrag32[3];
Ref<Image> zipCramp32[3];
}  // namespace Res

namespace {

// A null answer means that no decoder could be had for the name; both loaders test for it before
// they ask for a frame.
Ref<GifDecoder> gifDecoder(const Ref<String>& name) {
  Ref<GifFilterFactory> filters = GifFilterFactory::create();
  Ref<RemoteBitmapFactory> bitmaps = RemoteBitmapFactory::create();
  return filters->decoder(name, bitmaps);
}

Ref<Image> image(const char* name) { return loadImage(String::create(name)); }

}  // namespace

// Later frames of an animation are never asked for, as the decoder goes away with this call.
Ref<Image> loadImage(const Ref<String>& name) {
  Ref<GifDecoder> d = gifDecoder(name);
  return d ? d->nextFrame() : nullptr;
}

Ref<ImageFrames> loadGifFrames(const Ref<String>& name) {
  // Made before the decoder is tried, so the caller gets a list to count or loop over even when
  // the file cannot be read.
  Ref<ImageFrames> frames = ImageFrames::create();
  if (Ref<GifDecoder> d = gifDecoder(name))
    while (Ref<Image> frame = d->nextFrame()) frames->append(frame);
  return frames;
}

Ref<TList<Ref<String>>> loadTextLines(const Ref<String>& name) {
  auto list = TList<Ref<String>>::create();
  Ref<EmbFile> file = EmbFile::open(name);
  // A missing file answers the empty list and not null, so callers can loop over the result
  // without a test.
  if (!file) return list;
  Ref<CharReader> reader = CharReader::create(file);
  while (Ref<String> line = reader->readLine()) list->append(line);
  return list;
}

// True says only that the list was gone through, not that anything was loaded. A second call would
// load everything again and replace the references.
bool loadResources() {
  using namespace Res;
  modesFrames = loadGifFrames(String::create("vortaly.4.modes.gif"));
  banner = image("vortaly.4.banner.gif");
  fontN7 = WinFont::create(String::create("vty_n7.fnt"));
  fontB7 = WinFont::create(String::create("vty_b7.fnt"));
  fontB13 = WinFont::create(String::create("vty_b13.fnt"));
  dummyIcon = image("dummyicon.gif");
  optIcon = image("opticon.gif");
  optIconBig = image("opticonbig.gif");
  cycle32 = image("cycle32.gif");
  harddisk16 = image("harddisk16.gif");
  harddisk32 = image("harddisk32.gif");
  harddisk64x51 = image("harddisk64x51.gif");
  harddiskMult64x51 = image("harddisk.mult.64x51.gif");
  grayHarddisk64x51 = image("grayharddisk64x51.gif");
  image16 = image("image16.gif");
  image32 = image("image32.gif");
  image64x51 = image("image64x51.gif");
  grayImage64x51 = image("grayimage64x51.gif");
  partition16 = image("partition16.gif");
  partition32 = image("partition32.gif");
  partition64x51 = image("partition64x51.gif");
  partitionMult64x51 = image("partition.mult.64x51.gif");
  grayPartition64x51 = image("graypartition64x51.gif");
  btHelp = image("bthelp.gif");
  btHelpM = image("bthelp-m.gif");
  btHelpMp = image("bthelp-mp.gif");
  btHelpP = image("bthelp-p.gif");
  btClose = image("btclose.gif");
  btCloseM = image("btclose-m.gif");
  btCloseMp = image("btclose-mp.gif");
  btCloseP = image("btclose-p.gif");
  btSpeedTest = image("btspeedtest.gif");
  sparsaOn = image("vortaly.sparsaon.gif");
  sparsaOff = image("vortaly.sparsaoff.gif");
  sparsaDisabled = image("vortaly.sparsadisabled.gif");
  runFrames = loadGifFrames(String::create("run.gif"));
  frameIcon = image("vortaly.icon.16.aura.gif");
  // The language code is taken as it stands at this moment, so the language has to be settled
  // before loadResources runs.
  textCatalog = TextTable::create(String::create("vortaly.i18n.txt"), languageCode());
  arrowDd = image("arrow_dd.gif");
  arrowDp = image("arrow_dp.gif");
  arrowDi = image("arrow_di.gif");
  arrowPd = image("arrow_pd.gif");
  arrowPp = image("arrow_pp.gif");
  arrowPi = image("arrow_pi.gif");
  arrowId = image("arrow_id.gif");
  arrowIp = image("arrow_ip.gif");
  format16 = image("format16.gif");
  // One decoded picture each, shared by the three option states.
  defrag32[0] = defrag32[1] = defrag32[2] = image("defrag.32.gif");
  // The chain runs from right to left: the file is decoded once and the same reference lands in
  // all three entries.
  zipCramp32[0] = zipCramp32[1] = zipCramp32[2] = image("zip.cramp.32.gif");
  return true;
}

}  // namespace Orvane14
