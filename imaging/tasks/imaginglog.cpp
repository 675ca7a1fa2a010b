#include "imaging/tasks/imaginglog.h"

#include <mutex>

#include "engine/enginelog.h"
#include "platform/log/filelog.h"

namespace Orvane14 {

Ref<ThreadLineLog> ThreadLineLog::create(Ref<OutStrm> output) {
  if (!output) return nullptr;
  return Ref<ThreadLineLog>(new ThreadLineLog(std::move(output)));
}

u32 ThreadLineLog::write(const void* data, u32 length) {
  if (!data || length == 0) return length;
  const u8* p = static_cast<const u8*>(data);
  u32 k = length;
  while (k > 0 && p[k - 1] != '\n') --k;  // k: bytes up to and including the last newline
  // Everything under the lock: the map is shared, and a thread's entry may
  // move when another thread's is added.
  Mon::Guard g(lock_);
  auto it = pending_.find(Thd::current());
  if (k == 0) {
    if (it == pending_.end()) it = pending_.emplace(Thd::current(), std::vector<u8>{}).first;
    it->second.insert(it->second.end(), p, p + length);
    return length;
  }
  if (it != pending_.end() && !it->second.empty()) output_->write(it->second.data(), static_cast<u32>(it->second.size()));
  output_->write(p, k);
  if (k < length) {
    if (it == pending_.end()) it = pending_.emplace(Thd::current(), std::vector<u8>{}).first;
    it->second.assign(p + k, p + length);
  } else if (it != pending_.end()) {
    pending_.erase(it);  // nothing waits: threads that come and go leave no entries behind
  }
  return length;
}

void openImagingLog() {
  static std::mutex opening;
  std::lock_guard<std::mutex> g(opening);
  Ref<ThreadLineLog> log = ThreadLineLog::create(FileLog::out(String::create("imaging.log"), true, kImagingLogLimit));
  EngineLog::instance()->setLevel(kLogWarning);
  EngineLog::instance()->setOutput(0, log);
  elog(kLogInfo)->print("ImagingCopyTask last changed on $Date: 2011-02-18 14:35:31 +0100 (Fr, 18 Feb 2011) $").endl();
}

}  // namespace Orvane14
