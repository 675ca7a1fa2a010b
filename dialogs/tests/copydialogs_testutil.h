// What the copy dialogs' tests share: texts that are never empty, drives
// in the drive database, the lines of the shown dialogs, and a listener
// standing in for the application.
#pragma once

#include <string>
#include <vector>

#include "app/drive.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "dialogs/dialogtext.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/gui/testing/harness.h"
#include "platform/gui/widgets.h"

namespace copydialogs {

using namespace Orvane14;

// The catalogue's text where it has one, else "T<n>", so that every text
// a dialog asks for can be told apart from every other.
class MarkedTexts : public TextTable {
 public:
  explicit MarkedTexts(Ref<TextTable> real) : real_(std::move(real)) {}
  Ref<String> text(u32 i) const override {
    Ref<String> t = real_ ? real_->text(i) : nullptr;
    if (t && !t->isEmpty() && !t->equals("<undefined>")) return t;
    std::string marked = std::to_string(i);
    marked.insert(marked.begin(), 'T');
    return String::create(std::move(marked));
  }

 private:
  Ref<TextTable> real_;
};

inline void loadTexts() {
  static bool done = false;
  if (done) return;
  done = true;
  loadResources();
  textCatalog = Ref<TextTable>(new MarkedTexts(textCatalog));
}

inline std::string T(u32 n) { return catalogText(n)->str(); }

// A device that cannot tell its block size, as a volume without one.
class NoBlockSizeDev : public BlockDev {
 public:
  u32 blockSize() override { return 0; }
  u64 blockCount() override { return 0; }
  u32 readDma(u64, u32, u32) override { return 1; }
  u32 read(u64, u32, void*) override { return 1; }
  u32 writeDma(u64, u32, u32) override { return 1; }
  u32 write(u64, u32, const void*) override { return 1; }
  bool setDmaMemory(Ref<PMem>) override { return false; }
};

// A drive of `blocks` blocks of `blockSize` bytes added to the database;
// answers its index.
inline u32 addDrive(u32 blockSize, u64 blocks, const char* name) {
  Ref<BlockDev> dev;
  if (blockSize == 0)
    dev = Ref<BlockDev>(new NoBlockSizeDev());
  else
    dev = MemBlockDev::create(blockSize, blocks);
  return KivHW::addDrive(Drive::create(dev, String::create(name)));
}

// An index past every drive of the database.
inline u32 missingDrive() { return KivHW::driveCount() + 1000; }

struct Line {
  std::string text;
  u32 colour;
};

// The labels of the shown windows, top window first.
inline std::vector<Line> lines(GuiHarness& gui) {
  std::vector<Line> out;
  for (const Ref<Comp>& c : gui.all())
    if (std::string_view(c->className()) == "Label") {
      Ref<Label> l = Ref<Label>(dynamic_cast<Label*>(c.get()));
      out.push_back({c->text() ? c->text()->str() : std::string(), l ? l->color() : 0});
    }
  return out;
}

inline std::vector<std::string> texts(GuiHarness& gui) {
  std::vector<std::string> out;
  for (const Line& l : lines(gui)) out.push_back(l.text);
  return out;
}

inline bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// Text with the padding fill (0x80) taken out, as a reader sees it.
inline std::string unpadded(const std::string& s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) != 0x80) out += c;
  return out;
}

// Pixels of a text in the dialogs' normal font.
inline size_t normalFontWidth(const std::string& s) { return normalFont()->textWidth(s); }

}  // namespace copydialogs
