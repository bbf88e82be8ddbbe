/*
 * Recognises secret-like names by upper-casing them and matching fixed words, and masks the
 * sensitive parts of a URL. The user information in the authority is hidden, and so are the values
 * of query parameters whose names is_secret_key accepts.
 */
#include "qm/native/secrets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qm::native {

namespace {
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}
}  // namespace

bool is_secret_key(std::string_view key) {
  const std::string u = upper(key);
  // The words match anywhere in the name, so "MONKEY" and "keyboard" count as secret-like too.
  static constexpr std::array<std::string_view, 4> parts{"KEY", "SECRET", "TOKEN", "PASSWORD"};
  for (auto p : parts)
    if (u.find(p) != std::string::npos) return true;
  // These four header names match only as whole names, in any case.
  return u == "AUTHORIZATION" || u == "COOKIE" || u == "PROXY-AUTHORIZATION" || u == "SET-COOKIE";
}

std::string mask_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, scheme_end + 3));
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first "/", "?" or "#", or at the end of the text.
  const auto auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out += kMask;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  rest = rest.substr(auth_end);
  const auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
    return out;
  }
  out += rest.substr(0, q + 1);
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  // The fragment is kept unchanged after the masked query.
  if (auto h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    // A pair without "=" is kept as it is, so "?a=1&token=x&flag" becomes "?a=1&token=***&flag".
    if (eq != std::string_view::npos && is_secret_key(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kMask;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out += fragment;
  return out;
}

}  // namespace qm::native
