// Whether this server logs in to the cluster's engine at all, decided before
// any connection is made. On an engine without users whoever reaches it reads
// every relayed byte and speaks as any server, and an engine on loopback may
// still be reached from outside: a server joins one only when config.json
// says so in plain words, and never with a password anyone could guess.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "directory/directory.h"

namespace cluster {

// The fewest characters of a password a server logs in with.
inline constexpr std::size_t kShortestPassword = 16;
// How every placeholder password the package ships begins.
inline constexpr std::string_view kPlaceholderPrefix = "replace-with-";
// The most of a password file that is read: its first line is the password.
inline constexpr std::size_t kPasswordFileBytes = 4096;

enum class E_EngineLogin {
  kUser,             // a credentials file, or a password fit to use
  kUnauthenticated,  // no user, and "allow_unauthenticated_engine": true
  kNoUser,           // neither "password_file" nor "credentials"
  kPlaceholder,      // the password is still a shipped placeholder
  kShortPassword,    // fewer than kShortestPassword characters
  kUnreadable,       // the password file cannot be read
};

// How this server would log in. `password_file_text` is what ReadPasswordFile
// found in the settings' "password_file" (unused without one). The allowance
// covers only the lack of a user, never a weak password.
E_EngineLogin CheckEngineLogin(const S_ClusterSettings& settings, std::optional<std::string_view> password_file_text);

// Whether the server connects to the engine with this login.
bool MayJoin(E_EngineLogin login);

// The one line start-up writes about it ("warn: ..." or "error: ..."), with
// what to do; empty when there is nothing to say. It never holds the password.
std::string LoginLine(E_EngineLogin login);

// The first kPasswordFileBytes of the file at `path`; none when it cannot be read.
std::optional<std::string> ReadPasswordFile(const std::string& path);

}  // namespace cluster
