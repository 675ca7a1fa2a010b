/*
 * Turns -NAME:VALUE words into option values and decides whether a copy can start from them.
 * CommandLineApp::run sets up the build lines, keyboard and resources, prints the banner and hands
 * the arguments to parseCommandLine, which passes them one by one to readArgument, then fills in
 * defaults and checks what the mode needs. Inside the parser a null string means no fault, and the
 * first message found goes back to run, which prints it with the usage text and ends the process.
 * The steps share their state through the Configuration.
 */
#include "app/commandline.h"

#include "app/buildinfo.h"
#include "app/console.h"
#include "app/resources.h"
#include "app/texttable.h"
#include "platform/core/sys.h"
#include "platform/gui/graphic.h"
#include "platform/gui/input.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace {

// Catalogue texts of the command line.
enum : u32 {
  txtNoMode = 620,
  txtNoSrcVol = 621,
  txtNoSrcDrv = 622,
  txtNoSrcPart = 623,
  txtNoSrcImage = 624,
  txtNoDstVol = 625,
  txtNoDstDrv = 626,
  txtNoDstPart = 627,
  txtNoDstImage = 628,
  txtNotParameter = 629,
  txtUnknownParameter = 630,
  txtNotOnOff = 631,
  txtRepeated = 632,
  txtBadValue = 633,
  txtDuplicateTarget = 639,
  txtError = 641,
  txtBadMode = 642,
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<u8>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// A name of one image inside the image directory: not empty, no control
// character, no separator, and not one of the directory entries "." and
// "..", so that it cannot name anything outside its place.
bool goodImageName(std::string_view s) {
  return !s.empty() && !hasControl(s) && s.find_first_of("/\\") == std::string_view::npos && s != "." &&
         s != "..";
}

// A directory below the volume's root, with '/' as its separator: no
// control character and no ".." step that would climb out of the volume.
// An empty one is the root itself.
bool goodDirectory(std::string_view s) {
  if (hasControl(s)) return false;
  size_t pos = 0;
  // The <= lets an empty text and a text ending in '/' give one last empty part. Whole parts are
  // compared, so "a/../b" fails and "a..b" passes.
  while (pos <= s.size()) {
    size_t slash = s.find('/', pos);
    std::string_view part = s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// A volume letter A to Z in either case, a colon allowed after it; answers
// the upper-case letter.
bool volumeLetter(std::string_view s, char* letter) {
  if (s.size() == 2 && s[1] != ':') return false;
  if (s.size() != 1 && s.size() != 2) return false;
  char c = String::upper(s[0]);
  if (c < 'A' || c > 'Z') return false;
  *letter = c;
  return true;
}

Ref<String> message(u32 text, std::string_view label) { return catalogText(text)->concat(label); }

// A word of the command line as an error line shows it: control characters
// become '?', so that an argument cannot steer the terminal.
std::string shown(std::string_view word) {
  std::string s(word);
  for (char& c : s)
    if (static_cast<u8>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

struct Mode {
  const char* word;
  u32 src, dst;
};
// One row sets both sides, so -mode:d2i makes the source a drive and the target an image. Image to
// image has no row and is answered with txtBadMode.
constexpr Mode kModes[] = {
    {"D2D", kKindDrive, kKindDrive},         {"D2I", kKindDrive, kKindImage},
    {"D2P", kKindDrive, kKindPartition},     {"P2P", kKindPartition, kKindPartition},
    {"P2D", kKindPartition, kKindDrive},     {"P2I", kKindPartition, kKindImage},
    {"I2D", kKindImage, kKindDrive},         {"I2P", kKindImage, kKindPartition},
};

// ON/OFF switches: the option, and the label of a bad value.
struct Switch {
  const char* name;
  u32 id;
  const char* badLabel;
};
// Matched against the upper-cased name, so these words must be in capitals; badLabel is printed as
// it stands.
constexpr Switch kSwitches[] = {
    {"VERIFY", optVerify, "-verify:"},
    {"TIMESTAMP", optTimestamp, "-timestamp:"},
    {"SMART", optSparsa, "-smart:"},
    {"COMPRESSION", optCompress, "-Compression:"},
    {"RAW", optRawImage, "-RAW:"},
    {"SWAPFILES", optBackupTempFiles, "-swapfiles:"},
    {"FREESPACE", optInterpartitions, "-freespace:"},
    {"DEFRAG", optDoDefrag, "-defrag:"},
    {"RESIZEINFO", optStoreResizeInfo, "-resizeinfo:"},
};

// One -NAME:VALUE argument; a fault's message, or null.
Ref<String> readArgument(const Ref<Configuration>& config, const std::string& name, std::string_view value,
                         bool* help) {
  // For comparing fixed words such as D2D or ON; names and letters are stored from value, in the
  // case they were typed.
  Ref<String> upperValue = String::create(value)->toUpper();
  auto repeated = [&]() { return message(txtRepeated, " -" + name + ":"); };
  auto badValue = [&]() { return message(txtBadValue, "-" + name + ":"); };

  if (name == "HELP") {
    *help = true;
    return nullptr;
  }
  if (name == "MODE") {
    if (config->isDefined(optSrcType)) return repeated();
    for (const Mode& m : kModes)
      if (upperValue->equals(m.word)) {
        config->setNum(optSrcType, m.src);
        config->setNum(optDstType, m.dst);
        return nullptr;
      }
    return catalogText(txtBadMode);
  }
  if (name == "SRCDIR" || name == "DSTDIR") {
    // goodDirectory splits at '/' alone, so the backslashes have to be turned first; otherwise
    // "a\..\b" would pass as a single part.
    std::string dir(value);
    for (char& c : dir)
      if (c == '\\') c = '/';
    if (!goodDirectory(dir)) return badValue();
    config->setStr(optBaseDirectory, String::create(std::move(dir)));  // the later one holds
    return nullptr;
  }
  if (name == "SRCDRV" || name == "DSTDRV") {
    bool source = name == "SRCDRV";
    if (source && config->isDefined(optSrcPhysDriveNr)) return repeated();
    u32 drive = 0;
    if (!StrConv::num(String::create(value), &drive)) return badValue();
    if (source) {
      config->setNum(optSrcPhysDriveNr, drive);
      return nullptr;
    }
    // The list is a copy, empty at first, so it must be stored again after the append. -dstdrv:1
    // -dstdrv:2 leaves 1 and 2; a second -dstdrv:1 is refused.
    Ref<NumList> drives = config->getNumList(optDstPhysDriveNr);
    for (u64 d : *drives)
      if (d == drive) return message(txtDuplicateTarget, "-dstdrv:");
    drives->append(drive);
    config->setNumList(optDstPhysDriveNr, drives);
    return nullptr;
  }
  if (name == "SRCVOL" || name == "DSTVOL") {
    bool source = name == "SRCVOL";
    if (source && config->isDefined(optSrcLetter)) return repeated();
    char letter = 0;
    if (!volumeLetter(value, &letter)) return badValue();
    if (source) {
      config->setStr(optSrcLetter, String::create(value));
      return nullptr;
    }
    // "e" and "E:" name one volume.
    Ref<StrList> letters = config->getStrList(optDstLetter);
    // Earlier letters are stored as typed, so each goes through volumeLetter again before it is
    // compared.
    for (const Ref<String>& l : *letters) {
      char earlier = 0;
      if (l && volumeLetter(l->view(), &earlier) && earlier == letter) return message(txtDuplicateTarget, "-dstvol:");
    }
    letters->append(String::create(value));
    config->setStrList(optDstLetter, letters);
    return nullptr;
  }
  if (name == "SRCIMG" || name == "DSTIMG") {
    u32 id = name == "SRCIMG" ? optSrcImageName : optDstImageName;
    if (config->isDefined(id)) return repeated();
    if (!goodImageName(value)) return badValue();
    config->setStr(id, String::create(value));
    return nullptr;
  }
  for (const Switch& s : kSwitches) {
    if (name != s.name) continue;
    if (config->isDefined(s.id)) return repeated();
    u64 on;
    if (upperValue->equals("ON")) on = 1;
    else if (upperValue->equals("OFF")) on = 0;
    else return message(txtNotOnOff, s.badLabel);
    config->setNum(s.id, on);
    // -smart drives two options; setting both here keeps applyCommandLineDefaults from giving
    // optSparsa2 its own value after -smart:off.
    if (s.id == optSparsa) config->setNum(optSparsa2, on);
    return nullptr;
  }
  // The name matched nothing and may hold any bytes, hence shown; the messages above use names
  // already matched.
  return message(txtUnknownParameter, " " + shown(name));
}

// The parameters that name one side of the copy, and the messages for
// what is missing from it.
struct Side {
  u32 type, driveNr, letter, partNr, imageName;
  u32 noDrive, noPart, noVolume, noImage;
};
constexpr Side kSourceSide{optSrcType,  optSrcPhysDriveNr, optSrcLetter, optSrcPartNr, optSrcImageName,
                           txtNoSrcDrv, txtNoSrcPart,      txtNoSrcVol,  txtNoSrcImage};
constexpr Side kTargetSide{optDstType,  optDstPhysDriveNr, optDstLetter, optDstPartNr, optDstImageName,
                           txtNoDstDrv, txtNoDstPart,      txtNoDstVol,  txtNoDstImage};

// What one side's kind needs; a fault's message, or null.
Ref<String> checkSide(const Ref<Configuration>& c, const Side& s) {
  switch (c->optionGet(s.type)) {
    case kKindDrive:
      if (!c->isDefined(s.driveNr)) return catalogText(s.noDrive);
      break;
    case kKindPartition:
      if (c->isDefined(s.letter)) break;
      if (c->isDefined(s.driveNr)) {
        // A drive number alone names no volume: it needs a partition index,
        // which no parameter sets.
        if (!c->isDefined(s.partNr)) return catalogText(s.noPart);
        break;
      }
      return catalogText(s.noVolume);
    case kKindImage:
      // An image needs the volume it lies on as well as its name, as in -dstvol:E -dstimg:backup.
      // Its directory is not asked for, since applyCommandLineDefaults has filled it in.
      if (!c->isDefined(s.letter) || !c->isDefined(s.imageName)) return catalogText(s.noImage);
      break;
  }
  return nullptr;
}

// The parameters each mode needs; a fault's message, or null.
Ref<String> checkRequired(const Ref<Configuration>& c) {
  if (!c->isDefined(optSrcType) || !c->isDefined(optDstType)) return catalogText(txtNoMode);
  // The source comes first, so when both sides lack something the message is about the source.
  if (Ref<String> fault = checkSide(c, kSourceSide)) return fault;
  return checkSide(c, kTargetSide);
}

}  // namespace

void setIfUndefined(const Ref<Configuration>& config, u32 id, u64 value) {
  // setNum marks the option defined, so a value from an argument or an earlier default stays.
  if (!config->isDefined(id)) config->setNum(id, value);
}

void applyCommandLineDefaults(const Ref<Configuration>& c) {
  if (!c->isDefined(optBaseDirectory)) c->setStr(optBaseDirectory, String::create("Vortaly Images"));
  static const struct {
    u32 id;
    u64 value;
  } kCommon[] = {
      {optVerify, 0},          {optReserved59, 0},      {optAnimation, 1},          {optPellow, 1},
      {optBrisola, 1},         {optCachedMem, 1},       {optSharedMem, 1},          {optVss, 1},
      {optVolumesUsable, 1},   {optSrcCooldown, 0},     {optSrcArea, 0},            {optDstCooldown, 0},
      {optDstArea, 0},         {optBrenvik, 1},         {optErrorThresholdActive, 0}, {optErrorThresholdValue, 4096},
      {optAlignment, 0},
  };
  for (const auto& d : kCommon) setIfUndefined(c, d.id, d.value);

  // The branch follows the mode: I2D and I2P come here, D2I and P2I go to the second, and copies
  // without an image to the last.
  if (c->optionGet(optSrcType) == kKindImage) {
    setIfUndefined(c, optDoDefrag, 0);
  } else if (c->optionGet(optDstType) == kKindImage) {
    setIfUndefined(c, optTimestamp, 1);
    setIfUndefined(c, optOverwrite, 0);
    // -raw:off and no -raw at all take the same branch. isDefined is asked first because optionGet
    // answers kOptionMissing, not a switch value, for an option that was not set.
    if (!c->isDefined(optRawImage) || c->optionGet(optRawImage) == 0) {
      setIfUndefined(c, optSparsa2, 1);
      setIfUndefined(c, optRawImage, 0);
      setIfUndefined(c, optCompress, 0);
      setIfUndefined(c, optBackupTempFiles, 0);
      setIfUndefined(c, optStoreDefragInfo, 1);
      setIfUndefined(c, optStoreResizeInfo, 1);
      setIfUndefined(c, optInterpartitions, 0);
    } else {
      // Raw images default to optBackupTempFiles and optInterpartitions at 1, where the branch
      // above has 0; a switch given by the user still holds, as in -raw:on -freespace:off.
      setIfUndefined(c, optSparsa, 0);
      setIfUndefined(c, optSparsa2, 0);
      setIfUndefined(c, optCompress, 0);
      setIfUndefined(c, optStoreDefragInfo, 0);
      setIfUndefined(c, optStoreResizeInfo, 0);
      setIfUndefined(c, optBackupTempFiles, 1);
      setIfUndefined(c, optInterpartitions, 1);
    }
  } else {
    setIfUndefined(c, optDoDefrag, 0);
    setIfUndefined(c, optSparsa, 1);
    setIfUndefined(c, optSparsa2, 1);
    setIfUndefined(c, optInterpartitions, 0);
  }
}

CommandLineResult parseCommandLine(const Ref<Configuration>& config, const TVector<Ref<String>>& words) {
  CommandLineResult result;
  for (u32 i = 1; i < words.count(); ++i) {
    Ref<String> word = words.at(i);
    std::string_view w = word ? word->view() : std::string_view();
    // A null word counts as empty, and both are faults like a word without the dash.
    if (w.empty() || w.front() != '-') {
      result.kind = CommandLineResult::kFault;
      result.message = message(txtNotParameter, shown(w));
      return result;
    }
    w.remove_prefix(1);
    // The first colon splits the word, so "-dstvol:E:" gives the value "E:". Without a colon the
    // value is empty, which is enough for -help but makes -verify a fault.
    size_t colon = w.find(':');
    std::string_view rawName = colon == std::string_view::npos ? w : w.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : trim(w.substr(colon + 1));
    // Upper-casing makes names match in either case; blanks around name and value are dropped, so
    // "-mode : d2d" as one word works.
    std::string name = String::create(trim(rawName))->toUpper()->str();
    bool help = false;
    Ref<String> fault = readArgument(config, name, value, &help);
    // Help returns before the defaults and checks, so parameters still missing at that point raise
    // no fault.
    if (help) {
      result.kind = CommandLineResult::kHelp;
      return result;
    }
    if (fault) {
      result.kind = CommandLineResult::kFault;
      result.message = fault;
      return result;
    }
  }
  // The defaults set no mode, drive, letter or image name, so checkRequired still finds those
  // missing. After a fault there they remain in config.
  applyCommandLineDefaults(config);
  if (Ref<String> fault = checkRequired(config)) {
    result.kind = CommandLineResult::kFault;
    result.message = fault;
  }
  return result;
}

Ref<String> keyboardMapPath(const Ref<String>& code) {
  if (!code) return nullptr;
  if (code->equals("de")) return String::create("/emb/de.klayout");
  // Polish shares the US layout. French has none here, so run loads no map for it.
  if (code->equals("en") || code->equals("pl")) return String::create("/emb/us.klayout");
  if (code->equals("pt")) return String::create("/emb/pt.klayout");
  if (code->equals("it")) return String::create("/emb/it.klayout");
  return nullptr;
}

void printCommandLineError(const Ref<String>& msg) {
  consolePrinter()->print(catalogText(txtError)).print(": ").print(msg).endl();
}

Ref<CommandLineApp> CommandLineApp::create() { return Ref<CommandLineApp>(new CommandLineApp()); }

void CommandLineApp::run() {
  config_ = Configuration::create(kOptionCount);
  // Has to come before languageCode and the banner, which read its lines: with an empty list
  // languageCode would answer "de".
  BuildInfo::init();
  if (Ref<String> map = keyboardMapPath(languageCode())) Keyboard::loadMap(map);
  loadResources();

  Ref<CharPrinter> out = consolePrinter();
  // The same lines, in the same order, as BuildInfo::versionDump prints to standard output, but
  // sent to the console printer.
  for (std::initializer_list<u32> group : {std::initializer_list<u32>{10, 11, 13}, {0, 1, 2, 3}}) {
    for (u32 n : group) {
      Ref<String> l = BuildInfo::line(n);
      if (l && !l->isEmpty()) out->print(l).endl();
    }
    out->endl();
  }

  auto words = TVector<Ref<String>>::create();
  for (u32 i = 0; i < argumentCount(); ++i) words->append(argument(i));
  CommandLineResult r = parseCommandLine(config_, *words);
  // terminate does not return, so only a ready command line gets past these two branches.
  if (r.kind == CommandLineResult::kHelp) {
    usage();
    terminate(kExitSuccess);
  }
  if (r.kind == CommandLineResult::kFault) {
    printCommandLineError(r.message);
    usage();
    terminate(kExitBadCommandLine);
  }
}

void CommandLineApp::usage() { consolePrinter()->print(usageText(languageCode())).flush(); }

void CommandLineApp::terminate(u32 status) {
  // terminate is declared [[noreturn]], and returning from it would be undefined behaviour, so a
  // second exit call stands behind the command.
  Sys::command(Sys::kEndProcess, status);
  Proc::exit(status);  // not reached: the command above ends the process
}

}  // namespace Orvane14
