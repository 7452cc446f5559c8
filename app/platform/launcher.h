// Opening a URL in the user's default browser through the desktop's launcher.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace dc::platform {

// Runs `xdg-open URL` from PATH with an argument vector (no shell) and waits at most `wait` for it.
// Returns none on success, else a text describing why the launcher failed.
std::optional<std::string> open_url(const std::string& url,
                                    std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace dc::platform
