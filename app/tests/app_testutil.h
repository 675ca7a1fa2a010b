// Helpers the program's tests share: running the program as a user runs it
// (without the test's own VORTALY_ settings), a task that does nothing for
// the worker's tests, and the readings of fixture disks (checksums, the
// fixture's layout file, the partition table as sfdisk lists it).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/clone/copytask.h"
#include "tests/support/testsupport.h"

extern char** environ;

namespace apptest {

using testsupport::run;
using testsupport::shellQuote;

// What a run of the program left: its exit status (128 + the signal when a
// signal ended it), what it printed, and what a runner measured besides.
struct Outcome {
  int status = -1;
  std::string out, err, log;  // err and log only where a runner keeps them apart
  double seconds = 0;
  double afterSignal = 0;  // from the signal to the end, when one was sent
  long peakKiB = -1;       // the peak resident set, where a runner measured it
};

// The environment of a run: `additions` first (the first entry of a name is
// the one that counts), then the test's own without any VORTALY_ setting.
inline std::vector<std::string> programEnvironment(const std::vector<std::string>& additions) {
  std::vector<std::string> env = additions;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("VORTALY_", 0) != 0) env.push_back(v);
  }
  return env;
}

// Starts `program` in `dir` with these words and environment additions, its
// output going to `outPath` (its errors too, unless `errPath` is named).
// The process id, or -1 when it could not be started.
inline pid_t startProgram(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& outPath,
                          const std::string& errPath = "") {
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = programEnvironment(env);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = errPath.empty() ? o : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(125);
    dup2(o, 1);
    dup2(e, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  return pid < 0 ? -1 : pid;
}

// A program's end as a shell tells it from the status waitpid gave: its
// exit status, or 128 + the signal that ended it.
inline int exitStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Waits for a started program: its exit status, 128 + the signal that
// ended it, or -1.
inline int waitProgram(pid_t pid) {
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
  return exitStatus(st);
}

// A shell command that runs `program` in `dir` with these drives and
// volumes and words, and no other VORTALY_ setting; the shell gives its
// place to the program.
inline std::string programCommand(const std::string& program, const std::string& dir, const std::string& drives,
                                  const std::string& volumes, const std::vector<std::string>& args) {
  std::string cmd = "cd " + shellQuote(dir) + " && exec env $(env | sed -n 's/^\\(VORTALY_[A-Za-z0-9_]*\\)=.*/-u \\1/p') " +
                    shellQuote("VORTALY_DRIVES=" + drives) + " " + shellQuote("VORTALY_VOLUMES=" + volumes) + " " +
                    shellQuote(program);
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += shellQuote(a);
  }
  return cmd;
}

// Names joined by commas, as VORTALY_DRIVES lists them.
inline std::string driveList(const std::vector<std::string>& drives) {
  std::string list;
  for (const std::string& d : drives) list += (list.empty() ? "" : ",") + d;
  return list;
}

// The sha256 of a file, as hex.
inline std::string sha(const std::string& path) {
  std::string out;
  run("sha256sum " + shellQuote(path) + " | cut -c1-64", &out);
  return out;
}

// A partition of a fixture disk as its layout file lists it.
struct Part {
  int n = 0;
  unsigned long start = 0, size = 0;
  std::string fs;
};

// The data partitions of a fixture's layout file, in table order.
inline std::vector<Part> layoutOf(const std::string& image) {
  std::ifstream layout(image + ".layout");
  std::vector<Part> parts;
  Part p;
  std::string type;
  while (layout >> p.n >> p.start >> p.size >> type >> p.fs)
    if (p.fs != "extended") parts.push_back(p);
  return parts;
}

// The data partitions of a disk image's table (logical ones included), in
// table order: start and size in sectors.
inline std::vector<std::pair<unsigned long, unsigned long>> tablePartitions(const std::string& image) {
  std::string out;
  std::vector<std::pair<unsigned long, unsigned long>> found;
  if (run("sfdisk -d " + shellQuote(image) + " 2>/dev/null", &out) != 0) return found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find("start="), b = line.find("size="), t = line.find("type=");
    if (a == std::string::npos || b == std::string::npos || t == std::string::npos) continue;
    std::string type = line.substr(t + 5, 2);
    if (type == "5" || type == "5," || type == "f" || type == "f," || type == "85") continue;
    found.emplace_back(std::stoul(line.substr(a + 6)), std::stoul(line.substr(b + 5)));
  }
  return found;
}

// fsck.fat -n over `sectors` sectors of `disk` from `start`, copied to
// `scratch` for it: its exit status (non-zero also when the copy failed).
// What it printed goes into `report` when one is asked for.
inline int checkFat(const std::string& disk, unsigned long start, unsigned long sectors, const std::string& scratch,
                    std::string* report = nullptr) {
  return run("dd if=" + shellQuote(disk) + " of=" + shellQuote(scratch) + " bs=512 skip=" + std::to_string(start) +
                 " count=" + std::to_string(sectors) + " status=none && fsck.fat -n " + shellQuote(scratch) +
                 (report ? " 2>&1" : " >/dev/null 2>&1"),
             report);
}

// How often `needle` stands in `text` (overlaps counted).
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The little-endian u32 at `at` of bytes read from a disk; all ones when
// they do not reach that far.
inline unsigned long le32(const std::string& bytes, size_t at) {
  if (bytes.size() < at + 4) return ~0ul;
  unsigned long v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<unsigned long>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// A task that has nothing to do and says so: nothing started, nothing to
// copy, no errors. A test's task overrides what it scripts.
class IdleTask : public Orvane14::CopyTask {
 public:
  using u32 = Orvane14::u32;
  using s32 = Orvane14::s32;
  using u64 = Orvane14::u64;
  using CopyTaskStatus = Orvane14::CopyTaskStatus;

  void start() override {}
  void pause() override {}
  void resume() override {}
  void abort() override {}
  void setThrottle(u32, u32) override {}
  s32 reservedValue() override { return 0; }
  u64 sectorsToCopy() override { return 0; }
  u64 sectorsDone() override { return 0; }
  CopyTaskStatus status() override { return CopyTaskStatus::Idle; }
  bool isFinished() override { return false; }
  u64 readErrors() override { return 0; }
  u64 writeErrors(u32) override { return 0; }
  u64 totalWriteErrors() override { return 0; }
  u64 verifyErrors(u32) override { return 0; }
  u64 totalVerifyErrors() override { return 0; }
  u64 verifyReadErrors(u32) override { return 0; }
  u64 totalVerifyReadErrors() override { return 0; }
  void reservedAction1() override {}
  bool verifyEnabled() override { return false; }
  void reservedAction2() override {}
  u32 chunkBytes() override { return 0; }
  u32 chunkBlocks() override { return 0; }
  bool verifyStarted() override { return false; }
  bool copyPassDone() override { return false; }
  s32 errorCode() override { return 0; }
  u64 totalSectors() override { return 0; }
  u64 totalSectorsDone() override { return 0; }
  u64 sectorsWritten(u32) override { return 0; }
  u64 targetPosition(u32) override { return 0; }
  bool targetFailed(u32) override { return false; }
  bool overlappedIo(bool) override { return false; }
  void setOverlappedIo(bool, s32, bool) override {}
  bool reservedTest(bool flag) override { return !flag; }
};

}  // namespace apptest
