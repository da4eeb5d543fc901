// The ssh codec: SSH daemon logs through the log template engine, optionally
// guided by a template file. Each template ("<*>" marks a variable part, as
// in "Accepted password for <*> from <*> port <*> ssh2") lets the variable
// texts of matching lines (user names, addresses) leave the template too.
// The templates only steer the encoder: decode needs nothing but the
// streams, so a codec made without the file decodes what one with it wrote.
// The streams are the log codec's (codecs/log/template_lines_layout.h).
#pragma once

#include <optional>

#include "core/codec.h"
#include "codecs/log/template_lines.h"

namespace qel {

class SSHCodec : public Codec {
 public:
  // `template_csv`: a CSV file, one template per row: the column headed
  // "EventTemplate" when the first row has one, else each row's first field.
  explicit SSHCodec(std::optional<std::string> template_csv = std::nullopt);
  EncodeResult encode(const std::string& input_path, std::optional<std::int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  std::string class_name() const override { return "SSHCodec"; }

  const std::vector<WildcardPattern>& patterns() const { return patterns_; }

 private:
  std::vector<WildcardPattern> patterns_;
};

// The templates of a template file's text, in file order.
std::vector<WildcardPattern> parse_template_csv(std::string_view csv_text);

}  // namespace qel
