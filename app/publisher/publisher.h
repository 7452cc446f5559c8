// Starting and stopping a publication, its video paths, its audio track and the room watcher.
// Every operation runs as a coroutine on the runtime; blocking work goes to the blocking pool.
#pragma once

#include "app/publisher/gpu_video.h"
#include "app/publisher/publication.h"
#include "encoder/windows.h"

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace dc::publisher {

using Shared = std::shared_ptr<PublicationState>;

// ---- start and stop

// Brings a publication up: producer (capture, test pattern or still frame), first frame, room, video path,
// sound, pause mark. On failure everything made is released before the error comes back.
awaitable<PublishResult<Publication>> start(PublishSettings settings, std::optional<capture::CapturedFrame> initial_frame,
                                            std::string url, std::string token,
                                            std::shared_ptr<p2p::DirectConnections> direct);

// Ends a publication: captures, video thread, tasks, room. Harmless a second time and from two callers at once.
awaitable<void> stop(Publication publication);

// The still frame of a paused start without one: 1920x1080 fitted into the box, every pixel 1A 16 14 FF.
capture::CapturedFrame blank_still_frame(uint32_t max_width, uint32_t max_height);
// The size fitted into the box as start uses it.
std::pair<uint32_t, uint32_t> fit_into_box(uint32_t w, uint32_t h, uint32_t max_width, uint32_t max_height);

// ---- video paths

// Opens and closes a hardware encoder (blocking); its description.
encoder::Result<GpuEncoderInfo> probe_gpu_encoder(const encoder::EncoderConfig& config,
                                                  std::optional<uint64_t> index);
// "placa de vídeo ({})" with the adapter's description, else the encoder's name.
std::string gpu_label(const GpuEncoderInfo& info);

awaitable<PublishStatus> start_gpu_video(VideoHandoff inputs, GpuEncoderInfo info, VideoSettings settings, Shared pub);
awaitable<PublishStatus> start_cpu_video(VideoHandoff inputs, VideoSettings settings, Shared pub, std::string label);
awaitable<PublishResult<VideoSource>> publish_video(VideoSettings settings, Shared pub, std::string label);
awaitable<PublishStatus> publish_video_track(livekit::TrackPublishOptions options, Shared pub, VideoSource source);
awaitable<void> unpublish_video(Shared pub);

// The publish options of the video track for a path; the maximum bit rate scaled by the manager's ratio.
livekit::TrackPublishOptions video_publish_options(const VideoSettings& settings, const p2p::DirectConnections* direct);

// The task that takes over when the GPU thread gives up: software H.264 on the same frame channel.
awaitable<void> fall_back_to_cpu(VideoSettings settings, Shared pub, std::shared_ptr<std::future<GpuFailure>> failure,
                                 AbortFlag aborted);

// ---- audio

livekit::TrackPublishOptions audio_publish_options();
// Chooses the source, publishes (unless nobody watches through the server), starts the feeder and stores the
// record. The caller holds `audio_lock`.
awaitable<PublishStatus> publish_audio(Shared pub);
awaitable<PublishResult<std::shared_ptr<livekit::LocalTrackPublication>>> publish_audio_track(
    std::shared_ptr<livekit::Room> room, std::shared_ptr<rtc::NativeAudioSource> source);
// Starts the sound capture into the feed; nothing to do without a feed.
awaitable<PublishStatus> start_audio_capture(capture::AudioSource source, std::optional<AudioFeed> feed, Shared pub);
// Moves the chunks from the feed channel into the source until the channel closes.
awaitable<void> feed_audio(std::shared_ptr<AudioFeed::Channel> channel, std::shared_ptr<rtc::NativeAudioSource> source,
                           std::shared_ptr<FrameCounters> counters, AbortFlag aborted);
// The capture's sink: queues without waiting, counts what it loses.
capture::AudioSink audio_sink(AudioFeed feed, std::shared_ptr<FrameCounters> counters);

// ---- room

// Follows the room's events: connection flag, disconnect reason, republished video track.
awaitable<void> watch_room(livekit::RoomEvents events, std::shared_ptr<Guarded<std::optional<std::string>>> reason,
                           std::shared_ptr<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>> video_track,
                           Flag connected, AbortFlag aborted);

}  // namespace dc::publisher
