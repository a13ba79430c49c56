/*
 * Works out from the settings and the password file's text how this server would log in to the
 * engine, and words the one line written about it. ReadPasswordFile fetches the text,
 * CheckEngineLogin turns settings and text into a login, and MayJoin and LoginLine see only that
 * value, so the password cannot end up in the line. Nothing is kept between calls.
 */
#include "cluster/engine_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace cluster {
namespace {

// What the engine is sent as the password: the file's first line.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// UTF-8 characters: every byte but the continuation bytes starts one.
std::size_t Characters(std::string_view text) {
  // The top two bits of a continuation byte are 10, so "é" (bytes C3 A9) counts once: C3 & C0 is
  // C0, A9 & C0 is 80.
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

E_EngineLogin CheckPassword(std::string_view password) {
  // Asked before the length, so that a short placeholder is named as one: "replace-with-me" has 15
  // characters and would otherwise be refused as too short.
  if (password.starts_with(kPlaceholderPrefix)) return E_EngineLogin::kPlaceholder;
  if (Characters(password) < kShortestPassword) return E_EngineLogin::kShortPassword;
  return E_EngineLogin::kUser;
}

constexpr char kOpenEngineWarning[] =
    "warn: cluster: joining an engine without a user (\"allow_unauthenticated_engine\": true): whoever reaches the "
    "engine can read every relayed byte and speak as any server; give every server its own user (\"password_file\" "
    "or \"credentials\" in \"cluster\")";
constexpr char kMakePassword[] =
    "make one with `openssl rand -base64 32` (or every server's and the engine's at once with "
    "/usr/share/doc/orvex-server/examples/nats/orvex-cluster-passwords.sh), write it there and as this server's "
    "password on the engine, and restart";

// Why a login is refused, and what to do about it.
std::string Refusal(E_EngineLogin login) {
  switch (login) {
    case E_EngineLogin::kNoUser:
      return "\"cluster\" has neither \"password_file\" nor \"credentials\", and on an engine without users whoever "
             "reaches it can read and forge every pair's traffic; set \"password_file\" (or \"credentials\") for "
             "this server's engine user, or \"allow_unauthenticated_engine\": true to join such an engine anyway, "
             "and restart";
    case E_EngineLogin::kPlaceholder:
      return "the password in \"cluster.password_file\" is a placeholder (it begins with \"" +
             std::string(kPlaceholderPrefix) + "\"); " + kMakePassword;
    case E_EngineLogin::kShortPassword:
      return "the password in \"cluster.password_file\" (its first line) is shorter than " +
             std::to_string(kShortestPassword) + " characters; " + kMakePassword;
    // LoginLine returns earlier for the two logins that may join, so of the enum's values only an
    // unreadable file gets here.
    case E_EngineLogin::kUnreadable:
    default:
      return "the file \"cluster.password_file\" names cannot be read now; make it readable by the service and "
             "restart";
  }
}

}  // namespace

E_EngineLogin CheckEngineLogin(const S_ClusterSettings& settings, std::optional<std::string_view> password_file_text) {
  // Credentials win over a password file, whose text is then not looked at, even if it is a
  // placeholder.
  if (!settings.m_credentials.empty()) return E_EngineLogin::kUser;
  if (!settings.m_password_file.empty()) {
    // No text means a failed read; an empty file is text of length 0 and comes out as
    // kShortPassword.
    if (!password_file_text) return E_EngineLogin::kUnreadable;
    return CheckPassword(FirstLine(*password_file_text));
  }
  return settings.m_allow_unauthenticated_engine ? E_EngineLogin::kUnauthenticated : E_EngineLogin::kNoUser;
}

bool MayJoin(E_EngineLogin login) { return login == E_EngineLogin::kUser || login == E_EngineLogin::kUnauthenticated; }

std::string LoginLine(E_EngineLogin login) {
  if (login == E_EngineLogin::kUser) return {};
  if (login == E_EngineLogin::kUnauthenticated) return kOpenEngineWarning;
  return "error: cluster: not joining the engine: " + Refusal(login) +
         "; serving local pairs only, without the other servers";
}

std::optional<std::string> ReadPasswordFile(const std::string& path) {
  // Without waiting: config.json checked it is a regular file, but it may have changed since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kPasswordFileBytes, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  // Without this cut the zero bytes left in the buffer would count as characters, and an empty
  // file would pass as a password of 4096.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace cluster
