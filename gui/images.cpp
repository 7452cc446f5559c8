/*
 * Turns raw RGBA pixels and SVG documents into QImages ready for painting, each held in a data
 * block behind a handle. A pixel picture is checked on creation, put into a drawable format once
 * on first need, and filtered down when the target is clearly smaller. SVG pictures are rasterised
 * per size and fill colour, then kept in one cache under the handle's id.
 */
#include "gui/images.h"

#include "gui/picture_cache.h"

#include <QPainter>
#include <QSvgRenderer>

#include "libyuv/convert_argb.h"
#include "libyuv/scale_argb.h"

#include <atomic>
#include <mutex>
#include <tuple>

namespace dc::gui {

// The fields up to opaque are set before the handle is returned and only read afterwards. The once
// flag guards prepared and the mutex guards reduced, so threads can share one picture.
struct ImageHandle::Data {
  std::uint64_t id;
  int width, height;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  bool opaque = false;
  std::once_flag once;
  QImage prepared;
  std::mutex mu;
  QImage reduced;  // the last picture filtered down to a smaller size
};

// Counting starts at 1, which leaves 0 for an empty image handle.
std::uint64_t next_handle_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

ImageHandle ImageHandle::from_rgba(int width, int height, std::vector<std::uint8_t> pixels) {
  return from_shared_rgba(width, height, std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), false);
}

// The opaque flag is taken on the caller's word: the alpha bytes are not checked, and prepared()
// then ignores them.
ImageHandle ImageHandle::from_shared_rgba(int width, int height,
                                          std::shared_ptr<const std::vector<std::uint8_t>> pixels, bool opaque) {
  ImageHandle h;
  // A 2x2 picture needs exactly 16 bytes; any mismatch yields an empty handle. The casts come
  // before the product so that it is not computed in int.
  if (!pixels || width <= 0 || height <= 0 || pixels->size() != std::size_t(width) * std::size_t(height) * 4)
    return h;
  h.data_ = std::make_shared<Data>();
  h.data_->id = next_handle_id();
  h.data_->width = width;
  h.data_->height = height;
  h.data_->pixels = std::move(pixels);
  h.data_->opaque = opaque;
  return h;
}

std::uint64_t ImageHandle::id() const { return data_ ? data_->id : 0; }
int ImageHandle::width() const { return data_ ? data_->width : 0; }
int ImageHandle::height() const { return data_ ? data_->height : 0; }
bool ImageHandle::opaque() const { return data_ && data_->opaque; }

const std::vector<std::uint8_t>& ImageHandle::pixels() const {
  static const std::vector<std::uint8_t> none;
  return data_ ? *data_->pixels : none;
}

const QImage& ImageHandle::prepared() const {
  static const QImage none;
  if (!data_) return none;
  Data& d = *data_;
  std::call_once(d.once, [&d] {
    // An opaque picture is drawn from the shared pixels as they are; the handle keeps them alive.
    const uchar* bytes = d.pixels->data();
    if (d.opaque) {
      d.prepared = QImage(bytes, d.width, d.height, d.width * 4, QImage::Format_RGBX8888);
    } else {
      // The conversion makes a copy with colours multiplied by alpha, so this picture no longer
      // refers to the shared bytes.
      d.prepared = QImage(bytes, d.width, d.height, d.width * 4, QImage::Format_RGBA8888)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
  });
  return d.prepared;
}

QImage ImageHandle::prepared_for(QSize device) const {
  if (!data_) return {};
  Data& d = *data_;
  // Reduced only when well under the picture's size on both sides; a slight shrink is left to the painter.
  const bool reduce = device.width() > 0 && device.height() > 0 && device.width() * 4 <= d.width * 3 &&
                      device.height() * 4 <= d.height * 3;
  if (!reduce) return prepared();
  // Held through the filtering, so a second caller waits and finds the result. prepared() does not
  // take this mutex, so calling it below cannot deadlock.
  std::lock_guard lock(d.mu);
  // Only one size is kept: alternating between two sizes filters again each time.
  if (d.reduced.size() == device) return d.reduced;
  // Filtered on premultiplied pixels, so transparent pixels lend no colour to their neighbours. The
  // filter works per byte, whatever the channel order.
  const QImage& source = prepared();
  QImage out(device, source.format());
  if (out.isNull()) return prepared();
  libyuv::ARGBScale(source.constBits(), int(source.bytesPerLine()), d.width, d.height, out.bits(),
                    int(out.bytesPerLine()), device.width(), device.height(), libyuv::kFilterBox);
  if (d.opaque) {
    // The painter's fast paths take its own pixel order: RGBA bytes become BGRA, in place.
    libyuv::ABGRToARGB(out.constBits(), int(out.bytesPerLine()), out.bits(), int(out.bytesPerLine()),
                       device.width(), device.height());
    // Only the format label changes, to match the bytes just swapped; without it red and blue
    // would be exchanged.
    out.reinterpretAsFormat(QImage::Format_RGB32);
  }
  d.reduced = std::move(out);
  return d.reduced;
}

void prepare(const ImageHandle& image) { (void)image.prepared(); }

SvgHandle SvgHandle::from_bytes(QByteArray bytes) {
  SvgHandle h;
  QSvgRenderer renderer(bytes);
  // An unreadable document, or one without a size, counts as 16x16.
  QSizeF natural = renderer.isValid() ? QSizeF(renderer.defaultSize()) : QSizeF();
  if (natural.isEmpty()) natural = QSizeF(16, 16);
  h.data_ = std::make_shared<const Data>(Data{next_handle_id(), std::move(bytes), natural});
  return h;
}

const QByteArray& SvgHandle::bytes() const {
  static const QByteArray none;
  return data_ ? data_->bytes : none;
}

namespace {

// Rasterised SVG pictures.
using SvgKey = std::tuple<std::uint64_t, int, int, std::uint32_t, bool>;
using SvgCache = PictureCache<SvgKey>;

SvgCache& svg_cache() {
  static SvgCache cache(256);
  return cache;
}

}  // namespace

QImage SvgHandle::rasterize(int width, int height, std::optional<Color> fill) const {
  if (!data_ || width <= 0 || height <= 0) return {};
  // The last field keeps "no fill" apart from a fill whose packed value is 0.
  SvgKey key{data_->id, width, height, fill ? fill->rgba8() : 0u, fill.has_value()};
  if (auto hit = svg_cache().find(key)) return *hit;
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, and the drawing may not cover them all.
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is cached and returned.
    QSvgRenderer renderer(data_->bytes);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    if (renderer.isValid()) renderer.render(&p, QRectF(0, 0, width, height));
    if (fill) {
      // SourceIn keeps the drawn shape's alpha and replaces its colours: under an opaque fill, an
      // edge pixel of alpha 128 becomes the fill colour at alpha 128.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(image.rect(), fill->to_qcolor());
    }
  }
  svg_cache().put(key, without_paint_engine(image));
  return image;
}

}  // namespace dc::gui
