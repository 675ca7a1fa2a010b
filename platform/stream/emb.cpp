/*
 * Serves files from a table compiled into the program and lists them together with two binaries
 * found on disk. EmbFile::open searches the table by name and gives a stream that reads the
 * table's own bytes without copying them first. EmbFS numbers the table's entries from 0 and puts
 * the binaries right after them, so info() accepts indexes below count().
 */
#include "platform/stream/emb.h"

#include <link.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <string>

namespace Orvane14 {

// Generated at build time from resources/.
struct EmbEntry {
  const char* name;
  const unsigned char* data;
  unsigned size;
  long long mtime;
};
extern const EmbEntry kEmbFiles[];
extern const unsigned kEmbFileCount;

namespace {

// Must match the number of index branches after the table in EmbFS::info().
constexpr u32 kProgramEntries = 2;

// Gives local time, so the result depends on the host's time zone. tm counts years from 1900 and
// months from 0: 124 and 0 become 2024 and 1.
void fillDate(long long secs, EmbFileInfo* out) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&t, &tm);
  out->year = static_cast<u32>(tm.tm_year + 1900);
  out->month = static_cast<u32>(tm.tm_mon + 1);
  out->day = static_cast<u32>(tm.tm_mday);
  out->hour = static_cast<u32>(tm.tm_hour);
  out->minute = static_cast<u32>(tm.tm_min);
  out->second = static_cast<u32>(tm.tm_sec);
}

// Called for each loaded object; returning 1 ends the walk, so the first path containing the text
// wins.
int findEngineLibrary(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name && std::strstr(info->dlpi_name, "libsparsalib")) {
    *static_cast<std::string*>(data) = info->dlpi_name;
    return 1;
  }
  return 0;
}

bool describeBinary(const char* shownName, const std::string& path, EmbFileInfo* out) {
  out->name = String::create(shownName);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return true;  // listed, date unknown
  fillDate(static_cast<long long>(st.st_mtime), out);
  out->size = static_cast<u64>(st.st_size);
  return true;
}

}  // namespace

Ref<EmbFile> EmbFile::open(const Ref<String>& name) {
  if (!name) return nullptr;
  std::string_view n = name->view();
  // Dropped once, so "/emb/a.txt" and "a.txt" find the same entry.
  if (n.substr(0, 5) == "/emb/") n.remove_prefix(5);
  for (unsigned i = 0; i < kEmbFileCount; ++i)
    if (n == kEmbFiles[i].name) return Ref<EmbFile>(new EmbFile(kEmbFiles[i].data, kEmbFiles[i].size));
  return nullptr;
}

u32 EmbFile::read(void* buffer, u32 len) {
  // pos_ never passes size_, so the subtraction cannot wrap; at the end it gives 0.
  u32 n = std::min(len, size_ - pos_);
  if (n) std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return n;
}

u32 EmbFS::count() { return kEmbFileCount + kProgramEntries; }

bool EmbFS::info(u32 index, EmbFileInfo* out) {
  if (!out) return false;
  *out = EmbFileInfo{};
  if (index < kEmbFileCount) {
    const EmbEntry& e = kEmbFiles[index];
    out->name = String::create(e.name);
    out->size = e.size;
    fillDate(e.mtime, out);
    return true;
  }
  if (index == kEmbFileCount) {
    char exe[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return describeBinary("vortaly.exe", n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(), out);
  }
  if (index == kEmbFileCount + 1) {
    std::string lib;
    // `lib` stays empty when no loaded object matches; the entry is then listed with date and size
    // 0.
    dl_iterate_phdr(findEngineLibrary, &lib);
    return describeBinary("sparsalib.dll", lib, out);
  }
  return false;
}

}  // namespace Orvane14
