/*
 * Creates Ed25519 keys, signs and verifies messages through OpenSSL's EVP interface, and converts
 * bytes to and from hex and base64 text. Private keys pass through as PEM text and are parsed
 * again for each use, while public keys and signatures are raw strings of 32 and 64 bytes.
 * Fallible operations mostly return false without giving a reason, and their output argument may
 * already have been overwritten by then.
 */
#include "net/ed25519.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace velkor::net {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// Deleters as types let unique_ptr release the OpenSSL objects on every return path.
struct key_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct context_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Copies nothing: the pointer is valid only while the string lives unchanged.
const unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool verify_ed25519(const std::string& public_key, const std::string& message,
                    const std::string& signature) {
  // The lengths are checked first because the key is passed on as a bare pointer with a fixed size
  // of 32, and a shorter string would be read past its end.
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  const std::unique_ptr<EVP_PKEY, key_free> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), kPublicKeySize));
  const std::unique_ptr<EVP_MD_CTX, context_free> context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  // Pure Ed25519: no digest is named, the whole message is signed.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature. A mismatch gives 0 and other errors may be negative, so
  // testing for non-zero would accept errors.
  return EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

namespace {

struct bio_free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::unique_ptr<EVP_PKEY, key_free> read_private_key(const std::string& pem) {
  // The bound of 1 MiB also keeps the size within int for the cast below.
  if (pem.size() > (1u << 20)) return nullptr;
  // The BIO reads the PEM text in place, so the string has to outlive it.
  const std::unique_ptr<BIO, bio_free> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return nullptr;
  std::unique_ptr<EVP_PKEY, key_free> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types too, so the type is checked here for all callers.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

bool raw_public_key(EVP_PKEY* key, std::string& public_key) {
  // Passed in as the room available and returned as the length written.
  std::size_t size = kPublicKeySize;
  public_key.assign(kPublicKeySize, '\0');
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()),
                                  &size) != 1 ||
      size != kPublicKeySize) {
    return false;
  }
  return true;
}

}  // namespace

bool generate_ed25519_key(std::string& private_key_pem, std::string& public_key) {
  EVP_PKEY* generated = nullptr;
  {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool ok = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
                    EVP_PKEY_keygen(context, &generated) == 1;
    // Runs on success and failure alike; freeing a null context does nothing.
    EVP_PKEY_CTX_free(context);
    if (!ok) return false;
  }
  const std::unique_ptr<EVP_PKEY, key_free> key(generated);
  const std::unique_ptr<BIO, bio_free> out(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM text holds the private key unencrypted.
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  // Will point into memory owned by the BIO, so the text is copied out before the function
  // returns.
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  if (size <= 0) return false;
  private_key_pem.assign(data, static_cast<std::size_t>(size));
  return raw_public_key(key.get(), public_key);
}

bool ed25519_public_key(const std::string& private_key_pem, std::string& public_key) {
  const std::unique_ptr<EVP_PKEY, key_free> key = read_private_key(private_key_pem);
  return key && raw_public_key(key.get(), public_key);
}

bool sign_ed25519(const std::string& private_key_pem, const std::string& message,
                  std::string& signature) {
  const std::unique_ptr<EVP_PKEY, key_free> key = read_private_key(private_key_pem);
  const std::unique_ptr<EVP_MD_CTX, context_free> context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  std::size_t size = kSignatureSize;
  signature.assign(kSignatureSize, '\0');
  // The length is in and out here as well, and anything but 64 bytes counts as a failure.
  return EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                        bytes(message), message.size()) == 1 &&
         size == kSignatureSize;
}

std::string to_hex(const std::string& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(data.size() * 2);
  // Reading the bytes as unsigned keeps the index from going negative for values above 0x7f. The
  // byte 0xaf gives entries 10 and 15, "af".
  for (unsigned char c : data) {
    text += kHex[c >> 4];
    text += kHex[c & 0xf];
  }
  return text;
}

// Accepts only the lowercase digits that to_hex writes. On a bad digit the bytes decoded so far
// stay in the output.
bool from_hex(const std::string& text, std::string& data) {
  if (text.size() % 2 != 0) return false;
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  data.clear();
  data.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // For "af" this is 10 × 16 + 15 = 175.
    data += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::string encode_base64(const std::string& data) {
  // Four characters for every three bytes begun, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 × 2 + 1 = 9, of which the resize below keeps 8.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes(data),
                                      static_cast<int>(data.size()));
  text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return text;
}

bool decode_base64(const std::string& text, std::string& out) {
  if (text.size() % 4 != 0 || text.size() > (1u << 30)) return false;
  out.assign(text.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" decodes to 3 bytes, and taking off 2
  // leaves the single byte "M".
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // Keeps the unsigned subtraction below from wrapping around.
  if (static_cast<std::size_t>(decoded) < padding) return false;
  out.resize(static_cast<std::size_t>(decoded) - padding);
  // EVP_DecodeBlock accepts surrounding white space and stray bits; only the
  // one canonical spelling of the bytes is taken.
  return encode_base64(out) == text;
}

}  // namespace velkor::net
