/*
 * Hides secrets in free text. scrub_text replaces each given secret value with the mask, longest
 * first, then finds each URL by its "://" and passes it to mask_url. scrub_log_text runs
 * scrub_text first, then makes a single left-to-right pass over the result. That pass copies text
 * to out and replaces the values that follow secret-like names, quoted or bare.
 */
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

// Matches are found left to right without overlap, so "abab" in "ababab" gives "***ab". An empty
// needle is skipped, because it would match at every offset.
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
    // For example, " ://x" is copied unchanged, and the search carries on after its "://".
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

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool is_name(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_name_char);
}

bool ends_value(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || std::string_view("\"'&#;,)]}>").find(c) != std::string_view::npos;
}

// The end (one past the closing quote) of the quoted text opening at `open`, with
// backslash escapes; npos when it is not closed on the same line.
size_t quoted_end(std::string_view t, size_t open) {
  const char q = t[open];
  for (size_t i = open + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // The escaped character is skipped, so \" does not close the text.
      ++i;
    } else if (t[i] == q) {
      return i + 1;
    } else if (t[i] == '\n') {
      break;
    }
  }
  return std::string_view::npos;
}

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i;
}

// When a quoted value opens at k: appends t[from, k) and the value as "***" in its quotes
// to out and returns the offset past it; npos (nothing appended) otherwise.
size_t append_masked_quoted(std::string& out, std::string_view t, size_t from, size_t k) {
  if (k >= t.size() || (t[k] != '"' && t[k] != '\'')) return std::string_view::npos;
  const size_t end = quoted_end(t, k);
  if (end == std::string_view::npos) return end;
  out.append(t.substr(from, k - from));
  out += t[k];
  out += kMask;
  out += t[k];
  return end;
}

}  // namespace

std::string scrub_log_text(std::string_view text, const std::vector<std::string>& secrets) {
  const std::string first = scrub_text(text, secrets);
  const std::string_view t(first);
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      const size_t name_end = quoted_end(t, i);
      // The text between the quotes must be a non-empty name that is_secret_key accepts.
      if (name_end != std::string_view::npos && name_end - i > 2 && is_name(t.substr(i + 1, name_end - i - 2)) &&
          is_secret_key(t.substr(i + 1, name_end - i - 2))) {
        size_t k = skip_blanks(t, name_end);
        if (k < t.size() && (t[k] == ':' || t[k] == '=' || t[k] == ',')) {
          k = skip_blanks(t, k + 1);
          // This covers the b'v' of a Python bytes pair such as (b'cookie', b'v').
          if (k < t.size() && t[k] == 'b') ++k;  // a bytes value's repr
          if (const size_t end = append_masked_quoted(out, t, i, k); end != std::string_view::npos) {
            i = end;
            continue;
          }
        }
      }
      // If the quote does not open a secret pair, only the quote is copied, and names inside it
      // are still checked by the bare-name rule below.
      out += c;
      ++i;
      continue;
    }
    // A name is matched only from its first character, so a secret-like word is never tested from
    // the middle of a longer name.
    if (is_name_char(c) && (i == 0 || !is_name_char(t[i - 1]))) {
      size_t j = i;
      while (j < t.size() && is_name_char(t[j])) ++j;
      const std::string_view name = t.substr(i, j - i);
      const size_t sep = skip_blanks(t, j);  // blanks may stand before the separator
      if (sep < t.size() && is_secret_key(name)) {
        // The value is the quoted text if there is one, otherwise text up to ends_value, so
        // "api_key = v&q=x" becomes "api_key = ***&q=x".
        if (t[sep] == '=' && sep + 1 < t.size()) {
          const size_t v = skip_blanks(t, sep + 1);
          if (const size_t end = append_masked_quoted(out, t, i, v); end != std::string_view::npos) {
            i = end;
            continue;
          }
          size_t e = v;
          while (e < t.size() && !ends_value(t[e])) ++e;
          // An empty value, as in "token=&x", is left as it is.
          if (e > v) {
            out.append(t.substr(i, v - i));
            out += kMask;
            i = e;
            continue;
          }
        } else if (t[sep] == ':' && sep + 1 < t.size() && t.compare(sep + 1, 2, "//") != 0) {
          size_t e = t.find('\n', sep);
          if (e == std::string_view::npos) e = t.size();
          if (e > 0 && t[e - 1] == '\r') --e;
          const size_t v = skip_blanks(t, sep + 1);
          if (e > v) {
            out.append(t.substr(i, v - i));
            out += kMask;
            i = e;
            continue;
          }
        }
      }
      out.append(name);
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // Longer secrets first, so one that contains another is hidden whole.
  std::vector<std::string> ordered(secrets);
  // Longer secrets go first: with "ab" and "abc", the text "abcd" becomes "***d" rather than
  // "***cd".
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : ordered) out = replace_all(std::move(out), s);
  // URLs are masked after the secret values have been replaced.
  return mask_urls(out);
}

}  // namespace qm::native
