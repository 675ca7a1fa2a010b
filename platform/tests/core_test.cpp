// Objects, strings, containers, memory and the system codes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/core/containers.h"
#include "platform/core/memory.h"
#include "platform/core/string.h"
#include "platform/core/sys.h"
#include "platform/stream/emb.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Exercises reference counting, weak references, strings, containers, aligned memory, system codes
// and embedded files through their public calls. The object tests give Tracked a pointer to a
// local int, so the number of live instances can still be read after the object is gone. Cases
// that end the process run inside EXPECT_EXIT, whose child process keeps Proc::init, raised
// signals and exits away from the rest of the run. The helpers for those cases report their
// verdict as an exit status.
struct Tracked : public virtual Object {
  explicit Tracked(int* alive) : alive_(alive) { ++*alive_; }
  ~Tracked() override { --*alive_; }
  int* alive_;
};

// A base and a derived class joined through the virtual Object base, as every
// class of the system is.
struct Iface : public virtual Object {
  virtual int value() = 0;
};
struct Impl : public virtual Object, public Iface {
  int value() override { return 7; }
};

}  // namespace

TEST(Object, RefCountsAndDeletesOnLastRelease) {
  int alive = 0;
  {
    Ref<Tracked> a(new Tracked(&alive));
    EXPECT_EQ(a->counterRef(), 1u);
    Ref<Tracked> b = a;
    EXPECT_EQ(a->counterRef(), 2u);
    Ref<Object> asObject = b;  // upcast across the virtual base
    EXPECT_EQ(a->counterRef(), 3u);
    // Moving hands the reference over without changing the count: a, asObject and moved make 3,
    // and b is left empty.
    Ref<Tracked> moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->counterRef(), 3u);
    EXPECT_TRUE(asObject == a);
  }
  EXPECT_EQ(alive, 0);
}

TEST(Object, UnlockRefNeverDeletes) {
  int alive = 0;
  auto* t = new Tracked(&alive);
  // Takes the count from 0 to 1, so handedOut raises it to 2 and its release stops at 1. Without
  // this, handedOut would be the last reference and delete the object.
  t->lockRef();
  { Ref<Tracked> handedOut(t); }  // somebody else's reference comes and goes
  EXPECT_EQ(alive, 1);
  // Goes from 1 to 0 but leaves the object alive; owner below then counts from 0 to 1, and its
  // release deletes.
  t->unlockRef();
  EXPECT_EQ(t->counterRef(), 0u);
  EXPECT_EQ(alive, 1);
  { Ref<Tracked> owner(t); }  // the creating reference takes over
  EXPECT_EQ(alive, 0);
}

TEST(Object, RefCastFindsTheInterface) {
  Ref<Object> o(new Impl());
  // static_cast cannot go down from a virtual base, so the interface has to be found at run time.
  // A type the object lacks, like String below, gives an empty reference.
  Ref<Iface> i = refCast<Iface>(o);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->value(), 7);
  EXPECT_FALSE(refCast<String>(o));
}

TEST(WeakRef, LocksWhileAliveAndClearsAtDeath) {
  int alive = 0;
  WeakRef<Tracked> w;
  EXPECT_FALSE(w.lock());
  {
    Ref<Tracked> strong(new Tracked(&alive));
    w = strong;
    WeakRef<Tracked> copy = w;
    Ref<Tracked> again = copy.lock();
    EXPECT_TRUE(again == strong);
    // Only strong and again count; w and copy are weak and keep nothing alive.
    EXPECT_EQ(strong->counterRef(), 2u);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(w.lock());
}

TEST(String, OperationsAndLatin1Case) {
  // The literal is split after \xDF because a hex escape swallows the hex digits that follow it,
  // and e is one.
  Ref<String> s = String::create("Gr\xFC\xDF" "e aus K\xF6ln");  // Grüße aus Köln
  EXPECT_EQ(s->length(), 14u);
  EXPECT_EQ(s->toUpper()->str(), "GR\xDC\xDF" "E AUS K\xD6LN");  // sharp s has no capital
  EXPECT_EQ(s->toUpper()->toLower()->str(), "gr\xFC\xDF" "e aus k\xF6ln");
  // Taking 0x20 off, as for the letters around it, would turn 0xF7 into the multiplication sign
  // 0xD7, and 0xFF below into the sharp s 0xDF.
  EXPECT_EQ(String::upper('\xF7'), '\xF7');  // division sign is not a letter
  EXPECT_EQ(String::upper('\xFF'), '\xFF');  // its capital lies outside Latin-1
  EXPECT_TRUE(s->equalsIgnoreCase("gR\xDC\xDF" "E AUS k\xD6LN"));
  EXPECT_EQ(s->find("aus"), 6);
  EXPECT_EQ(s->find('x'), -1);
  EXPECT_EQ(s->substring(10)->str(), "K\xF6ln");
  EXPECT_EQ(s->substring(99)->str(), "");
  EXPECT_EQ(s->at(99), '\0');
  EXPECT_TRUE(String::create("W32_PHYS_BD0")->startsWith("W32_PHYS_BD"));
  EXPECT_EQ(String::create('x')->concat("yz")->str(), "xyz");
}

TEST(Containers, ListAnswersEmptyPastTheEnd) {
  auto l = TList<Ref<String>>::create();
  l->append(String::create("a"));
  l->append(String::create("b"));
  EXPECT_EQ(l->count(), 2u);
  EXPECT_EQ(l->get(1)->str(), "b");
  EXPECT_FALSE(l->get(2));
  // set replaces within the count and does not grow the list, so index 2 of 2 is refused.
  EXPECT_FALSE(l->set(2, nullptr));
  EXPECT_TRUE(l->remove(0));
  EXPECT_EQ(l->get(0)->str(), "b");
}

TEST(ContainersDeathTest, VectorIndexAtCountEndsTheProcessWithOne) {
  auto v = TVector<u32>::create(3);
  v->at(2) = 5;
  EXPECT_EQ((*v)[2], 5u);
  EXPECT_EXIT(v->at(3), ::testing::ExitedWithCode(1), "");
}

TEST(PMem, AlignedZeroFilledAndLimited) {
  Ref<PMem> m = PMem::create(0x3000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 0x3000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->base()) % 0x1000, 0u);
  for (u32 i = 0; i < m->size(); ++i) ASSERT_EQ(m->base()[i], 0) << i;
  EXPECT_EQ(m->addr(0x10), m->base() + 0x10);
  Ref<PMem> wide = PMem::create(0x20000, true, 0x10000);
  ASSERT_TRUE(wide);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide->base()) % 0x10000, 0u);
  EXPECT_FALSE(PMem::create(0));
  {
    // The limit is inclusive and is not kept from an earlier call: 0x10001 is refused in this
    // scope and granted after it.
    testsupport::ScopedEnv limit("VORTALY_PMEM_LIMIT", "0x10000");
    EXPECT_FALSE(PMem::create(0x10001));
    EXPECT_TRUE(PMem::create(0x10000));
  }
  EXPECT_TRUE(PMem::create(0x10001));
}

TEST(Sys, InformationCodes) {
  EXPECT_EQ(Sys::info(Sys::kTicksPerSecond), 1000u);
  u32 a = Sys::info(Sys::kTick);
  u32 b = Sys::info(Sys::kTick);
  // Unsigned subtraction survives a wrap between the readings: 0xFFFFFFFE followed by 3 gives 5.
  EXPECT_LT(b - a, 1000u);  // monotonic; only differences mean anything
  {
    testsupport::ScopedEnv host("VORTALY_HOST", nullptr);
    EXPECT_EQ(Sys::info(Sys::kHostedOnWindows), 1u);
  }
  {
    testsupport::ScopedEnv host("VORTALY_HOST", "boot");
    EXPECT_EQ(Sys::info(Sys::kHostedOnWindows), 0u);
  }
  EXPECT_EQ(Sys::info(Sys::kBootFlags) & 0x830u, 0x830u);
  EXPECT_EQ(Sys::info(0x7777), 0u);
  EXPECT_EQ(Sys::command(Sys::kCloseRequest), 0u);
}

namespace {
// Does not return: the child exits with 0 on a match and 3 on a mismatch. A null argument means
// argc 1, with argv still null-terminated.
void checkCommandLineMode(const char* program, const char* argument, u32 expected) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  Proc::init(argument ? 2 : 1, argv);
  Proc::exit(Sys::info(Sys::kCommandLineMode) == expected ? 0 : 3);
}
}  // namespace

namespace {
// Two interrupts under `holds` nested holds; what runs after each release
// says so on standard error.
void interruptTwiceUnder(int holds) {
  char* argv[] = {const_cast<char*>("vortaly-cl"), nullptr};
  Proc::init(1, argv);
  {
    std::vector<std::unique_ptr<ForcedEndHold>> taken;
    for (int i = 0; i < holds; ++i) taken.push_back(std::make_unique<ForcedEndHold>());
    std::raise(SIGINT);
    // With no holds the process ends inside this call, before anything is printed, hence the
    // pattern "^$" below.
    std::raise(SIGINT);
    std::fprintf(stderr, "after the interrupts, pending %d;", ForcedEndHold::pending() ? 1 : 0);
    // Gives the holds back one by one. With 2, the first release prints " 1 held;" and the second
    // ends the process before its own line.
    while (!taken.empty()) {
      taken.pop_back();
      std::fprintf(stderr, " %zu held;", taken.size());
    }
  }
  // Reached only if the forced end never came; status 0 then fails the expected 130, which is 128
  // + SIGINT.
  std::fprintf(stderr, " not ended");
  Proc::exit(0);
}

void interruptOnceUnderAHold() {
  char* argv[] = {const_cast<char*>("vortaly-cl"), nullptr};
  Proc::init(1, argv);
  { ForcedEndHold hold; std::raise(SIGINT); }
  // The hold is already released here, so arriving at all shows that a single interrupt did not
  // end the process.
  Proc::exit(Sys::closeRequested() && !ForcedEndHold::pending() ? 0 : 3);
}
}  // namespace

// A second interrupt ends the process at once; under holds it ends it when
// the last hold is given back, and a first interrupt stays a request.
TEST(SysDeathTest, ForcedEndWaitsForTheLastHold) {
  EXPECT_EXIT(interruptTwiceUnder(0), ::testing::ExitedWithCode(130), "^$");
  EXPECT_EXIT(interruptTwiceUnder(1), ::testing::ExitedWithCode(130), "^after the interrupts, pending 1;$");
  EXPECT_EXIT(interruptTwiceUnder(2), ::testing::ExitedWithCode(130), "^after the interrupts, pending 1; 1 held;$");
  EXPECT_EXIT(interruptOnceUnderAHold(), ::testing::ExitedWithCode(0), "");
}

TEST(SysDeathTest, CommandLineModeFollowsTheArguments) {
  EXPECT_EXIT(checkCommandLineMode("/usr/bin/vortaly", nullptr, 0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(checkCommandLineMode("/usr/bin/vortaly", "-MODE:D2D", 1), ::testing::ExitedWithCode(0), "");
  // The program's name alone selects the mode here, with no argument given.
  EXPECT_EXIT(checkCommandLineMode("/opt/vortaly-cl", nullptr, 1), ::testing::ExitedWithCode(0), "");
}

TEST(Emb, EmbeddedFilesAndProgramEntries) {
  Ref<EmbFile> f = EmbFile::open(String::create("/emb/__desktop.ini"));
  ASSERT_TRUE(f);
  std::string text;
  char buf[7];  // small pieces, read until a 0 read
  while (u32 n = f->read(buf, sizeof buf)) text.append(buf, n);
  EXPECT_EQ(text.size(), f->size());
  EXPECT_EQ(text, testsupport::readFile(testsupport::sourceDir() + "/resources/__desktop.ini"));
  EXPECT_FALSE(EmbFile::open(String::create("missing.txt")));

  bool sawProgram = false, sawLibrary = false;
  for (u32 i = 0; i < EmbFS::count(); ++i) {
    EmbFileInfo info;
    ASSERT_TRUE(EmbFS::info(i, &info));
    // Collected with |= over the whole listing, so the order of the entries does not matter.
    sawProgram |= info.name->equals("vortaly.exe") && info.size > 0 && info.year >= 2000;
    sawLibrary |= info.name->equals("sparsalib.dll");
  }
  EXPECT_TRUE(sawProgram);
  EXPECT_TRUE(sawLibrary);
  EmbFileInfo none;
  EXPECT_FALSE(EmbFS::info(EmbFS::count(), &none));
}
