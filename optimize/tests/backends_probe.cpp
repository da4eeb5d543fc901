// Prints what this process's back-end table looks like, so tests can check
// the facilities as a fresh process (with its own environment) settles them:
//   avail=0,2,3,1,4 zstd_as_xz=0 brotli_as_xz=0 round_trip=1
#include <cstdio>
#include <string>

#include "optimize/entropy_backends.h"

int main() {
  using namespace qel::optimize;
  std::string sample;
  for (int i = 0; i < 20000; ++i) sample += std::to_string(i * 7 % 1013) + ",";
  std::string avail;
  for (int id : available_backends()) avail += (avail.empty() ? "" : ",") + std::to_string(id);
  const std::string xz = _xz_c(sample);
  bool round_trip = true;
  for (int id = 0; id < BACKEND_COUNT; ++id) round_trip = round_trip && CODECS(id).decompress(CODECS(id).compress(sample)) == sample;
  std::printf("avail=%s zstd_as_xz=%d brotli_as_xz=%d round_trip=%d\n", avail.c_str(), _zs_c(sample) == xz,
              _br_c(sample) == xz, round_trip);
  return 0;
}
