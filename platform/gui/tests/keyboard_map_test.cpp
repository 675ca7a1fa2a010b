// Keyboard layouts: a map is accepted and changes nothing, since keys
// arrive already laid out by the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/graphic.h"
#include "platform/gui/input.h"

using namespace Orvane14;

TEST(KeyboardMap, AcceptedAndChangesNothing) {
  const HostMods ctrl{.ctrlLeft = true};
  const KeyCode before = translateKey(HostKey::Delete, ctrl);
  clearGraphicRequests();
  for (const char* map : {"/emb/de.klayout", "/emb/us.klayout", "/emb/pt.klayout", "/emb/it.klayout"})
    EXPECT_TRUE(Keyboard::loadMap(String::create(map))) << map;
  EXPECT_FALSE(Keyboard::loadMap(String::create("")));
  EXPECT_FALSE(Keyboard::loadMap(Ref<String>()));
  // Asked for in order, like every other file loaded at start.
  EXPECT_EQ(graphicRequests(),
            (std::vector<std::string>{"/emb/de.klayout", "/emb/us.klayout", "/emb/pt.klayout", "/emb/it.klayout", "", ""}));
  const KeyCode after = translateKey(HostKey::Delete, ctrl);
  EXPECT_EQ(after.code, before.code);
  EXPECT_EQ(after.modifiers, before.modifiers);
  EXPECT_EQ(after.code, key::kDelete);
  EXPECT_EQ(after.modifiers, mod::kCtrlLeft);
}
