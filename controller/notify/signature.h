#pragma once
// The digests a receiver checks, and the secrets they are made with.

#include <string>

namespace controller::notify {

// HMAC-SHA256 of `body` under `secret`, as lower-case hex.
std::string hmac_sha256_hex(const std::string& secret, const std::string& body);

std::string sha256_hex(const std::string& text);

// A secret kept in a file: its first line, without the line end. Throws
// StartupError naming `what` when the file cannot be read or the line is
// empty.
std::string read_secret_file(const std::string& path, const std::string& what);

}  // namespace controller::notify
