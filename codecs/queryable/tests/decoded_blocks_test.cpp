// Blocks decoded ahead give what decoding them one by one gives, errors and
// oversized blocks included, whatever QEL_THREADS the suite runs with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "codecs/queryable/block_codec.h"
#include "codecs/queryable/decoded_blocks.h"
#include "codecs/queryable/table_decoder.h"

namespace qel {
namespace {

TEST(DecodedBlocks, GiveWhatDecodingOneByOneGives) {
  std::string small = block_compress("a\nb\nc", {}, BlockBackend::Auto);
  std::string cells;
  for (long i = 0; i < 300000; ++i) cells += "cell " + std::to_string(i * 7919 % 100003) + "\n";
  std::string large = block_compress(cells, {}, BlockBackend::Zstd);  // decodes past the 1 MiB limit below
  std::string quoted = block_compress("x\ny", std::string(1, '\x01'), BlockBackend::Auto);
  std::string corrupt = small;
  corrupt.back() ^= 0x55;
  std::vector<std::string_view> raws{small, large, corrupt, quoted, std::string_view()};

  DecodedBlocks ahead(raws, DecodedBlocks::limit_for(1000000));
  ASSERT_EQ(ahead.size(), raws.size());
  EXPECT_EQ(ahead.take(1).data, cells);
  EXPECT_EQ(std::string(ahead.take(0).cells()), "a\nb\nc");
  EXPECT_THROW(ahead.take(2), QELError);
  BlockContent q = ahead.take(3);
  EXPECT_EQ(std::string(q.cells()), "x\ny");
  EXPECT_EQ(std::string(q.quote_map()), std::string(1, '\x01'));
  try {
    ahead.take(4);
    ADD_FAILURE() << "an empty block decoded";
  } catch (const QELError& e) {
    EXPECT_EQ(std::string(e.what()), "empty block");
  }

  // A failed read is handed out in that block's place only.
  std::vector<std::exception_ptr> errors(2);
  errors[0] = std::make_exception_ptr(QELError("read failed"));
  DecodedBlocks owned(std::vector<std::string>{small, small}, errors, DecodedBlocks::limit_for(2));
  EXPECT_EQ(std::string(owned.take(1).cells()), "a\nb\nc");
  EXPECT_THROW(owned.take(0), QELError);
}

TEST(DecodedBlocks, InspectionsComeBackPerBlockWithTheirErrors) {
  std::string good = block_compress("a\nbb\na", {}, BlockBackend::Auto);
  std::string bad = block_compress("x\ny\nz", {}, BlockBackend::Auto);
  std::string left_alone = block_compress("p\nq\nr", {}, BlockBackend::Auto);
  auto inspect = [](std::size_t block, const BlockPayload& payload) -> std::optional<std::vector<char>> {
    if (block == 2) return std::nullopt;
    std::vector<char> marks;
    BlockContent content = block_content(payload);
    for (std::string_view cell : split_cells(content.cells(), 3)) {
      if (cell == "y") throw QELError("inspection failed at y");
      marks.push_back(cell == "a");
    }
    return marks;
  };
  DecodedBlocks blocks(std::vector<std::string>{good, bad, left_alone}, std::vector<std::exception_ptr>(3), 1u << 20, 3,
                       DecodedBlocks::Work{inspect, {}});
  // Without a background (one thread) nothing was inspected: the caller
  // does the work itself.
  if (auto marks = blocks.take_inspected(0)) {
    EXPECT_EQ(*marks, (std::vector<char>{1, 0, 1}));
  }
  try {
    if (blocks.take_inspected(1)) ADD_FAILURE() << "the failed inspection gave a result";
  } catch (const QELError& e) {
    EXPECT_EQ(std::string(e.what()), "inspection failed at y");
  }
  EXPECT_FALSE(blocks.take_inspected(2).has_value());
  // Inspected or not, every block still gives its cells.
  const char* expected[] = {"a\nbb\na", "x\ny\nz", "p\nq\nr"};
  for (std::size_t i : {0u, 1u, 2u}) {
    BlockContent content = blocks.take(i);
    EXPECT_EQ(std::string(content.cells()), expected[i]);
    EXPECT_EQ(blocks.take_cells(i, content).size(), 3u);
  }
}

// After an inspection, the other blocks of the batch are written out for
// the rows it kept; an inspected block (and every block without a
// background) is handed out as its payload. Either way the cells asked for
// are those of the block.
TEST(DecodedBlocks, TakenAsDecodedGiveThePayloadOrTheKeptRowsCells) {
  std::string numbers = block_compress("1\n2\n3", {}, BlockBackend::Zstd);
  std::string letters = block_compress("a\nb\nc", {}, BlockBackend::Zstd);
  auto inspect = [](std::size_t block, const BlockPayload&) -> std::optional<std::vector<char>> {
    if (block == 0) return std::vector<char>{1, 0, 1};
    return std::nullopt;
  };
  DecodedBlocks blocks(std::vector<std::string>{numbers, letters}, std::vector<std::exception_ptr>(2), 1u << 20, 3,
                       DecodedBlocks::Work{inspect, {}});
  const char* expected[] = {"1\n2\n3", "a\nb\nc"};
  for (std::size_t i : {0u, 1u}) {
    DecodedBlocks::Decoded decoded = blocks.take_decoded(i);
    if (auto* payload = std::get_if<BlockPayload>(&decoded)) {
      EXPECT_EQ(block_content(std::move(*payload)).data, expected[i]);
    } else {
      ASSERT_EQ(i, 1u) << "the inspected block was written out";
      ASSERT_TRUE(std::holds_alternative<CellsOfRows>(decoded));
      EXPECT_EQ(std::get<CellsOfRows>(decoded).cells, (std::vector<std::string_view>{"a", "", "c"}));
    }
  }
  // Rows named by the caller are written out the same way.
  DecodedBlocks named(std::vector<std::string>{letters}, std::vector<std::exception_ptr>(1), 1u << 20, 3,
                      DecodedBlocks::Work{{}, {0, 1, 0}});
  DecodedBlocks::Decoded decoded = named.take_decoded(0);
  if (auto* some = std::get_if<CellsOfRows>(&decoded))
    EXPECT_EQ(some->cells, (std::vector<std::string_view>{"", "b", ""}));
  else  // one thread: the payload, for the caller to write out
    EXPECT_EQ(block_content(std::get<BlockPayload>(std::move(decoded))).data, "a\nb\nc");
  // Asked for as a whole, a block written for some rows gives all its cells.
  DecodedBlocks again(std::vector<std::string>{numbers, letters}, std::vector<std::exception_ptr>(2), 1u << 20, 3,
                      DecodedBlocks::Work{inspect, {}});
  EXPECT_EQ(std::string(again.take(1).cells()), "a\nb\nc");
}

TEST(BlockCells, OfSomeRowsOnly) {
  std::string cells;
  for (int i = 0; i < 1000; ++i) cells += (i ? "\n" : "") + std::to_string(i * 37 % 1001) + (i % 3 ? "" : ".5");
  const BlockPayload payload = block_payload(block_compress(cells, {}, BlockBackend::Zstd));
  std::vector<char> keep(1000, 0);
  for (int i = 0; i < 1000; i += 7) keep[static_cast<std::size_t>(i)] = 1;
  const std::optional<CellsOfRows> some = block_cells_of_rows(payload, keep);
  ASSERT_TRUE(some.has_value());
  const BlockContent all = block_content(payload);
  const std::vector<std::string_view> every = split_cells(all.cells(), 1000);
  for (std::size_t r = 0; r < 1000; ++r) EXPECT_EQ(some->cells[r], keep[r] ? every[r] : std::string_view()) << r;
  EXPECT_FALSE(block_cells_of_rows(payload, std::vector<char>(1000, 1), 100).has_value());  // past the limit
  EXPECT_THROW(block_cells_of_rows(payload, std::vector<char>(999, 1)), QELError);          // another row count
}

TEST(DecodedBlocks, WithinALimitGivesNothingForALargerBlock) {
  std::string cells;
  for (int i = 0; i < 2000; ++i) cells += std::string(i % 13 + 1, 'z') + "\n";
  for (const std::string& block :
       {block_compress(cells, {}, BlockBackend::Auto), block_compress_bytes(cells, BlockBackend::Zstd)}) {
    EXPECT_FALSE(block_decompress_within(block, cells.size() / 2).has_value());
    auto whole = block_decompress_within(block, cells.size() * 2);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->data, cells);
  }
}

}  // namespace
}  // namespace qel
