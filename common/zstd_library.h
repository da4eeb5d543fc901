// zstd, bound on first use: the second entropy back-end, the queryable
// blocks' fast coder, the log codec's quick trials and the benchmark's and
// optimizer's zstd. An installation without libzstd still codes and decodes
// everything else; asking it for zstd raises ModuleLoadFailure.
#pragma once

// The estimate of a coder's memory (coding_memory) is in zstd's advanced API.
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>
#include <zstd_errors.h>

namespace qel {

// The functions of libzstd that qel calls, as its header declares them.
struct ZstdLibrary {
  decltype(&ZSTD_isError) isError;
  decltype(&ZSTD_getErrorName) getErrorName;
  decltype(&ZSTD_getErrorCode) getErrorCode;
  decltype(&ZSTD_maxCLevel) maxCLevel;
  decltype(&ZSTD_compressBound) compressBound;
  decltype(&ZSTD_compress) compress;
  decltype(&ZSTD_createCCtx) createCCtx;
  decltype(&ZSTD_freeCCtx) freeCCtx;
  decltype(&ZSTD_CCtx_reset) CCtx_reset;
  decltype(&ZSTD_CCtx_setParameter) CCtx_setParameter;
  decltype(&ZSTD_compress2) compress2;
  decltype(&ZSTD_getFrameContentSize) getFrameContentSize;
  decltype(&ZSTD_createDCtx) createDCtx;
  decltype(&ZSTD_freeDCtx) freeDCtx;
  decltype(&ZSTD_DCtx_reset) DCtx_reset;
  decltype(&ZSTD_decompressStream) decompressStream;
  decltype(&ZSTD_getCParams) getCParams;
  decltype(&ZSTD_estimateCCtxSize_usingCParams) estimateCCtxSize_usingCParams;
};

// libzstd's functions, the library opened on the first call. Raises
// ModuleLoadFailure ("the zstd library is not available (...)") when this
// installation has no libzstd.
const ZstdLibrary& zstd_library();

// Whether libzstd can be opened (opening it when it can).
bool zstd_available();

}  // namespace qel
