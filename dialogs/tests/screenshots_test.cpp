// The questions as the user sees them, with the program's own pictures,
// fonts and texts (a text still missing from the catalogue shows its
// number), saved as screenshots.
#include <gtest/gtest.h>

#include "app/resources.h"
#include "dialogs/messagedialogs.h"
#include "dialogs/tests/dialogtesting.h"

using namespace Orvane14;
using namespace Orvane14::testing;

namespace {

class CatalogueOrNumbers : public TextTable {
 public:
  explicit CatalogueOrNumbers(Ref<TextTable> real) : real_(std::move(real)) {}
  Ref<String> text(u32 i) const override {
    Ref<String> t = real_ ? real_->text(i) : nullptr;
    return t && t->length() > 0 ? t : NumberTexts::create()->text(i);
  }

 private:
  Ref<TextTable> real_;
};

}  // namespace

TEST(DialogScreenshots, TheQuestionsOnTheMainWindow) {
  GuiHarness gui;
  const Ref<TextTable> old = textCatalog;
  ASSERT_TRUE(loadResources());
  textCatalog = Ref<TextTable>(new CatalogueOrNumbers(textCatalog));
  Ref<FakeApp> app = FakeApp::create();
  setDialogApplication(app);
  const TargetLines targets{str("Target: #2 disk 64 MB"), str("Partition: #2:1 FAT32 63 MB")};
  const std::pair<const char*, std::function<void(const Ref<Frame>&)>> shots[] = {
      {"exit-question", [&](auto f) { ExitConfirmDialog(f, app); }},
      {"abort-question-dialog", [&](auto f) { AbortCopyDialog(f, app, false); }},
      {"repair-question", [&](auto f) { CopyDoneDialog(f, app, targets); }},
      {"wipe-question", [&](auto f) { CopyProblemsDialog(f, targets); }},
      {"copy-error-after-end", [&](auto f) { CopyErrorDialog(f, 0x80001002, 1, 3); }},
  };
  for (const auto& [name, open] : shots) {
    SCOPED_TRACE(name);
    Ref<Frame> f = shownMain();
    open(f);
    gui.runUntilIdle();
    EXPECT_FALSE(gui.snapshot(name).empty());
    for (u32 s = 0; s < static_cast<u32>(DialogSlot::kCount); ++s)
      if (Ref<StdDialog> d = dialogRef(static_cast<DialogSlot>(s))) d->close();
    f->hide();
  }
  EXPECT_TRUE(app->calls.empty());
  setDialogApplication(nullptr);
  textCatalog = old;
}
