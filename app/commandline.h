// Command-line mode: -NAME:VALUE arguments into a Configuration, the
// command-line defaults, the required parameters, and the usage text.
#pragma once

#include "app/configuration.h"
#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

// Exit statuses of command-line mode.
inline constexpr u32 kExitSuccess = 0;
// The copy failed or is not complete.
inline constexpr u32 kExitCopyFailed = 1;
inline constexpr u32 kExitBadCommandLine = 2;
inline constexpr u32 kExitRefused = 3;
// After signal N: kExitSignalBase + N.
inline constexpr u32 kExitSignalBase = 128;

// What reading the command line came to.
struct CommandLineResult {
  enum Kind { kReady, kHelp, kFault };
  Kind kind = kReady;
  Ref<String> message;  // of a fault: what follows "Error: "
};

// Reads words 1 to the end of `words` (word 0 is the program) into
// `config`, then applies the command-line defaults and checks the required
// parameters. The first fault ends the reading; -HELP ends it too, with the
// arguments before it stored.
CommandLineResult parseCommandLine(const Ref<Configuration>& config, const TVector<Ref<String>>& words);

// The defaults of the command line, for what the arguments left undefined.
void applyCommandLineDefaults(const Ref<Configuration>& config);
void setIfUndefined(const Ref<Configuration>& config, u32 id, u64 value);

// The usage text of a language code (Latin-1); English for any code
// without a translation.
Ref<String> usageText(const Ref<String>& code);
// The keyboard layout of a language code, null for none.
Ref<String> keyboardMapPath(const Ref<String>& code);

// One console line: text 641, ": " and the message.
void printCommandLineError(const Ref<String>& message);

class CommandLineApp : public virtual Object {
 public:
  static Ref<CommandLineApp> create();

  // Reads the command line into the configuration. A fault prints its
  // error line and the usage text and ends the process with status 2;
  // -HELP prints the usage text and ends it with status 0.
  virtual void run();
  // Carries the parsed copy out; never returns.
  [[noreturn]] virtual void execute();
  // The usage text of the build's language on the console.
  virtual void usage();
  // Ends the process with `status`.
  [[noreturn]] virtual void terminate(u32 status);

  Ref<Configuration> config() const { return config_; }

 protected:
  CommandLineApp() = default;

 private:
  Ref<Configuration> config_;
};

}  // namespace Orvane14
