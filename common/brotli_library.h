// brotli, bound on first use: its encoder for the benchmark's and the
// optimizer's brotli, its decoder for the optimizer's. Each is its own
// library; a run that never codes brotli loads neither.
#pragma once

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace qel {

// The functions of libbrotlienc that qel calls, as its header declares them.
struct BrotliEncoderLibrary {
  decltype(&BrotliEncoderMaxCompressedSize) MaxCompressedSize;
  decltype(&BrotliEncoderCompress) Compress;
  decltype(&BrotliEncoderCreateInstance) CreateInstance;
  decltype(&BrotliEncoderDestroyInstance) DestroyInstance;
  decltype(&BrotliEncoderSetParameter) SetParameter;
  decltype(&BrotliEncoderCompressStream) CompressStream;
  decltype(&BrotliEncoderIsFinished) IsFinished;
};

// The functions of libbrotlidec that qel calls.
struct BrotliDecoderLibrary {
  decltype(&BrotliDecoderCreateInstance) CreateInstance;
  decltype(&BrotliDecoderDestroyInstance) DestroyInstance;
  decltype(&BrotliDecoderDecompressStream) DecompressStream;
  decltype(&BrotliDecoderGetErrorCode) GetErrorCode;
  decltype(&BrotliDecoderErrorString) ErrorString;
};

// Each library opened on the first call; ModuleLoadFailure when this
// installation lacks it.
const BrotliEncoderLibrary& brotli_encoder_library();
const BrotliDecoderLibrary& brotli_decoder_library();

// Whether each can be opened (opening it when it can).
bool brotli_encoder_available();
bool brotli_decoder_available();

}  // namespace qel
