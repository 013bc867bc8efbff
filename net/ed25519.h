#pragma once

#include <string>

namespace velkor::net {

// Whether `signature` (64 raw bytes) is a valid pure Ed25519 signature of
// `message` by `public_key` (32 raw bytes). Keys or signatures of another
// length are refused. Any thread.
bool verify_ed25519(const std::string& public_key, const std::string& message,
                    const std::string& signature);

// The signing side, for the publisher and the tests. A private key travels
// as PEM text (PKCS #8); public keys and signatures as raw bytes. False when
// libcrypto refuses (a key that is not Ed25519 included).
bool generate_ed25519_key(std::string& private_key_pem, std::string& public_key);
bool ed25519_public_key(const std::string& private_key_pem, std::string& public_key);
bool sign_ed25519(const std::string& private_key_pem, const std::string& message,
                  std::string& signature);

// Lowercase hexadecimal text of `bytes`, and back (false for anything but an
// even count of lowercase hexadecimal digits).
std::string to_hex(const std::string& bytes);
bool from_hex(const std::string& text, std::string& bytes);

// Standard base64 with padding, strictly: no white space, no missing or extra
// padding, no bits left over in the last character. False otherwise, with
// `out` unspecified.
bool decode_base64(const std::string& text, std::string& out);
std::string encode_base64(const std::string& bytes);

}  // namespace velkor::net
