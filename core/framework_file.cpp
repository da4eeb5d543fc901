// Writer and reader of the framework file. The reader treats the file as
// untrusted: lengths are checked against what is really there, data is read
// in bounded chunks, and decompression stops as soon as a component grows
// past its stored raw length.
#include "core/framework_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/utf8.h"
#include "core/entropy_coding.h"

namespace qel::framework {
namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFULL;
constexpr std::size_t kReadChunk = 1 << 20;
// Ample for any preset (preset 9 with the extreme flag needs about 65 MiB to
// decode), small enough that a forged xz header cannot claim gigabytes.
constexpr std::uint64_t kDecoderMemoryLimit = 256ULL << 20;

std::string pack_u32(std::uint64_t value) {
  if (value > kMaxU32) throw FixedWidthError("'I' format requires 0 <= number <= 4294967295");
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

class InputFile {
 public:
  explicit InputFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (!file_) throw_os_error(errno, path);
  }

  // Up to `count` bytes; fewer only at the end of the file. Storage grows
  // with the bytes actually read, never with `count` itself.
  std::string read(std::uint64_t count) {
    std::string out;
    while (count > 0) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, kReadChunk));
      std::size_t old = out.size();
      out.resize(old + chunk);
      std::size_t got = std::fread(out.data() + old, 1, chunk, file_.get());
      out.resize(old + got);
      if (got < chunk) {
        if (std::ferror(file_.get())) throw_os_error(errno ? errno : EIO, path_);
        break;
      }
      count -= got;
    }
    return out;
  }

  std::uint32_t read_u32() {
    std::string bytes = read(4);
    if (bytes.size() != 4)
      throw FixedWidthError("unpack requires a buffer of 4 bytes, got " + std::to_string(bytes.size()));
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
  }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
};

// The xz data decompressed; absent when it holds more than `limit` bytes.
// A decoder that cannot have its memory is the machine's lack, never a fault
// of the data.
std::optional<std::string> xz_decompress(const std::string& data, std::uint64_t limit) {
  std::string out;
  const entropy::Decoded d =
      entropy::xz_decode(data, entropy::XzFraming{entropy::XzFraming::xz_streams},
                         entropy::DecodeLimits{limit, kDecoderMemoryLimit, 1 << 16},
                         [&out](std::string_view piece) { out.append(piece); });
  if (d.end == entropy::Decoded::past_ceiling) return std::nullopt;
  if (d.end == entropy::Decoded::out_of_memory) throw OutOfMemory("not enough memory to decode an xz stream");
  if (!d.ok()) throw XZError(d.why);
  return out;
}

}  // namespace

void write_qel_file(const std::string& output_path, const std::vector<Component>& components) {
  int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(errno, output_path);
  FileWriter out(fd, output_path);
  out.write(MAGIC);
  out.write(pack_u32(components.size()));
  for (const Component& component : components) {
    check_utf8(component.name);  // a name the reader could not decode
    out.write(pack_u32(component.name.size()));
    out.write(component.name);
    out.write(pack_u32(component.comp_size()));
    if (!component.compressed)
      throw WrongType("component '" + component.name + "' was never compressed");
    out.write(*component.compressed);
    out.write(pack_u32(component.raw_size()));
  }
  out.close();
}

std::vector<std::pair<std::string, std::string>> read_qel_file(const std::string& input_path) {
  InputFile in(input_path);
  std::string magic = in.read(MAGIC.size());
  if (magic != MAGIC) throw AssertionFailure("Bad magic: " + repr_bytes(magic));
  std::uint32_t count = in.read_u32();
  std::vector<std::pair<std::string, std::string>> result;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = in.read(in.read_u32());
    check_utf8(name);
    std::string compressed = in.read(in.read_u32());
    std::uint32_t raw_length = in.read_u32();
    std::optional<std::string> raw = xz_decompress(compressed, raw_length);
    if (!raw || raw->size() != raw_length) throw AssertionFailure(name + ": size mismatch");
    result.emplace_back(std::move(name), std::move(*raw));
  }
  return result;
}

}  // namespace qel::framework
