// The tasks that watch a running publication besides the room watcher.
#include "app/publisher/live.h"
#include "app/publisher/load_monitor.h"

namespace dc::publisher {

// The quality monitor receives copies of the few members it needs, so its closure does not hold
// the publication itself.
void start_live_tasks(const Shared& pub) {
  {
    auto counters = pub->frame_counters;
    auto connected = pub->connected;
    auto video_track = pub->video_track;
    auto room = pub->room;
    auto fps = pub->fps;
    auto overloaded = pub->overloaded;
    add_task(*pub, Task::spawn(pub->executor, "monitor_quality",
                               [counters, connected, video_track, room, fps, overloaded](AbortFlag aborted) {
                                 return monitor_quality(counters, connected, video_track, room, fps, overloaded,
                                                        std::move(aborted));
                               }));
  }
  // Weak, because a shared pointer captured by a task would keep the publication alive for as long
  // as that task's closure exists.
  std::weak_ptr<PublicationState> weak = pub;
  add_task(*pub, Task::spawn(pub->executor, "watch_source",
                             [weak](AbortFlag aborted) { return watch_source(weak, std::move(aborted)); }));
  // The follower's closure shares ownership of the direct connections but holds the publication
  // only weakly. Without direct connections no follower is started.
  if (auto direct = pub->direct) {
    add_task(*pub, Task::spawn(pub->executor, "follow_server_presence", [direct, weak](AbortFlag aborted) {
               return follow_server_presence(direct, weak, std::move(aborted));
             }));
  }
}

}  // namespace dc::publisher
