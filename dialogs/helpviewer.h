// The help window: one topic at a time, read from an embedded topic file
// of the user's language in a small line-oriented markup (titles, texts,
// pictures and links to other topics, stacked in file order). Links open
// their topic in the same window; Esc hides it.
//
// A topic is named "<name>.hlp"; the file read is "<name>.<language>.hlp"
// among the embedded help files (resources/help/). A topic without such a
// file changes nothing.
#pragma once

#include "platform/core/containers.h"
#include "platform/gui/win.h"

namespace Orvane14 {

// The embedded folder of the topic files.
inline constexpr const char* kHelpFolder = "help/";

class HelpListener : public EventListener {
 public:
  // A link's ActionEv opens its topic; Esc (a press) hides the window.
  void handle(const Ref<Event>& e) override;
};

class HelpViewer {
 public:
  HelpViewer() = delete;
  // Shows the topic, making the window on first use. The topic shown last
  // is only shown and activated again, where the user left it.
  static void showTopic(const Ref<String>& topic);
  // The window, once a topic was shown; the file name of that topic.
  static Ref<Frame> frame();
  static Ref<String> currentTopic();
  // Adds the blocks of a topic's lines to `box`, one below the other.
  static void render(const Ref<TList<Ref<String>>>& lines, const Ref<Container>& box);
};

}  // namespace Orvane14
