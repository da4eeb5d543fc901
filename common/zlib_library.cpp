#include "common/zlib_library.h"

#include "common/lazy_library.h"

namespace qel {

const ZlibLibrary& zlib_library() {
  static LazyLibrary so("zlib", "libz.so.1");
  static const ZlibLibrary bound{
      QEL_LAZY_FUNCTION(so, deflateInit2_), QEL_LAZY_FUNCTION(so, deflateBound),
      QEL_LAZY_FUNCTION(so, deflate),       QEL_LAZY_FUNCTION(so, deflateEnd),
      QEL_LAZY_FUNCTION(so, compressBound), QEL_LAZY_FUNCTION(so, compress2),
      QEL_LAZY_FUNCTION(so, inflateInit_),  QEL_LAZY_FUNCTION(so, inflate),
      QEL_LAZY_FUNCTION(so, inflateEnd),
  };
  return bound;
}

}  // namespace qel
