/*
 * Builds a capture error's display text by putting a Portuguese prefix for its kind before the
 * payload.
 */
#include "capture/types.h"

namespace dc::capture {

std::string CaptureError::display() const {
  switch (kind_) {
    case Kind::Unsupported: return "captura não suportada nesta plataforma: " + text_;
    case Kind::NotFound: return "não encontrado: " + text_;
    case Kind::System: return "falha do sistema: " + text_;
  }
  return text_;
}

}  // namespace dc::capture
