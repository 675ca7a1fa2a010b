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

// Writes each call into `calls`, or into a shared log with its tag in
// front ("app:leave").
class FakeApp : public DialogApplication {
 public:
  static Ref<FakeApp> create() { return Ref<FakeApp>(new FakeApp(nullptr, "")); }
  static Ref<FakeApp> create(std::vector<std::string>* log, std::string tag) {
    return Ref<FakeApp>(new FakeApp(log, std::move(tag)));
  }
  std::vector<std::string> calls;

  void dialogStartCopy(bool r, bool w) override {
    record(std::string("dialogStartCopy(") + (r ? "1" : "0") + "," + (w ? "1" : "0") + ")");
  }
  void terminateCopy() override { record("terminateCopy"); }
  void resumeCopy() override { record("resumeCopy"); }
  void confirmAbortAfterCopy() override { record("confirmAbortAfterCopy"); }
  void declineAbortAfterCopy() override { record("declineAbortAfterCopy"); }
  void openStatusReport() override { record("openStatusReport"); }
  void restartWizard() override { record("restartWizard"); }
  void leave() override { record("leave"); }
  void finishCopy() override { record("finishCopy"); }
  void removeMediaAndFinish() override { record("removeMediaAndFinish"); }
  void mbrOptions(bool show, bool skip) override {
    record(std::string("mbrOptions(") + (show ? "1" : "0") + "," + (skip ? "1" : "0") + ")");
  }
  void startCopy() override { record("startCopy"); }
  void showStatusTable(const Ref<Frame>& parent) override {
    record(std::string("showStatusTable(") + (parent ? parent->title()->str() : "null") + ")");
  }
  void stopCopy(bool resume) override { record(std::string("stopCopy(") + (resume ? "1" : "0") + ")"); }
  void copyEnded(bool wipe) override { record(std::string("copyEnded(") + (wipe ? "1" : "0") + ")"); }
  void postCopyStep() override { record("postCopyStep"); }
  void setFormatDrives(const std::vector<u32>& drives, const std::vector<u32>&) override {
    record("setFormatDrives(" + std::to_string(drives.size()) + ")");
  }
  void startFormat() override { record("startFormat"); }

 private:
  FakeApp(std::vector<std::string>* log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  void record(const std::string& call) {
    if (log_)
      log_->push_back(tag_ + ":" + call);
    else
      calls.push_back(call);
  }
  std::vector<std::string>* log_;
  std::string tag_;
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
