// Loading a column from a file; the kind of file is decided by the end of
// the path text alone, compared exactly (DATA.NPY is not an NPY file):
//   ".npy"          an NPY array of numbers (npy_format.h)
//   ".csv", ".txt"  comma-separated numeric text (numeric_text.h)
//   anything else   the file's bytes, each one value from 0 to 255
#pragma once

#include <string>

#include "optimize/difference_transforms.h"

namespace qel::optimize {

// OSError when the file cannot be read; the loaders' errors otherwise.
Column _load(const std::string& path);

}  // namespace qel::optimize
