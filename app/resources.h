// The pictures, fonts and texts that the windowed mode draws with, loaded
// once at start-up into process-wide references named after their files.
// A reference stays null (an animation empty) when its file cannot be
// loaded; users test it where that matters.
#pragma once

#include "platform/core/containers.h"
#include "platform/core/string.h"
#include "platform/gui/graphic.h"

namespace Orvane14 {

using ImageFrames = TVector<Ref<Image>>;

namespace Res {
extern Ref<ImageFrames> modesFrames;     // vortaly.4.modes.gif
extern Ref<Image> banner;                // vortaly.4.banner.gif, first frame
extern Ref<Font> fontN7;                 // vty_n7.fnt
extern Ref<Font> fontB7;                 // vty_b7.fnt
extern Ref<Font> fontB13;                // vty_b13.fnt
extern Ref<Image> dummyIcon;             // dummyicon.gif
extern Ref<Image> optIcon;               // opticon.gif
extern Ref<Image> optIconBig;            // opticonbig.gif
extern Ref<Image> cycle32;               // cycle32.gif
extern Ref<Image> harddisk16;            // harddisk16.gif
extern Ref<Image> harddisk32;            // harddisk32.gif
extern Ref<Image> harddisk64x51;         // harddisk64x51.gif
extern Ref<Image> harddiskMult64x51;     // harddisk.mult.64x51.gif
extern Ref<Image> grayHarddisk64x51;     // grayharddisk64x51.gif
extern Ref<Image> image16;               // image16.gif
extern Ref<Image> image32;               // image32.gif
extern Ref<Image> image64x51;            // image64x51.gif
extern Ref<Image> grayImage64x51;        // grayimage64x51.gif
extern Ref<Image> partition16;           // partition16.gif
extern Ref<Image> partition32;           // partition32.gif
extern Ref<Image> partition64x51;        // partition64x51.gif
extern Ref<Image> partitionMult64x51;    // partition.mult.64x51.gif
extern Ref<Image> grayPartition64x51;    // graypartition64x51.gif
extern Ref<Image> btHelp;                // bthelp.gif
extern Ref<Image> btHelpM;               // bthelp-m.gif
extern Ref<Image> btHelpMp;              // bthelp-mp.gif
extern Ref<Image> btHelpP;               // bthelp-p.gif
extern Ref<Image> btClose;               // btclose.gif
extern Ref<Image> btCloseM;              // btclose-m.gif
extern Ref<Image> btCloseMp;             // btclose-mp.gif
extern Ref<Image> btCloseP;              // btclose-p.gif
extern Ref<Image> btSpeedTest;           // btspeedtest.gif
extern Ref<Image> sparsaOn;              // vortaly.sparsaon.gif
extern Ref<Image> sparsaOff;             // vortaly.sparsaoff.gif
extern Ref<Image> sparsaDisabled;        // vortaly.sparsadisabled.gif
extern Ref<ImageFrames> runFrames;       // run.gif
extern Ref<Image> frameIcon;             // vortaly.icon.16.aura.gif
extern Ref<Image> arrowDd, arrowDp, arrowDi, arrowPd, arrowPp, arrowPi, arrowId, arrowIp;  // arrow_XY.gif
extern Ref<Image> format16;              // format16.gif
extern Ref<Image> defrag32[3];           // defrag.32.gif, one image in three references
extern Ref<Image> zipCramp32[3];         // zip.cramp.32.gif, likewise
}  // namespace Res

// Loads every resource, the text catalogue among them, in a fixed order;
// answers true (what cannot be loaded stays null).
bool loadResources();

// The first frame of a GIF file, or null.
Ref<Image> loadImage(const Ref<String>& name);
// All frames of a GIF file in order; empty when it cannot be read.
Ref<ImageFrames> loadGifFrames(const Ref<String>& name);
// The lines of an embedded text file; empty when there is none.
Ref<TList<Ref<String>>> loadTextLines(const Ref<String>& name);

}  // namespace Orvane14
