// Adapters and their enumeration, shaped like DXGI (factory, adapter descriptions, GPU preference).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/result.h"

namespace dc::gfx {

// Locally unique identifier of an adapter.
struct Luid {
  uint32_t low_part = 0;
  int32_t high_part = 0;
  bool operator==(const Luid&) const = default;
};

inline constexpr uint32_t kAdapterFlagNone = 0;
inline constexpr uint32_t kAdapterFlagRemote = 1;
inline constexpr uint32_t kAdapterFlagSoftware = 2;

enum class GpuPreference : uint32_t { Unspecified = 0, MinimumPower = 1, HighPerformance = 2 };

// The adapter's description record (DXGI_ADAPTER_DESC1).
struct AdapterDesc {
  std::array<char16_t, 128> description{};  // NUL-padded UTF-16
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint32_t sub_sys_id = 0;
  uint32_t revision = 0;
  uint64_t dedicated_video_memory = 0;
  uint64_t dedicated_system_memory = 0;
  uint64_t shared_system_memory = 0;
  Luid adapter_luid;
  uint32_t flags = kAdapterFlagNone;

  // Fills `description` from UTF-8 text (cut at 127 units).
  void set_description(std::string_view utf8);
  // The description decoded (invalid units become U+FFFD), trailing NULs removed.
  std::string description_utf8() const;
};

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

// How a machine's adapter behaves (tests inject several).
struct AdapterSetup {
  AdapterDesc desc;
  bool desc_readable = true;         // GetDesc1 succeeds
  bool answers_adapter = true;       // answers IDXGIAdapter
  bool device_creation_fails = false;  // D3D11CreateDevice refuses this adapter
};

// One adapter of the machine.
class Adapter {
 public:
  explicit Adapter(AdapterSetup setup) : setup_(std::move(setup)) {}
  Result<AdapterDesc> get_desc1() const;
  Result<AdapterDesc> get_desc() const { return get_desc1(); }
  // False when the adapter does not answer IDXGIAdapter.
  bool answers_adapter_interface() const { return setup_.answers_adapter; }
  const AdapterSetup& setup() const { return setup_; }

 private:
  AdapterSetup setup_;
};

// The machine's adapters as the factory sees them.
struct MachineAdapters {
  std::vector<AdapterSetup> adapters;  // system order (EnumAdapters1)
  // Positions in `adapters` in high-performance order; empty means system order.
  std::vector<size_t> high_performance_order;
  bool factory_available = true;   // CreateDXGIFactory1 succeeds
  bool factory6_available = true;  // the factory answers IDXGIFactory6

  // One hardware adapter: "desk-cast Emulated GPU", vendor 0x1AF4, LUID {0x1000, 0}.
  static MachineAdapters builtin();
};

class Factory {
 public:
  // CreateDXGIFactory1: a snapshot of the machine's adapters.
  static Result<std::shared_ptr<Factory>> create();

  // EnumAdapters1: adapter `index` in system order; kDxgiErrorNotFound past the end.
  Result<std::shared_ptr<Adapter>> enum_adapters1(uint32_t index) const;
  // False when the factory does not answer IDXGIFactory6.
  bool has_factory6() const { return factory6_; }
  // EnumAdapterByGpuPreference (IDXGIFactory6); kENoInterface without it.
  Result<std::shared_ptr<Adapter>> enum_adapter_by_gpu_preference(uint32_t index, GpuPreference preference) const;

 private:
  std::vector<std::shared_ptr<Adapter>> adapters_;
  std::vector<size_t> high_performance_;
  bool factory6_ = true;
};

// The adapters every new factory and default device see.
MachineAdapters machine_adapters();
void set_machine_adapters(MachineAdapters adapters);
// The default adapter (first in system order), or none.
std::shared_ptr<Adapter> default_adapter();

// Test helper: replaces the machine's adapters while it lives.
class ScopedMachineAdapters {
 public:
  explicit ScopedMachineAdapters(MachineAdapters adapters);
  ~ScopedMachineAdapters();
  ScopedMachineAdapters(const ScopedMachineAdapters&) = delete;
  ScopedMachineAdapters& operator=(const ScopedMachineAdapters&) = delete;

 private:
  MachineAdapters previous_;
};

}  // namespace dc::gfx
