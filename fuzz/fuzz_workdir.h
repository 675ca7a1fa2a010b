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
#include <cstring>
#include <string>
#include <vector>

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

// For LLVMFuzzerInitialize: the run's folder entered, and the paths the
// fuzzer was given (corpus folders, inputs, the flags that name files)
// made absolute first, since the fuzzer reads and writes them only after
// this, from the folder entered.
inline void enterWorkDir(int* argc, char*** argv) {
  static std::vector<std::string> kept;
  static std::vector<char*> args;
  char here[4096];
  if (!getcwd(here, sizeof here)) std::abort();
  const auto absolute = [&](const std::string& p) { return p.empty() || p[0] == '/' ? p : std::string(here) + "/" + p; };
  static const char* const kPathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                           "-merge_control_file=", "-features_dir=", "-data_flow_trace=",
                                           "-focus_function_file="};
  kept.reserve(*argc);
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    if (i > 0 && a[0] != '-') {
      a = absolute(a);
    } else {
      for (const char* flag : kPathFlags)
        if (a.rfind(flag, 0) == 0) a = flag + absolute(a.substr(std::strlen(flag)));
    }
    kept.push_back(a);
  }
  for (std::string& a : kept) args.push_back(a.data());
  args.push_back(nullptr);
  *argv = args.data();
  (void)workDir(true);
}

}  // namespace fuzzing
