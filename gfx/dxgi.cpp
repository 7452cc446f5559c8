/*
 * Keeps one process-wide description of the machine's graphics adapters and answers enumeration
 * requests from it. The description and the Adapter objects built from it sit behind one mutex,
 * and replacing the description rebuilds the objects. A factory copies the adapter pointers and
 * ordering under that lock at creation, so its lookups need no lock and miss later replacements;
 * adapters must be installed before the factory that should report them. Names are stored as
 * UTF-16 and converted from and to UTF-8 here.
 */
#include "gfx/dxgi.h"

#include <fmt/format.h>

namespace dc::gfx {

std::string Error::hex(uint32_t code) { return fmt::format("0x{:08X}", code); }

std::string Error::message_for(uint32_t code) {
  switch (code) {
    case kEFail: return "Falha não especificada";
    case kENoInterface: return "Interface não suportada";
    case kEInvalidArg: return "O parâmetro está incorreto.";
    case kEOutOfMemory: return "Memória insuficiente para concluir esta operação.";
    case kDxgiErrorInvalidCall: return "A chamada de método é inválida.";
    case kDxgiErrorNotFound: return "O objeto não foi encontrado.";
    case kDxgiErrorUnsupported: return "A operação não é suportada.";
    case kDxgiErrorDeviceRemoved: return "O dispositivo de vídeo foi removido.";
    default: return "";
  }
}

std::string Error::describe() const {
  if (message.empty()) return hex(code);
  return fmt::format("{} ({})", message, hex(code));
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E1 (á) takes this branch: 0xE1 >> 6 is 3, giving 0xC3, and the low six bits 0x21 give
      // 0xA1.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i then skips
      // the low half.
      put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // These defaults stand when the byte is no lead byte or the text ends before its sequence
    // does: one U+FFFD is written and decoding resumes at the next byte.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Inverse of the pairing above: 0x1F600 - 0x10000 = 0xF600, whose top bits 0x3D give D83D
      // and low ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void AdapterDesc::set_description(std::string_view utf8) {
  // Clearing first removes the tail of a longer earlier name; the loop leaves the last unit at 0,
  // so the text stays terminated.
  description.fill(0);
  auto units = utf8_to_utf16(utf8);
  for (size_t i = 0; i < units.size() && i + 1 < description.size(); ++i) description[i] = units[i];
}

std::string AdapterDesc::description_utf8() const {
  std::u16string_view view(description.data(), description.size());
  while (!view.empty() && view.back() == 0) view.remove_suffix(1);
  return utf16_to_utf8_lossy(view);
}

Result<AdapterDesc> Adapter::get_desc1() const {
  if (!setup_.desc_readable) return Error::of(kEFail);
  return setup_.desc;
}

MachineAdapters MachineAdapters::builtin() {
  AdapterSetup a;
  a.desc.set_description("desk-cast Emulated GPU");
  a.desc.vendor_id = 0x1AF4;
  a.desc.device_id = 0x1050;
  a.desc.dedicated_video_memory = 256ull << 20;
  a.desc.adapter_luid = Luid{0x1000, 0};
  a.desc.flags = kAdapterFlagNone;
  MachineAdapters m;
  m.adapters.push_back(a);
  return m;
}

namespace {

struct Machine {
  std::mutex mutex;
  MachineAdapters setup = MachineAdapters::builtin();
  std::vector<std::shared_ptr<Adapter>> adapters;

  void rebuild() {
    // Callers hold the mutex, except during first construction. Old Adapter objects live on while
    // a factory or caller still shares them.
    adapters.clear();
    for (const auto& a : setup.adapters) adapters.push_back(std::make_shared<Adapter>(a));
  }
};

Machine& machine() {
  // Built once on first use, which C++ makes thread-safe, and never deleted, so it stays usable
  // while other static objects are destroyed.
  static Machine* m = [] {
    auto* x = new Machine;
    x->rebuild();
    return x;
  }();
  return *m;
}

}  // namespace

MachineAdapters machine_adapters() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return m.setup;
}

void set_machine_adapters(MachineAdapters adapters) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  m.setup = std::move(adapters);
  m.rebuild();
}

std::shared_ptr<Adapter> default_adapter() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  if (m.adapters.empty()) return nullptr;
  return m.adapters.front();
}

// previous_ is read before the body installs the new set. Nested scopes must end in reverse order,
// or the wrong set stays installed.
ScopedMachineAdapters::ScopedMachineAdapters(MachineAdapters adapters) : previous_(machine_adapters()) {
  set_machine_adapters(std::move(adapters));
}

ScopedMachineAdapters::~ScopedMachineAdapters() { set_machine_adapters(std::move(previous_)); }

Result<std::shared_ptr<Factory>> Factory::create() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  // Reads m.setup directly because machine_adapters() would lock the same non-recursive mutex
  // again.
  if (!m.setup.factory_available) return Error::of(kEFail);
  auto f = std::shared_ptr<Factory>(new Factory());
  f->adapters_ = m.adapters;
  f->factory6_ = m.setup.factory6_available;
  f->high_performance_ = m.setup.high_performance_order;
  if (f->high_performance_.empty()) {
    // An empty order becomes 0, 1, 2 and so on, so the preference lookups need no special case.
    for (size_t i = 0; i < f->adapters_.size(); ++i) f->high_performance_.push_back(i);
  }
  return f;
}

Result<std::shared_ptr<Adapter>> Factory::enum_adapters1(uint32_t index) const {
  if (index >= adapters_.size()) return Error::of(kDxgiErrorNotFound);
  return adapters_[index];
}

Result<std::shared_ptr<Adapter>> Factory::enum_adapter_by_gpu_preference(uint32_t index,
                                                                        GpuPreference preference) const {
  if (!factory6_) return Error::of(kENoInterface);
  if (preference == GpuPreference::HighPerformance) {
    // The stored positions are not checked at creation, so a position past the adapters is
    // reported here as not found.
    if (index >= high_performance_.size() || high_performance_[index] >= adapters_.size()) {
      return Error::of(kDxgiErrorNotFound);
    }
    return adapters_[high_performance_[index]];
  }
  if (preference == GpuPreference::MinimumPower) {
    if (index >= high_performance_.size()) return Error::of(kDxgiErrorNotFound);
    // Walks the high-performance order backwards: with {1, 0, 2}, index 0 gives adapter 2 and
    // index 2 gives adapter 1. The check above keeps the subtraction from wrapping.
    size_t pos = high_performance_[high_performance_.size() - 1 - index];
    if (pos >= adapters_.size()) return Error::of(kDxgiErrorNotFound);
    return adapters_[pos];
  }
  return enum_adapters1(index);
}

}  // namespace dc::gfx
