// Command lines: the words (split at 0 bytes) are read into an option store
// and must never crash the reader; joined the way the host's
// GetCommandLineA joins them, they must split back into the same words.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "platform/text/stringutil.h"
#include "platform/win32/w32services.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"vortaly"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);

  auto argv = TVector<Ref<String>>::create();
  std::string line;
  for (const std::string& w : words) {
    argv->append(String::create(w));
    if (!line.empty()) line.push_back(' ');
    line += w32QuoteWord(w);
  }
  parseCommandLine(Configuration::create(kOptionCount), *argv);

  Ref<TVector<Ref<String>>> back = StringUtil::split(String::create(line));
  if (back->count() != words.size()) abort();
  for (u32 i = 0; i < back->count(); ++i)
    if (back->at(i)->str() != words[i]) abort();
  return 0;
}
