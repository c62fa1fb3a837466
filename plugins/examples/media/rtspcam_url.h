// rtspcam: a camera URL as it may be logged or written anywhere. Part of the
// rtspcam example plug-in; header-only so its tests can include it.
#pragma once

#include <cctype>
#include <string>

namespace rtspcam {

// True when a query or path parameter of this name carries a secret: the
// name (case-insensitive) contains "pass", "pwd", "token", "auth", "secret" or
// "cred", or is "key", "apikey", "api_key", "sig" or "signature".
inline bool secretName(std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* part : {"pass", "pwd", "token", "auth", "secret", "cred"})
    if (name.find(part) != std::string::npos) return true;
  for (const char* whole : {"key", "apikey", "api_key", "sig", "signature"})
    if (name == whole) return true;
  return false;
}

// The URL with every credential written "***": the password of the user part
// ("user:***@host") and the value of every secret parameter after '?', '&' or
// ';' ("?user=admin&password=***"), up to the next '&', ';' or '#'. The user
// part ends at the last '@' before the path; when an '@' only comes later (an
// unescaped '/' in a password) everything up to the last '@' counts, so a
// strange URL is masked too much rather than too little.
inline std::string loggableUrl(const std::string& url) {
  std::string out = url;
  const auto scheme = out.find("://");
  size_t pathAt = 0;
  if (scheme != std::string::npos) {
    const auto begin = scheme + 3;
    pathAt = out.find_first_of("/?#;", begin);
    auto at = out.rfind('@', pathAt == std::string::npos ? std::string::npos : pathAt);
    if (at == std::string::npos || at < begin) at = out.rfind('@');
    if (at != std::string::npos && at >= begin) {
      const auto colon = out.find(':', begin);
      if (colon != std::string::npos && colon < at) out = out.substr(0, colon + 1) + "***" + out.substr(at);
      pathAt = out.find_first_of("/?#;", out.find('@', begin) + 1);
    }
    if (pathAt == std::string::npos) return out;
  }
  // Parameters: after the first '?', each "&name=value" or ";name=value"; a
  // ';' in the path starts one too (some cameras take "path;password=x").
  for (size_t i = pathAt; i < out.size(); ++i) {
    if (out[i] != '?' && out[i] != '&' && out[i] != ';') continue;
    const size_t nameAt = i + 1;
    const size_t end = out.find_first_of("&;#", nameAt);
    const size_t eq = out.find('=', nameAt);
    if (eq == std::string::npos || (end != std::string::npos && eq > end)) continue;
    if (!secretName(out.substr(nameAt, eq - nameAt))) continue;
    const size_t valueEnd = end == std::string::npos ? out.size() : end;
    if (valueEnd == eq + 1) continue;  // an empty value hides nothing
    out.replace(eq + 1, valueEnd - eq - 1, "***");
    i = eq + 3;
  }
  return out;
}

}  // namespace rtspcam
