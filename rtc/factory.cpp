#include "rtc/factory.h"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "base/log.h"
#include "base/webrtc_log.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_device/include/audio_device_default.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc/encoder_factory.h"
#include "rtc/loopback_network.h"
#include "rtc_base/ssl_adapter.h"
#include "system_wrappers/include/field_trial.h"

namespace dc::rtc {
namespace {

// No sound device: audio enters through our own sources, nothing is played.
class SilentAudioDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {};

// Every queue on the ordinary scheduler: where the process may use real-time priorities (root), a busy encoder queue
// starves every ordinary thread on its core, and closing a connection, which waits for the queues, never ends.
class NormalPriorityTaskQueueFactory : public webrtc::TaskQueueFactory {
 public:
  NormalPriorityTaskQueueFactory() : inner_(webrtc::CreateDefaultTaskQueueFactory()) {}
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                                   Priority) const override {
    auto queue = inner_->CreateTaskQueue(name, Priority::NORMAL);
    queue->PostTask([] {
      sched_param param{};
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    });
    return queue;
  }

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> inner_;
};

// Every connection's pacer and send controller run on the worker thread instead of two task-queue threads
// each; the worker being the network thread too, a paced packet is protected and sent without a thread hop.
// The pacer may send up to 20 ms worth of its rate at once: a frame's packets leave in one wake-up instead of
// one every few milliseconds (a third of a direct viewer's sending cost), and the frame arrives sooner.
constexpr const char* kFieldTrials = "WebRTC-SendPacketsOnWorkerThread/Enabled/WebRTC-BurstyPacer/burst:20ms/";

std::mutex g_mutex;
FactoryOptions g_options;
// Never destroyed: libwebrtc's threads may still run while the process exits.
std::shared_ptr<Factory>* g_factory = nullptr;

}  // namespace

void Factory::set_default_options(FactoryOptions options) {
  std::lock_guard lock(g_mutex);
  g_options = options;
}

std::shared_ptr<Factory> Factory::get() {
  std::lock_guard lock(g_mutex);
  if (g_factory) return *g_factory;
  FactoryOptions options = g_options;
  if (const char* v = std::getenv("DC_RTC_LOOPBACK_ONLY"); v && std::string_view(v) == "1") options.loopback_only = true;
  // Kept for the life of the process: libwebrtc's threads and globals do not like being torn down and rebuilt.
  g_factory = new std::shared_ptr<Factory>(new Factory(options));
  return *g_factory;
}

Factory::Factory(FactoryOptions options) : options_(options) {
  log::route_webrtc_log();
  ::rtc::InitializeSSL();
  webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);

  // One thread is both the network and the worker thread.
  network_ = ::rtc::Thread::CreateWithSocketServer();
  network_->SetName("rtc-network", nullptr);
  network_->Start();
  signaling_ = ::rtc::Thread::Create();
  signaling_->SetName("rtc-signaling", nullptr);
  signaling_->Start();

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = network_.get();
  deps.worker_thread = network_.get();
  deps.signaling_thread = signaling_.get();
  deps.task_queue_factory = std::make_unique<NormalPriorityTaskQueueFactory>();
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = network_->BlockingCall([] { return ::rtc::make_ref_counted<SilentAudioDevice>(); });
  // The built-in audio factories of this libwebrtc build lack Opus.
  media.audio_encoder_factory = webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG711>();
  media.audio_decoder_factory = webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG711>();
  media.video_encoder_factory = std::make_unique<VideoEncoderFactory>();
  media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
  media.audio_processing = nullptr;  // no echo cancellation, noise suppression or gain control
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));

  if (options_.loopback_only) {
    deps.network_manager = std::make_unique<LoopbackNetworkManager>();
    deps.packet_socket_factory = std::make_unique<::rtc::BasicPacketSocketFactory>(network_->socketserver());
  }

  factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory_) {
    log::error("rtc::factory", "não foi possível criar a fábrica de conexões WebRTC");
    std::abort();
  }
  webrtc::PeerConnectionFactoryInterface::Options pc_options;
  if (options_.loopback_only) pc_options.network_ignore_mask = 0;
  factory_->SetOptions(pc_options);
}

Factory::~Factory() {
  factory_ = nullptr;
  signaling_->Stop();
  network_->Stop();
}

webrtc::RtpCapabilities Factory::sender_capabilities(cricket::MediaType kind) const {
  return factory_->GetRtpSenderCapabilities(kind);
}

}  // namespace dc::rtc
