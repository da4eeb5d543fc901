// Binds libcurl in a process that has Arrow's Parquet library loaded, as the
// HTTP client does on its first request, for the link-order test to watch
// where libcurl's and libssl's OpenSSL calls are bound.
#include <cstdio>

#include "common/curl_library.h"
#include "lakehouse/parquet_bridge.h"

int main() {
  // An Arrow call first, so the program needs (and loads) the bridge with
  // libparquet, as every program built on it does.
  std::printf("%s\n", qel::type_from_str("int64")->ToString().c_str());
  qel::curl_library();
  return 0;
}
