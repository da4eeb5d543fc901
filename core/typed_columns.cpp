// Typed column storage (see typed_columns.h).
#include "core/typed_columns.h"

#include <algorithm>
#include <unordered_map>

#include "common/errors.h"
#include "common/task_pool.h"
#include "core/entropy_coding.h"
#include "core/printed_floats.h"
#include "core/varint.h"

namespace qel {

namespace {

constexpr std::uint8_t FLAG_SHAPED = 1;
constexpr std::uint8_t FLAG_QUOTES = 2;
constexpr std::uint8_t FLAG_TEXT_PREFIXED = 4;
constexpr std::uint8_t FLAG_TEXT_SHARED = 8;
constexpr std::uint8_t FLAGS_KNOWN = 15;

constexpr std::uint8_t MODE_VALUES = 0;
constexpr std::uint8_t MODE_STEPS = 1;
constexpr std::uint8_t MODE_STEP_CHANGES = 2;
// With this bit the coded values are big-endian numbers of one width per run
// (a byte after the run's top scale) instead of varints: a back-end finds
// the slowly changing high bytes of wide values at fixed places.
constexpr std::uint8_t MODE_FIXED_BYTES = 0x10;
constexpr std::uint8_t WIDTH_PER_VALUE = 255;
constexpr std::uint8_t MAX_WIDTH = 18;

// How the fraction digits of a run are known: all the same, the fewest that
// show the value (trailing zeros dropped, as most programs print decimals),
// or one byte per value; values are then at the run's largest scale, or as
// written when that would pass 18 digits.
constexpr std::uint8_t SCALE_FIXED = 0;
constexpr std::uint8_t SCALE_SHORTEST = 1;
constexpr std::uint8_t SCALE_PER_VALUE = 2;
constexpr std::uint8_t SCALE_AS_WRITTEN = 3;
// Single-precision floats printed at a fixed scale ("1438.359985" is the
// float nearest 1438.36 printed with 6 decimals): the values are the
// shortest decimals that name the same floats, at the run's top scale with
// trailing zeros dropped, and a byte after the top scale gives the printed
// scale. The digits past a float's precision are then not stored at all.
constexpr std::uint8_t SCALE_FLOAT32 = 4;
constexpr std::size_t FLOAT32_MIN_RUN = 8;
// The trial coder's preset: 2 ranks models nearly as the final coder does
// at a small part of its cost (higher presets gain little for much time).
constexpr std::uint32_t TRIAL_PRESET = 2;

constexpr std::int64_t POW10[19] = {1,
                                    10,
                                    100,
                                    1000,
                                    10000,
                                    100000,
                                    1000000,
                                    10000000,
                                    100000000,
                                    1000000000,
                                    10000000000,
                                    100000000000,
                                    1000000000000,
                                    10000000000000,
                                    100000000000000,
                                    1000000000000000,
                                    10000000000000000,
                                    100000000000000000,
                                    1000000000000000000};

// Trailing zero digits of v among its last `limit` digits (all of them for 0).
std::uint8_t trailing_zeros(std::int64_t v, std::uint8_t limit) {
  std::uint8_t n = 0;
  while (n < limit && v % 10 == 0) {
    v /= 10;
    ++n;
  }
  return n;
}

constexpr std::uint32_t NO_SHAPE = UINT32_MAX;

std::size_t varint_size(std::int64_t v) {
  std::uint64_t z = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  std::size_t n = 1;
  while (z >= 0x80) {
    z >>= 7;
    ++n;
  }
  return n;
}

bool is_quoted(std::string_view cell) { return cell.size() >= 2 && cell.front() == '"' && cell.back() == '"'; }

// One number position of one shape: its values in cell order and how they
// were written.
struct FieldRun {
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> widths;
  std::vector<std::uint8_t> digits;
  std::vector<std::uint8_t> scales;
};

std::uint8_t choose_mode(const std::vector<std::int64_t>& v) {
  std::size_t cost[3] = {0, 0, 0};
  std::int64_t prev = 0, prev_step = 0;
  for (std::int64_t x : v) {
    std::int64_t step = x - prev;  // |x| < 10^18, so no overflow
    cost[0] += varint_size(x);
    cost[1] += varint_size(step);
    cost[2] += varint_size(step - prev_step);
    prev = x;
    prev_step = step;
  }
  std::uint8_t best = MODE_VALUES;
  if (cost[1] < cost[best]) best = MODE_STEPS;
  if (cost[2] < cost[best]) best = MODE_STEP_CHANGES;
  return best;
}

// When every value of a run at fixed scale `printed` is a float printed at
// that scale, their shortest forms at a common top scale.
bool as_float32_run(const std::vector<std::int64_t>& values, std::uint8_t printed, std::vector<std::int64_t>& out,
                    std::uint8_t& top) {
  if (values.size() < FLOAT32_MIN_RUN || printed == 0) return false;
  std::vector<std::uint8_t> scales(values.size());
  out.resize(values.size());
  top = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::int64_t again = 0;
    if (!float32_printed(values[i], printed, printed, again) || again != values[i]) return false;
    if (!float32_shortest(values[i], printed, out[i], scales[i])) return false;
    top = std::max(top, scales[i]);
  }
  if (top >= printed) return false;  // nothing to gain
  for (std::size_t i = 0; i < out.size(); ++i) {
    __int128 v = static_cast<__int128>(out[i]) * POW10[top - scales[i]];
    if (v >= POW10[18] || v <= -POW10[18]) return false;
    out[i] = static_cast<std::int64_t>(v);
  }
  return true;
}

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

void write_run(std::string& nums, std::string& pads, std::string& dict, const FieldRun& run, bool fixed_bytes) {
  bool all_plain = true, same_digits = true, same_scale = true;
  std::uint8_t top = 0;
  for (std::size_t i = 0; i < run.values.size(); ++i) {
    all_plain &= run.widths[i] == 0;
    same_digits &= run.digits[i] == run.digits[0];
    same_scale &= run.scales[i] == run.scales[0];
    top = std::max(top, run.scales[i]);
  }
  // Values brought to the largest scale, when they all stay within 18 digits.
  std::vector<std::int64_t> values = run.values;
  bool at_top = true;
  for (std::size_t i = 0; i < values.size() && at_top; ++i) {
    std::int64_t factor = POW10[top - run.scales[i]];
    __int128 v = static_cast<__int128>(values[i]) * factor;
    if (v >= POW10[18] || v <= -POW10[18]) at_top = false;
    else values[i] = static_cast<std::int64_t>(v);
  }
  std::uint8_t scale_mode = SCALE_FIXED;
  std::uint8_t printed = top;
  std::vector<std::int64_t> shortest;
  std::uint8_t shortest_top = 0;
  if (at_top && same_scale && as_float32_run(values, top, shortest, shortest_top)) {
    values = std::move(shortest);
    top = shortest_top;
    scale_mode = SCALE_FLOAT32;
  } else if (!at_top) {
    values = run.values;
    scale_mode = SCALE_AS_WRITTEN;
  } else if (!same_scale) {
    scale_mode = SCALE_SHORTEST;
    for (std::size_t i = 0; i < values.size() && scale_mode == SCALE_SHORTEST; ++i)
      if (run.scales[i] != top - trailing_zeros(values[i], top)) scale_mode = SCALE_PER_VALUE;
  }
  std::uint8_t mode = choose_mode(values);
  std::uint8_t width = 0;
  if (!values.empty() && same_digits) width = run.digits[0];
  else if (!all_plain) width = WIDTH_PER_VALUE;
  std::vector<std::int64_t> coded;
  coded.reserve(values.size());
  std::int64_t prev = 0, prev_step = 0;
  std::uint64_t largest = 0;
  for (std::int64_t x : values) {
    std::int64_t step = x - prev;
    coded.push_back(mode == MODE_VALUES ? x : (mode == MODE_STEPS ? step : step - prev_step));
    largest = std::max(largest, zigzag(coded.back()));
    prev = x;
    prev_step = step;
  }
  // 1, 2, 4 or 8 bytes: the back-end's position contexts then line up
  // with the values (5-byte values compress worse than 8-byte ones).
  std::uint8_t bytes = 1;
  while (bytes < 8 && (largest >> (8 * bytes)) != 0) bytes = static_cast<std::uint8_t>(bytes * 2);
  dict += static_cast<char>(mode | (fixed_bytes ? MODE_FIXED_BYTES : 0));
  dict += static_cast<char>(width);
  dict += static_cast<char>(scale_mode);
  dict += static_cast<char>(top);
  if (scale_mode == SCALE_FLOAT32) dict += static_cast<char>(printed);
  if (fixed_bytes) dict += static_cast<char>(bytes);
  for (std::int64_t c : coded) {
    if (!fixed_bytes) {
      append_signed_varint(nums, c);
      continue;
    }
    std::uint64_t z = zigzag(c);
    for (int k = bytes - 1; k >= 0; --k) nums += static_cast<char>((z >> (8 * k)) & 0xff);
  }
  if (width == WIDTH_PER_VALUE)
    for (std::uint8_t w : run.widths) pads += static_cast<char>(w);
  if (scale_mode == SCALE_PER_VALUE || scale_mode == SCALE_AS_WRITTEN)
    for (std::uint8_t sc : run.scales) pads += static_cast<char>(sc);
}

struct ColumnParts {
  std::string dict, ids, nums, pads, quotes, shared, text;
  std::uint8_t flags = 0;
  std::size_t shapes = 0, text_cells = 0, values = 0;
  std::vector<std::string_view> text_list;  // the text cells, for a shared-prefix variant
};

// How a candidate model of a column compresses: a fast pass of the same
// kind of coder the back-end uses ranks the candidates well enough.
std::size_t trial_size(const ColumnParts& p) {
  const std::string all = p.dict + p.ids + p.nums + p.pads + p.shared + p.text;
  try {
    return entropy::xz_encode_raw(all, TRIAL_PRESET, /*window_fits_input=*/true).size();
  } catch (const XZError&) {
    return all.size();
  }
}

// With `shared`, each text cell is stored as the length of the start it
// shares with the previous text cell (in "shared") and the rest: sorted
// names and paths then cost little more than what is new in each.
void put_text_cells(ColumnParts& part, std::vector<std::string_view> text_cells, bool shared = false) {
  part.text.clear();
  part.shared.clear();
  part.flags &= static_cast<std::uint8_t>(~(FLAG_TEXT_PREFIXED | FLAG_TEXT_SHARED));
  bool prefixed = false;
  for (std::string_view t : text_cells) prefixed |= t.find('\n') != std::string_view::npos;
  std::string_view previous;
  for (std::string_view t : text_cells) {
    std::string_view rest = t;
    if (shared) {
      std::size_t k = 0;
      while (k < previous.size() && k < t.size() && previous[k] == t[k]) ++k;
      append_varint(part.shared, k);
      rest = t.substr(k);
      previous = t;
    }
    if (prefixed) append_varint(part.text, rest.size());
    part.text.append(rest);
    if (!prefixed) part.text += '\n';
  }
  if (prefixed) part.flags |= FLAG_TEXT_PREFIXED;
  if (shared) part.flags |= FLAG_TEXT_SHARED;
  part.text_cells = text_cells.size();
  part.text_list = std::move(text_cells);
}

// The column as text alone.
ColumnParts model_as_text(const std::vector<std::string_view>& cells) {
  ColumnParts part;
  put_text_cells(part, cells);
  return part;
}

// The column as shapes used at least twice plus text cells. With
// `whole_cells`, a shape is the whole cell (an enumeration); otherwise the
// numbers are taken out. Returns false when no shape repeats or the
// repeated ones cover less than a quarter of the cells.
bool model_as_shapes(const std::vector<std::string_view>& cells, bool whole_cells, bool fixed_bytes,
                     ColumnParts& part) {
  const std::size_t n = cells.size();
  struct KeyInfo {
    std::string key;
    std::uint64_t count = 0;
    std::uint32_t id = 0;
  };
  std::unordered_map<std::string, std::uint32_t> index;
  std::vector<KeyInfo> keys;
  std::vector<std::uint32_t> cell_key(n, NO_SHAPE);
  ParsedCell parsed;
  std::string key, rendered;
  for (std::size_t i = 0; i < n; ++i) {
    key.clear();
    if (whole_cells) {
      append_varint(key, 0);
      append_varint(key, cells[i].size());
      key.append(cells[i]);
    } else {
      // A cell whose shape would not give it back exactly stays text.
      parse_cell(cells[i], parsed);
      rendered.clear();
      append_rendered_cell(rendered, parsed);
      if (rendered != cells[i]) continue;
      append_shape_key(key, parsed);
    }
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, static_cast<std::uint32_t>(keys.size())).first;
      keys.push_back({key, 0, 0});
    }
    ++keys[it->second].count;
    cell_key[i] = it->second;
  }
  std::vector<std::uint32_t> order;
  std::size_t covered = 0;
  for (std::uint32_t k = 0; k < keys.size(); ++k)
    if (keys[k].count >= 2) {
      order.push_back(k);
      covered += keys[k].count;
    }
  // Shapes that cover less than a quarter of the cells hardly ever beat text:
  // not worth a trial.
  if (order.empty() || covered * 4 < n) return false;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a].count > keys[b].count; });
  for (std::size_t r = 0; r < order.size(); ++r) keys[order[r]].id = static_cast<std::uint32_t>(r + 1);

  std::vector<std::vector<FieldRun>> runs(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) runs[r].resize(parse_shape_key(keys[order[r]].key, "shape").fields());
  std::vector<std::string_view> text_cells;
  bool need_ids = order.size() > 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t id = cell_key[i] == NO_SHAPE ? 0 : keys[cell_key[i]].id;
    append_varint(part.ids, id);
    if (id == 0) {
      need_ids = true;
      text_cells.push_back(cells[i]);
      continue;
    }
    auto& fields = runs[id - 1];
    if (fields.empty()) continue;
    parse_cell(cells[i], parsed);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      fields[k].values.push_back(parsed.numbers[k].value);
      fields[k].widths.push_back(parsed.numbers[k].width);
      fields[k].digits.push_back(parsed.numbers[k].digits);
      fields[k].scales.push_back(parsed.numbers[k].scale);
    }
  }
  if (!need_ids) part.ids.clear();
  for (std::size_t r = 0; r < order.size(); ++r) {
    const KeyInfo& info = keys[order[r]];
    append_varint(part.dict, info.key.size());
    part.dict += info.key;
    append_varint(part.dict, info.count);
    for (const FieldRun& run : runs[r]) {
      write_run(part.nums, part.pads, part.dict, run, fixed_bytes);
      part.values += run.values.size();
    }
  }
  put_text_cells(part, text_cells);
  part.flags |= FLAG_SHAPED;
  part.shapes = order.size();
  return true;
}

// The models a column may get: text alone, shapes with numbers as varints
// or at fixed byte counts, or whole cells as an enumeration; each with its
// text cells whole or with shared starts.
struct ModelChoice {
  int kind = -1;  // -1 text alone, else as for model_as_shapes below
  bool shared = false;
};

ColumnParts build_model(const std::vector<std::string_view>& cells, const ModelChoice& choice) {
  ColumnParts part;
  if (choice.kind < 0 || !model_as_shapes(cells, choice.kind == 2, choice.kind == 1, part)) part = model_as_text(cells);
  if (choice.shared) put_text_cells(part, part.text_list, true);
  return part;
}

// The smallest of the candidate models of `cells`, by trial.
// How many bytes of `cells` repeat the start of the cell before.
std::size_t shared_start_bytes(const std::vector<std::string_view>& cells) {
  std::size_t total = 0;
  for (std::size_t i = 1; i < cells.size(); ++i) {
    std::size_t k = 0;
    while (k < cells[i - 1].size() && k < cells[i].size() && cells[i - 1][k] == cells[i][k]) ++k;
    total += k;
  }
  return total;
}

ModelChoice choose_model(const std::vector<std::string_view>& cells) {
  ModelChoice best;
  ColumnParts best_parts = model_as_text(cells);
  std::size_t best_size = SIZE_MAX;
  std::size_t one_byte_values = SIZE_MAX;  // numbers of the varint model, when each took one byte
  for (int kind = 0; kind < 3; ++kind) {
    ColumnParts candidate;
    if (kind == 1 && one_byte_values != SIZE_MAX) continue;  // fixed bytes would store the same bytes
    if (!model_as_shapes(cells, kind == 2, kind == 1, candidate)) continue;
    if (kind == 0 && candidate.nums.size() == candidate.values) one_byte_values = candidate.values;
    if (kind == 1 && candidate.nums.empty()) continue;  // no numbers: the same as the first
    if (best_size == SIZE_MAX) best_size = trial_size(best_parts);
    std::size_t size = trial_size(candidate);
    if (size < best_size) {
      best.kind = kind;
      best_parts = std::move(candidate);
      best_size = size;
    }
  }
  // The winner's text cells with shared starts, when there are many and
  // they share a fair part of their bytes.
  if (best_parts.text_cells >= 16 && shared_start_bytes(best_parts.text_list) * 16 >= best_parts.text.size()) {
    if (best_size == SIZE_MAX) best_size = trial_size(best_parts);
    put_text_cells(best_parts, best_parts.text_list, true);
    best.shared = trial_size(best_parts) < best_size;
  }
  return best;
}

// Large columns are judged on a few stretches of consecutive cells spread
// over the column: enough to rank the models, at a fraction of the cost.
constexpr std::size_t SAMPLE_STRETCHES = 4;
constexpr std::size_t SAMPLE_STRETCH = 32768;

ColumnParts model_column(const std::vector<std::string_view>& cells) {
  const std::size_t n = cells.size();
  if (n <= 2 * SAMPLE_STRETCHES * SAMPLE_STRETCH) return build_model(cells, choose_model(cells));
  std::vector<std::string_view> sample;
  sample.reserve(SAMPLE_STRETCHES * SAMPLE_STRETCH);
  for (std::size_t k = 0; k < SAMPLE_STRETCHES; ++k) {
    std::size_t start = (n - SAMPLE_STRETCH) * k / (SAMPLE_STRETCHES - 1);
    sample.insert(sample.end(), cells.begin() + static_cast<std::ptrdiff_t>(start),
                  cells.begin() + static_cast<std::ptrdiff_t>(start + SAMPLE_STRETCH));
  }
  ModelChoice c = choose_model(sample);
  return build_model(cells, c);
}

}  // namespace

void TypedColumnsWriter::add(std::size_t column, std::string_view cell) {
  if (column >= columns_.size()) columns_.resize(column + 1);
  Column& c = columns_[column];
  c.arena.append(cell);
  c.ends.push_back(c.arena.size());
}

void TypedColumnsWriter::finish(StreamMap& out, const std::string& prefix) const {
  // Columns are modeled independently, on the shared pool; they are laid
  // out in column order afterwards, so the streams do not depend on the
  // number of threads.
  std::vector<ColumnParts> parts(columns_.size());
  TaskPool::shared().run_indexed(columns_.size(), [&](std::size_t c) {
    const Column& column = columns_[c];
    const std::size_t n = column.ends.size();
    std::vector<std::string_view> cells(n);
    bool any_quoted = false;
    std::string quote_bits((n + 7) / 8, '\0');
    for (std::size_t i = 0, start = 0; i < n; start = column.ends[i], ++i) {
      std::string_view cell = std::string_view(column.arena).substr(start, column.ends[i] - start);
      if (is_quoted(cell)) {
        cell = cell.substr(1, cell.size() - 2);
        quote_bits[i / 8] = static_cast<char>(quote_bits[i / 8] | (1 << (i % 8)));
        any_quoted = true;
      }
      cells[i] = cell;
    }
    parts[c] = model_column(cells);
    parts[c].text_list.clear();  // views into cells that are about to go
    if (any_quoted) {
      parts[c].quotes = std::move(quote_bits);
      parts[c].flags |= FLAG_QUOTES;
    }
  });

  std::string cols;
  ColumnParts all;
  append_varint(cols, columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const ColumnParts& part = parts[c];
    append_varint(cols, columns_[c].ends.size());
    cols += static_cast<char>(part.flags);
    for (const std::string* s : {&part.dict, &part.ids, &part.nums, &part.pads, &part.quotes, &part.shared, &part.text})
      append_varint(cols, s->size());
    if (part.flags & FLAG_SHAPED) {
      append_varint(cols, part.shapes);
      append_varint(cols, part.text_cells);
    }
    all.dict += part.dict;
    all.ids += part.ids;
    all.nums += part.nums;
    all.pads += part.pads;
    all.quotes += part.quotes;
    all.shared += part.shared;
    all.text += part.text;
    parts[c] = ColumnParts();
  }
  out.set(prefix + "cols", std::move(cols));
  const std::pair<const char*, std::string*> named[] = {{"dict", &all.dict}, {"ids", &all.ids},
                                                        {"nums", &all.nums}, {"pads", &all.pads},
                                                        {"quotes", &all.quotes}, {"shared", &all.shared},
                                                        {"text", &all.text}};
  for (const auto& [name, bytes] : named)
    if (!bytes->empty()) out.set(prefix + name, std::move(*bytes));
}

void TypedColumnsReader::fail(const std::string& why) const {
  throw QELError("corrupt '" + name_ + "' streams: " + why);
}

// A shaped column's shapes, read from its dictionary part, each field's
// numbers and widths located in their parts and checked to be all there.
void TypedColumnsReader::read_shapes(ByteReader& cols, std::string_view dict, const std::string& prefix, Column& c) {
  std::uint64_t nshapes = cols.varint();
  c.text_left = cols.varint();
  if (nshapes == 0 || nshapes > dict.size()) fail("bad shape count");
  if (c.text_left > c.count) fail("more text cells than cells");
  ByteReader d(dict, prefix + "dict");
  ByteReader nums(c.nums, prefix + "nums");
  std::size_t pads_used = 0;
  std::uint64_t total = c.text_left;
  c.entries.resize(static_cast<std::size_t>(nshapes));
  for (Entry& e : c.entries) {
    e.shape = parse_shape_key(d.length_prefixed(), prefix + "dict");
    e.left = d.varint();
    if (e.left > c.count - total) fail("shape counts exceed the cell count");
    total += e.left;
    e.fields.resize(e.shape.fields());
    for (Field& f : e.fields) read_field(d, nums, c, e.left, pads_used, f);
  }
  d.expect_end();
  nums.expect_end();
  if (pads_used != c.pads.size()) fail("unexpected width bytes");
  if (total != c.count) fail("shape counts differ from the cell count");
  if (c.ids.empty() && (c.entries.size() != 1 || c.text_left != 0)) fail("missing shape ids");
}

// One field of a shape holding `cells` cells: its coding from the
// dictionary, and where its numbers (in `nums`) and its per-value widths
// and scales (in the pads part, from `pads_used` on) start.
void TypedColumnsReader::read_field(ByteReader& d, ByteReader& nums, const Column& c, std::uint64_t cells,
                                    std::size_t& pads_used, Field& f) const {
  f.mode = d.byte();
  f.width = d.byte();
  f.scale_mode = d.byte();
  f.top = d.byte();
  if (f.scale_mode == SCALE_FLOAT32) f.printed = d.byte();
  if (f.mode & MODE_FIXED_BYTES) {
    f.mode &= static_cast<std::uint8_t>(~MODE_FIXED_BYTES);
    f.bytes = d.byte();
    if (f.bytes == 0 || f.bytes > 8) fail("bad number width");
  }
  if (f.mode > MODE_STEP_CHANGES || (f.width > MAX_WIDTH && f.width != WIDTH_PER_VALUE) ||
      f.scale_mode > SCALE_FLOAT32 || f.top > MAX_WIDTH || f.printed > MAX_WIDTH)
    fail("bad number mode");
  f.num_pos = nums.position();
  if (f.bytes) {
    if (cells > nums.remaining() / f.bytes) fail("numbers run past their part");
    nums.bytes(cells * f.bytes);
  } else {
    for (std::uint64_t i = 0; i < cells; ++i) nums.signed_varint();
  }
  for (int k = 0; k < 2; ++k) {
    bool per_value = k == 0 ? f.width == WIDTH_PER_VALUE
                            : (f.scale_mode == SCALE_PER_VALUE || f.scale_mode == SCALE_AS_WRITTEN);
    if (!per_value) continue;
    (k == 0 ? f.pad_pos : f.scale_pos) = pads_used;
    if (cells > c.pads.size() - pads_used) fail("widths run past their part");
    pads_used += static_cast<std::size_t>(cells);
  }
}

// The text cells must all be there, and a shared start for each when the
// column has them.
void TypedColumnsReader::check_text_cells(const Column& c, const std::string& prefix) const {
  ByteReader t(c.text, prefix + "text");
  for (std::uint64_t i = 0; i < c.text_left; ++i) {
    if (c.flags & FLAG_TEXT_PREFIXED) {
      t.length_prefixed();
    } else {
      std::size_t nl = c.text.find('\n', t.position());
      if (nl == std::string_view::npos) fail("text cells run past the end");
      t.bytes(nl + 1 - t.position());
    }
  }
  t.expect_end();
  ByteReader sh(c.shared, prefix + "shared");
  if (c.flags & FLAG_TEXT_SHARED)
    for (std::uint64_t i = 0; i < c.text_left; ++i) sh.varint();
  sh.expect_end();
}

TypedColumnsReader::TypedColumnsReader(const StreamMap& streams, const std::string& prefix)
    : name_(prefix + "cols") {
  const std::string* cols_stream = streams.find(prefix + "cols");
  if (!cols_stream) return;  // no columns at all
  constexpr int NPARTS = 7;
  std::string_view whole[NPARTS];
  const char* names[NPARTS] = {"dict", "ids", "nums", "pads", "quotes", "shared", "text"};
  for (int k = 0; k < NPARTS; ++k) whole[k] = streams.get_or_empty(prefix + names[k]);
  std::size_t used[NPARTS] = {0, 0, 0, 0, 0, 0, 0};

  ByteReader cols(*cols_stream, prefix + "cols");
  std::uint64_t ncols = cols.count(9);  // a column takes at least 9 bytes
  columns_.resize(static_cast<std::size_t>(ncols));
  for (Column& c : columns_) {
    c.count = cols.varint();
    c.flags = cols.byte();
    if (c.flags & ~FLAGS_KNOWN) fail("unknown column flags");
    std::string_view parts[NPARTS];
    for (int k = 0; k < NPARTS; ++k) {
      std::uint64_t len = cols.varint();
      if (len > whole[k].size() - used[k]) fail(std::string("column part runs past the '") + names[k] + "' stream");
      parts[k] = whole[k].substr(used[k], static_cast<std::size_t>(len));
      used[k] += static_cast<std::size_t>(len);
    }
    std::string_view dict = parts[0];
    c.ids = parts[1];
    c.nums = parts[2];
    c.pads = parts[3];
    c.quotes = parts[4];
    c.shared = parts[5];
    c.text = parts[6];
    if ((c.flags & FLAG_QUOTES) ? c.quotes.size() != c.count / 8 + (c.count % 8 != 0) : !c.quotes.empty())
      fail("quote bits do not match the cell count");

    if (c.flags & FLAG_SHAPED) {
      read_shapes(cols, dict, prefix, c);
    } else {
      if (!dict.empty() || !c.ids.empty() || !c.nums.empty() || !c.pads.empty()) fail("parts of a text column");
      c.text_left = c.count;
    }
    check_text_cells(c, prefix);
  }
  cols.expect_end();
  for (int k = 0; k < NPARTS; ++k)
    if (used[k] != whole[k].size()) fail(std::string("unexpected trailing bytes in '") + names[k] + "'");
}

std::uint64_t TypedColumnsReader::cells(std::size_t column) const {
  return column < columns_.size() ? columns_[column].count : 0;
}

std::string_view TypedColumnsReader::next_text(Column& c) {
  if (c.text_left == 0) fail("too few text cells");
  --c.text_left;
  std::string_view cell;
  if (c.flags & FLAG_TEXT_PREFIXED) {
    auto [len, pos] = decode_varint(c.text, c.text_pos);  // checked when laid out
    c.text_pos = pos + static_cast<std::size_t>(len);
    cell = c.text.substr(pos, static_cast<std::size_t>(len));
  } else {
    std::size_t nl = c.text.find('\n', c.text_pos);
    cell = c.text.substr(c.text_pos, nl - c.text_pos);
    c.text_pos = nl + 1;
  }
  if (!(c.flags & FLAG_TEXT_SHARED)) return cell;
  auto [kept, pos] = decode_varint(c.shared, c.shared_pos);  // checked when laid out
  c.shared_pos = pos;
  if (kept > c.last_text.size()) fail("shared start longer than the previous text cell");
  c.last_text.resize(static_cast<std::size_t>(kept));
  c.last_text.append(cell);
  return c.last_text;
}

std::int64_t TypedColumnsReader::next_value(Column& c, Field& f) {
  std::int64_t coded;
  if (f.bytes) {
    std::uint64_t z = 0;
    for (std::uint8_t k = 0; k < f.bytes; ++k) z = (z << 8) | static_cast<unsigned char>(c.nums[f.num_pos++]);
    coded = static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
  } else if (const auto byte = static_cast<unsigned char>(c.nums[f.num_pos]); byte < 0x80) {
    // The common one-byte value, without the general decoder (the runs were
    // checked when laid out, so the byte is there).
    coded = static_cast<std::int64_t>(byte >> 1) ^ -static_cast<std::int64_t>(byte & 1);
    ++f.num_pos;
  } else {
    auto [v, pos] = decode_signed_varint(c.nums, f.num_pos);  // checked when laid out
    coded = v;
    f.num_pos = pos;
  }
  std::int64_t step = coded;
  if (f.mode == MODE_STEP_CHANGES && __builtin_add_overflow(f.previous_step, coded, &step)) fail("value out of range");
  std::int64_t value = step;
  if (f.mode != MODE_VALUES && __builtin_add_overflow(f.previous, step, &value)) fail("value out of range");
  f.previous = value;
  f.previous_step = step;
  return value;
}

std::uint64_t TypedColumnsReader::next_shape_id(Column& c) {
  if (c.ids.empty()) return 1;
  if (c.ids_pos >= c.ids.size()) fail("too few shape ids");
  std::uint64_t id = static_cast<unsigned char>(c.ids[c.ids_pos]);
  if (id < 0x80) {
    ++c.ids_pos;  // the common one-byte id, without the general decoder
  } else {
    try {
      auto [v, pos] = decode_varint(c.ids, c.ids_pos);
      id = v;
      c.ids_pos = pos;
    } catch (const QELError&) {
      fail("bad shape id");
    } catch (const IndexLookup&) {
      fail("bad shape id");
    }
  }
  if (id > c.entries.size()) fail("shape id out of range");
  return id;
}

TypedColumnsReader::CellParts TypedColumnsReader::next_parts(std::size_t column) {
  if (column >= columns_.size() || columns_[column].taken == columns_[column].count)
    fail("column " + std::to_string(column) + " has too few cells");
  Column& c = columns_[column];
  std::uint64_t i = c.taken++;
  CellParts parts;
  parts.quoted = (c.flags & FLAG_QUOTES) && ((static_cast<unsigned char>(c.quotes[i / 8]) >> (i % 8)) & 1);
  if (!(c.flags & FLAG_SHAPED)) {
    parts.text = next_text(c);
    return parts;
  }
  const std::uint64_t id = next_shape_id(c);
  if (id == 0) {
    parts.text = next_text(c);
    return parts;
  }
  Entry& e = c.entries[static_cast<std::size_t>(id - 1)];
  if (e.left == 0) fail("more cells of a shape than counted");
  --e.left;
  parts.shape = static_cast<std::size_t>(id);
  numbers_.resize(e.fields.size());
  for (std::size_t k = 0; k < e.fields.size(); ++k) {
    Field& f = e.fields[k];
    std::int64_t value = next_value(c, f);
    std::uint8_t width = f.width;
    if (width == WIDTH_PER_VALUE) width = static_cast<std::uint8_t>(c.pads[f.pad_pos++]);
    std::uint8_t scale = f.top;
    if (f.scale_mode == SCALE_SHORTEST || f.scale_mode == SCALE_FLOAT32) {
      scale = static_cast<std::uint8_t>(f.top - trailing_zeros(value, f.top));
    } else if (f.scale_mode != SCALE_FIXED) {
      scale = static_cast<std::uint8_t>(c.pads[f.scale_pos++]);
      if (f.scale_mode == SCALE_PER_VALUE && scale > f.top) fail("scale above the run's");
    }
    if (f.scale_mode != SCALE_FIXED && f.scale_mode != SCALE_AS_WRITTEN) {
      std::int64_t factor = POW10[f.top - scale];
      if (value % factor != 0) fail("value does not fit its scale");
      value /= factor;
    }
    if (f.scale_mode == SCALE_FLOAT32) {
      if (!float32_printed(value, scale, f.printed, value)) fail("value is no printable float");
      scale = f.printed;
    }
    numbers_[k] = ShapeNumber{value, width, 0, scale};
  }
  parts.numbers = numbers_.data();
  return parts;
}

bool TypedColumnsReader::take_enumeration(std::size_t column, std::vector<std::uint32_t>& codes) {
  if (column >= columns_.size()) return false;
  Column& c = columns_[column];
  if (!(c.flags & FLAG_SHAPED) || c.text_left != 0) return false;
  for (const Entry& e : c.entries)
    if (!e.fields.empty()) return false;
  const std::uint64_t first = c.taken, n = c.count - c.taken;
  codes.resize(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t id = next_shape_id(c);
    if (id == 0) fail("too few text cells");
    Entry& e = c.entries[static_cast<std::size_t>(id - 1)];
    if (e.left == 0) fail("more cells of a shape than counted");
    --e.left;
    const std::uint64_t i = first + k;
    const bool quoted = (c.flags & FLAG_QUOTES) && ((static_cast<unsigned char>(c.quotes[i / 8]) >> (i % 8)) & 1);
    codes[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(id * 2 + (quoted ? 1 : 0));
  }
  c.taken = c.count;
  return true;
}

std::size_t TypedColumnsReader::shape_count(std::size_t column) const {
  return column < columns_.size() ? columns_[column].entries.size() : 0;
}

const Shape& TypedColumnsReader::shape(std::size_t column, std::size_t number) const {
  return columns_.at(column).entries.at(number - 1).shape;
}

std::string_view TypedColumnsReader::write(std::size_t column, const CellParts& parts) {
  std::string_view cell = parts.text;
  if (parts.shape != 0) {
    const Shape& shape = columns_.at(column).entries.at(parts.shape - 1).shape;
    scratch_.clear();
    for (std::size_t k = 0; k < shape.fields(); ++k) {
      scratch_.append(shape.literals[k]);
      const ShapeNumber& n = parts.numbers[k];
      if (!append_number(scratch_, n.value, n.width, n.scale)) fail("number does not fit its width");
    }
    scratch_.append(shape.literals.back());
    cell = scratch_;
  }
  if (parts.quoted) {
    if (cell.data() != scratch_.data()) scratch_.assign(cell);
    scratch_.insert(scratch_.begin(), '"');
    scratch_ += '"';
    cell = scratch_;
  }
  return cell;
}

std::string_view TypedColumnsReader::next(std::size_t column) { return write(column, next_parts(column)); }

void TypedColumnsReader::expect_consumed() const {
  for (const Column& c : columns_) {
    if (c.taken != c.count) fail("cells left over");
    if (c.ids_pos != c.ids.size()) fail("shape ids left over");
  }
}

}  // namespace qel
