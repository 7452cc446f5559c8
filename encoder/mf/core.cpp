/*
 * Keeps Media Foundation style objects in plain memory and reports failures as HRESULT codes.
 * Attribute stores and event queues each guard their state with their own mutex, so threads can
 * share them; samples and memory buffers have no lock and need one user at a time. Events flow
 * from QueueEvent to whichever thread waits in a getter, until Shutdown ends the queue for good.
 * The start-up counters and the forced start-up failure are shared by the whole process under one
 * mutex.
 */
#include "encoder/mf/core.h"

#include <atomic>
#include <cstring>

namespace dc::encoder::mf {

std::string system_message(HRESULT code) {
  // The cast is needed because the case labels have the top bit set and do not fit a signed 32-bit
  // value.
  switch (static_cast<uint32_t>(code)) {
    case 0x80004001: return "Não implementado";
    case 0x80004002: return "Interface sem suporte";
    case 0x80004003: return "Ponteiro inválido";
    case 0x80004005: return "Erro não especificado";
    case 0x8000FFFF: return "Falha catastrófica";
    case 0x8007000E: return "Memória insuficiente para concluir esta operação.";
    case 0x80070057: return "O parâmetro está incorreto.";
    case 0x80070102: return "A operação de espera atingiu o tempo limite.";
    case 0xC00D36B1: return "O buffer era muito pequeno para executar a operação solicitada.";
    case 0xC00D36B4: return "O tipo de mídia fornecido é inválido.";
    case 0xC00D36B5: return "O objeto de mídia não aceita mais dados de entrada.";
    case 0xC00D36E6: return "O atributo solicitado não foi encontrado.";
    case 0xC00D36F6: return "A propriedade não tem suporte.";
    case 0xC00D3E85: return "O objeto foi desligado.";
    case 0xC00D6D60: return "Tipo de mídia não definido em um ou mais fluxos da transformação.";
    case 0xC00D6D76: return "A transformação não dá suporte ao tipo de dispositivo Direct3D solicitado.";
    default: return "";
  }
}

namespace {
// One slot per thread, so a description left by one thread is not seen by another.
thread_local std::optional<std::string> tls_error_info;
}

void set_error_info(std::string description) { tls_error_info = std::move(description); }
std::optional<std::string> take_error_info() {
  auto v = std::move(tls_error_info);
  // A moved-from optional still holds a value, so without this reset the next call would return an
  // emptied string instead of nothing.
  tls_error_info.reset();
  return v;
}

// ---- attributes

template <class T>
static HRESULT get_as(const std::map<Attr, Attributes::Value>& m, Attr key, T* out) {
  auto it = m.find(key);
  if (it == m.end()) return MF_E_ATTRIBUTENOTFOUND;
  auto* v = std::get_if<T>(&it->second);
  // There is no conversion between types: reading a key as UINT64 fails if it was stored as
  // UINT32, and the caller's output stays untouched.
  if (!v) return hr(0xC00D36E7);  // MF_E_INVALIDTYPE
  *out = *v;
  return S_OK;
}

// Forms the whole body of a setter. A failure armed by fail_set is used up by one call and leaves
// the old value in place; otherwise the new value replaces the old one, whatever its type.
#define SET_CHECKED(key, v)                                             \
  std::lock_guard lock(mu_);                                            \
  if (auto f = failing_sets_.find(key); f != failing_sets_.end()) {     \
    HRESULT code = f->second;                                           \
    failing_sets_.erase(f);                                             \
    return code;                                                        \
  }                                                                     \
  values_[key] = v;                                                     \
  return S_OK

HRESULT Attributes::GetUINT32(Attr key, uint32_t* out) const { std::lock_guard l(mu_); return get_as(values_, key, out); }
HRESULT Attributes::SetUINT32(Attr key, uint32_t v) { SET_CHECKED(key, Value(v)); }
HRESULT Attributes::GetUINT64(Attr key, uint64_t* out) const { std::lock_guard l(mu_); return get_as(values_, key, out); }
HRESULT Attributes::SetUINT64(Attr key, uint64_t v) { SET_CHECKED(key, Value(v)); }
HRESULT Attributes::GetGUID(Attr key, Guid* out) const { std::lock_guard l(mu_); return get_as(values_, key, out); }
HRESULT Attributes::SetGUID(Attr key, Guid v) { SET_CHECKED(key, Value(v)); }
HRESULT Attributes::SetString(Attr key, std::string v) { SET_CHECKED(key, Value(std::move(v))); }
HRESULT Attributes::SetBlob(Attr key, const uint8_t* data, uint32_t size) {
  SET_CHECKED(key, Value(std::vector<uint8_t>(data, data + size)));
}
#undef SET_CHECKED

// The lead byte gives the sequence length and each following byte must look like 10xxxxxx. C3 A9
// passes, while C3 alone fails because two bytes are needed and one is left.
static bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

HRESULT Attributes::GetAllocatedString(Attr key, std::string* out) const {
  std::lock_guard l(mu_);
  // Reading into a local keeps the caller's string unchanged when the text is rejected.
  std::string s;
  if (HRESULT h = get_as(values_, key, &s); failed(h)) return h;
  if (!valid_utf8(s)) return E_INVALIDARG;
  *out = std::move(s);
  return S_OK;
}

HRESULT Attributes::GetBlobSize(Attr key, uint32_t* size) const {
  std::lock_guard l(mu_);
  std::vector<uint8_t> b;
  if (HRESULT h = get_as(values_, key, &b); failed(h)) return h;
  *size = static_cast<uint32_t>(b.size());
  return S_OK;
}

HRESULT Attributes::GetBlob(Attr key, uint8_t* buf, uint32_t size, uint32_t* written) const {
  std::lock_guard l(mu_);
  std::vector<uint8_t> b;
  if (HRESULT h = get_as(values_, key, &b); failed(h)) return h;
  // Checked before anything is written, so a short buffer leaves both outputs as they were.
  // GetBlobSize gives the size to allocate.
  if (b.size() > size) return hr(0x8007007A);  // ERROR_INSUFFICIENT_BUFFER
  if (!b.empty()) std::memcpy(buf, b.data(), b.size());
  if (written) *written = static_cast<uint32_t>(b.size());
  return S_OK;
}

bool Attributes::has(Attr key) const {
  std::lock_guard l(mu_);
  return values_.count(key) != 0;
}

void Attributes::copy_to(Attributes& other) const {
  // Takes both mutexes without deadlock even if two stores copy to each other at once. The target
  // must be a different object, as one mutex cannot be locked twice.
  std::scoped_lock l(mu_, other.mu_);
  // Replaces the target's whole contents instead of merging, and armed failures are not carried
  // over.
  other.values_ = values_;
}

void Attributes::fail_set(Attr key, HRESULT code) {
  std::lock_guard l(mu_);
  failing_sets_[key] = code;
}

HRESULT MFCreateMediaType(std::shared_ptr<MediaType>* out) {
  *out = std::make_shared<MediaType>();
  return S_OK;
}

HRESULT MFCreateAttributes(std::shared_ptr<Attributes>* out, uint32_t) {
  *out = std::make_shared<Attributes>();
  return S_OK;
}

// ---- buffers and samples

HRESULT MemoryBuffer::Lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) {
  *data = data_.get();
  // Either length pointer may be null when the caller does not need it.
  if (max_length) *max_length = max_;
  if (current_length) *current_length = current_;
  return S_OK;
}

HRESULT MemoryBuffer::SetCurrentLength(uint32_t length) {
  if (length > max_) return E_INVALIDARG;
  current_ = length;
  return S_OK;
}

HRESULT MFCreateMemoryBuffer(uint32_t max_length, std::shared_ptr<MediaBuffer>* out) {
  *out = std::make_shared<MemoryBuffer>(max_length);
  return S_OK;
}

HRESULT Sample::GetSampleTime(int64_t* t) const {
  // An unset time is an error, since 0 is itself a valid time.
  if (!time_) return MF_E_ATTRIBUTENOTFOUND;
  *t = *time_;
  return S_OK;
}

HRESULT Sample::GetSampleDuration(int64_t* d) const {
  if (!duration_) return MF_E_ATTRIBUTENOTFOUND;
  *d = *duration_;
  return S_OK;
}

HRESULT Sample::AddBuffer(std::shared_ptr<MediaBuffer> buffer) {
  if (!buffer) return E_POINTER;
  buffers_.push_back(std::move(buffer));
  return S_OK;
}

HRESULT Sample::GetBufferByIndex(uint32_t index, std::shared_ptr<MediaBuffer>* out) const {
  if (index >= buffers_.size()) return E_INVALIDARG;
  *out = buffers_[index];
  return S_OK;
}

// Joins the buffers in the order they were added: lengths 100 and 50 give one buffer of 150, with
// the second part at offset 100.
HRESULT Sample::ConvertToContiguousBuffer(std::shared_ptr<MediaBuffer>* out) {
  if (buffers_.empty()) return E_UNEXPECTED;
  if (buffers_.size() == 1) {
    *out = buffers_[0];
    return S_OK;
  }
  // Summed in 64 bits so that a total beyond the 32-bit buffer length is detected rather than
  // wrapped.
  uint64_t total = 0;
  for (auto& b : buffers_) {
    uint32_t len = 0;
    b->GetCurrentLength(&len);
    total += len;
  }
  if (total > UINT32_MAX) return E_OUTOFMEMORY;
  auto joined = std::make_shared<MemoryBuffer>(static_cast<uint32_t>(total));
  uint8_t* dst;
  joined->Lock(&dst, nullptr, nullptr);
  for (auto& b : buffers_) {
    uint8_t* src;
    uint32_t len = 0;
    // A failed lock returns before buffers_ is replaced, so the sample keeps its original buffers.
    if (HRESULT h = b->Lock(&src, nullptr, &len); failed(h)) return h;
    std::memcpy(dst, src, len);
    dst += len;
    b->Unlock();
  }
  joined->SetCurrentLength(static_cast<uint32_t>(total));
  // The sample now holds just the joined buffer, so the next call takes the single-buffer path and
  // returns the same object.
  buffers_.assign(1, joined);
  *out = joined;
  return S_OK;
}

HRESULT MFCreateSample(std::shared_ptr<Sample>* out) {
  *out = std::make_shared<Sample>();
  return S_OK;
}

// ---- events

HRESULT EventQueue::GetEvent(uint32_t flags, std::shared_ptr<MediaEvent>* out) {
  std::unique_lock lock(mu_);
  if (flags & MF_EVENT_FLAG_NO_WAIT) {
    if (shut_down_) return MF_E_SHUTDOWN;
    if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
  } else {
    // The predicate covers spurious wake-ups and the case where another waiter took the event
    // first.
    cv_.wait(lock, [&] { return shut_down_ || !events_.empty(); });
    if (shut_down_) return MF_E_SHUTDOWN;
  }
  *out = std::move(events_.front());
  events_.pop_front();
  return S_OK;
}

HRESULT EventQueue::GetEventTimed(std::chrono::milliseconds timeout, std::shared_ptr<MediaEvent>* out) {
  std::unique_lock lock(mu_);
  // False means the time ran out with the queue still empty and open; a shutdown also ends the
  // wait and is told apart below.
  if (!cv_.wait_for(lock, timeout, [&] { return shut_down_ || !events_.empty(); })) return E_WAIT_TIMEOUT;
  if (shut_down_) return MF_E_SHUTDOWN;
  *out = std::move(events_.front());
  events_.pop_front();
  return S_OK;
}

void EventQueue::QueueEvent(uint32_t type, HRESULT status) {
  {
    std::lock_guard lock(mu_);
    // Events queued after shutdown are dropped silently.
    if (shut_down_) return;
    events_.push_back(std::make_shared<MediaEvent>(type, status));
  }
  // Notifying after the lock is released lets a woken thread take the mutex straight away.
  cv_.notify_all();
}

void EventQueue::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    // Pending events are discarded, so waiters see the shutdown and not leftover work.
    events_.clear();
  }
  // Without this, threads blocked in GetEvent would stay asleep.
  cv_.notify_all();
}

// ---- start-up counting

namespace {
std::mutex startup_mu;
StartupCounts counts;
std::optional<HRESULT> startup_failure;
}  // namespace

HRESULT MFStartup(uint32_t version, uint32_t) {
  std::lock_guard l(startup_mu);
  // The forced failure comes before the version check, and neither kind of failed call is counted.
  if (startup_failure) return *startup_failure;
  if (version != MF_VERSION) return E_INVALIDARG;
  ++counts.startups;
  return S_OK;
}

HRESULT MFShutdown() {
  std::lock_guard l(startup_mu);
  // Counted even without a matching start-up, so comparing the two totals shows an imbalance.
  ++counts.shutdowns;
  return S_OK;
}

StartupCounts startup_counts() {
  std::lock_guard l(startup_mu);
  return counts;
}

// The failure stays in force for all later MFStartup calls until an empty value clears it.
void set_startup_failure(std::optional<HRESULT> code) {
  std::lock_guard l(startup_mu);
  startup_failure = code;
}

}  // namespace dc::encoder::mf
