// Image and SVG handles: cheap shared references to pixels or an SVG document, each with its own identity.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "gui/look.h"

namespace dc::gui {

// Width, height and RGBA pixels (8 bits per channel, straight alpha, rows top to bottom, no padding).
// The identity comes from a process-wide counter; copies share pixels and identity.
class ImageHandle {
 public:
  ImageHandle() = default;
  // Pixels must hold width × height × 4 bytes; otherwise the handle is empty.
  static ImageHandle from_rgba(int width, int height, std::vector<std::uint8_t> pixels);
  // The same over pixels shared with the caller, not copied. An opaque picture (every alpha 255) needs no
  // premultiplying.
  static ImageHandle from_shared_rgba(int width, int height, std::shared_ptr<const std::vector<std::uint8_t>> pixels,
                                      bool opaque);

  std::uint64_t id() const;
  int width() const;
  int height() const;
  bool empty() const { return !data_; }
  bool opaque() const;  // made as opaque: every alpha 255
  const std::vector<std::uint8_t>& pixels() const;
  // The picture ready for drawing (premultiplied); made once, on whichever thread asks first.
  const QImage& prepared() const;
  // The picture ready for drawing into `device` pixels. A picture shown at well under its own size is
  // filtered down to that size first (the last such picture is kept): drawing a large picture small
  // then reads and converts only the pixels it needs, and looks smoother than sampling it.
  QImage prepared_for(QSize device) const;

 private:
  struct Data;
  std::shared_ptr<Data> data_;
};

// Prepares the picture for drawing ahead of time; safe on any thread.
void prepare(const ImageHandle& image);

class SvgHandle {
 public:
  SvgHandle() = default;
  static SvgHandle from_bytes(QByteArray bytes);
  static SvgHandle from_text(std::string_view text) { return from_bytes(QByteArray(text.data(), qsizetype(text.size()))); }

  std::uint64_t id() const { return data_ ? data_->id : 0; }
  const QByteArray& bytes() const;
  // The size the document declares (its width and height), 16 × 16 when it declares none.
  QSizeF natural_size() const { return data_ ? data_->natural : QSizeF(); }
  bool empty() const { return !data_; }

  // The document drawn into a premultiplied ARGB picture of the given device size; with a fill, every
  // painted pixel takes that colour (the glyph's own alpha is kept). Results are cached.
  QImage rasterize(int width, int height, std::optional<Color> fill) const;

 private:
  struct Data {
    std::uint64_t id;
    QByteArray bytes;
    QSizeF natural;
  };
  std::shared_ptr<const Data> data_;
};

std::uint64_t next_handle_id();

}  // namespace dc::gui
