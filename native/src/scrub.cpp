#include "qm/native/scrub.hpp"

#include <algorithm>
#include <cctype>

#include "qm/native/secrets.hpp"

namespace qm::native {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

std::string replace_all(std::string text, std::string_view needle) {
  if (needle.empty()) return text;
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += kMask;
    pos = hit + needle.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string mask_urls(std::string_view text) {
  std::string out;
  size_t done = 0;  // text before this offset is already in out
  size_t search = 0;
  while (true) {
    const size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > done && is_scheme_char(text[start - 1])) --start;
    size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (start == sep) {  // no scheme before "://": not a URL
      search = sep + 3;
      continue;
    }
    out.append(text.substr(done, start - done));
    out += mask_url(text.substr(start, end - start));
    done = end;
    search = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // Longer secrets first, so one that contains another is hidden whole.
  std::vector<std::string> ordered(secrets);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : ordered) out = replace_all(std::move(out), s);
  return mask_urls(out);
}

}  // namespace qm::native
