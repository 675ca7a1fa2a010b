// Programs started for the engine, and the connections that follow them.
//
// A started program runs with its standard input on /dev/null and its
// standard output and error on one pipe; a reader thread of the layer takes
// what it writes, keeps the progress and the last lines, and reaps the
// program when the pipe closes. Nothing of the process leaks into it: the
// descriptors above standard error are closed in the child, and it sees the
// C locale so that its text can be read.
#include "platform/loader/binary.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/loader/child_progress.h"
#include "platform/loader/con.h"
#include "platform/text/charprinter.h"
#include "platform/text/strconv.h"

extern char** environ;

namespace Orvane14 {

// One started program, shared by the table, its reader thread and the
// connections bound to it.
struct ChildRecord {
  std::string program;  // the name it was started under
  pid_t pid = -1;
  std::mutex m;
  std::condition_variable cv;
  Resize2fsProgress progress;
  bool ended = false;  // reaped
  s32 status = -1;
};

namespace {

std::mutex tableMutex;
std::map<u32, std::shared_ptr<ChildRecord>> children;
u32 nextId = 2;  // 0: nothing started, 1: answered without a program
// Connections bind to the program this thread started last.
thread_local std::shared_ptr<ChildRecord> lastStarted;

void debugLine(const std::string& text) {
  Ref<OutStrm> out = Debug::out();
  if (!out) return;
  std::string line = "loader: " + text + "\n";
  out->write(line.data(), static_cast<u32>(line.size()));
}

// The first executable `name` on PATH, then in the system folders, which
// are often not on a user's PATH.
std::string findProgram(const char* name) {
  std::string dirs;
  if (const char* p = getenv("PATH")) dirs = p;
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    std::string dir = dirs.substr(from, to - from);
    from = to + 1;
    if (dir.empty() || dir[0] != '/') continue;  // only absolute folders
    std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// The environment of a started program: ours, in the C locale.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) == 0 || std::strncmp(*e, "LANGUAGE=", 9) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

void readChild(std::shared_ptr<ChildRecord> child, int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(child->m);
    child->progress.feed(buffer, static_cast<size_t>(n));
  }
  close(fd);
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(child->pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  s32 status = -1;
  if (r == child->pid) {
    if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) status = 128 + WTERMSIG(raw);
  }
  {
    std::lock_guard<std::mutex> g(child->m);
    child->status = status;
    child->ended = true;
  }
  child->cv.notify_all();
}

// Starts `argv[0]` (an absolute path) with its output on a pipe; the
// record of the running program, or null.
std::shared_ptr<ChildRecord> spawn(const std::string& program, const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    debugLine(program + ": no pipe: " + std::strerror(errno));
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The device descriptors and claims of this process stay with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the default signal actions and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    debugLine(program + ": cannot start " + argv[0] + ": " + std::strerror(rc));
    return nullptr;
  }
  auto child = std::make_shared<ChildRecord>();
  child->program = program;
  child->pid = pid;
  std::thread(readChild, child, pipeFds[0]).detach();
  return child;
}

bool isDriverProgram(const std::string& name) {
  auto ends = [&](const char* s) {
    size_t n = std::strlen(s);
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  return name.compare(0, 4, "plat") == 0 && (ends(".exe") || ends(".srv"));
}

// "resize2fs.exe" (device name, size in device sectors, "offset=" start
// sector): the tool over the device's byte range on the host. The size
// goes to the tool in its 512-byte sectors. A size or offset that runs
// past the named device is refused: the tool does not see the end of a
// range inside a larger file or disk, and would grow the file system past
// it.
std::vector<std::string> resize2fsArguments(const Ref<String>* args, u32 argc) {
  std::vector<std::string> none;
  if (!args || argc != 3 || !args[0] || !args[1] || !args[2]) return none;
  u64 sectors = 0, offset = 0;
  if (!StrConv::num(args[1], &sectors) || sectors == 0 || !args[2]->startsWith("offset=") ||
      !StrConv::num(args[2]->view().substr(7), &offset)) {
    debugLine("resize2fs.exe: malformed arguments");
    return none;
  }
  HostLocation where;
  if (!DeviceRegistry::locate(args[0], &where) || where.blockSize == 0) {
    debugLine("resize2fs.exe: no such device: " + args[0]->str());
    return none;
  }
  const u64 bs = where.blockSize;
  const u64 blocks = where.length / bs;
  if (offset > blocks || sectors > blocks - offset) {
    debugLine("resize2fs.exe: the range runs past the end of " + args[0]->str());
    return none;
  }
  // The tool takes everything after the first '?' of its device argument
  // as its I/O options; a path with one of its own cannot be named safely.
  if (where.path.empty() || where.path.find('?') != std::string::npos) {
    debugLine("resize2fs.exe: the path of " + args[0]->str() + " cannot be passed to the tool");
    return none;
  }
  const u64 offsetBytes = where.offset + offset * bs;
  const u64 sizeBytes = sectors * bs;
  std::string tool = findProgram("resize2fs");
  if (tool.empty()) {
    debugLine("resize2fs.exe: resize2fs not found");
    return none;
  }
  return {tool, "-p", "--", where.path + "?offset=" + std::to_string(offsetBytes),
          std::to_string(sizeBytes / 512) + "s"};
}

std::shared_ptr<ChildRecord> find(u32 id) {
  std::lock_guard<std::mutex> g(tableMutex);
  auto it = children.find(id);
  return it == children.end() ? nullptr : it->second;
}

}  // namespace

u32 Binary::create(const Ref<String>& program, u32, const Ref<String>* args, u32 argc) {
  if (!program) return 0;
  const std::string name = program->str();
  if (isDriverProgram(name)) return 1;
  if (name != "resize2fs.exe") {
    debugLine("unknown program " + name);
    return 0;
  }
  std::vector<std::string> argv = resize2fsArguments(args, argc);
  if (argv.empty()) return 0;
  std::shared_ptr<ChildRecord> child = spawn(name, argv);
  if (!child) return 0;
  lastStarted = child;
  std::lock_guard<std::mutex> g(tableMutex);
  u32 id = nextId++;
  if (nextId == 0) nextId = 2;
  children[id] = child;
  return id;
}

bool Binary::wait(u32 id, s32* exitStatus, Ref<String>* output) {
  std::shared_ptr<ChildRecord> child = find(id);
  if (!child) return false;
  {
    std::unique_lock<std::mutex> g(child->m);
    child->cv.wait(g, [&] { return child->ended; });
    if (exitStatus) *exitStatus = child->status;
    if (output) *output = String::create(child->progress.tail());
  }
  std::lock_guard<std::mutex> g(tableMutex);
  children.erase(id);
  return true;
}

Ref<Con> Con::create(const Ref<String>& name, u32) {
  if (!name || !name->equals("Resize2FSProgress")) return nullptr;
  std::shared_ptr<ChildRecord> child = lastStarted;
  if (!child || child->program != "resize2fs.exe") return nullptr;
  {
    std::lock_guard<std::mutex> g(child->m);
    if (child->ended) return nullptr;
  }
  return Ref<Con>(new Con(std::move(child)));
}

bool Con::exchange(const OutMsg&, OutMsg* answer) {
  if (!child_) return false;
  // An answer while the program lives, at once; none once it has been
  // reaped.
  std::unique_lock<std::mutex> g(child_->m);
  if (child_->ended) {
    g.unlock();
    child_.reset();
    return false;
  }
  if (answer) {
    *answer = OutMsg{};
    answer->words[0] = child_->progress.percent() & 0xFFFF;
  }
  return true;
}

}  // namespace Orvane14
