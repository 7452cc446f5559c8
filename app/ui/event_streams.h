// The backend's event stream of a live broadcast, run on the runtime for the shell's subscription.
#pragma once

#include "app/ui/shell.h"

namespace dc::ui {

// Each started stream reads `backend::stream_events` on the runtime and delivers every item as
// StreamEventReceived; destroying the running stream stops it and waits (bounded) for its reader.
class BackendEventStreams : public EventStreams {
 public:
  explicit BackendEventStreams(Runtime& runtime) : runtime_(runtime) {}
  std::unique_ptr<RunningStream> start(const control::Subscription& s,
                                       std::function<void(control::Message)> deliver) override;

 private:
  Runtime& runtime_;
};

}  // namespace dc::ui
