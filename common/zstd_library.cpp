#include "common/zstd_library.h"

#include "common/lazy_library.h"

namespace qel {
namespace {

LazyLibrary& zstd_so() {
  static LazyLibrary library("zstd", "libzstd.so.1");
  return library;
}

}  // namespace

const ZstdLibrary& zstd_library() {
  // A failed binding raises out of the initialiser, so a later call tries
  // again (and fails again at once: the library is opened only once).
  static const ZstdLibrary bound = [] {
    LazyLibrary& so = zstd_so();
    return ZstdLibrary{
        QEL_LAZY_FUNCTION(so, ZSTD_isError),
        QEL_LAZY_FUNCTION(so, ZSTD_getErrorName),
        QEL_LAZY_FUNCTION(so, ZSTD_getErrorCode),
        QEL_LAZY_FUNCTION(so, ZSTD_maxCLevel),
        QEL_LAZY_FUNCTION(so, ZSTD_compressBound),
        QEL_LAZY_FUNCTION(so, ZSTD_compress),
        QEL_LAZY_FUNCTION(so, ZSTD_createCCtx),
        QEL_LAZY_FUNCTION(so, ZSTD_freeCCtx),
        QEL_LAZY_FUNCTION(so, ZSTD_CCtx_reset),
        QEL_LAZY_FUNCTION(so, ZSTD_CCtx_setParameter),
        QEL_LAZY_FUNCTION(so, ZSTD_compress2),
        QEL_LAZY_FUNCTION(so, ZSTD_getFrameContentSize),
        QEL_LAZY_FUNCTION(so, ZSTD_createDCtx),
        QEL_LAZY_FUNCTION(so, ZSTD_freeDCtx),
        QEL_LAZY_FUNCTION(so, ZSTD_DCtx_reset),
        QEL_LAZY_FUNCTION(so, ZSTD_decompressStream),
        QEL_LAZY_FUNCTION(so, ZSTD_getCParams),
        QEL_LAZY_FUNCTION(so, ZSTD_estimateCCtxSize_usingCParams),
    };
  }();
  return bound;
}

bool zstd_available() { return zstd_so().available(); }

}  // namespace qel
