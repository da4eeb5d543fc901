// The entry the codec registry finds by name when it loads this library as
// the module "embed_codec" (core/codec_module.h).
#include "codecs/embed/embed_codec.h"
#include "core/codec_module.h"

QEL_MODULE_ENTRY qel::Codec* qel_module_make_codec(const qel::CodecSettings*) { return new qel::EmbedCodec(); }
