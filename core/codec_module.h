// The entry of a codec that lives in a module loaded on first use (the
// registry in container/ loads it by domain). It sits beside the Codec
// interface, the only types it needs, so a codec module defines it without
// reaching above its own layer; container/module_entries.h lists it with
// every other entry loaded by name.
#pragma once

#include "common/module_loader.h"
#include "core/codec.h"

namespace qel {

// The modules that hold the qjson2, dicom and embed codecs.
inline constexpr const char* QJSON2_CODEC_MODULE = "qjson2_codec";
inline constexpr const char* DICOM_CODEC_MODULE = "dicom_codec";
inline constexpr const char* EMBED_CODEC_MODULE = "embed_codec";

// A new codec object owned by the caller, made with the caller's settings.
inline constexpr const char* MODULE_MAKE_CODEC_SYMBOL = "qel_module_make_codec";
using ModuleMakeCodecFn = Codec*(const CodecSettings* settings);

}  // namespace qel

// Defined once in each codec module's <module>_exports.cpp.
QEL_MODULE_ENTRY qel::ModuleMakeCodecFn qel_module_make_codec;
