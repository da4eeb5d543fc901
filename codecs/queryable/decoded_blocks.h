// Blocks that a reader is about to use, decoded side by side on the shared
// task pool while it works on earlier ones. Each block keeps its own result
// or error, handed out in whatever order the reader asks, so a reader that
// takes them in its serial order meets the same errors at the same points.
// Memory: a block is decoded in the background only up to a limit the reader
// sets; a larger one is decoded when taken, alone, exactly as before. With
// one thread nothing runs in the background at all. Given the row count of
// its blocks, the background work also splits each block into its cells.
// An inspection (a predicate, say) may claim a block as soon as it is
// decompressed and judge it from its payload: such a block's cells are
// written out only if the reader takes them, and the other blocks of the
// batch are written out for the rows the inspection kept, not for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/task_pool.h"
#include "codecs/queryable/block_codec.h"

namespace qel {

class DecodedBlocks {
 public:
  // `raws` must stay alive until the last take(). `rows`: the row count of
  // every block, when take_cells() is to be used.
  DecodedBlocks(std::vector<std::string_view> raws, std::size_t limit_each,
                std::optional<std::uint64_t> rows = std::nullopt);
  // Owns the stored blocks; a slot with an error set (a failed read) hands
  // out that error.
  DecodedBlocks(std::vector<std::string> raws, std::vector<std::exception_ptr> read_errors, std::size_t limit_each,
                std::optional<std::uint64_t> rows = std::nullopt);
  // Views that stay alive, with errors as above.
  DecodedBlocks(std::vector<std::string_view> raws, std::vector<std::exception_ptr> read_errors,
                std::size_t limit_each, std::optional<std::uint64_t> rows = std::nullopt);

  // Work on a block's payload in the background right after it is
  // decompressed; nullopt leaves the block alone (its cells are then written
  // out as usual). A result or error waits in take_inspected.
  using Inspect = std::function<std::optional<std::vector<char>>(std::size_t block, const BlockPayload& payload)>;
  // What the background does beyond decoding: an inspection, and the rows
  // whose cells alone are to be written out when no inspection kept rows
  // (empty: every row).
  struct Work {
    Inspect inspect;
    std::vector<char> keep;
  };
  DecodedBlocks(std::vector<std::string> raws, std::vector<std::exception_ptr> read_errors, std::size_t limit_each,
                std::uint64_t rows, Work work);
  DecodedBlocks(std::vector<std::string_view> raws, std::vector<std::exception_ptr> read_errors,
                std::size_t limit_each, std::uint64_t rows, Work work);
  DecodedBlocks(DecodedBlocks&&) noexcept = default;
  DecodedBlocks& operator=(DecodedBlocks&&) = delete;  // the old work would outlive its state
  ~DecodedBlocks() = default;  // the handle waits for the background work

  std::size_t size() const { return state_->raws.size(); }
  // Block i as block_decompress_parts gives it, or its error. Once per block.
  BlockContent take(std::size_t i);
  // Block i as far as it was decoded: its cells written out when the
  // background got that far (only the kept rows' after an inspection), else
  // its payload (decompressed here when the background did not); errors as
  // take(). Once per block, instead of take.
  using Decoded = std::variant<BlockPayload, BlockContent, CellsOfRows>;
  Decoded take_decoded(std::size_t i);
  // split_cells(content.cells(), rows) of block i, `content` being what
  // take(i) gave, wherever it now lies; the split's error is raised here.
  std::vector<std::string_view> take_cells(std::size_t i, const BlockContent& content);
  // What the inspection gave for block i, its error (or the block's
  // decompression error) raised here; absent when the block was not
  // inspected in the background (the caller then does the work itself).
  std::optional<std::vector<char>> take_inspected(std::size_t i);

  // How much a window of `blocks` blocks decoded ahead may let each of them
  // hold, so that the window stays within a few hundred megabytes.
  static std::size_t limit_for(std::size_t blocks);

 private:
  void start();

  struct State {
    std::vector<std::string> owned;
    std::vector<std::string_view> raws;
    std::vector<std::optional<BlockPayload>> payloads;  // decompressed, not written out
    std::vector<std::optional<BlockContent>> contents;
    std::vector<std::optional<CellsOfRows>> some_cells;  // the kept rows' only
    std::vector<std::exception_ptr> errors;
    std::size_t limit = 0;
    std::optional<std::uint64_t> rows;
    // Background splits: the cells, or the split's error, and the address of
    // the bytes they were split from.
    std::vector<std::vector<std::string_view>> cells;
    std::vector<std::exception_ptr> split_errors;
    std::vector<const char*> split_from;
    Inspect inspect;
    std::vector<char> keep;
    std::vector<std::optional<std::vector<char>>> inspected;
    std::vector<std::exception_ptr> inspect_errors;
  };
  // The blocks held as views, or owned with views onto them.
  static std::unique_ptr<State> holding(std::vector<std::string_view> raws);
  static std::unique_ptr<State> holding(std::vector<std::string> raws);
  DecodedBlocks(std::unique_ptr<State> state, std::vector<std::exception_ptr> read_errors, std::size_t limit_each,
                std::optional<std::uint64_t> rows, Work work);

  std::unique_ptr<State> state_;
  bool background_ = false;
  TaskPool::Handle done_;  // last: waited for before the state goes
};

}  // namespace qel
