/*
 * Binds libbz2's functions into one table on the first call to bzip2_library; both statics are
 * function-local, so the library opens only then and later calls share the table.
 */
#include "common/bzip2_library.h"

#include "common/lazy_library.h"

namespace qel {

const Bzip2Library& bzip2_library() {
  static LazyLibrary so("bzip2", "libbz2.so.1.0");
  static const Bzip2Library bound{
      QEL_LAZY_FUNCTION(so, BZ2_bzBuffToBuffCompress), QEL_LAZY_FUNCTION(so, BZ2_bzCompressInit),
      QEL_LAZY_FUNCTION(so, BZ2_bzCompress),           QEL_LAZY_FUNCTION(so, BZ2_bzCompressEnd),
      QEL_LAZY_FUNCTION(so, BZ2_bzDecompressInit),     QEL_LAZY_FUNCTION(so, BZ2_bzDecompress),
      QEL_LAZY_FUNCTION(so, BZ2_bzDecompressEnd),
  };
  return bound;
}

}  // namespace qel
