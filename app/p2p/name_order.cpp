// The order of viewer names: by their full Unicode lower-case forms, compared byte by byte.
// Kept apart from the WebRTC headers (Qt's keywords clash with theirs).
#include <QString>

#include <string>

namespace dc::p2p {

namespace {
std::string lower(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}
}  // namespace

bool viewer_name_order(const std::string& a, const std::string& b) {
  return lower(a) < lower(b);  // std::string compares as unsigned bytes
}

}  // namespace dc::p2p
