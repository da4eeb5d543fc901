// bzip2, bound on first use: the benchmark's bzip2 and the optimizer's bz2
// back-end.
#pragma once

#include <bzlib.h>

namespace qel {

// The functions of libbz2 that qel calls, as its header declares them.
struct Bzip2Library {
  decltype(&BZ2_bzBuffToBuffCompress) bzBuffToBuffCompress;
  decltype(&BZ2_bzCompressInit) bzCompressInit;
  decltype(&BZ2_bzCompress) bzCompress;
  decltype(&BZ2_bzCompressEnd) bzCompressEnd;
  decltype(&BZ2_bzDecompressInit) bzDecompressInit;
  decltype(&BZ2_bzDecompress) bzDecompress;
  decltype(&BZ2_bzDecompressEnd) bzDecompressEnd;
};

// libbz2's functions, the library opened on the first call;
// ModuleLoadFailure when this installation lacks it.
const Bzip2Library& bzip2_library();

}  // namespace qel
