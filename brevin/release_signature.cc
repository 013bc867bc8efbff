/*
 * Verifies and creates the signed description that ties a release manifest to an Ed25519 key, a
 * size, a SHA-256 and an expiry. Verification unpacks the outer JSON, looks for a signature by a
 * configured key over the decoded bytes, and only then parses those bytes and compares them with
 * the manifest and the time. Creation goes the other way and signs one byte string with each
 * private key. The time functions convert between the text in the description and epoch seconds.
 * No state is kept between calls.
 */
#include "brevin/release_signature.h"

#include <json/json.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "brevin/json_members.h"
#include "net/ed25519.h"
#include "net/sha256.h"

namespace velkor::brevin {
namespace {

// A key id that names a configured key may appear many times in a document;
// each costs a verification, so only so many are tried.
constexpr int kMaximumVerifications = 8;

// Succeeds only for a JSON object, because the callers index the root by member name, which
// JsonCpp does not allow on an array or a string.
bool parse_strict(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Has to follow strictMode, which writes a stackLimit of its own. Nesting beyond the limit makes
  // the reader throw, which is why the parse sits in a try block.
  builder.settings_["stackLimit"] = 20;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
  } catch (const Json::Exception&) {
    return false;
  }
}

struct signature_entry {
  std::string keyid;
  std::string sig;  // base64
};

// The outer document: its signed bytes (still base64) and its signatures.
bool read_document(const std::string& document, std::string& signed_bytes,
                   std::vector<signature_entry>& signatures) {
  // Tested before parsing, so an oversized document costs no parse. Exactly 65536 bytes still
  // pass.
  if (document.size() > kMaximumSignatureDocumentSize) return false;
  Json::Value root;
  if (!parse_strict(document, root)) return false;
  // Indexing a non-const value adds a null member when the name is absent, so a missing list fails
  // the isArray test below. An empty list passes and ends later as "not signed by a known key".
  const Json::Value& list = root["signatures"];
  std::string signed_text;
  if (!detail::read_string(root, "signed", "", signed_text) || !list.isArray()) return false;
  if (!net::decode_base64(signed_text, signed_bytes)) return false;
  for (const Json::Value& element : list) {
    signature_entry entry;
    // One malformed entry refuses the whole document, even beside a good signature. The text of
    // sig is not decoded here, so bad base64 in it fails just that signature.
    if (!element.isObject() || !detail::read_string(element, "keyid", "", entry.keyid) ||
        !detail::read_string(element, "sig", "", entry.sig)) {
      return false;
    }
    signatures.push_back(std::move(entry));
  }
  return true;
}

// May leave out partly filled when it returns false, so the caller hands in a local object and not
// its own result.
bool read_signed(const std::string& bytes, signed_release& out) {
  Json::Value root;
  if (!parse_strict(bytes, root)) return false;
  const Json::Value& manifest = root["manifest"];
  try {
    // The order of the chain matters: each number is converted only after isUInt64 has accepted
    // it, which keeps out -1 and text. The comma expressions yield true whatever was assigned, so
    // a size or sequence of 0 does not end the chain as a failure.
    return manifest.isObject() && root["sequence"].isUInt64() &&
           detail::read_string(manifest, "sha256", "", out.manifest_sha256) &&
           net::is_sha256_digest(out.manifest_sha256) && manifest["size"].isUInt64() &&
           (out.manifest_size = manifest["size"].asUInt64(), true) &&
           (out.sequence = root["sequence"].asUInt64(), true) &&
           detail::read_string(root, "expires", "", out.expires) &&
           parse_utc_time(out.expires, out.expires_at);
  } catch (const Json::Exception&) {
    return false;
  }
}

}  // namespace

// Takes the raw key bytes, not their hex form. Sixteen digits are 64 bits of the digest, enough to
// find a key but no proof of one; the signature still has to verify.
std::string release_key_id(const std::string& raw_public_key) {
  return net::sha256(raw_public_key).substr(0, 16);
}

bool verify_release_signature(const std::string& document, const std::string& manifest_text,
                              const std::vector<std::string>& public_keys, std::int64_t now,
                              signed_release& out, std::string& reason) {
  std::string signed_bytes;
  std::vector<signature_entry> signatures;
  if (!read_document(document, signed_bytes, signatures)) {
    reason = "The release manifest's signature document is malformed.";
    return false;
  }
  // Kept apart to tell the two failures from each other: no entry names a configured key, or one
  // does but no signature of it held.
  bool known_key = false, verified = false;
  int verifications = 0;
  for (const signature_entry& entry : signatures) {
    for (const std::string& hex : public_keys) {
      std::string key;
      // A configured key that is not valid hex is skipped, not reported.
      if (!net::from_hex(hex, key) || release_key_id(key) != entry.keyid) continue;
      known_key = true;
      std::string signature;
      // The counter rises for each entry that matches a key, before its base64 is looked at, so
      // undecodable signatures use up tries too. Tries 0 to 7 are carried out; a ninth match is
      // not verified, even if its signature is good.
      if (verifications++ < kMaximumVerifications && net::decode_base64(entry.sig, signature) &&
          net::verify_ed25519(key, signed_bytes, signature)) {
        verified = true;
      }
    }
    if (verified) break;
  }
  if (!known_key) {
    reason = "The release manifest is not signed by a known key.";
    return false;
  }
  if (!verified) {
    reason = "The release manifest's signature is not valid.";
    return false;
  }
  // Parsed only now: until the signature held these bytes were anyone's.
  signed_release release;
  if (!read_signed(signed_bytes, release)) {
    reason = "The release manifest's signed description is malformed.";
    return false;
  }
  // The size is compared first, so a manifest of the wrong length is refused without being hashed.
  if (release.manifest_size != manifest_text.size() ||
      release.manifest_sha256 != net::sha256(manifest_text)) {
    reason = "The release manifest does not match its signature (SHA-256 or size differs).";
    return false;
  }
  // The expiry second itself is still accepted: with expires_at 1800446400, that time passes and
  // 1800446401 fails.
  if (now > release.expires_at) {
    reason = "The release manifest's signature expired at " + release.expires + ".";
    return false;
  }
  // The only write to out, so a refused document leaves the caller's value as it was.
  out = std::move(release);
  return true;
}

bool make_release_signature(const signed_release& release,
                            const std::vector<std::string>& private_keys, std::string& document) {
  // Written by hand, not by a JSON writer, so the signed bytes are exactly
  // the form the format shows.
  const std::string signed_bytes = "{\"manifest\":{\"sha256\":\"" + release.manifest_sha256 +
                                   "\",\"size\":" + std::to_string(release.manifest_size) +
                                   "},\"sequence\":" + std::to_string(release.sequence) +
                                   ",\"expires\":\"" + release.expires + "\"}";
  std::string signatures;
  // With no keys the loop does nothing and the call succeeds with an empty signature list, which
  // verification refuses. If a key fails, document is left untouched.
  for (const std::string& pem : private_keys) {
    std::string public_key, signature;
    if (!net::ed25519_public_key(pem, public_key) ||
        !net::sign_ed25519(pem, signed_bytes, signature)) {
      return false;
    }
    if (!signatures.empty()) signatures += ",";
    signatures += "{\"keyid\":\"" + release_key_id(public_key) + "\",\"sig\":\"" +
                  net::encode_base64(signature) + "\"}";
  }
  document = "{\"signed\":\"" + net::encode_base64(signed_bytes) + "\",\"signatures\":[" +
             signatures + "]}\n";
  return true;
}

bool parse_utc_time(const std::string& text, std::int64_t& seconds) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  // Comes before std::stoi, which would accept a sign or leading blanks, as in "+027", and throws
  // when it finds no number.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    return std::stoi(text.substr(at, length));
  };
  std::tm parts{};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  // The day has no upper limit here and month "00" gives -1, which passes; both are caught after
  // timegm.
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 59) {
    return false;
  }
  // timegm rewrites its argument, so the fields as asked are kept for the comparison. 30 February
  // 2027 comes back as 2 March and is refused.
  const std::tm asked = parts;
  const std::time_t time = timegm(&parts);
  // timegm normalises 31 April into 1 May: such a date is not one.
  if (time == static_cast<std::time_t>(-1) || parts.tm_mday != asked.tm_mday ||
      parts.tm_mon != asked.tm_mon) {
    return false;
  }
  seconds = static_cast<std::int64_t>(time);
  return true;
}

// Turns 1800000000 into "2027-01-15T08:00:00Z". Years above 9999 need more than four digits, and
// parse_utc_time does not read such text back.
std::string format_utc_time(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace velkor::brevin
