// File-system calls through the platform interface for the library's
// tests, and the field's tools as judges of what they leave.
#pragma once

#include <set>
#include <string>

#include "ntfscore/tests/ntvol_testutil.h"

namespace nttest {


inline bool addFiles(const std::string& img, u32 count, const std::string& prefix) {
  return testsupport::run(tools() + "bash " + testsupport::shellQuote(testsupport::sourceDir() + "/ntfscore/tests/addfiles.sh") +
                          " " + testsupport::shellQuote(img) + " " + std::to_string(count) + " " + prefix) == 0;
}

// What addfiles.sh writes into file i.
inline std::string addedContent(u32 i) { return "file " + std::to_string(i) + "\n" + std::string(i, '.'); }

inline std::string addedName(const std::string& prefix, u32 i) {
  char n[16];
  std::snprintf(n, sizeof n, "%04u", i);
  return prefix + n + ".txt";
}

// "/name", built without the compiler's false alarm over "/" + string.
inline std::string inRoot(const std::string& name) {
  std::string p(1, '/');
  p += name;
  return p;
}

// The whole file at `path` read through the interface; "<none>" when it
// does not open.
inline std::string readAll(FileSys& fs, const std::string& path) {
  const u32 h = fs.open(str(path), FileSys::fsTypeFile, false);
  if (!h) return "<none>";
  std::string out(fs.size(h), '\0');
  u64 at = 0;
  while (at < out.size()) {
    const u32 n = fs.read(h, MemAddr::of(out.data() + at), at, static_cast<u32>(std::min<u64>(out.size() - at, 1u << 20)));
    if (n == 0) break;
    at += n;
  }
  out.resize(at);
  fs.close(h);
  return out;
}

// The names of a directory as the interface lists them.
inline std::set<std::string> listNames(FileSys& fs, const std::string& path) {
  std::set<std::string> names;
  const u32 h = fs.open(str(path), FileSys::fsTypeDirectory, false);
  if (!h) return names;
  for (u32 i = 0, n = fs.entryCount(h); i < n; ++i)
    if (Ref<FSEntryInfo> e = fs.entryInfoAt(h, i)) names.insert(e->name()->str());
  fs.close(h);
  return names;
}

inline std::string toolOutput(const std::string& cmd) {
  std::string out;
  testsupport::run(tools() + cmd + " 2>&1", &out);
  return out;
}

// The names ntfsls shows in a directory (no system files).
inline std::set<std::string> ntfsls(const std::string& img, const std::string& dir) {
  std::string out;
  testsupport::run(tools() + "ntfsls -p " + testsupport::shellQuote(dir) + " " + testsupport::shellQuote(img) + " 2>/dev/null", &out);
  std::set<std::string> names;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = std::min(out.find('\n', pos), out.size());
    const std::string name = out.substr(pos, end - pos);
    if (!name.empty() && name != "." && name != "..") names.insert(name);
    pos = end + 1;
  }
  return names;
}

inline std::string ntfscatFile(const std::string& img, const std::string& path) {
  std::string out;
  if (testsupport::run(tools() + "ntfscat " + testsupport::shellQuote(img) + " " + testsupport::shellQuote(path) + " 2>/dev/null", &out) != 0)
    return "<ntfscat failed>";
  return out;
}

inline bool volumeClean(const std::string& img, std::string* why) {
  std::string out;
  if (testsupport::run(tools() + "ntfsfix -n " + testsupport::shellQuote(img) + " 2>&1", &out) != 0 ||
      out.find("processed successfully") == std::string::npos) {
    *why = "ntfsfix: " + out;
    return false;
  }
  if (testsupport::run(tools() + "ntfsresize -i -f " + testsupport::shellQuote(img) + " 2>&1", &out) != 0) {
    *why = "ntfsresize: " + out;
    return false;
  }
  return true;
}

}  // namespace nttest
