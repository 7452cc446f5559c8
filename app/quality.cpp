/*
 * Reads, checks and stores the table of video qualities per plan, and picks presets from it.
 * Cached text is parsed and then validated, which drops unusable presets and refuses a table that
 * leaves the plan in use with none. The selection functions look only at that plan's row; the
 * default, the preset list and the plan's percentage come from the built-in table when the row is
 * missing. Choices are matched by key rather than by full contents, so they pick up changed bit
 * rates from a new table.
 */
#include "app/quality.h"

#include "app/settings.h"
#include "app/stored_json.h"
#include "base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace dc::quality {
namespace {

constexpr std::string_view kTarget = "app::quality";
constexpr std::uint32_t kMaxQp = 51;

using json::Value;

std::vector<Value> list_of(const Value& v) {
  if (v.kind != Value::Kind::Array) {
    json::fail_at(v, v.kind == Value::Kind::Null ? "invalid type: null, expected a sequence"
                                                 : "invalid type: expected a sequence");
  }
  return v.items;
}

Quality read_quality(const Value& v) {
  json::Record r(v, "Quality", {"width", "height", "fps", "max_bitrate", "min_qp", "max_qp", "server_bitrate"});
  Quality q;
  for (const auto& [k, m] : r.members()) {
    // A null QP limit means the same as leaving it out.
    bool null = m.kind == Value::Kind::Null;
    if (k == "width") q.width = json::as_u32(m);
    else if (k == "height") q.height = json::as_u32(m);
    else if (k == "fps") q.fps = json::as_u32(m);
    else if (k == "max_bitrate") q.max_bitrate = json::as_u64(m);
    else if (k == "min_qp") q.min_qp = null ? std::nullopt : std::optional(json::as_u32(m));
    else if (k == "max_qp") q.max_qp = null ? std::nullopt : std::optional(json::as_u32(m));
    else if (k == "server_bitrate") q.server_bitrate = json::as_u64(m);
  }
  // Checked after the loop because members may come in any order. The QP limits and the server bit
  // rate are optional.
  for (auto key : {"width", "height", "fps", "max_bitrate"})
    if (!r.has(key)) r.missing(key);
  return q;
}

PlanQualities read_plan(const Value& v) {
  json::Record r(v, "PlanQualities", {"plan", "name", "default", "qualities", "max_guests", "p2p_min_pct"});
  PlanQualities p;
  for (const auto& [k, m] : r.members()) {
    if (k == "plan") p.plan = json::as_text(m);
    else if (k == "name") p.name = json::as_text(m);
    else if (k == "default") p.default_key = json::as_text(m);
    else if (k == "qualities") {
      for (const auto& item : list_of(m)) p.qualities.push_back(read_quality(item));
    } else if (k == "max_guests") p.max_guests = json::as_u32(m);
    else if (k == "p2p_min_pct") p.p2p_min_pct = json::as_u32(m);
  }
  // Only these two are required; the other members keep the defaults of the struct when absent.
  if (!r.has("plan")) r.missing("plan");
  if (!r.has("qualities")) r.missing("qualities");
  return p;
}

void write_quality(json::Writer& w, const Quality& q) {
  w.begin_object();
  w.key("width").u64(q.width);
  w.key("height").u64(q.height);
  w.key("fps").u64(q.fps);
  w.key("max_bitrate").u64(q.max_bitrate);
  // Absent limits and a zero server rate are left out of the text instead of being written as null
  // or 0.
  if (q.min_qp) w.key("min_qp").u64(*q.min_qp);
  if (q.max_qp) w.key("max_qp").u64(*q.max_qp);
  if (q.server_bitrate != 0) w.key("server_bitrate").u64(q.server_bitrate);
  w.end_object();
}

// Accepts landscape or square sizes with even sides: 854x480 passes, 1080x1920 fails because it is
// taller than wide. The lower bound on height also bounds the width, which may not be smaller.
bool passes(const Quality& q) {
  return q.height >= 1 && q.width <= 7680 && q.width >= q.height && q.width % 2 == 0 && q.height % 2 == 0 &&
         q.fps >= 1 && q.fps <= 120 && q.max_bitrate >= 100000 && q.max_bitrate <= 100000000;
}

Quality preset(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint64_t rate) {
  Quality q;
  q.width = w;
  q.height = h;
  q.fps = fps;
  q.max_bitrate = rate;
  q.min_qp = 20;
  q.max_qp = kMaxQp;
  return q;
}

// The row must have at least one preset, which row_in_use ensures. An unknown default key selects
// the first preset. The result refers into the row, so it must not outlive it.
const Quality& default_of(const PlanQualities& row) {
  for (const auto& q : row.qualities)
    if (q.key() == row.default_key) return q;
  return row.qualities.front();
}

}  // namespace

// The width is not part of the key: 1920x1080 at 30 fps gives 1080p30, as would any other width of
// that height and rate.
std::string Quality::key() const { return fmt::format("{}p{}", height, fps); }

namespace {

QualityTable read_table(std::string_view bytes) {
  Value v = json::parse(bytes);
  json::Record r(v, "QualityTable", {"plans"});
  QualityTable t;
  for (const auto& [k, m] : r.members())
    if (k == "plans")
      for (const auto& item : list_of(m)) t.plans.push_back(read_plan(item));
  if (!r.has("plans")) r.missing("plans");
  return t;
}

}  // namespace

// The reading helpers report bad input by throwing; this is where that becomes an error value.
Expected<QualityTable, std::string> QualityTable::deserialize(std::string_view bytes) {
  try {
    return read_table(bytes);
  } catch (const json::Error& e) {
    return unexpected(std::string(e.what()));
  }
}

std::string QualityTable::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("plans").begin_array();
  for (const auto& p : plans) {
    w.begin_object();
    w.key("plan").string(p.plan);
    w.key("name").string(p.name);
    w.key("default").string(p.default_key);
    w.key("qualities").begin_array();
    for (const auto& q : p.qualities) write_quality(w, q);
    w.end_array();
    w.key("max_guests").u64(p.max_guests);
    w.key("p2p_min_pct").u64(p.p2p_min_pct);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.text();
}

Expected<QualityTable, std::string> validate_table(QualityTable table) {
  for (auto& row : table.plans) {
    std::vector<Quality> kept;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
    for (auto q : row.qualities) {
      // A limit out of range is dropped rather than clamped, and the preset itself survives.
      if (q.min_qp && *q.min_qp > kMaxQp) q.min_qp.reset();
      if (q.max_qp && *q.max_qp > kMaxQp) q.max_qp.reset();
      // Contradictory limits cancel each other: a minimum of 40 with a maximum of 30 leaves the
      // preset with neither.
      if (q.min_qp && q.max_qp && *q.min_qp > *q.max_qp) {
        q.min_qp.reset();
        q.max_qp.reset();
      }
      if (!passes(q)) continue;
      // The first of several presets with equal size and rate wins, even when their bit rates
      // differ. Rejected presets never get here, so they cannot displace a valid one.
      if (!seen.insert({q.width, q.height, q.fps}).second) continue;
      kept.push_back(q);
    }
    row.qualities = std::move(kept);
  }
  // Other plans may end up empty without harm to the result; only the plan in use must keep a
  // preset.
  for (const auto& row : table.plans) {
    if (row.plan != kPlanInUse) continue;
    if (row.qualities.empty()) break;
    return table;
  }
  return unexpected(fmt::format("sem configurações válidas no plano \"{}\"", kPlanInUse));
}

QualityTable builtin_table() {
  PlanQualities row;
  row.plan = std::string(kPlanInUse);
  row.name = "Grátis";
  row.default_key = "1080p30";
  row.max_guests = 10;
  row.p2p_min_pct = 80;
  row.qualities = {preset(854, 480, 30, 1500000),   preset(854, 480, 60, 2000000),
                   preset(1280, 720, 30, 2500000),  preset(1280, 720, 60, 4000000),
                   preset(1920, 1080, 30, 5000000), preset(1920, 1080, 60, 8000000)};
  QualityTable t;
  t.plans.push_back(std::move(row));
  return t;
}

Quality builtin_default_preset() { return resolve_preset(builtin_table()); }

std::optional<QualityTable> load_cache() {
  auto dir = settings::data_dir();
  if (!dir) return std::nullopt;
  auto bytes = settings::read_file(*dir / kCacheFileName);
  if (!bytes) return std::nullopt;
  auto table = QualityTable::deserialize(*bytes);
  if (!table) {
    log::warn(kTarget, "cache da tabela de qualidade ilegível: {}", table.error());
    return std::nullopt;
  }
  // The file is validated again on loading, since its contents may have changed since it was
  // saved.
  auto valid = validate_table(std::move(table).value());
  if (!valid) {
    log::warn(kTarget, "cache da tabela de qualidade ignorado: {}", valid.error());
    return std::nullopt;
  }
  return std::move(valid).value();
}

Expected<void, std::string> save_cache(const QualityTable& table) {
  auto dir = settings::data_dir();
  if (!dir) return unexpected(std::string("pasta de dados desconhecida"));
  if (auto ec = settings::write_atomic(*dir / kCacheFileName, table.serialize()))
    return unexpected(std::string(settings::error_text(ec)));
  return {};
}

// The pointer refers into the table passed in and is valid only as long as that table. Rows
// without presets are skipped, so callers may take the first preset.
const PlanQualities* row_in_use(const QualityTable& table) {
  for (const auto& row : table.plans)
    if (row.plan == kPlanInUse && !row.qualities.empty()) return &row;
  return nullptr;
}

Quality resolve_preset(const QualityTable& table) {
  if (const auto* row = row_in_use(table)) return default_of(*row);
  // The temporary table lives until the end of this statement, long enough for the preset to be
  // copied into the result.
  return default_of(*row_in_use(builtin_table()));
}

std::optional<Quality> find_by_key(const QualityTable& table, std::string_view key) {
  const auto* row = row_in_use(table);
  if (!row) return std::nullopt;
  for (const auto& q : row->qualities)
    if (q.key() == key) return q;
  return std::nullopt;
}

std::uint32_t plan_entry(const QualityTable& table) {
  const auto* row = row_in_use(table);
  if (!row) return builtin_table().plans.front().p2p_min_pct;
  // Keeps the percentage usable: 0 becomes 1 and 250 becomes 100.
  return std::clamp<std::uint32_t>(row->p2p_min_pct, 1, 100);
}

std::vector<Quality> presets(const QualityTable& table) {
  const auto* row = row_in_use(table);
  if (!row) return builtin_table().plans.front().qualities;
  std::vector<Quality> out;
  // Looked up again by key, so presets sharing a key, such as 1920x1080 and 2560x1080 at 30 fps,
  // both appear as the first one, the same that choosing the key would give. The lookup cannot
  // fail, as the key comes from this very row.
  for (const auto& q : row->qualities) out.push_back(*find_by_key(table, q.key()));
  return out;
}

// Only a choice made by the user is kept, and only while its key still exists; otherwise the new
// table's default applies.
Quality reselect(const QualityTable& table, const Quality& selected, bool chosen_by_user) {
  if (chosen_by_user)
    if (auto found = find_by_key(table, selected.key())) return *found;
  return resolve_preset(table);
}

// A pending choice that the new table no longer offers falls back to the quality in use, not to
// the plan's default.
Quality repending(const QualityTable& table, const Quality& pending, const Quality& in_use) {
  if (auto found = find_by_key(table, pending.key())) return *found;
  return in_use;
}

}  // namespace dc::quality
