/*
 * Turns a topic file into widgets and shows them in one window that is used again for each topic.
 * showTopic finds the file for the user's language, empties the window and has render walk the
 * lines; a click on a link reaches HelpListener, which queues the next showTopic. The window, the
 * name of its topic and the listener are shared by the whole process, and the window stays null
 * until a first topic file has been opened.
 */
#include "dialogs/helpviewer.h"

#include "app/buildinfo.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "platform/gui/compound.h"
#include "platform/gui/layout.h"
#include "platform/gui/widgets.h"
#include "platform/stream/emb.h"

namespace Orvane14 {

namespace {

constexpr u32 kBackground = 0xFFFFE1;
constexpr Point kPlace{130, 5};
constexpr Dim kSize{380, 240};

Ref<Frame> helpFrame;
Ref<String> shownTopic;
Ref<HelpListener> helpListener;

// One listener serves all links and the window's keys. As it is the same object each time,
// showTopic can remove it before adding it again.
Ref<HelpListener> listener() {
  if (!helpListener) helpListener = Ref<HelpListener>(new HelpListener());
  return helpListener;
}

// Unknown words fall back to left. "grouped" counts only where the caller allows it, for text
// blocks; a title or picture that asks for it is set left.
u32 alignmentOf(const Ref<String>& line, bool grouping) {
  if (line->equals("right")) return Layout::kRight;
  if (line->equals("center")) return Layout::kCentre;
  if (grouping && line->equals("grouped")) return Layout::kGrouped;
  return Layout::kLeft;
}

Ref<Font> fontOf(const Ref<String>& line) { return line->equals("bold") ? Res::fontB7 : Res::fontN7; }

// A null list gives an empty vector, not a null one.
Ref<TVector<Ref<String>>> vectorOf(const Ref<TList<Ref<String>>>& lines) {
  Ref<TVector<Ref<String>>> v = TVector<Ref<String>>::create();
  for (u32 i = 0; lines && i < lines->count(); ++i) v->append(lines->get(i));
  return v;
}

}  // namespace

void HelpViewer::render(const Ref<TList<Ref<String>>>& lines, const Ref<Container>& box) {
  const u32 n = lines ? lines->count() : 0;
  u32 i = 0;
  // True when at least k lines are left. A block cut short at the end of the file ends the
  // rendering, and the blocks before it stay.
  auto has = [&](u32 k) { return i + k <= n; };
  while (i < n) {
    Ref<String> l = lines->get(i++);
    // Lines outside a block are passed over. The same happens to the arguments of an unknown
    // keyword, as long as they do not start with '@'.
    if (!l || l->isEmpty() || l->view()[0] != '@') continue;
    const std::string_view key = l->view().substr(1);
    if (key == "title") {
      if (!has(2)) return;
      Ref<Label> t = Label::create(lines->get(i + 1));
      t->setAlign(alignmentOf(lines->get(i), false), 0);
      t->setFont(Res::fontB13);
      box->add(t);
      i += 2;
    } else if (key == "txt") {
      if (!has(3)) return;
      // The third argument names another file that holds the text. If it is missing or empty, no
      // label is added, but the index still moves past all three arguments.
      Ref<TList<Ref<String>>> text = loadTextLines(lines->get(i + 2));
      if (text && text->count() > 0) {
        Ref<MultiTextLabel> m = MultiTextLabel::create(vectorOf(text), alignmentOf(lines->get(i), true));
        m->setFont(fontOf(lines->get(i + 1)));
        box->add(m);
      }
      i += 3;
    } else if (key == "str") {
      if (!has(3)) return;
      const u32 align = alignmentOf(lines->get(i), true);
      Ref<Font> font = fontOf(lines->get(i + 1));
      i += 2;
      Ref<TVector<Ref<String>>> text = TVector<Ref<String>>::create();
      // The first text line is taken whatever it starts with; later ones are added up to the next
      // line that starts with '@'. Empty lines between them belong to the text and keep paragraphs
      // apart.
      text->append(lines->get(i++));
      while (i < n) {
        Ref<String> next = lines->get(i);
        if (next && !next->isEmpty() && next->view()[0] == '@') break;
        text->append(next);
        ++i;
      }
      Ref<MultiTextLabel> m = MultiTextLabel::create(text, align);
      m->setFont(font);
      box->add(m);
    } else if (key == "img") {
      if (!has(2)) return;
      // A picture that cannot be loaded leaves no gap; the topic goes on with the next block.
      if (Ref<Image> picture = loadImage(lines->get(i + 1))) {
        Ref<ImageField> f = ImageField::create(picture);
        f->setAlign(alignmentOf(lines->get(i), false), 0);
        box->add(f);
      }
      i += 2;
    } else if (key == "lnk") {
      if (!has(2)) return;
      // The first argument is the visible text, the second the topic to open. The topic travels as
      // the command of the link's ActionEv, which HelpListener reads back.
      if (Ref<Link> link = Link::create(lines->get(i))) {
        link->setFont(Res::fontN7);
        box->add(link);
        link->actionListeners()->add(listener());
        link->setAction(ActionEv::create(lines->get(i + 1)));
        link->setMargins(0, 4, 0, 4);
      }
      i += 2;
    }
  }
}

void HelpListener::handle(const Ref<Event>& e) {
  if (Ref<ActionEv> a = ActionEv::cast(e)) {
    // The link that fired is part of the content a new topic replaces:
    // the new topic is built once its click is over.
    Ref<String> topic = a->cmd();
    // The topic is captured by value, since the event may be gone when the queued call runs.
    App::getApp()->invokeLater([topic] { HelpViewer::showTopic(topic); });
    return;
  }
  Ref<KeyEv> k = KeyEv::cast(e);
  // Only the press is acted on, not the release. Marking the key as used comes before hiding the
  // window.
  if (k && k->type() == KeyEv::kPressed && k->code() == 1 && helpFrame) {
    k->markUsed();
    helpFrame->hide();
  }
}

void HelpViewer::showTopic(const Ref<String>& topic) {
  // Shorter names cannot hold the four characters of ".hlp" that are cut off below. The ending
  // itself is not compared: "copy.hlp" with the language "en" becomes "copy.en.hlp", read from
  // "help/copy.en.hlp".
  if (!topic || topic->length() < 4) return;
  const std::string_view t = topic->view();
  Ref<String> name = String::create(std::string(t.substr(0, t.size() - 4)) + "." + languageCode()->str() + ".hlp");
  Ref<String> file = String::create(std::string(kHelpFolder) + name->str());
  // Tested before anything changes, so that a missing file leaves the window and the remembered
  // topic as they are.
  if (!EmbFile::open(file)) return;
  // Nothing is built again here, which keeps the scroll position. It also brings back a window
  // that Esc has hidden.
  if (shownTopic && shownTopic->equals(name->view()) && helpFrame) {
    helpFrame->show();
    helpFrame->activate();
    return;
  }
  shownTopic = name;
  bool created = false;
  if (!helpFrame) {
    helpFrame = Frame::create(catalogText(83), 99);
    created = true;
  } else {
    helpFrame->content()->removeAll();
  }
  Ref<Container> box = Container::create(Container::kFilled, kBackground);
  Ref<VLayout> layout = VLayout::create();
  layout->setGaps(0, 4);
  layout->setMargins(8, 8, 8, 8);
  layout->setAlign(Layout::kLeft, Layout::kTop);
  box->setLayout(layout);
  HelpViewer::render(loadTextLines(file), box);
  // A visible window keeps the place and size the user gave it when a link changes the topic; a
  // new or hidden one starts from the defaults.
  if (created || !helpFrame->isVisible()) {
    helpFrame->setPosition(kPlace);
    helpFrame->setSize(kSize);
  }
  // Long topics scroll inside the window's size.
  const Dim area = helpFrame->contentArea().size();
  // The width leaves room for the vertical scroll bar. The lower bound of 1 keeps the size
  // positive when the area is narrower than the bar.
  Ref<View> view = View::create(box, View::kFillWidth | View::kFillHeight,
                                Dim(std::max<s32>(area.w - ScrollView::kBar, 1), std::max<s32>(area.h, 1)));
  Ref<ScrollView> scroll = ScrollView::create(view, true, false);
  scroll->setBackground(kBackground);
  helpFrame->content()->setLayout(VLayout::create());
  helpFrame->content()->add(scroll);
  helpFrame->show();
  helpFrame->activate();
  // The window outlives its topics, so the listener is removed first; it is then registered once,
  // however many topics were shown.
  helpFrame->keyListeners()->remove(listener());
  helpFrame->keyListeners()->add(listener());
}

Ref<Frame> HelpViewer::frame() { return helpFrame; }
Ref<String> HelpViewer::currentTopic() { return shownTopic; }

}  // namespace Orvane14
