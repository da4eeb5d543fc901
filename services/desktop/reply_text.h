// Bytes from a container as JSON reply text: valid UTF-8 as it is, any
// other byte string read as Latin-1 (one character per byte), so every cell
// and column name reaches the page as text whatever its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/queryable/query_engine.h"

namespace qel::desktop {

std::string reply_text(const std::string& bytes);

// The first `limit` rows, each a list of cell texts or nulls.
nlohmann::ordered_json reply_rows(const std::vector<Row>& rows, std::size_t limit);
// One row of reply_rows as JSON text, exactly as json_text writes it, made
// without a JSON value per cell (replies written as their rows are found).
std::string reply_row_json(const Row& row);

// The names as texts, or null when there are none.
nlohmann::ordered_json reply_names(const std::optional<std::vector<std::string>>& names);

}  // namespace qel::desktop
