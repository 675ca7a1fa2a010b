#include "platform/loader/binary.h"

#include <mutex>

namespace Orvane14 {

namespace {

std::mutex startedMutex;
std::vector<std::string>& started() {
  static std::vector<std::string> s;
  return s;
}

bool isDriverProgram(const Ref<String>& p) {
  for (const char* name : {"platsata.exe", "platata.srv", "platscsi.srv", "platfirewire.srv"})
    if (p->equalsIgnoreCase(name)) return true;
  return false;
}

}  // namespace

u32 Binary::create(const Ref<String>& program, u32, const Ref<TVector<Ref<String>>>&, u32) {
  if (!program || !isDriverProgram(program)) return 0;
  std::lock_guard<std::mutex> g(startedMutex);
  started().push_back(program->str());
  return 1;
}

std::vector<std::string> Binary::startedDrivers() {
  std::lock_guard<std::mutex> g(startedMutex);
  return started();
}

}  // namespace Orvane14
