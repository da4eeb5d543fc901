// Test support: a table of numbers as CSV text, made quickly at any size,
// for tests that need a container whose reading takes a chosen amount of
// memory (a server's requests under a memory limit).
#pragma once

#include <string>

namespace qel::testing_support {

// A header row `c0,c1,...` and `rows` rows of `columns` numbers from 0 to 7,
// varied from row to row and column to column.
inline std::string number_table_csv(int rows, int columns) {
  std::string text;
  text.reserve(static_cast<std::size_t>(rows + 1) * static_cast<std::size_t>(columns) * 3);
  for (int c = 0; c < columns; ++c) text += (c ? ",c" : "c") + std::to_string(c);
  text += '\n';
  for (int i = 0; i < rows; ++i)
    for (int c = 0; c < columns; ++c) {
      text += static_cast<char>('0' + (i * 7 + c * 3 + i / 5) % 8);
      text += c + 1 == columns ? '\n' : ',';
    }
  return text;
}

}  // namespace qel::testing_support
