/*
 * Turns an error's kind into its message, filling in the two stored numbers where the kind uses
 * them and passing free text through unchanged.
 */
#include "encoder/error.h"

#include <fmt/format.h>

namespace dc::encoder {

std::string EncoderError::text() const {
  switch (kind) {
    case Kind::NoHardwareEncoder: return "nenhum codificador H.264 por hardware disponível";
    case Kind::Unsupported: return "codificação por hardware não suportada neste sistema";
    case Kind::NoSuchEncoder: return fmt::format("codificador {} não existe (há {})", a, b);
    case Kind::OtherAdapter: return "o codificador é de outra placa de vídeo";
    case Kind::BadFrameSize: return fmt::format("tamanho de quadro inválido: esperado {} bytes, recebido {}", a, b);
    case Kind::Other: return message;
  }
  // Reached only if kind holds a value outside the enumeration, since the cases above cover it
  // fully.
  return message;
}

}  // namespace dc::encoder
