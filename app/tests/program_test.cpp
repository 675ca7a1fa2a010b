// The program as a user meets it: `vortaly` run as a subprocess over
// argument lines, judged by its exit status and the exact bytes it prints.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/tests/app_testutil.h"
#include "app/texttable.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

using apptest::Outcome;

// Runs the program in a fresh directory with exactly these words after
// the program name, and the given additions to the environment.
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::string& program = VORTALY_PROGRAM) {
  testsupport::TempDir dir;
  std::string outPath = dir.file("stdout"), errPath = dir.file("stderr");
  // No drives at all unless a test names some: the host's own disks are
  // never seen. The first entry of a name is the one that counts, so the
  // test's own settings go first.
  std::vector<std::string> additions = env;
  additions.push_back("VORTALY_DRIVES=");
  const pid_t pid = apptest::startProgram(program, dir.path(), args, additions, outPath, errPath);
  Outcome r;
  r.status = apptest::waitProgram(pid);
  r.out = testsupport::readFile(outPath);
  r.err = testsupport::readFile(errPath);
  r.log = testsupport::readFile(dir.file("vortaly.log"));
  return r;
}

std::string golden() { return testsupport::readFile(testsupport::sourceDir() + "/app/tests/usage_en.golden"); }

std::string text(u32 i) {
  static Ref<TextTable> t = TextTable::create(String::create("vortaly.i18n.txt"), String::create("en"));
  return t->text(i)->str();
}

// The banner every command-line run starts with, as -HELP shows it.
std::string banner() {
  static const std::string b = [] {
    Outcome help = runProgram({"-HELP"});
    std::string g = golden();
    return help.out.size() >= g.size() ? help.out.substr(0, help.out.size() - g.size()) : std::string();
  }();
  return b;
}

// A command line that reads well but names a source there is not (the
// runs see no drives): the refusal, the usage text and status 3.
std::string noSource() { return "Looking for drives and volumes ...\nError: " + text(599) + "\n" + golden(); }

}  // namespace

TEST(Program, HelpShowsTheBannerAndTheUsageText) {
  Outcome r = runProgram({"-MODE:D2D", "-HELP", "-BOGUS"});
  EXPECT_EQ(r.status, 0);
  ASSERT_GE(r.out.size(), golden().size());
  EXPECT_EQ(r.out.substr(r.out.size() - golden().size()), golden());
  EXPECT_EQ(r.out.find("Error"), std::string::npos);

  // The banner: build lines 10, 11 and 13, a blank line, lines 0 to 3 that
  // are not empty, a blank line.
  std::string version = VORTALY_VERSION;
  std::string rule(72, '=');
  EXPECT_EQ(banner(), rule + "\nVortaly - disk and volume cloning and imaging\n" + rule + "\n\nVortaly " + version +
                          "\nClones drives and volumes, creates and restores images\n\n");
}

TEST(Program, EveryFaultGivesOneErrorLineTheUsageTextAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // after "Error: "
  } cases[] = {
      {{"-MODE"}, text(642)},
      {{"-MODE:X2Y"}, text(642)},
      {{"-MODE:D2D", "-mode:p2p"}, text(632) + " -MODE:"},
      {{"-MODE:D2D", "-SRCDRV:x"}, text(633) + "-SRCDRV:"},
      {{"-SRCDRV:-1"}, text(633) + "-SRCDRV:"},
      {{"-SRCDRV:4294967296"}, text(633) + "-SRCDRV:"},
      {{"-DSTDRV:+1"}, text(633) + "-DSTDRV:"},
      {{"-SRCDRV:", "-MODE:D2D"}, text(633) + "-SRCDRV:"},
      {{"-VERIFY:ON", "-verify:off"}, text(632) + " -VERIFY:"},
      {{"-SMART:ON", "-SMART:ON"}, text(632) + " -SMART:"},
      {{"-RAW:maybe"}, text(631) + "-RAW:"},
      {{"-swapfiles:1"}, text(631) + "-swapfiles:"},
      {{"-Compression:"}, text(631) + "-Compression:"},
      {{"-DSTDRV:1", "-DSTDRV:2", "-DSTDRV:01"}, text(639) + "-dstdrv:"},
      {{"-DSTVOL:E", "-DSTVOL:e:"}, text(639) + "-dstvol:"},
      {{"SRCDRV:1"}, text(629) + "SRCDRV:1"},
      {{""}, text(629)},
      {{"-FOO:1"}, text(630) + " FOO"},
      {{"\x1b]0;title\a"}, text(629) + "?]0;title?"},  // no control character reaches the terminal
      {{"-\x1b[2J"}, text(630) + " ?[2J"},
      {{"-foo"}, text(630) + " FOO"},
      {{"-SRCVOL:"}, text(633) + "-SRCVOL:"},
      {{"-SRCVOL:CD"}, text(633) + "-SRCVOL:"},
      {{"-DSTVOL:1"}, text(633) + "-DSTVOL:"},
      {{"-DSTIMG:../up"}, text(633) + "-DSTIMG:"},
      {{"-SRCIMG:a/b"}, text(633) + "-SRCIMG:"},
      {{"-SRCIMG:.."}, text(633) + "-SRCIMG:"},
      {{"-DSTIMG:a\tb"}, text(633) + "-DSTIMG:"},
      {{"-DSTDIR:x\\..\\y"}, text(633) + "-DSTDIR:"},
      {{"-SRCDIR:a\x01"}, text(633) + "-SRCDIR:"},
      {{"-DSTIMG:"}, text(633) + "-DSTIMG:"},
      {{"-MODE:D2D", "-DSTDRV:1"}, text(622)},
      {{"-MODE:D2D", "-SRCDRV:0"}, text(626)},
      {{"-MODE:P2P", "-DSTVOL:E"}, text(621)},
      {{"-MODE:P2P", "-SRCDRV:0", "-DSTVOL:E"}, text(623)},
      {{"-MODE:P2P", "-SRCVOL:C"}, text(625)},
      {{"-MODE:D2P", "-SRCDRV:0", "-DSTDRV:1"}, text(627)},
      {{"-MODE:I2D", "-SRCVOL:C", "-DSTDRV:0"}, text(624)},
      {{"-MODE:I2P", "-SRCIMG:x", "-DSTVOL:E"}, text(624)},
      {{"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:E"}, text(628)},
      {{"-MODE:P2I", "-SRCVOL:C", "-DSTIMG:x"}, text(628)},
      // The first fault ends the run: the later ones are never looked at.
      {{"-FOO", "-BAR"}, text(630) + " FOO"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    Outcome r = runProgram(c.args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, banner() + "Error: " + c.message + "\n" + golden()) << shown;
    EXPECT_EQ(r.err, "") << shown;
  }
}

TEST(Program, CompleteCommandLinesAreAcceptedWordForWord) {
  const std::vector<std::string> cases[] = {
      {"-mode:d2d", "-srcdrv:0", "-dstdrv:1"},
      {"-MODE:D2D", "-SRCDRV:00", "-DSTDRV:1", "-DSTDRV:2"},
      {"-mode : d2i ", "-srcdrv:\t0", "-dstvol:e:", "-dstimg:my backup", "-compression:On", "-raw:off"},
      {"-MODE:I2P", "-SRCVOL:c", "-SRCIMG:b\xE4\x63kup", "-DSTVOL:D", "-SRCDIR:C:\\Vortaly Images\\old"},
      {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:D", "-DSTVOL:E", "-VERIFY:ON", "-SMART:off", "-FREESPACE:on",
       "-DEFRAG:off", "-TIMESTAMP:off", "-SWAPFILES:on", "-RESIZEINFO:off", "-DSTDIR:"},
  };
  for (const auto& args : cases) {
    Outcome r = runProgram(args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(r.out, banner() + noSource()) << args[0];
  }
}

TEST(Program, CommandLineModeKeepsItsDiagnosticsOutOfTheLog) {
  Outcome quiet = runProgram({"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:d"});
  EXPECT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.err, "");
  // The log holds the start-up line alone: everything later went to the
  // debug channel.
  ASSERT_EQ(quiet.log.rfind(" main = ", 0), 0u) << quiet.log;
  EXPECT_EQ(quiet.log.find('\n'), quiet.log.size() - 1);
  EXPECT_GT(quiet.log.size(), std::string(" main = \n").size());

  Outcome loud = runProgram({"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:d"}, {"VORTALY_DEBUG=-"});
  EXPECT_EQ(loud.status, 3);
  EXPECT_EQ(loud.out, quiet.out);
  EXPECT_EQ(loud.log.find('\n'), loud.log.size() - 1);
  EXPECT_NE(loud.err.find("Vortaly Version Info:\n"), std::string::npos);
  EXPECT_NE(loud.err.find("FileInfo = VORTALY.EXE\n"), std::string::npos);
  // The options as read, with the command-line defaults.
  EXPECT_NE(loud.err.find("option nr = 48\n-desc = Dst Letter\n-defined = true\n-enabled = true\n"
                          "-valueStr  = d\n"),
            std::string::npos);
  EXPECT_NE(loud.err.find("option nr = 57\n-desc = Base Directory\n-defined = true\n-enabled = true\n"
                          "-valueStr  = Vortaly Images\n"),
            std::string::npos);
}

TEST(Program, StartedAsTheCommandLineNameWithoutArguments) {
  std::string cl = std::string(VORTALY_PROGRAM) + "-cl";
  Outcome r = runProgram({}, {}, cl);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, banner() + "Error: " + text(620) + "\n" + golden());
  EXPECT_EQ(r.log.rfind(" main = ", 0), 0u);
}

TEST(Program, WithoutADisplayOrAConsoleTheProgramSaysOneLine) {
  // Windowed mode (no arguments, the program's own name) with nothing to
  // show the window on: one line and a failing status.
  Outcome windowed = runProgram({}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(windowed.status, 1);
  EXPECT_EQ(windowed.out, "");
  EXPECT_NE(windowed.err.find("no display to show the window on ("), std::string::npos) << windowed.err;
  EXPECT_EQ(windowed.err.find('\n'), windowed.err.size() - 1) << windowed.err;
  EXPECT_EQ(windowed.log.rfind(" main = ", 0), 0u);

  // The boot system has no console functions for the command line; it
  // first waits for its input service (3.5 s without the marker file).
  auto start = std::chrono::steady_clock::now();
  Outcome boot = runProgram({"-HELP"}, {"VORTALY_HOST=boot"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(boot.status, 2);
  EXPECT_EQ(boot.out, "");
  EXPECT_EQ(boot.err,
            "vortaly: this system offers no console for the command line; start the program without arguments\n");
  EXPECT_GE(took, std::chrono::milliseconds(3400));
}
