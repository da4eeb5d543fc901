// Background decoding of the blocks a reader will use next.
#include "codecs/queryable/decoded_blocks.h"

#include "common/errors.h"
#include "codecs/queryable/table_decoder.h"

namespace qel {
namespace {

// The whole look-ahead window is held to 256 MiB, split evenly among its blocks by limit_for.
constexpr std::size_t kWindowBytes = std::size_t{256} << 20;
// Each block gets at most 64 MiB, however few blocks the window has.
constexpr std::size_t kMostEach = std::size_t{64} << 20;
// Each block gets at least 1 MiB, so a window of many blocks can exceed kWindowBytes.
constexpr std::size_t kLeastEach = std::size_t{1} << 20;

}  // namespace

// Divides the window by the block count, then clamps the share. For example, 8 blocks get 32 MiB
// each, 2 blocks get 128 MiB cut to 64 MiB, 1000 blocks get about 268 KB raised to 1 MiB, and 0
// blocks get 64 MiB.
std::size_t DecodedBlocks::limit_for(std::size_t blocks) {
  std::size_t each = blocks == 0 ? kMostEach : kWindowBytes / blocks;
  if (each > kMostEach) each = kMostEach;
  if (each < kLeastEach) each = kLeastEach;
  return each;
}

std::unique_ptr<DecodedBlocks::State> DecodedBlocks::holding(std::vector<std::string_view> raws) {
  auto state = std::make_unique<State>();
  state->raws = std::move(raws);
  return state;
}

// The strings are moved into the state first and only then viewed. Moving a short string relocates
// its bytes, so views taken before the move would dangle. The `owned` vector is never resized
// afterwards, so the views stay valid.
std::unique_ptr<DecodedBlocks::State> DecodedBlocks::holding(std::vector<std::string> raws) {
  auto state = std::make_unique<State>();
  state->owned = std::move(raws);
  for (const std::string& raw : state->owned) state->raws.emplace_back(raw);
  return state;
}

DecodedBlocks::DecodedBlocks(std::unique_ptr<State> state, std::vector<std::exception_ptr> read_errors,
                             std::size_t limit_each, std::optional<std::uint64_t> rows, Work work)
    : state_(std::move(state)) {
  state_->rows = rows;
  state_->inspect = std::move(work.inspect);
  state_->keep = std::move(work.keep);
  state_->errors = std::move(read_errors);
  // Read errors shorter than the block list, as the empty list the view-only constructor passes,
  // are padded with null entries. Longer ones are cut.
  state_->errors.resize(state_->raws.size());
  state_->limit = limit_each;
  // Started last, since the background task reads every field set above.
  start();
}

DecodedBlocks::DecodedBlocks(std::vector<std::string_view> raws, std::size_t limit_each,
                             std::optional<std::uint64_t> rows)
    : DecodedBlocks(holding(std::move(raws)), {}, limit_each, rows, Work{}) {}

DecodedBlocks::DecodedBlocks(std::vector<std::string> raws, std::vector<std::exception_ptr> read_errors,
                             std::size_t limit_each, std::optional<std::uint64_t> rows)
    : DecodedBlocks(holding(std::move(raws)), std::move(read_errors), limit_each, rows, Work{}) {}

DecodedBlocks::DecodedBlocks(std::vector<std::string_view> raws, std::vector<std::exception_ptr> read_errors,
                             std::size_t limit_each, std::optional<std::uint64_t> rows)
    : DecodedBlocks(holding(std::move(raws)), std::move(read_errors), limit_each, rows, Work{}) {}

DecodedBlocks::DecodedBlocks(std::vector<std::string> raws, std::vector<std::exception_ptr> read_errors,
                             std::size_t limit_each, std::uint64_t rows, Work work)
    : DecodedBlocks(holding(std::move(raws)), std::move(read_errors), limit_each, rows, std::move(work)) {}

DecodedBlocks::DecodedBlocks(std::vector<std::string_view> raws, std::vector<std::exception_ptr> read_errors,
                             std::size_t limit_each, std::uint64_t rows, Work work)
    : DecodedBlocks(holding(std::move(raws)), std::move(read_errors), limit_each, rows, std::move(work)) {}

// Every per-block vector is sized before any task runs. Each task then writes only its own index,
// so no vector reallocates under a worker.
void DecodedBlocks::start() {
  State* state = state_.get();
  state->payloads.resize(state->raws.size());
  state->contents.resize(state->raws.size());
  state->some_cells.resize(state->raws.size());
  state->cells.resize(state->raws.size());
  state->split_errors.resize(state->raws.size());
  state->split_from.assign(state->raws.size(), nullptr);
  state->inspected.resize(state->raws.size());
  state->inspect_errors.resize(state->raws.size());
  // With one thread or no blocks, `background_` stays false and every take method decodes on the
  // calling thread.
  if (TaskPool::shared().threads() <= 1 || state->raws.empty()) return;
  background_ = true;
  // The task holds the raw State pointer. The State lives on the heap behind `state_`, so moving
  // the DecodedBlocks leaves it in place.
  done_ = TaskPool::shared().submit([state] {
    // Every block decompressed, and inspected when the inspection claims it.
    TaskPool::shared().run_indexed(state->raws.size(), [state](std::size_t i) {
      // A block whose read failed is neither decompressed nor inspected.
      if (state->errors[i]) return;
      try {
        // An empty result means the block exceeds the limit. It stays undecoded here and is
        // decompressed later in take_decoded.
        state->payloads[i] = block_payload_within(state->raws[i], state->limit);
      } catch (...) {
        state->errors[i] = std::current_exception();
        return;
      }
      if (!state->payloads[i] || !state->inspect) return;
      try {
        // A nullopt result means the inspection left the block alone, so the second pass writes
        // its cells out.
        state->inspected[i] = state->inspect(i, *state->payloads[i]);
      } catch (...) {
        state->inspect_errors[i] = std::current_exception();
      }
    });
    // The rows an inspection kept, when one did, or those the caller named:
    // the other blocks are written out for those rows alone, else for all.
    const std::vector<char>* keep = state->keep.empty() ? nullptr : &state->keep;
    // The first claimed block whose kept-row vector matches the row count replaces Work::keep.
    // With rows = 1000, a result of size 999 is passed over and one of size 1000 is used.
    for (const auto& inspected : state->inspected)
      if (inspected && (!state->rows || inspected->size() == *state->rows)) {
        keep = &*inspected;
        break;
      }
    // A caller's keep of the wrong size is dropped, for example 500 entries against 1000 rows.
    // Every row is then written out.
    if (keep && state->rows && keep->size() != *state->rows) keep = nullptr;
    // This second pass starts only after every inspection has finished, since `keep` depends on
    // all of them.
    TaskPool::shared().run_indexed(state->raws.size(), [state, keep](std::size_t i) {
      // Failed, undecompressed, claimed and inspection-failed blocks are skipped. Their payload,
      // if any, stays for the take methods.
      if (state->errors[i] || !state->payloads[i] || state->inspected[i] || state->inspect_errors[i]) return;
      try {
        if (keep) {
          state->some_cells[i] = block_cells_of_rows(*state->payloads[i], *keep, state->limit);
          // The payload is freed only when the kept rows were written out. Otherwise take_decoded
          // hands the payload out.
          if (state->some_cells[i]) state->payloads[i].reset();
          return;
        }
        state->contents[i] = block_content_within(*state->payloads[i], state->limit);
      } catch (...) {
        state->errors[i] = std::current_exception();
        return;
      }
      // An empty content means it exceeded the limit, and the payload is kept instead.
      if (!state->contents[i]) return;
      state->payloads[i].reset();
      if (!state->rows) return;
      // Records where the split bytes lie, so take_cells can tell whether the content it is given
      // still sits there.
      state->split_from[i] = state->contents[i]->data.data();
      try {
        state->cells[i] = split_cells(state->contents[i]->cells(), *state->rows);
      } catch (...) {
        // Kept apart from `errors`, so take still returns the content and the error is raised only
        // by take_cells.
        state->split_errors[i] = std::current_exception();
      }
    });
  });
}

// Waits, then hands out the furthest stage reached, in this order: the block's error, full
// content, kept-row cells, payload. When none exists, the block is decompressed here. Each slot is
// emptied as it is handed out.
DecodedBlocks::Decoded DecodedBlocks::take_decoded(std::size_t i) {
  if (background_) done_.wait();
  State& state = *state_;
  if (state.errors[i]) std::rethrow_exception(state.errors[i]);
  if (state.contents[i]) {
    BlockContent content = std::move(*state.contents[i]);
    state.contents[i].reset();
    return content;
  }
  if (state.some_cells[i]) {
    CellsOfRows some = std::move(*state.some_cells[i]);
    state.some_cells[i].reset();
    return some;
  }
  if (state.payloads[i]) {
    BlockPayload payload = std::move(*state.payloads[i]);
    state.payloads[i].reset();
    return payload;
  }
  return block_payload(state.raws[i]);
}

BlockContent DecodedBlocks::take(std::size_t i) {
  if (background_) done_.wait();
  State& state = *state_;
  // Kept-row cells hold only some rows, but take returns the whole block, so they are dropped and
  // the raw block is decoded again.
  if (state.some_cells[i] && !state.errors[i]) {
    // Written out for some rows only: all of them were asked for.
    state.some_cells[i].reset();
    return block_decompress_parts(state.raws[i]);
  }
  Decoded decoded = take_decoded(i);
  if (auto* content = std::get_if<BlockContent>(&decoded)) return std::move(*content);
  // Only a payload can be left here, because kept-row cells were handled above.
  return block_content(std::move(std::get<BlockPayload>(decoded)));
}

std::optional<std::vector<char>> DecodedBlocks::take_inspected(std::size_t i) {
  State& state = *state_;
  // Without background work nothing was inspected, and nullopt tells the caller to inspect the
  // block itself.
  if (!background_) return std::nullopt;
  done_.wait();
  // A decompression error is raised before an inspection error.
  if (state.errors[i]) std::rethrow_exception(state.errors[i]);
  if (state.inspect_errors[i]) std::rethrow_exception(state.inspect_errors[i]);
  std::optional<std::vector<char>> result = std::move(state.inspected[i]);
  state.inspected[i].reset();
  return result;
}

std::vector<std::string_view> DecodedBlocks::take_cells(std::size_t i, const BlockContent& content) {
  State& state = *state_;
  // A short payload lives inside its string object, so a move relocates it:
  // split again then (the same split, meeting the same error).
  if (state.rows && state.split_from[i] && state.split_from[i] == content.data.data()) {
    // Cleared, so a second call splits again instead of reusing moved-from cells.
    state.split_from[i] = nullptr;
    if (state.split_errors[i]) std::rethrow_exception(state.split_errors[i]);
    return std::move(state.cells[i]);
  }
  if (!state.rows) throw AssertionFailure("blocks decoded without a row count");
  return split_cells(content.cells(), *state.rows);
}

}  // namespace qel
