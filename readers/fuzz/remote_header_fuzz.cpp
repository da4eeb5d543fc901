// Fuzz target for the remote reader's header walk and the range replies it
// takes. The first byte picks how the loopback server answers (low two bits,
// see range_file_server.h) and the size of the reader's header requests (16
// to 2048 bytes, so headers cross several requests); the rest is the file
// served. Opening and querying must succeed or raise a qel error, never
// crash; and what an honest server's file opens to must be the stream table
// that the local reader finds in the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "container/stream_table.h"
#include "readers/fuzz/range_file_server.h"
#include "readers/remote_qel.h"

namespace {

using Manner = qel::fuzzing::RangeFileServer::Manner;

// The small streams of the local reading: every stream but "blocks".
std::vector<qel::StreamMap::Entry> small_streams(const qel::StreamMap& streams) {
  std::vector<qel::StreamMap::Entry> out;
  for (const auto& entry : streams)
    if (entry.first != "blocks") out.push_back(entry);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static qel::fuzzing::RangeFileServer server;
  const Manner manner = static_cast<Manner>(data[0] & 3);
  const std::uint64_t chunk = std::uint64_t{16} << (data[0] >> 2 & 7);
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  server.set(file, manner);
  try {
    qel::RemoteQEL remote(server.url(), {}, chunk);
    remote.schema();
    const qel::Where where = {{qel::QueryValue(0), qel::QueryValue::array({1, 50})}};
    remote.query(where);
    remote.query();
    if (manner == Manner::honest) {
      qel::StreamMap local;
      try {
        local = qel::unpack(file, 5);
      } catch (const qel::Error&) {
        return 0;  // the local reader decodes "blocks" too, which may be damaged
      }
      if (small_streams(local) != remote.streams().entries()) std::abort();
    }
  } catch (const qel::Error&) {
  }
  return 0;
}
