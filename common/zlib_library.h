// zlib, bound on first use: the benchmark's gzip and the optimizer's zlib
// back-end. deflateInit2 and inflateInit are macros over the exported
// deflateInit2_ and inflateInit_, which also take the header's version and
// stream size; the two helpers below pass them.
#pragma once

#include <zlib.h>

namespace qel {

// The functions of libz that qel calls, as its header declares them.
struct ZlibLibrary {
  decltype(&::deflateInit2_) deflateInit2_;
  decltype(&::deflateBound) deflateBound;
  decltype(&::deflate) deflate;
  decltype(&::deflateEnd) deflateEnd;
  decltype(&::compressBound) compressBound;
  decltype(&::compress2) compress2;
  decltype(&::inflateInit_) inflateInit_;
  decltype(&::inflate) inflate;
  decltype(&::inflateEnd) inflateEnd;

  int deflate_init2(z_stream* stream, int level, int method, int window_bits, int mem_level, int strategy) const {
    return deflateInit2_(stream, level, method, window_bits, mem_level, strategy, ZLIB_VERSION,
                         static_cast<int>(sizeof(z_stream)));
  }
  int inflate_init(z_stream* stream) const {
    return inflateInit_(stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  }
};

// libz's functions, the library opened on the first call; ModuleLoadFailure
// when this installation lacks it.
const ZlibLibrary& zlib_library();

}  // namespace qel
