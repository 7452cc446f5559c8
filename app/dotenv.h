// Reads the environment file ".env" (working folder, else beside the program) into the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dc::dotenv {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> pairs;  // in file order
  std::vector<std::string> warnings;                       // whole lines, without the line break
};

// Parses the file's text; `path` names the file in warnings.
Parsed parse(std::string_view text, std::string_view path);

// The working folder's ".env", then the one beside the program's executable.
std::vector<std::filesystem::path> candidates();

// Processes the first candidate that reads as UTF-8: warnings to standard error, then every pair whose
// variable is not present yet. Returns the path of that file.
std::optional<std::filesystem::path> load_from(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> load();

}  // namespace dc::dotenv
