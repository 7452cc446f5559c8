// The source listing: screen rows (primary first, numbered), window rows with their icons.
#pragma once

#include "app/control/ports.h"
#include "capture/types.h"

#include <functional>
#include <memory>

namespace dc::control {

using IconOf = std::function<std::shared_ptr<const capture::WindowIcon>(const capture::WindowSource&)>;

// Builds one listing from the two sub-listings; a failed one adds its text to `errors`.
SourceLists build_source_lists(const capture::Result<std::vector<capture::MonitorSource>>& monitors,
                               const capture::Result<std::vector<capture::WindowSource>>& windows,
                               const IconOf& icon_of);

// The image of a shared window icon, made once per icon object for the life of the process.
std::optional<Image> window_icon_image(const std::shared_ptr<const capture::WindowIcon>& icon);

// Lists through the capture layer.
class CaptureSourceLister : public SourceLister {
 public:
  SourceLists list() override;
};

}  // namespace dc::control
