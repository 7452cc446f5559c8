/*
 * Turns the model into animation state in two stages, selection and switches first, then the
 * screen fade; while Live it also updates the request cards, viewer rows and caption buttons.
 * Changes are found by comparing the model with what the previous run left in App, such as the
 * switch target, the displayed preset and the last highlight index, so each old value has to be
 * read before it is overwritten. Cards and rows whose request or guest has gone stay in their
 * lists, marked as leaving, until their exit time has passed.
 */
#include "app/control/post_step.h"

#include <algorithm>

namespace dc::control {
namespace {

// Guest identities carry this prefix, while the removal set, the removal prompt and the height
// keys hold the bare id.
constexpr const char* kGuestPrefix = "guest-";

// Stage 1: selection, list transition, quality marker, highlight and switches.
void view_state(App& app) {
  const Instant now = app.now();

  // 1. Where the selection sits in the shown list.
  const auto& list = app.show_windows ? app.sources.windows : app.sources.screens;
  const auto& sel = app.selection();
  std::optional<SelectionIdentity> identity;
  bool found = false;
  std::size_t index = 0;
  if (sel) {
    identity = SelectionIdentity{sel->target};
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].target == sel->target) {
        found = true;
        index = i;
        break;
      }
  }

  // 2. The source list's switch animation.
  const bool kind_switched = app.show_windows != app.kind_switch.target();
  auto& t = app.list_transition;
  // kind_switch still holds the kind of the previous run because it is retargeted in step 5;
  // retargeting it earlier would hide the switch from steps 2 and 4.
  if (kind_switched) {
    t.phase = ListTransition::Phase::FadingOut;
    t.began = now;
    t.height_before = app.list_height;
    // There are two kinds, so the list fading out is the opposite of the one now shown.
    t.windows_before = !app.show_windows;
  } else if (t.phase != ListTransition::Phase::Done && now - t.began >= list_transition_length(shown_rows(app))) {
    t.phase = ListTransition::Phase::Done;
  }

  // 3. The marker's position before the displayed preset changes.
  const quality::Quality& wanted = wanted_quality(app);
  const bool preset_changed = !(wanted == app.displayed_quality);
  // Computed from the old displayed preset, so a marker caught in mid-glide starts its next glide
  // from where it stands.
  if (preset_changed) app.quality_marker_cell = selected_quality_marker(app, quality::presets(app.quality_table), now);

  // 4. The sliding highlight of the chosen row.
  auto& h = app.selection_highlight;
  if (kind_switched) {
    // A row index of one list means nothing in the other, so the highlight is put to rest instead
    // of gliding between lists.
    h.transition.rest(true);
    h.start_position.reset();
    h.change_index.reset();
    h.change_at.reset();
  } else if ((found && h.found && index == h.index) || (!found && !h.found)) {
    // Unchanged.
  } else {
    if (h.found) {
      // h.index is still the old row here. A glide from row 1 to row 4 interrupted at v = 0.5
      // gives 1 + 0.5 * (4 - 1) = 2.5 as the new start, so the highlight does not jump.
      double start = h.start_position.value_or(static_cast<double>(h.index));
      double v = h.transition.value(now);
      h.start_position = start + v * (static_cast<double>(h.index) - start);
    } else {
      h.start_position.reset();
    }
    h.transition.restart(0.0, true, now);
    // A new listing can move the same source to another row: the highlight then glides, but no
    // change of choice is recorded.
    if (h.last_identity && !(identity && *identity == *h.last_identity)) {
      h.change_index = index;
      h.change_at = found ? std::optional<Instant>(now) : std::nullopt;
    }
  }
  h.found = found;
  h.index = index;
  h.last_identity = identity;

  // 5. Switches.
  app.kind_switch.retarget(app.show_windows, now);
  app.sound_switch.retarget(app.send_sound, now);
  app.gpu_switch.retarget(wanted_hardware(app), now);

  // 6. The quality marker follows the wanted preset.
  if (preset_changed) {
    app.previous_quality = app.displayed_quality;
    app.displayed_quality = wanted;
    app.quality_marker.restart(0.0, true, now);
  }
}

// Stage 2: the screen and its cross-fade.
void screen_state(App& app) {
  const Instant now = app.now();
  Screen s = screen_of(app);
  if (s != app.screen) {
    // This copy dates from an earlier run, as app.login may already be gone when the screen
    // changes. The refresh below must stay after this point, or the fade would lose what the
    // outgoing screen showed.
    std::optional<LoginSnapshot> snapshot = app.screen == Screen::Main ? std::nullopt : app.login_snapshot;
    app.screen_fade = ScreenFade{app.screen, s, now, snapshot};
    app.screen = s;
  } else if (app.screen_fade && now - app.screen_fade->at >= kScreenFade) {
    app.screen_fade.reset();
  }
  if (app.login) app.login_snapshot = LoginSnapshot{app.login->url, app.login->started, app.login->copied};
  else app.login_snapshot.reset();
}

// Merges by id: known cards are refreshed in place and keep their position, new requests go to the
// end, and cards without a pending request start leaving.
void request_cards(LiveBroadcast& live, Instant now) {
  for (const auto& r : live.pending_requests) {
    auto card = std::find_if(live.request_cards.begin(), live.request_cards.end(),
                             [&](const RequestCard& c) { return c.id == r.id; });
    if (card == live.request_cards.end()) {
      live.request_cards.push_back(RequestCard{r.id, r.name, r.created_at, r.status, r.online, r.path, now, std::nullopt});
      continue;
    }
    card->name = r.name;
    card->created_at = r.created_at;
    card->status = r.status;
    card->online = r.online;
    card->path = r.path;
    // A request that returns during its card's exit takes the same card back, with a new entry
    // time.
    if (card->leaving) {
      card->leaving.reset();
      card->appeared = now;
    }
  }
  for (auto& c : live.request_cards) {
    if (c.leaving) continue;
    bool pending = std::any_of(live.pending_requests.begin(), live.pending_requests.end(),
                               [&](const backend::JoinRequest& r) { return r.id == c.id; });
    if (!pending) c.leaving = now;
  }
  // A card marked at 1000 ms is still kept at 1519 ms and goes in the first run from 1520 ms on.
  std::erase_if(live.request_cards, [&](const RequestCard& c) { return c.leaving && now - *c.leaving >= kCardLeave; });
}

// The same merge as for the cards, but against visible_guests, so a row starts leaving once its
// guest is in removing_guests, even while the status still lists that guest. Without a status, all
// rows leave.
void viewer_rows(LiveBroadcast& live, Instant now) {
  std::vector<Guest> guests = visible_guests(live);
  for (const auto& g : guests) {
    auto row = std::find_if(live.viewer_rows.begin(), live.viewer_rows.end(),
                            [&](const ViewerRow& r) { return r.identity == g.identity; });
    if (row == live.viewer_rows.end()) {
      ViewerRow fresh;
      fresh.identity = g.identity;
      fresh.name = g.name;
      fresh.appeared = now;
      live.viewer_rows.push_back(std::move(fresh));
      continue;
    }
    row->name = g.name;
    if (row->leaving) {
      row->leaving.reset();
      row->appeared = now;
      row->prompt.rest(false);
    }
  }
  for (auto& r : live.viewer_rows) {
    if (r.leaving) continue;
    bool shown = std::any_of(guests.begin(), guests.end(), [&](const Guest& g) { return g.identity == r.identity; });
    if (!shown) {
      r.leaving = now;
      continue;
    }
    // The prompt id "42" opens the row "guest-42".
    bool open = live.removal_prompt && r.identity == kGuestPrefix + *live.removal_prompt;
    r.prompt.retarget(open, now);
  }
  std::erase_if(live.viewer_rows, [&](const ViewerRow& r) { return r.leaving && now - *r.leaving >= kRowLeave; });
  // Runs after the rows are erased, so a height is kept through its row's exit and dropped
  // together with it.
  std::erase_if(live.viewer_heights, [&](const auto& entry) {
    std::string identity = kGuestPrefix + entry.first;
    return std::none_of(live.viewer_rows.begin(), live.viewer_rows.end(),
                        [&](const ViewerRow& r) { return r.identity == identity; });
  });
}

// The host's own pause can be continued from the button; under any other pause reason it is hidden
// and disabled. The pending flags change the caption and disable the button until they clear.
void caption_buttons(LiveBroadcast& live, const TextMeasure* text, Instant now) {
  bool enabled = !live.pause_pending && !live.source_change_pending && !live.ending;
  std::optional<PauseReason> paused = live.status ? live.status->paused : std::nullopt;
  if (!paused) {
    caption_button_update(live.pause_button, text, live.pause_pending ? "Pausando..." : "Pausar", false, true, enabled,
                          now);
  } else if (*paused == PauseReason::Host) {
    caption_button_update(live.pause_button, text, live.pause_pending ? "Continuando..." : "Continuar", true, true,
                          enabled, now);
  } else {
    caption_button_update(live.pause_button, text, "Continuar", true, false, false, now);
  }
  caption_button_update(live.end_button, text, live.ending ? "Encerrando..." : "Encerrar", false, true, !live.ending,
                        now);
}

CaptionButton::Values targets(const TextMeasure* text, const std::string& caption, bool accent, bool visible,
                              bool enabled) {
  CaptionButton::Values v;
  // A hidden button glides to width 0. A caption measuring 50 gives 79, and without a text measure
  // the width is 29.
  v.width = visible ? (text ? text->width(caption, 13, accent) : 0.0) + 29.0 : 0.0;
  v.accent = accent ? 1 : 0;
  v.opacity = visible ? 1 : 0;
  v.enabled = enabled ? 1 : 0;
  return v;
}

}  // namespace

Screen screen_of(const App& app) {
  if (!app.session) return app.login ? Screen::WaitingForBrowser : Screen::SignedOut;
  return app.ready_since ? Screen::Ready : Screen::Main;
}

// The reference points into App or its live broadcast, so it must not be kept beyond them.
const quality::Quality& wanted_quality(const App& app) {
  if (app.phase == BroadcastPhase::Live && app.live) return app.live->pending_quality;
  return app.selected_quality;
}

// The VP8 choice overrides the GPU wish: with both set, the result is false.
bool wanted_hardware(const App& app) {
  if (app.phase == BroadcastPhase::Live && app.live) return app.live->pending_use_gpu && !app.live->pending_codec_vp8;
  return app.use_gpu && !app.codec_vp8;
}

// Four rows give 4 * 25 + 220 = 320, plus 90, so 410 ms; an empty list counts as one row and takes
// 335 ms.
Duration list_transition_length(std::size_t rows) {
  auto n = static_cast<std::int64_t>(std::max<std::size_t>(rows, 1));
  return std::max(milliseconds(n * 25 + 220), milliseconds(200)) + milliseconds(90);
}

std::size_t shown_rows(const App& app) { return (app.show_windows ? app.sources.windows : app.sources.screens).size(); }

// Presets fill a grid of three columns row by row, so index 4 is column 1, row 1. From a saved
// start of (0, 0), q = 0.5 puts the marker at (0.5, 0.5); without a saved start it stands on its
// target.
std::optional<App::Cell> selected_quality_marker(const App& app, const std::vector<quality::Quality>& offered,
                                                 Instant now) {
  if (offered.empty()) return std::nullopt;
  auto it = std::find(offered.begin(), offered.end(), app.displayed_quality);
  if (it == offered.end()) return std::nullopt;
  auto index = static_cast<std::size_t>(it - offered.begin());
  App::Cell target{static_cast<double>(index % 3), static_cast<double>(index / 3)};
  App::Cell start = app.quality_marker_cell.value_or(target);
  double q = app.quality_marker.value(now);
  return App::Cell{start.column + (target.column - start.column) * q, start.row + (target.row - start.row) * q};
}

// One eased fraction drives all four values: a width going from 100 to 60 reads 80 when e is 0.5.
CaptionButton::Values CaptionButton::current(Instant now) const {
  double e = ease_out_cubic(progress(now - changed, kCaptionGlide));
  return Values{from.width + (target.width - from.width) * e, from.accent + (target.accent - from.accent) * e,
                from.opacity + (target.opacity - from.opacity) * e, from.enabled + (target.enabled - from.enabled) * e};
}

CaptionButton caption_button_new(const TextMeasure* text, std::string caption, bool accent, bool visible,
                                 bool enabled, Instant now) {
  CaptionButton b;
  b.target = targets(text, caption, accent, visible, enabled);
  b.from = b.target;
  b.caption = std::move(caption);
  b.accent = accent;
  b.visible = visible;
  b.enabled = enabled;
  // Both times lie one full glide in the past, so a new button starts out settled.
  b.changed = now - kCaptionGlide;
  b.text_changed = now - kCaptionGlide;
  return b;
}

void caption_button_update(CaptionButton& b, const TextMeasure* text, const std::string& caption, bool accent,
                           bool visible, bool enabled, Instant now) {
  // caption_buttons calls this in each live run; without the early return every message would
  // restart the glide.
  if (b.accent == accent && b.visible == visible && b.enabled == enabled && b.caption == caption) return;
  // current reads from, target and changed, so it has to run before they are replaced.
  b.from = b.current(now);
  b.target = targets(text, caption, accent, visible, enabled);
  if (b.caption != caption) b.text_changed = now;
  b.changed = now;
  b.caption = caption;
  b.accent = accent;
  b.visible = visible;
  b.enabled = enabled;
}

// The identity "guest-42" matches the id "42"; an identity without the prefix never matches.
bool is_known_guest(const std::set<std::string>& ids, const std::string& identity) {
  std::string_view prefix = kGuestPrefix;
  if (!identity.starts_with(prefix)) return false;
  return ids.count(identity.substr(prefix.size())) > 0;
}

std::vector<Guest> visible_guests(const LiveBroadcast& live) {
  std::vector<Guest> out;
  if (!live.status) return out;
  for (const auto& g : live.status->guests)
    if (!is_known_guest(live.removing_guests, g.identity)) out.push_back(g);
  return out;
}

void post_step(App& app) {
  view_state(app);
  screen_state(app);
  if (app.phase == BroadcastPhase::Live && app.live) {
    const Instant now = app.now();
    request_cards(*app.live, now);
    viewer_rows(*app.live, now);
    caption_buttons(*app.live, app.ports.text.get(), now);
  }
}

}  // namespace dc::control
