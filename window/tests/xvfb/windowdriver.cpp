// The windowed program as `vortaly` runs it, on the display of $DISPLAY,
// with an observer for tests/xvfb_window.sh: every 100 ms, on the loop's
// thread, it looks at the window and writes on standard error one line for
// each thing that changed, so that the script knows what is shown and where
// to click (in framebuffer pixels):
//
//   page 4                          the control box's page
//   dialog copy-summary shown       a message dialog shown or hidden
//   at copy-summary 2 l t r b       its button of code 2
//   line copy-summary 3 text        the texts of its body, top to bottom
//   window SpeedTest shown          another window (not a message dialog)
//   wline SpeedTest 2 text          shown or hidden, and its texts
//   at box start l t r b            a control-box button, link or the
//   text box start Start            progress area, and a button's text
//   windows Vortaly|Question        the shown windows' titles, bottom first
//   copy running 1                  the worker's task has started, not ended
//   sectors 1234                    sectors done
//   state 2 Copying                 the task's state and its words
//   progress 12 %|12|0:03           percentage, bar and elapsed time
//   exit blocked 1                  locks or a repair under way
//   closing page 1                  the closing page took the wizard's place
//   report written 2048 repair-skipped 1
//   focus box next                  the active window's focused component:
//                                   a control-box name, else its class and
//   at focus l t r b                its texts (a|b), and where it is
//   at active l t r b               the active window's place
//   at button Text l t r b          each button of it, by its words
//   list 1 rows 4 selected 2 cursor 2 multi 0 focused 1
//                                   the lists of the active window, depth
//   row 1 2 *+ text                 first; each row: selected (*) or not
//                                   (-), enabled (+) or not (x), its text
//   status 2 text                   the status panel's texts, top to bottom
//   help vortaly.copytype.en.hlp    the help window's topic, or "hidden"
//   help title Copy type            the title it shows
//   at help-link 1 l t r b          its links, top to bottom, where seen
//   text help-link 1 Options        and their texts
//   at control Title|Words l t r b  each push button of every shown window,
//                                   by the window's title and its words
//   text Title 2 words              the texts of every shown window but the
//                                   main one, top to bottom
//   dialog resize-problem shown     dialogs outside the slots, by name, with
//                                   their buttons and lines as above
//   at resize-problem fit l t r b   the resize offer's choices (keep, fit,
//   resize choice fit               manual), the one chosen, the bar's
//   resize bar 0 15|13|34|0         selection and sizes in MiB, the plan
//   resize plan 1 30720|26624|69632 accepted and its per-partition sizes in
//   resize volumes 24570|24569|40960  sectors, the volumes' own sizes
//
// Places are said once the loop has laid them out and drawn them: a value
// is written when two ticks in a row found it.
//
//   windowdriver                    the window only
//   windowdriver drive              then the copy of drive 0 onto drive 1
//   windowdriver image LETTER NAME  then an image of drive 0 named NAME on
//                                   the volume LETTER
// The copy is set up, once the start-up notice is answered, page by page
// through the pages' checks, up to the copy screen.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "app/entry.h"
#include "app/kivhw.h"
#include "platform/gui/compound.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/helpviewer.h"
#include "dialogs/messagedialogs.h"
#include "dialogs/resizeproblemdialog.h"
#include "platform/core/sys.h"
#include "platform/gui/win.h"
#include "window/vortalyapp.h"
#include "wizard/imageselector.h"
#include "wizard/statuspanel.h"

using namespace Orvane14;

namespace {

// Names of the dialog slots, in their order.
constexpr const char* kSlotNames[] = {
    "copy-summary",        "abort-copy",         "abort-after-copy",     "exit-confirm",      "copy-done",
    "brenvik-info",        "status-table",       "copy-status-report",   "startup-notice",    "version-info",
    "invalid-area",        "no-source-drive",    "no-target-drive",      "no-source-partition",
    "no-target-partition", "source-lock-failed", "target-lock-failed",   "same-disk",         "copy-error",
    "image-target-problem", "copy-problems",     "mbr-helper-done",      "format-confirm",    "nothing-to-format",
    "verify-off",          "drive-too-large",    "image-location-notice", "sector-size-mismatch",
    "no-copy-type"};
static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == static_cast<size_t>(DialogSlot::kCount),
              "one name for every dialog slot");

struct Setup {
  enum Kind { kNone, kDrive, kImage } kind = kNone;
  std::string letter, name;
  bool done = false;
  u32 page = kAllOnes32;  // the page last set up, so that each is set up once
};
Setup setup;

std::string rectText(const Rect& r) {
  return std::to_string(r.l) + " " + std::to_string(r.t) + " " + std::to_string(r.r) + " " + std::to_string(r.b);
}

std::string textOf(const Ref<String>& s) { return s ? s->str() : std::string(); }

void collectTexts(const Ref<Comp>& c, std::vector<std::string>& out) {
  if (!c || !c->isVisible()) return;
  if (Ref<String> t = c->text())
    if (t->length() > 0) out.push_back(t->str());
  if (auto* k = dynamic_cast<Container*>(c.get()))
    for (const Ref<Comp>& child : k->children()) collectTexts(child, out);
}

void collectButtons(const Ref<Comp>& c, std::vector<Ref<TextButton>>& out) {
  if (!c || !c->isShowing()) return;
  if (auto* b = dynamic_cast<TextButton*>(c.get())) out.push_back(Ref<TextButton>(b));
  if (auto* k = dynamic_cast<Container*>(c.get()))
    for (const Ref<Comp>& child : k->children()) collectButtons(child, out);
}

void collectLists(const Ref<Comp>& c, std::vector<Ref<TextList>>& out) {
  if (!c || !c->isShowing()) return;
  if (auto* l = dynamic_cast<TextList*>(c.get())) out.push_back(Ref<TextList>(l));
  if (auto* k = dynamic_cast<Container*>(c.get()))
    for (const Ref<Comp>& child : k->children()) collectLists(child, out);
}

// What the observer sees now: key -> value. Places carry a mark so that
// they wait for a second tick.
struct Seen {
  std::map<std::string, std::string> now, placed;
};

void place(Seen& s, const std::string& key, const Ref<Comp>& c) {
  if (!c || !c->isShowing()) return;
  const Rect r = c->screenBounds();
  if (r.isEmpty()) return;
  s.placed[key] = rectText(r);
}

// The help window's title and its links: the parts of a link that the
// window shows, so that a click there reaches it.
void lookAtHelp(Seen& s, const Ref<Frame>& help) {
  const Rect area = help->bounds();
  u32 links = 0;
  std::function<void(const Ref<Comp>&)> walk = [&](const Ref<Comp>& c) {
    if (!c || !c->isShowing()) return;
    const std::string kind = c->className();
    if (kind == "Label" && c->text() && s.now.count("help title") == 0) s.now["help title"] = c->text()->str();
    if (kind == "Link") {
      const std::string id = std::to_string(++links);
      const Rect r = c->screenBounds();
      Rect shown = r.intersect(area);
      for (Container* up = c->parent(); up && !shown.isEmpty(); up = up->parent())
        shown = shown.intersect(up->screenBounds());
      if (!shown.isEmpty()) s.placed["at help-link " + id] = rectText(shown);
      s.now["text help-link " + id] = textOf(c->text());
    }
    if (auto* k = dynamic_cast<Container*>(c.get()))
      for (const Ref<Comp>& child : k->children()) walk(child);
  };
  walk(help->content());
}

// Every shown window's push buttons, and the texts of those over the main
// one: windows that are not message dialogs can be read and answered too.
void lookAtWindows(Seen& s, const Ref<VortalyApp>& app) {
  for (const Ref<Window>& w : App::getApp()->windows()) {
    if (!w->isShown()) continue;
    const std::string title = textOf(w->title());
    std::function<void(const Ref<Comp>&)> walk = [&](const Ref<Comp>& c) {
      if (!c || !c->isShowing()) return;
      if (dynamic_cast<Button*>(c.get())) {
        std::vector<std::string> words;
        collectTexts(c, words);
        std::string name;
        for (const std::string& t : words) name += (name.empty() ? "" : " ") + t;
        if (!name.empty()) place(s, "at control " + title + "|" + name, c);
        return;
      }
      if (auto* k = dynamic_cast<Container*>(c.get()))
        for (const Ref<Comp>& child : k->children()) walk(child);
    };
    walk(w->content());
    if (w.get() == static_cast<Window*>(app->mainFrame().get())) continue;
    std::vector<std::string> texts;
    collectTexts(w->content(), texts);
    for (size_t n = 0; n < texts.size(); ++n) s.now["text " + title + " " + std::to_string(n + 1)] = texts[n];
  }
}

// A shown message dialog: its buttons' places, then that it is shown, and
// the texts of its body.
void lookAtDialog(Seen& s, const std::string& name, const Ref<StdDialog>& d) {
  if (!d || !d->isShown()) return;
  bool placed = true;
  for (u32 code = 1; code <= d->buttonCount(); ++code) {
    Ref<TextButton> b = d->button(code);
    if (!b || b->screenBounds().isEmpty()) placed = false;
    place(s, "at " + name + " " + std::to_string(code), b);
  }
  if (placed) s.placed["dialog " + name] = "shown";
  std::vector<std::string> texts;
  if (d->window()) collectTexts(d->window()->content(), texts);
  for (size_t n = 0; n < texts.size(); ++n) s.placed["line " + name + " " + std::to_string(n + 1)] = texts[n];
}

// Dialogs that keep a reference of their own rather than a slot.
const struct {
  const char* name;
  Ref<StdDialog> (*get)();
} kOtherDialogs[] = {
    {"resize-problem",
     [] {
       Ref<ResizeProblemDialog> d = ResizeProblemDialog::current();
       return d ? d->dialog() : Ref<StdDialog>();
     }},
    {"size-problem",
     [] {
       Ref<SizeProblemDialog> d = SizeProblemDialog::current();
       return d ? d->dialog() : Ref<StdDialog>();
     }},
};

std::string joined(const std::vector<u64>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += '|';
    out += std::to_string(v[i]);
  }
  return out;
}

// The resize offer: its choices, the bar, and once answered the plan.
void lookAtResizeOffer(Seen& s, const Ref<VortalyApp>& app) {
  Ref<ResizeProblemDialog> d = ResizeProblemDialog::current();
  if (!d) return;
  if (d->dialog()->isShown()) {
    const struct {
      const char* name;
      Ref<TextRadioButton> button;
    } choices[] = {{"keep", d->keepButton()}, {"fit", d->fitButton()}, {"manual", d->manualButton()}};
    for (const auto& c : choices) {
      place(s, std::string("at resize-problem ") + c.name, c.button);
      if (c.button->isSelected()) s.now["resize choice"] = c.name;
    }
    std::vector<u64> sizes;
    if (Ref<PartitionBarItems> items = d->bar()->items())
      for (const Ref<PartitionBarItem>& it : *items) sizes.push_back(it->newSize);
    s.now["resize bar"] = std::to_string(d->bar()->selected()) + " " + joined(sizes);
  }
  std::vector<u64> planned, volumes;
  Ref<TList<AreaInfo>> areas = d->areas();
  for (u32 i = 0; areas && i < areas->count(); ++i) {
    const AreaInfo a = areas->get(i);
    if (a.areaType != kAreaPartition) continue;
    volumes.push_back(a.currentSize);
    if (a.targetSizes.count() > 0) planned.push_back(a.targetSizes.at(0));
  }
  s.now["resize plan"] = std::string(app->resizePlanned() ? "1" : "0") + " " + joined(planned);
  s.now["resize volumes"] = joined(volumes);
}

Seen look(const Ref<VortalyApp>& app) {
  Seen s;
  lookAtWindows(s, app);
  Ref<ControlBox> box = app->controlBox();
  s.now["page"] = std::to_string(box->currentPage());
  for (u32 i = 0; i < static_cast<u32>(DialogSlot::kCount); ++i)
    lookAtDialog(s, kSlotNames[i], dialogRef(static_cast<DialogSlot>(i)));
  for (const auto& other : kOtherDialogs) lookAtDialog(s, other.name, other.get());
  lookAtResizeOffer(s, app);
  // Windows of their own (neither the main window nor a message dialog,
  // such as the speed test's): shown with their title once drawn, and
  // their texts, top to bottom.
  std::vector<Window*> dialogWindows;
  for (u32 i = 0; i < static_cast<u32>(DialogSlot::kCount); ++i)
    if (Ref<StdDialog> d = dialogRef(static_cast<DialogSlot>(i))) dialogWindows.push_back(d->window().get());
  for (const auto& other : kOtherDialogs)
    if (Ref<StdDialog> d = other.get()) dialogWindows.push_back(d->window().get());
  for (const Ref<Window>& w : App::getApp()->windows()) {
    if (!w->isShown() || w.get() == app->mainFrame().get()) continue;
    if (std::find(dialogWindows.begin(), dialogWindows.end(), w.get()) != dialogWindows.end()) continue;
    const std::string title = textOf(w->title());
    if (w->bounds().isEmpty()) continue;
    s.placed["window " + title] = "shown";
    std::vector<std::string> texts;
    collectTexts(w->content(), texts);
    for (size_t n = 0; n < texts.size(); ++n) s.placed["wline " + title + " " + std::to_string(n + 1)] = texts[n];
  }
  const struct {
    const char* name;
    Ref<Comp> comp;
  } controls[] = {{"back", box->backButton()},   {"start", box->startButton()},  {"next", box->nextButton()},
                  {"help", box->helpButton()},   {"close", box->closeButton()},  {"type-link", box->typeLink()},
                  {"pair-link", box->pairLink()}, {"progress", box->progress() ? box->progress()->container() : nullptr}};
  for (const auto& c : controls) {
    if (!c.comp || !c.comp->isShowing()) continue;
    place(s, std::string("at box ") + c.name, c.comp);
    if (Ref<String> t = c.comp->text()) s.placed[std::string("text box ") + c.name] = t->str();
  }
  // The keys' way: what has the focus, the lists and their rows.
  if (Window* active = App::getApp()->activeWindow()) {
    if (Comp* f = active->focusOwner(); f && f->isShowing()) {
      std::string name;
      for (const auto& c : controls)
        if (c.comp.get() == f) name = std::string("box ") + c.name;
      if (name.empty()) {
        std::vector<std::string> texts;
        collectTexts(Ref<Comp>(f), texts);
        name = f->className();
        for (size_t n = 0; n < texts.size(); ++n) name += (n ? "|" : " ") + texts[n];
      }
      s.now["focus"] = name;
      place(s, "at focus", Ref<Comp>(f));
    }
    // Every button of the active window by its words, and the window's own
    // place: a dialog of any kind can be answered and pointed at.
    place(s, "at active", active->content());
    std::vector<Ref<TextButton>> buttons;
    collectButtons(active->content(), buttons);
    for (const Ref<TextButton>& b : buttons)
      if (!textOf(b->text()).empty()) place(s, "at button " + textOf(b->text()), Ref<Comp>(b));
    std::vector<Ref<TextList>> lists;
    collectLists(active->content(), lists);
    for (size_t n = 0; n < lists.size(); ++n) {
      const Ref<TextList>& l = lists[n];
      const std::string id = std::to_string(n + 1);
      s.now["list " + id] = "rows " + std::to_string(l->rowCount()) + " selected " + std::to_string(l->selected()) +
                            " cursor " + std::to_string(l->cursor()) + " multi " + (l->isMultiSelection() ? "1" : "0") +
                            " focused " + (l->isFocused() ? "1" : "0");
      for (u32 r = 0; r < l->rowCount(); ++r)
        s.now["row " + id + " " + std::to_string(r)] = std::string(l->isSelected(r) ? "*" : "-") +
                                                       (l->isRowEnabled(r) ? "+" : "x") + " " + textOf(l->rowText(r));
    }
  }
  if (Ref<Frame> help = HelpViewer::frame()) {
    const bool open = help->isVisible();
    s.now["help"] = open ? textOf(HelpViewer::currentTopic()) : "hidden";
    if (open) lookAtHelp(s, help);
  }
  if (Ref<StatusPanel> panel = app->statusPanel()) {
    std::vector<std::string> texts;
    collectTexts(panel->container(), texts);
    for (size_t n = 0; n < texts.size(); ++n) s.now["status " + std::to_string(n + 1)] = texts[n];
  }
  std::string titles;
  for (const Ref<Window>& w : App::getApp()->windows()) titles += (titles.empty() ? "" : "|") + textOf(w->title());
  s.now["windows"] = titles;
  Ref<CopyWorker> worker = app->copyWorker();
  s.now["copy running"] = app->copyTaskRunning() ? "1" : "0";
  s.now["sectors"] = std::to_string(worker && worker->hasTask() ? worker->sectorsDone() : 0);
  if (worker && worker->hasTask()) s.now["state"] = std::to_string(worker->status()) + " " + textOf(worker->statusText());
  if (Ref<CopyProgressPanel> p = box->progress()) {
    if (box->currentPage() == ControlBox::kCopyScreen)
      s.now["progress"] = textOf(p->percentLabel() ? p->percentLabel()->text() : nullptr) + "|" +
                          std::to_string(p->bar() ? p->bar()->value() : 0) + "|" +
                          textOf(p->rowCell(4) ? p->rowCell(4)->getText() : nullptr);
  }
  s.now["exit blocked"] = app->exitBlocked() ? "1" : "0";
  s.now["closing page"] = app->mainContainer()->indexOf(box->container().get()) < 0 ? "1" : "0";
  Ref<StdDialog> report = dialogRef(DialogSlot::kCopyStatusReport);
  if (report && report->isShown() && app->statusData())
    s.now["report"] = "written " + std::to_string(app->statusData()->sectorsWritten) + " repair-skipped " +
                      (app->statusData()->repairSkipped ? "1" : "0");
  return s;
}

// The copy chosen on the pages, one page per tick, through their checks:
// drive 0 onto drive 1, or into an image at a place, no verify; done on the
// copy screen. The waits for the scan and the estimate end by themselves.
// True when it acted at this tick.
bool setUpCopy(const Ref<VortalyApp>& app) {
  Ref<ControlBox> box = app->controlBox();
  const u32 page = box->currentPage();
  if (page == ControlBox::kCopyScreen) {
    setup.done = true;
    std::fprintf(stderr, "setup source %d targets %d\n", app->copyWorker()->sourceDrive() ? 1 : 0,
                 app->copyWorker()->targets()->count() ? 1 : 0);
    return false;
  }
  // A page whose check refused stays: it is set up once.
  if (page == setup.page || app->pageIndex() != page) return false;
  setup.page = page;
  switch (page) {
    case 0:
      box->setTypes(1, setup.kind == Setup::kDrive ? 1 : 3, false);
      break;
    case 1:
      box->selectSource(0);
      break;
    case 2:
      if (setup.kind == Setup::kDrive) {
        box->selectTarget(1);
      } else {
        // A folder place lies on no listed drive: the page lists it with
        // every other volume.
        Ref<ImageSelector> images = box->targetImages();
        images->showAllSwitch()->setChecked(true);
        images->fillDriveList();
        for (u32 i = 0; i < KivHW::driveCount(); ++i)
          if (KivHW::drive(i)->isLogical() && KivHW::drive(i)->w32GetWindowsDriveNr() == setup.letter[0] - 'A')
            images->selectRow(i, kAllOnes32);
        images->nameField()->setText(str(setup.name.c_str()));
      }
      break;
    case 3:
      box->setOptionValue(optVerify, 0);
      break;
  }
  app->next();
  return true;
}

struct Observer {
  Ref<WinTimer> timer;
  std::map<std::string, std::string> said, pending;
};
Observer observer;

// One announcement per line: a text of several lines (a help topic, a
// question) is said on one, so that no line of it reads as another key.
void say(const std::string& key, const std::string& value) {
  std::string flat = value;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::fprintf(stderr, "%s %s\n", key.c_str(), flat.c_str());
}

void tick() {
  Ref<VortalyApp> app = VortalyApp::instance();
  if (!app || !app->controlBox()) return;
  if (setup.kind != Setup::kNone && !setup.done) {
    Ref<StdDialog> notice = dialogRef(DialogSlot::kStartupNotice);
    // What moved is seen at the next tick, laid out.
    if (notice && !notice->isShown() && setUpCopy(app)) return;
  }
  Seen s = look(app);
  std::map<std::string, std::string> all = s.now;
  // A place counts once it stood still for a tick: by then it was drawn.
  std::map<std::string, std::string> pending;
  for (const auto& [key, value] : s.placed) {
    auto was = observer.pending.find(key);
    if (was != observer.pending.end() && was->second == value) all[key] = value;
    pending[key] = value;
  }
  observer.pending = pending;
  // Gone: said again when it comes back. A dialog's end is said.
  for (auto it = observer.said.begin(); it != observer.said.end();) {
    if (all.count(it->first) == 0 && pending.count(it->first) == 0) {
      if (it->first.rfind("dialog ", 0) == 0 || it->first.rfind("window ", 0) == 0) say(it->first, "hidden");
      it = observer.said.erase(it);
    } else {
      ++it;
    }
  }
  // Places first, so that a dialog's "shown" comes after its buttons.
  for (int round = 0; round < 2; ++round)
    for (const auto& [key, value] : all) {
      const bool isDialog = key.rfind("dialog ", 0) == 0 || key.rfind("window ", 0) == 0;
      if ((round == 0) == isDialog) continue;
      auto it = observer.said.find(key);
      if (it != observer.said.end() && it->second == value) continue;
      observer.said[key] = value;
      say(key, value);
    }
  std::fflush(stderr);
}

int driverEntry() {
  const int status = programMain();
  if (setup.kind != Setup::kNone) {
    // The drives as the pages find them, before the copy is set up.
    KivHW::requestRescan();
    KivHW::waitReady();
  }
  App::Guard gui;
  observer.timer = WinTimer::create(100);
  observer.timer->listeners()->add(EventListener::of([](const Ref<Event>&) { tick(); }));
  observer.timer->start();
  return status;
}

int usage() {
  std::fprintf(stderr, "usage: windowdriver [drive | image LETTER NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "drive") == 0 && argc == 2) {
    setup.kind = Setup::kDrive;
  } else if (argc == 4 && std::strcmp(argv[1], "image") == 0) {
    setup.kind = Setup::kImage;
    setup.letter = argv[2];
    setup.name = argv[3];
  } else if (argc != 1) {
    return usage();
  }
  // The program without words: the windowed mode.
  Proc::init(1, argv);
  return App::main(driverEntry);
}
