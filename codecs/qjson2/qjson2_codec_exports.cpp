// The entry the codec registry finds by name when it loads this library as
// the module "qjson2_codec" (core/codec_module.h).
#include "codecs/qjson2/multi_template_json.h"
#include "core/codec_module.h"

QEL_MODULE_ENTRY qel::Codec* qel_module_make_codec(const qel::CodecSettings* settings) {
  auto* codec = new qel::MultiTemplateJSON(settings ? settings->row_group : std::nullopt);
  if (settings) {
    try {
      codec->set_block_backend(settings->block_backend);
    } catch (...) {
      delete codec;
      throw;
    }
  }
  return codec;
}
