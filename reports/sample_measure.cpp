#include "reports/sample_measure.h"

#include <limits>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/working_file.h"
#include "container/auto_select.h"
#include "container/compress.h"
#include "container/constants.h"

namespace qel::reports {

Sample _sample(const std::string& path, std::int64_t sample_bytes) {
  Sample s;
  s.size = file_size(path);
  if (sample_bytes < 0) {
    s.data = read_file(path);
  } else {
    // Never more than the file held when its size was taken, so a huge
    // sample size allocates nothing beyond the file.
    s.data = read_file_head(path, static_cast<std::size_t>(std::min<std::uint64_t>(
                                      static_cast<std::uint64_t>(sample_bytes), s.size)));
  }
  if (s.size > s.data.size()) {
    std::size_t last_lf = s.data.rfind('\n');
    if (last_lf != std::string::npos && last_lf > 0) s.data.resize(last_lf + 1);
  }
  return s;
}

namespace {

std::int64_t sample_bytes_of(std::int64_t sample_mb) {
  if (sample_mb > std::numeric_limits<std::int64_t>::max() / MB) return std::numeric_limits<std::int64_t>::max();
  if (sample_mb < 0) return -1;
  return sample_mb * MB;
}

}  // namespace

MeasurementRow measure(const std::string& path, std::int64_t sample_mb, const CodecFactory& codecs,
                       std::ostream& out) {
  MeasurementRow row;
  row.file = path;
  Sample s = _sample(path, sample_bytes_of(sample_mb));
  row.size = s.size;

  WorkingFile sample_file;
  WorkingFile output_file;
  {
    FileWriter w = sample_file.writer();
    w.write(s.data);
    w.close();
  }

  std::string domain = "log";
  std::string delimiter = ",";
  try {
    CodecChoice choice = auto_select(sample_file.path());
    domain = choice.codec;
    delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
  } catch (const std::exception& e) {
    // A choice that fails is no finding: the sample is tried as a log. A
    // failure of the system (below) is no failure of the choice.
    if (is_system_failure(e)) throw;
    domain = "log";
    delimiter = ",";
  }

  CompressOptions options;
  options.delimiter = delimiter;
  options.quiet = true;
  try {
    compress(domain, sample_file.path(), output_file.path(), options, out, codecs);
  } catch (const ExitRequest&) {
    // The gate refused; it has printed its notice. The scan goes on.
    row.error = GATE_REFUSED;
    return row;
  } catch (const std::exception& e) {
    // A temporary file the disk refuses, or memory the machine cannot give,
    // says nothing of the file measured: it ends the scan with its reason
    // rather than stand in the report as that file's error.
    if (is_system_failure(e)) throw;
    row.error = kind_name(e);  // the kind alone, never its message
    return row;
  }

  row.sample = s.data.size();
  row.out = file_size(output_file.path());
  row.ratio = row.out == 0 ? 0.0 : static_cast<double>(row.sample) / static_cast<double>(row.out);
  row.codec = domain;
  const std::string head = read_file_head(output_file.path(), 5);
  row.raw_fallback = head.size() >= 5 && static_cast<unsigned char>(head[4]) == RAW_ID;
  return row;
}

}  // namespace qel::reports
