// Checks shared by the codec tests: a whole-file container holding damaged
// streams must make `qel decompress` end with status 2, one "not a valid QEL
// file" line and no output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "container/constants.h"
#include "container/stream_table.h"
#include "core/stream_map.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

inline void expect_decompress_refuses(const ScratchDir& dir, int codec_id, const StreamMap& streams) {
  const std::string file =
      dir.write("bad.qel", MAGIC + std::string(1, static_cast<char>(codec_id)) + pack(streams).body);
  ProgramResult r = run_qel({"decompress", file, dir.file("out")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.rfind("error: not a valid QEL file (", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

}  // namespace qel::testing_support
