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
#include <algorithm>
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
#include "platform/stream/debug.h"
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
  // A volume inside a regular file is resized in a scratch file and copied
  // back when the program has ended well (see resize2fsArguments).
  std::string scratch;
  std::string image;
  u64 imageOffset = 0;
  u64 imageBytes = 0;  // the new size: nothing past it is written back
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


// Copies the data of `length` bytes from `from` of `in` to `to` of `out`,
// leaving holes as they are (sparse images stay sparse, and the kernel may
// share the blocks). False on any failed or short transfer.
bool copyData(int in, u64 from, int out, u64 to, u64 length) {
  u64 pos = 0;
  std::vector<char> buffer;
  while (pos < length) {
    off_t data = lseek(in, static_cast<off_t>(from + pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // nothing but a hole to the end
      data = static_cast<off_t>(from + pos);  // no hole support: copy it all
    }
    if (static_cast<u64>(data) >= from + length) return true;
    off_t hole = lseek(in, data, SEEK_HOLE);
    u64 end = hole < 0 ? from + length : std::min<u64>(static_cast<u64>(hole), from + length);
    u64 at = static_cast<u64>(data);
    while (at < end) {
      loff_t src = static_cast<loff_t>(at);
      loff_t dst = static_cast<loff_t>(to + (at - from));
      ssize_t n = copy_file_range(in, &src, out, &dst, end - at, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Between file systems some kernels refuse; move it by hand.
        if (buffer.empty()) buffer.resize(1 << 20);
        size_t want = static_cast<size_t>(std::min<u64>(buffer.size(), end - at));
        ssize_t r = pread(in, buffer.data(), want, static_cast<off_t>(at));
        if (r <= 0) return false;
        ssize_t w = pwrite(out, buffer.data(), static_cast<size_t>(r), static_cast<off_t>(to + (at - from)));
        if (w != r) return false;
        n = r;
      }
      at += static_cast<u64>(n);
    }
    pos = end - from;
  }
  return true;
}

// Writes the resized volume back into its image; false with a reason.
bool copyBack(ChildRecord& child, std::string* why) {
  int in = open(child.scratch.c_str(), O_RDONLY | O_CLOEXEC);
  int out = in < 0 ? -1 : open(child.image.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st;
  bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 &&
            copyData(in, 0, out, child.imageOffset, std::min<u64>(static_cast<u64>(st.st_size), child.imageBytes)) &&
            fdatasync(out) == 0;
  if (!ok) *why = std::strerror(errno);
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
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
  if (!child->scratch.empty()) {
    std::string why;
    if (status == 0 && !copyBack(*child, &why)) {
      status = 1;
      std::string line = "the resized volume could not be written back into " + child->image + ": " + why + "\n";
      std::lock_guard<std::mutex> g(child->m);
      child->progress.feed(line.data(), line.size());
    }
    unlink(child->scratch.c_str());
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
std::shared_ptr<ChildRecord> spawn(std::shared_ptr<ChildRecord> child, const std::vector<std::string>& argv) {
  const std::string& program = child->program;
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
  child->pid = pid;
  std::thread(readChild, child, pipeFds[0]).detach();
  return child;
}

// Driver programs answered as started, in order, for the callers that
// check which stage asked for which.
std::vector<std::string> startedDriverNames;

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
std::vector<std::string> resize2fsArguments(const Ref<String>* args, u32 argc, ChildRecord* child) {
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
  struct stat st;
  if (stat(where.path.c_str(), &st) != 0) {
    debugLine("resize2fs.exe: " + where.path + ": " + std::strerror(errno));
    return none;
  }
  if (!S_ISREG(st.st_mode)) {
    return {tool, "-p", "--", where.path + "?offset=" + std::to_string(offsetBytes), std::to_string(sizeBytes / 512) + "s"};
  }
  // In a regular file the tool sets the file's length to the new size of
  // the volume, offset or not: the rest of a disk image would be cut off or
  // a byte written at the wrong place. The volume's new range goes to a
  // sparse scratch file beside the image (reaching to the end of the named
  // device, so that the tool never reads past its end), the tool resizes
  // that, and the result is written back when it ends well.
  std::string dir = where.path.substr(0, where.path.find_last_of('/') + 1);
  std::string pattern = (dir.empty() ? std::string("./") : dir) + ".vortaly-resize2fs-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int scratch = mkostemp(name.data(), O_CLOEXEC);
  if (scratch < 0) {
    debugLine("resize2fs.exe: no scratch file beside " + where.path + ": " + std::strerror(errno));
    return none;
  }
  int image = open(where.path.c_str(), O_RDONLY | O_CLOEXEC);
  const u64 reach = where.offset + where.length - offsetBytes;
  bool ok = image >= 0 && ftruncate(scratch, static_cast<off_t>(reach)) == 0 &&
            copyData(image, offsetBytes, scratch, 0, sizeBytes);
  if (image >= 0) close(image);
  close(scratch);
  if (!ok) {
    debugLine("resize2fs.exe: the volume could not be copied out of " + where.path);
    unlink(name.data());
    return none;
  }
  child->scratch = name.data();
  child->image = where.path;
  child->imageOffset = offsetBytes;
  child->imageBytes = sizeBytes;
  return {tool, "-p", "--", child->scratch, std::to_string(sizeBytes / 512) + "s"};
}

// Where the volume named by a device and an "offset=" start sector lies on
// the host, as the ext tools name it: the path with the byte offset as its
// I/O option. False, with the reason on the debug channel, when the
// arguments are malformed or the device cannot be named that way.
bool toolVolume(const std::string& program, const Ref<String>& device, const Ref<String>& offsetArg,
                std::string* volume) {
  u64 offset = 0;
  if (!device || !offsetArg || !offsetArg->startsWith("offset=") ||
      !StrConv::num(offsetArg->view().substr(7), &offset)) {
    debugLine(program + ": malformed arguments");
    return false;
  }
  HostLocation where;
  if (!DeviceRegistry::locate(device, &where) || where.blockSize == 0) {
    debugLine(program + ": no such device: " + device->str());
    return false;
  }
  if (offset > where.length / where.blockSize) {
    debugLine(program + ": the offset lies past the end of " + device->str());
    return false;
  }
  if (where.path.empty() || where.path.find('?') != std::string::npos) {
    debugLine(program + ": the path of " + device->str() + " cannot be passed to the tool");
    return false;
  }
  *volume = where.path + "?offset=" + std::to_string(where.offset + offset * where.blockSize);
  return true;
}

// "e2fsck.exe" (device name, "offset=" start sector): a forced check that
// repairs only what is safe without asking (-f -p). It never changes the
// length of an image file, so it runs over the range in place.
// "resize2fs.exe" (device name, "-P", "offset=" start sector): the
// estimated minimum size in file-system blocks; nothing is written.
std::vector<std::string> checkArguments(const std::string& name, const Ref<String>* args, u32 argc) {
  std::vector<std::string> none;
  const bool minimum = name == "resize2fs.exe";
  if (!args || argc != (minimum ? 3u : 2u) || (minimum && (!args[1] || !args[1]->equals("-P")))) {
    debugLine(name + ": malformed arguments");
    return none;
  }
  std::string volume;
  if (!toolVolume(name, args[0], args[argc - 1], &volume)) return none;
  std::string tool = findProgram(minimum ? "resize2fs" : "e2fsck");
  if (tool.empty()) {
    debugLine(name + ": the tool is not found");
    return none;
  }
  if (minimum) return {tool, "-P", "--", volume};
  return {tool, "-f", "-p", "--", volume};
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
  if (isDriverProgram(name)) {
    std::lock_guard<std::mutex> g(tableMutex);
    startedDriverNames.push_back(name);
    return 1;
  }
  if (name != "resize2fs.exe" && name != "e2fsck.exe") {
    debugLine("unknown program " + name);
    return 0;
  }
  auto record = std::make_shared<ChildRecord>();
  record->program = name;
  const bool check = name == "e2fsck.exe" || (argc == 3 && args && args[1] && args[1]->equals("-P"));
  std::vector<std::string> argv =
      check ? checkArguments(name, args, argc) : resize2fsArguments(args, argc, record.get());
  if (argv.empty()) return 0;
  std::shared_ptr<ChildRecord> child = spawn(record, argv);
  if (!child) {
    if (!record->scratch.empty()) unlink(record->scratch.c_str());
    return 0;
  }
  lastStarted = child;
  std::lock_guard<std::mutex> g(tableMutex);
  u32 id = nextId++;
  if (nextId == 0) nextId = 2;
  children[id] = child;
  return id;
}

std::vector<std::string> Binary::startedDrivers() {
  std::lock_guard<std::mutex> g(tableMutex);
  return startedDriverNames;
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
