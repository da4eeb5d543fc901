// URL splitting with urlparse's rules, and password masking for printing.
#include "common/ascii_text.h"
#include "common/url_text.h"

#include <algorithm>
#include <array>

namespace qel {
namespace {

bool is_scheme_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Schemes whose last path segment may carry ";parameters".
bool uses_params(const std::string& scheme) {
  static const std::array<const char*, 15> kSchemes = {"",     "ftp",  "hdl",  "prospero", "http",
                                                       "imap", "https", "shttp", "rtsp",   "rtspu",
                                                       "sip",  "sips", "mms",  "sftp",     "tel"};
  return std::any_of(kSchemes.begin(), kSchemes.end(), [&](const char* s) { return scheme == s; });
}

// The position where the network location that starts at `from` ends.
std::size_t netloc_end(std::string_view text, std::size_t from) {
  std::size_t end = text.size();
  for (char c : {'/', '?', '#'}) {
    std::size_t at = text.find(c, from);
    if (at != std::string_view::npos) end = std::min(end, at);
  }
  return end;
}

}  // namespace

UrlParts split_url(std::string_view raw) {
  std::size_t lead = 0;
  while (lead < raw.size() && static_cast<unsigned char>(raw[lead]) <= 0x20) ++lead;
  std::string url;
  for (char c : raw.substr(lead))
    if (c != '\t' && c != '\r' && c != '\n') url += c;

  UrlParts parts;
  std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_letter(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = ascii_lower(url.substr(0, colon));
    url.erase(0, colon + 1);
  }
  if (url.compare(0, 2, "//") == 0) {
    std::size_t end = netloc_end(url, 2);
    parts.netloc = url.substr(2, end - 2);
    url.erase(0, end);
  }
  if (std::size_t hash = url.find('#'); hash != std::string::npos) {
    parts.fragment = url.substr(hash + 1);
    url.erase(hash);
  }
  if (std::size_t question = url.find('?'); question != std::string::npos) {
    parts.query = url.substr(question + 1);
    url.erase(question);
  }
  if (uses_params(parts.scheme) && url.find(';') != std::string::npos) {
    std::size_t slash = url.rfind('/');
    std::size_t semi = slash == std::string::npos ? url.find(';') : url.find(';', slash);
    if (semi != std::string::npos) {
      parts.params = url.substr(semi + 1);
      url.erase(semi);
    }
  }
  parts.path = std::move(url);
  return parts;
}

std::string url_last_segment(std::string_view url) {
  std::string path = split_url(url).path;
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string masked_url(std::string_view url) {
  std::string text(url);
  std::size_t sep = text.find("://");
  if (sep == std::string::npos) return text;
  std::size_t start = sep + 3;
  std::size_t end = netloc_end(text, start);
  std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return text;
  std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

}  // namespace qel
