// What the drive and the partition selector pages share: the table of
// device information beside the list, the list's looks, and the page's
// frame of list, switches and information table.
#pragma once

#include "app/drive.h"
#include "platform/core/containers.h"
#include "platform/gui/compound.h"
#include "platform/gui/widgets.h"
#include "platform/gui/win.h"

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
// A value row's text, for tests.
Ref<String> infoTableValue(const Ref<InfoTable>& table, u32 row);

// A white switch in the normal font, for the page's rows.
Ref<TextCheckButton> createSwitch(const Ref<String>& text);
// The list's scroll view takes the colour of the list's plain rows, the
// one with the focus or the one without, so that the ground below the last
// row matches them.
void followListFocus(const Ref<ScrollView>& scrollView, const Ref<TextList>& list, bool focused);

// The page's widgets in their places: the list's scroll view, the switch
// under it (may be null), the Plurex switch (may be null) and the
// information table.
struct PageParts {
  Ref<TextList> list;
  Ref<View> view;
  Ref<ScrollView> scrollView;
  Ref<TextCheckButton> listSwitch;
  Ref<TextCheckButton> plurex;
  Ref<ImageButton> speedButton;
  Ref<InfoTable> infoTable;
};
// Builds the page's top container around parts.list, parts.listSwitch and
// parts.plurex; makes the speed button's row (under the list's switch) and
// the view, the scroll view and the information table.
// Every row style of the list gets the bold font.
Ref<Container> buildPage(PageParts& parts);

// The speed button: the speed-test picture, reached by Tab and pressed by
// Space or Enter as by the mouse; off until a selection can be measured.
Ref<ImageButton> createSpeedButton();
// The button and its caption (text 209) side by side.
Ref<Container> speedRow(const Ref<ImageButton>& button);
// The database's drives at these indices, each index once in the order
// given, into *distinct when given; null when there is none, or one is
// missing or has no sectors to read (a directory place).
Ref<TVector<Ref<Drive>>> measurableDrives(const Ref<TVector<u32>>& indices, Ref<TVector<u32>>* distinct = nullptr);
// The database's drive at this index when it can be measured, else null.
Ref<Drive> measurableDrive(u32 index);
// The main frame a page is shown in; null while it is not shown.
Ref<Frame> frameOf(const Ref<Container>& page);
// The speed button's press over `frame`: with `multi` the drives at
// `selected` read at once, each once; else the drive at `index` alone,
// captioned with its name after the word (the image page: before it).
void startSpeedTestOf(const Ref<Frame>& frame, const Ref<TVector<u32>>& selected, bool multi, u32 index,
                      bool nameFirst);

}  // namespace selector

}  // namespace Orvane14
