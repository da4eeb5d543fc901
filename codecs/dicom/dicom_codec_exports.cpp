// The entry the codec registry finds by name when it loads this library as
// the module "dicom_codec" (core/codec_module.h).
#include "codecs/dicom/dicom_codec.h"
#include "core/codec_module.h"

QEL_MODULE_ENTRY qel::Codec* qel_module_make_codec(const qel::CodecSettings*) { return new qel::DICOMCodec(); }
