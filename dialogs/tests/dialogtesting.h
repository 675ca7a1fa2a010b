// Helpers of the dialog tests: numbered texts that show their number, an
// application that writes down what it is asked, and the texts a dialog
// shows.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/texttable.h"
#include "dialogs/appdialoglistener.h"
#include "platform/gui/stddialog.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14::testing {

// Text n reads "T<n>", so a test sees which text a dialog took.
class NumberTexts : public TextTable {
 public:
  static Ref<TextTable> create() { return Ref<TextTable>(new NumberTexts()); }
  Ref<String> text(u32 i) const override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "T%u", i);
    return str(buf);
  }
};

// Installs NumberTexts for a test's life and puts the old table back.
class NumberTextsScope {
 public:
  NumberTextsScope() : old_(textCatalog) { textCatalog = NumberTexts::create(); }
  ~NumberTextsScope() { textCatalog = old_; }

 private:
  Ref<TextTable> old_;
};

class FakeApp : public DialogApplication {
 public:
  static Ref<FakeApp> create() { return Ref<FakeApp>(new FakeApp()); }
  std::vector<std::string> calls;

  void dialogStartCopy(bool r, bool w) override {
    calls.push_back(std::string("dialogStartCopy(") + (r ? "1" : "0") + "," + (w ? "1" : "0") + ")");
  }
  void terminateCopy() override { calls.push_back("terminateCopy"); }
  void resumeCopy() override { calls.push_back("resumeCopy"); }
  void confirmAbortAfterCopy() override { calls.push_back("confirmAbortAfterCopy"); }
  void declineAbortAfterCopy() override { calls.push_back("declineAbortAfterCopy"); }
  void openStatusReport() override { calls.push_back("openStatusReport"); }
  void restartWizard() override { calls.push_back("restartWizard"); }
  void leave() override { calls.push_back("leave"); }
  void finishCopy() override { calls.push_back("finishCopy"); }
  void removeMediaAndFinish() override { calls.push_back("removeMediaAndFinish"); }
  void mbrOptions(bool show, bool skip) override {
    calls.push_back(std::string("mbrOptions(") + (show ? "1" : "0") + "," + (skip ? "1" : "0") + ")");
  }
  void startCopy() override { calls.push_back("startCopy"); }
  void showStatusTable(const Ref<Frame>& parent) override {
    calls.push_back(std::string("showStatusTable(") + (parent ? parent->title()->str() : "null") + ")");
  }
  void stopCopy(bool resume) override { calls.push_back(std::string("stopCopy(") + (resume ? "1" : "0") + ")"); }
  void copyEnded(bool wipe) override { calls.push_back(std::string("copyEnded(") + (wipe ? "1" : "0") + ")"); }
  void postCopyStep() override { calls.push_back("postCopyStep"); }
  void startFormat() override { calls.push_back("startFormat"); }

 private:
  FakeApp() = default;
};

// The body's texts top to bottom, headings and lines alike ("" for an
// empty line), without the buttons.
inline std::vector<std::string> bodyTexts(const Ref<StdDialog>& d) {
  std::vector<std::string> out;
  std::function<void(const Ref<Comp>&)> walk = [&](const Ref<Comp>& c) {
    if (std::string(c->className()) == "TextButton") return;
    if (Ref<String> t = c->text()) out.push_back(t->str());
    if (Ref<Container> k = refCast<Container>(c))
      for (const Ref<Comp>& ch : k->children()) walk(ch);
  };
  walk(d->window()->content());
  return out;
}

inline std::vector<std::string> buttonTexts(const Ref<StdDialog>& d) {
  std::vector<std::string> out;
  for (u32 i = 1; i <= d->buttonCount(); ++i) out.push_back(d->button(i)->text()->str());
  return out;
}

inline Ref<Frame> shownMain() {
  Ref<Frame> f = Frame::create(str("Main"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->show();
  return f;
}

}  // namespace Orvane14::testing
