/*
 * Binds libbrotlienc and libbrotlidec apart, each through its own function-local LazyLibrary, so
 * asking for the decoder never opens the encoder. Each accessor fills its table of function
 * pointers once, with QEL_LAZY_FUNCTION against its library, and later calls return that table.
 * The availability checks ask the same LazyLibrary objects, so a check and a later bind share one
 * opened library.
 */
#include "common/brotli_library.h"

#include "common/lazy_library.h"

namespace qel {
namespace {

LazyLibrary& encoder_so() {
  static LazyLibrary library("brotli encoder", "libbrotlienc.so.1");
  return library;
}

LazyLibrary& decoder_so() {
  static LazyLibrary library("brotli decoder", "libbrotlidec.so.1");
  return library;
}

}  // namespace

const BrotliEncoderLibrary& brotli_encoder_library() {
  // A static set by an immediately called lambda: C++ runs it once even under concurrent calls,
  // and if binding throws, the next call tries again.
  static const BrotliEncoderLibrary bound = [] {
    LazyLibrary& so = encoder_so();
    return BrotliEncoderLibrary{
        QEL_LAZY_FUNCTION(so, BrotliEncoderMaxCompressedSize),
        QEL_LAZY_FUNCTION(so, BrotliEncoderCompress),
        QEL_LAZY_FUNCTION(so, BrotliEncoderCreateInstance),
        QEL_LAZY_FUNCTION(so, BrotliEncoderDestroyInstance),
        QEL_LAZY_FUNCTION(so, BrotliEncoderSetParameter),
        QEL_LAZY_FUNCTION(so, BrotliEncoderCompressStream),
        QEL_LAZY_FUNCTION(so, BrotliEncoderIsFinished),
    };
  }();
  return bound;
}

const BrotliDecoderLibrary& brotli_decoder_library() {
  static const BrotliDecoderLibrary bound = [] {
    LazyLibrary& so = decoder_so();
    return BrotliDecoderLibrary{
        QEL_LAZY_FUNCTION(so, BrotliDecoderCreateInstance),
        QEL_LAZY_FUNCTION(so, BrotliDecoderDestroyInstance),
        QEL_LAZY_FUNCTION(so, BrotliDecoderDecompressStream),
        QEL_LAZY_FUNCTION(so, BrotliDecoderGetErrorCode),
        QEL_LAZY_FUNCTION(so, BrotliDecoderErrorString),
    };
  }();
  return bound;
}

bool brotli_encoder_available() { return encoder_so().available(); }
bool brotli_decoder_available() { return decoder_so().available(); }

}  // namespace qel
