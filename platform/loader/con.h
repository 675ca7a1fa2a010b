// Connections to started programs: the engine asks a running tool how far
// it has come. A connection is bound to the program started last, on the
// calling thread, under the program name that serves the connection name
// ("Resize2FSProgress": "resize2fs.exe"). It exists exactly as long as that
// program runs: every exchange answers while the program lives, and the
// first exchange after it has ended (and been reaped) answers nothing.
#pragma once

#include <memory>

#include "platform/core/object.h"
#include "platform/core/string.h"

namespace Orvane14 {

// The message record of a connection: four words. A progress request has
// word 0 set to 0; the answer carries the percentage in the low 16 bits of
// word 0.
struct OutMsg {
  u32 words[4] = {0, 0, 0, 0};
};

struct ChildRecord;

class Con : public virtual Object {
 public:
  // Null when no program serving `name` was started on this thread, or it
  // has already ended. Exchanges answer at once, so they never take
  // `timeoutMs` (the longest an exchange may wait).
  static Ref<Con> create(const Ref<String>& name, u32 timeoutMs);

  // Sends `message` and waits for the answer; false when the program has
  // ended (the connection is then gone for good).
  bool exchange(const OutMsg& message, OutMsg* answer);

 private:
  explicit Con(std::shared_ptr<ChildRecord> child) : child_(std::move(child)) {}
  std::shared_ptr<ChildRecord> child_;
};

}  // namespace Orvane14
