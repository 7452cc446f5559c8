// Pictures drawn once and kept for reuse, least recently used dropped first.
#pragma once

#include <QImage>

#include <cstddef>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace dc::gui {

// Painting on a picture leaves Qt's paint engine attached to it, with its buffers, for as long as the picture
// lives: for a small icon they take ten times its pixels. A painted picture to keep is copied without them.
inline QImage without_paint_engine(const QImage& painted) { return painted.copy(); }

// Keeps at most `max_count` pictures and, beyond the newest one, at most `max_bytes` of pixels. Safe on any
// thread; a found picture is a cheap shared copy.
template <class Key>
class PictureCache {
 public:
  explicit PictureCache(std::size_t max_count, std::size_t max_bytes = std::numeric_limits<std::size_t>::max())
      : max_count_(max_count), max_bytes_(max_bytes) {}

  std::optional<QImage> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
  }

  void put(const Key& key, QImage image) {
    std::lock_guard lock(mutex_);
    if (map_.count(key)) return;
    order_.push_front(key);
    bytes_ += std::size_t(image.sizeInBytes());
    map_.emplace(key, std::make_pair(std::move(image), order_.begin()));
    while (map_.size() > 1 && (map_.size() > max_count_ || bytes_ > max_bytes_)) {
      auto last = map_.find(order_.back());
      bytes_ -= std::size_t(last->second.first.sizeInBytes());
      map_.erase(last);
      order_.pop_back();
    }
  }

 private:
  const std::size_t max_count_, max_bytes_;
  std::mutex mutex_;
  std::list<Key> order_;
  std::map<Key, std::pair<QImage, typename std::list<Key>::iterator>> map_;
  std::size_t bytes_ = 0;
};

}  // namespace dc::gui
