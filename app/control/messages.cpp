/*
 * Gives each message its name for logs and tests by using the index of the variant's active
 * alternative as a position in a fixed table.
 */
#include "app/control/messages.h"

#include <array>

namespace dc::control {

const char* message_name(const Message& m) {
  // The order must match the Message variant exactly. A surplus name fails to compile, but a
  // forgotten one leaves a null pointer at the end and shifts the names after the gap.
  static constexpr std::array<const char*, 58> kNames = {
      "StartLogin", "LoginFinished", "CancelLogin", "CopyLoginUrl", "ReopenBrowser", "SignOut", "AccountRefreshed",
      "RefreshSources", "SourcesListed", "SelectSourceKind", "SelectScreen", "SelectWindow", "SetSendSound",
      "SetGpuMode", "QualityTableFetched", "SelectQuality", "ShowChangePanel", "ApplyChanges",
      "QualityChangeFinished", "SourceChangeFinished", "Pause", "Resume", "PauseFinished", "StartBroadcast",
      "BroadcastStarted", "LiveTick", "StreamEventReceived", "RepublishFinished", "Approve", "Reject",
      "RequestDecisionFinished", "PromptGuestRemoval", "RemoveGuest", "GuestRemoved", "CopyInviteLink",
      "EndBroadcast", "BroadcastStopped", "CloseRequested", "FocusChanged", "CloseStartupWindow",
      "WindowMovedOrResized", "WindowGeometryChanged", "PreviewTick", "PreviewStarted", "PreviewFrameLoaded",
      "StartupFrame", "UpdaterProgress", "RetryUpdate", "CloseApp", "VignetteFrame", "SetVignetteScale",
      "VignetteLoaded", "LoginTick", "DismissReady", "AnimationFrame", "SourceListMeasured", "ViewerRowMeasured",
      "DismissNotice"};
  // SignOut is the sixth alternative, so index 5 gives "SignOut".
  return kNames[m.index()];
}

}  // namespace dc::control
