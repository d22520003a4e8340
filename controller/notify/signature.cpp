/*
 * Turns text into SHA-256 and HMAC-SHA256 digests in hex through OpenSSL, and takes a secret from
 * the first line of a file. Both digests are written to a stack buffer and go through one hex
 * helper.
 */
#include "controller/notify/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "controller/input_text.h"
#include "controller/startup_error.h"

namespace controller::notify {

namespace {

std::string hex_of(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // The high half comes first: 0xa7 gives "a7". The bytes are unsigned, so the shift cannot give
    // a negative index.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

}  // namespace

std::string hmac_sha256_hex(const std::string& secret, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  return hex_of(digest, length);
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_of(digest, length);
}

std::string read_secret_file(const std::string& path, const std::string& what) {
  const std::string text = read_input_file(path, what);
  // Without a newline, find gives npos and substr takes the whole text; "key\r\nnote" ends up as
  // "key".
  std::string secret = text.substr(0, text.find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) throw StartupError(what + " " + path + " begins with an empty line");
  return secret;
}

}  // namespace controller::notify
