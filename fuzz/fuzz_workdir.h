// A folder of the run's own for the targets whose code writes files where
// it runs (the clone task's log) or that lay out files of their own: made
// (and entered, when asked) once, removed with all it holds when the
// fuzzer exits.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

// The path, in storage that outlives every static object, since it is
// used from the exit handler.
inline const char* workDir(bool enter = false) {
  static char dir[] = "/tmp/vortaly-fuzz-XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] {
      if (chdir("/") != 0) return;
      nftw(dir, [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
    });
    return true;
  }();
  (void)made;
  if (enter && chdir(dir) != 0) std::abort();
  return dir;
}

}  // namespace fuzzing
