// Quality presets: the table's records, validation, the built-in table, the cache file and the lookups.
#pragma once

#include "app/expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace dc::quality {

struct Quality {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t max_bitrate = 0;
  std::optional<std::uint32_t> min_qp;
  std::optional<std::uint32_t> max_qp;
  std::uint64_t server_bitrate = 0;  // 0: none

  // Height, "p", frame rate: 720p30.
  std::string key() const;
  bool operator==(const Quality&) const = default;
};

struct PlanQualities {
  std::string plan;
  std::string name;
  std::string default_key;  // the key `default`
  std::vector<Quality> qualities;
  std::uint32_t max_guests = 5;
  std::uint32_t p2p_min_pct = 50;
  bool operator==(const PlanQualities&) const = default;
};

struct QualityTable {
  std::vector<PlanQualities> plans;
  bool operator==(const QualityTable&) const = default;

  // Exactly one JSON value; the failure is the reader's text (with line and column).
  static Expected<QualityTable, std::string> deserialize(std::string_view bytes);
  // The cache file's pretty layout.
  std::string serialize() const;
};

// The `plan` identifier of the row the application works with (also the built-in row's).
inline constexpr std::string_view kPlanInUse = "free";
inline constexpr std::string_view kCacheFileName = "qualidades.json";

// Normalises quantiser limits, drops bad and repeated presets; refuses the table when the row in use keeps none.
Expected<QualityTable, std::string> validate_table(QualityTable table);

QualityTable builtin_table();
Quality builtin_default_preset();

// The validated cache, or none (an unreadable or refused cache is logged as a warning).
std::optional<QualityTable> load_cache();
// Writes "qualidades.json" atomically; "pasta de dados desconhecida" without a data folder.
Expected<void, std::string> save_cache(const QualityTable& table);

// The first row with the plan in use that has presets, or none.
const PlanQualities* row_in_use(const QualityTable& table);
Quality resolve_preset(const QualityTable& table);
std::optional<Quality> find_by_key(const QualityTable& table, std::string_view key);
std::uint32_t plan_entry(const QualityTable& table);
std::vector<Quality> presets(const QualityTable& table);

// The selection after the table changed: the user's choice by its key when the table still has it,
// else the table's default preset.
Quality reselect(const QualityTable& table, const Quality& selected, bool chosen_by_user);
// A live broadcast's pending preset after the table changed: by its key, else the preset in use.
Quality repending(const QualityTable& table, const Quality& pending, const Quality& in_use);

}  // namespace dc::quality
