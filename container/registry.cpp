// The codec registry: domain name + settings -> a fresh codec object.
// The start-up codecs are linked in; qjson2, dicom and embed live in modules
// loaded on first use, so the library and every other domain work without
// them and a missing one fails only its own request.
#include "container/registry.h"

#include "codecs/jsondoc/json_doc.h"
#include "codecs/vcf/vcf_codec.h"
#include "codecs/json/shred_derive_json.h"
#include "common/module_loader.h"
#include "core/codec_module.h"
#include "codecs/columnar/columnar_delimited.h"
#include "codecs/log/log_codec.h"
#include "codecs/osm/columnar_osm.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/qjson/queryable_json.h"
#include "codecs/ssh/ssh_codec.h"

namespace qel {
namespace {

// A codec from a lazily loaded module; ModuleLoadFailure passes to the caller.
CodecPtr make_module_codec(const std::string& module, const CodecSettings& settings) {
  auto* make = load_module_function<ModuleMakeCodecFn>(module, MODULE_MAKE_CODEC_SYMBOL);
  CodecPtr codec(make(&settings));
  if (!codec) throw ModuleLoadFailure("module '" + module + "' made no codec");
  return codec;
}

}  // namespace

CodecPtr make_codec(const std::string& domain, const CodecSettings& settings) {
  if (domain == "ssh") return std::make_unique<SSHCodec>(settings.template_csv);
  if (domain == "json") return std::make_unique<ShredDeriveJSON>();
  if (domain == "osm") return std::make_unique<ColumnarOSM>();
  if (domain == "log") return std::make_unique<LogCodec>();
  if (domain == "columnar")
    return std::make_unique<ColumnarDelimited>(settings.delimiter, settings.quote_aware.value_or(false));
  if (domain == "vcf") return std::make_unique<VCFCodec>();
  if (domain == "jsondoc") return std::make_unique<JSONDoc>();
  if (domain == "qcolumnar") {
    CodecPtr codec = std::make_unique<QueryableColumnar>(settings.delimiter, settings.row_group, settings.bloom,
                                                         settings.quote_aware, settings.header, settings.continues);
    codec->set_block_backend(settings.block_backend);
    return codec;
  }
  if (domain == "qjson") {
    CodecPtr codec = std::make_unique<QueryableJSON>(settings.row_group);
    codec->set_block_backend(settings.block_backend);
    return codec;
  }
  if (domain == "qjson2") {
    CodecPtr codec = make_module_codec(QJSON2_CODEC_MODULE, settings);
    codec->set_block_backend(settings.block_backend);
    return codec;
  }
  if (domain == "dicom") return make_module_codec(DICOM_CODEC_MODULE, settings);
  if (domain == "embed") return make_module_codec(EMBED_CODEC_MODULE, settings);
  throw InvalidValue("unknown domain: " + domain);
}

}  // namespace qel
