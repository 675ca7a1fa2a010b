// The build information: a few text lines the program carries with it, for
// the banner, the version lines and the build's language. They are stored
// scrambled (a build step does it) so that the block does not read as
// plain text in the program file.
#pragma once

#include <string_view>
#include <vector>

#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

// Size of the stored block; its last byte always ends the text.
inline constexpr u32 kBuildBlockSize = 1025;

struct BuildInfo {
  // Descrambles the stored block into the line list and writes the version
  // dump. Called once per run; a second call would append the lines again.
  static void init();
  // Line n, or null when there are n or fewer lines.
  static Ref<String> line(u32 n);
  static u32 lineCount();
  // The version lines and the program files' dates on standard output.
  static void versionDump();
};

// One step of the running-key descrambler: answers the plain byte and moves
// the key on.
u8 descrambleByte(u8 byte, u8* key);
// Descrambles in place, stopping after the first plain 0 byte.
void descramble(u8* buffer, u8* key, u32 length);

// Removes every character below 32 other than line feed.
std::string stripControlCharacters(std::string_view text);
// Splits at line feeds: a final line without one is still a line, two in a
// row give an empty line, and a text ending in one has no empty last line.
std::vector<std::string> splitBuildLines(std::string_view text);

// The two-letter language code that a build line names: ENGLISH "en",
// ITALIAN "it", PORTUGUES "pt", POLISH "pl", FRAN "fr", searched in that
// order in the upper-cased line; anything else, a missing line too, "de".
Ref<String> languageCodeOf(const Ref<String>& line);
// The build's language (build line 12).
Ref<String> languageCode();

}  // namespace Orvane14
