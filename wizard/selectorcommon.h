// What the drive and the partition selector pages share: the table of
// device information beside the list, the list's looks, and the page's
// frame of list, switches, speed-test row and information table.
#pragma once

#include "app/drive.h"
#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"

namespace Orvane14 {

class InfoTable;

namespace selector {

inline constexpr u32 kNone = kAllOnes32;
inline constexpr u32 kInfoRows = 7;
inline constexpr u32 kPageBackground = 0x306090;

// "N/A" for a value the device does not give (null or empty).
Ref<String> infoValue(const Ref<String>& value);
// The channel and the device text in one value: "N/A" when neither is
// given, the one that is given alone, else both with a blank between.
Ref<String> channelDeviceText(const Ref<String>& channel, const Ref<String>& device);
// The information table with its title and keys, values empty.
Ref<InfoTable> createInfoTable();
// The device information of a drive into the table's values; a null drive
// empties them.
void fillInfoTable(const Ref<InfoTable>& table, const Ref<Drive>& drive);

// Every row style in the bold font.
void setListFont(const Ref<TextList>& list);
// A white switch in the normal font, for the page's rows.
Ref<TextCheckButton> createSwitch(const Ref<String>& text);
// The speed-test button of the pages.
Ref<ImageButton> createSpeedButton();
// The list's scroll view takes the colour of the list's plain rows, the
// one with the focus or the one without, so that the ground below the last
// row matches them.
void followListFocus(const Ref<ScrollView>& scrollView, const Ref<TextList>& list, bool focused);

// The page's widgets in their places: the list's scroll view, the switch
// under it (may be null), the speed-test row, the Plurex switch (may be
// null) and the information table.
struct PageParts {
  Ref<TextList> list;
  Ref<View> view;
  Ref<ScrollView> scrollView;
  Ref<TextCheckButton> listSwitch;
  Ref<ImageButton> speedButton;
  Ref<TextCheckButton> plurex;
  Ref<InfoTable> infoTable;
};
// Builds the page's top container around the parts; the list, the view,
// the scroll view and the information table are made here, the switches
// and the speed button by the caller.
Ref<Container> buildPage(PageParts& parts, const Ref<TextList>& list);

}  // namespace selector

}  // namespace Orvane14
