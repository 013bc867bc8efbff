/*
 * Checks and writes the signature document that vouches for a release manifest: a JSON object
 * holding base64 signed bytes and a list of signatures over them. Checking works from the outside
 * in: read_document unpacks the bytes, a configured key must verify them, and only then does
 * read_signed parse them, before path and expiry are tested. The digest and size found there are
 * what matches_signed_manifest holds the manifest text against. make_release_signature builds the
 * same form, and the path, base and time helpers decide which values a description may carry.
 */
#include "brevin/release_signature.h"

#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json/json_members.h"
#include "json/strict_reader.h"
#include "net/ed25519.h"
#include "net/sha256.h"

namespace velkor::brevin {
namespace {

// A key id that names a configured key may appear many times in a document;
// each costs a verification, so only so many are tried.
constexpr int kMaximumVerifications = 8;

// Both documents are a few levels deep; a deeper one is refused early.
constexpr int kMaximumNesting = 20;

// The lookups by name that follow rely on the root being an object, so any other root is refused
// here.
bool parse_object(const std::string& text, Json::Value& root) {
  std::string errors;
  return json::parse_strict(text, root, errors, kMaximumNesting) && root.isObject();
}

struct signature_entry {
  std::string keyid;
  std::string sig;  // base64
};

// The outer document: its signed bytes (still base64) and its signatures.
bool read_document(const std::string& document, std::string& signed_bytes,
                   std::vector<signature_entry>& signatures) {
  if (document.size() > kMaximumSignatureDocumentSize) return false;
  Json::Value root;
  if (!parse_object(document, root)) return false;
  const Json::Value& list = root["signatures"];
  std::string signed_text;
  if (!json::read_string(root, "signed", "", signed_text) || !list.isArray()) return false;
  // The signatures cover these decoded bytes, so they are kept exactly as they came and not
  // written anew from parsed JSON.
  if (!net::decode_base64(signed_text, signed_bytes)) return false;
  // One ill-formed entry refuses the whole document, even beside a good one. An empty list passes
  // here and is later reported as not signed by a known key.
  for (const Json::Value& element : list) {
    signature_entry entry;
    if (!element.isObject() || !json::read_string(element, "keyid", "", entry.keyid) ||
        !json::read_string(element, "sig", "", entry.sig)) {
      return false;
    }
    signatures.push_back(std::move(entry));
  }
  return true;
}

// "mirrors" is absent or a list of strings; only the ones that may be a
// base are kept, the first kMaximumMirrors of them.
bool read_mirrors(const Json::Value& root, std::vector<std::string>& mirrors) {
  const Json::Value& list = root["mirrors"];
  if (list.isNull()) return true;
  if (!list.isArray()) return false;
  for (const Json::Value& element : list) {
    if (!element.isString()) return false;
    // A string that is unfit or past the limit is skipped without failing the description, whereas
    // a non-string fails it even past the limit.
    if (mirrors.size() < kMaximumMirrors && is_service_base(element.asString()))
      mirrors.push_back(element.asString());
  }
  return true;
}

// Fills `out` as it goes, so a failure may leave it half written; the caller passes a local. Each
// isUInt64 test comes before its asUInt64, which throws on a negative number, and the comma
// expressions keep the assignments inside the && chain. A missing `expires` fails in
// parse_utc_time, but an empty path passes so that the caller can give it a reason of its own. An
// unfit base refuses the description, unlike an unfit mirror.
bool read_signed(const std::string& bytes, signed_release& out) {
  Json::Value root;
  if (!parse_object(bytes, root)) return false;
  const Json::Value& manifest = root["manifest"];
  try {
    return manifest.isObject() && root["sequence"].isUInt64() &&
           json::read_string(manifest, "sha256", "", out.manifest_sha256) &&
           net::is_sha256_digest(out.manifest_sha256) && manifest["size"].isUInt64() &&
           (out.manifest_size = manifest["size"].asUInt64(), true) &&
           (out.sequence = root["sequence"].asUInt64(), true) &&
           json::read_string(root, "expires", "", out.expires) &&
           parse_utc_time(out.expires, out.expires_at) &&
           json::read_string(root, "path", "", out.path) &&
           (out.path.empty() || is_service_path(out.path)) &&
           json::read_string(root, "base", "", out.base) &&
           (out.base.empty() || is_service_base(out.base)) && read_mirrors(root, out.mirrors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// Letters, digits and the marks a URL path carries without escaping, less
// the ones that would start a query or fragment or make a segment mean
// something else.
bool is_path_character(char c) {
  // '/' and '%' are left out: is_service_path splits at slashes and takes no escapes, while
  // is_service_base admits both itself.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

std::string json_quoted(const std::string& text) {
  // Without indentation the writer adds no line breaks, and emitUTF8 keeps non-ASCII characters as
  // they are instead of escaping them.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, Json::Value(text));
}

}  // namespace

// The shortened digest only selects which configured keys to try. Two keys sharing an id would
// both be tried, and a matching id proves nothing until the signature verifies.
std::string release_key_id(const std::string& raw_public_key) {
  return net::sha256(raw_public_key).substr(0, 16);
}

// Writes `out` only on success and `reason` only on failure. The sequence is handed over without
// being compared with an earlier one, which is left to the caller.
bool verify_signature_document(const std::string& document, const std::string& manifest_url,
                               const std::vector<std::string>& public_keys, std::int64_t now,
                               signed_release& out, std::string& reason) {
  std::string signed_bytes;
  std::vector<signature_entry> signatures;
  if (!read_document(document, signed_bytes, signatures)) {
    reason = "The release manifest's signature document is malformed.";
    return false;
  }
  bool known_key = false, verified = false;
  int verifications = 0;
  for (const signature_entry& entry : signatures) {
    for (const std::string& hex : public_keys) {
      std::string key;
      // A configured key that is not valid hex is passed over like one with another id. known_key
      // is set before verifying, so an unknown signer and a bad signature get different reasons.
      if (!net::from_hex(hex, key) || release_key_id(key) != entry.keyid) continue;
      known_key = true;
      std::string signature;
      // The counter spans all entries and keys and also counts signatures that fail to decode.
      // Once eight matches have been tried, the && stops before the costly steps, so a good
      // signature in ninth place is not found.
      if (verifications++ < kMaximumVerifications && net::decode_base64(entry.sig, signature) &&
          net::verify_ed25519(key, signed_bytes, signature)) {
        verified = true;
      }
    }
    // One valid signature by one configured key is enough.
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
  // Without the path a document signed for one channel could stand in for
  // another's, whose own lower sequences it would then shut out.
  if (release.path.empty()) {
    reason = "The release manifest's signature does not name the manifest it is for.";
    return false;
  }
  // path_tail takes as many segments from the URL's end as the signed path has. With
  // "x/linux.json" signed and a URL ending in y/linux.json, `wanted` is "y/linux.json" and the
  // document is refused.
  const std::string wanted = path_tail(manifest_url, release.path);
  if (wanted != release.path) {
    reason =
        "The release manifest's signature is for " + release.path + ", not for " + wanted + ".";
    return false;
  }
  // The very second named in `expires` is still accepted.
  if (now > release.expires_at) {
    reason = "The release manifest's signature expired at " + release.expires + ".";
    return false;
  }
  out = std::move(release);
  return true;
}

bool matches_signed_manifest(const signed_release& release, const std::string& manifest_text,
                             std::string& reason) {
  // Comparing the size first spares hashing a text of the wrong length.
  if (release.manifest_size == manifest_text.size() &&
      release.manifest_sha256 == net::sha256(manifest_text))
    return true;
  reason = "The release manifest does not match its signature (SHA-256 or size differs).";
  return false;
}

bool verify_release_signature(const std::string& document, const std::string& manifest_text,
                              const std::string& manifest_url,
                              const std::vector<std::string>& public_keys, std::int64_t now,
                              signed_release& out, std::string& reason) {
  // A local result keeps `out` untouched when the signature holds but the manifest text differs.
  signed_release release;
  if (!verify_signature_document(document, manifest_url, public_keys, now, release, reason) ||
      !matches_signed_manifest(release, manifest_text, reason))
    return false;
  out = std::move(release);
  return true;
}

bool is_service_path(const std::string& path) {
  if (path.empty() || path.size() > 1024) return false;
  // Running while start <= size lets the empty piece after a trailing slash be seen: for "a/" the
  // second round starts at 2, finds an empty segment and refuses. Leading and doubled slashes fail
  // the same way.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment)
      if (!is_path_character(c)) return false;
    start = end + 1;
  }
  return true;
}

bool is_service_base(const std::string& url) {
  const std::string scheme = "https://";
  // back() is reached only after the scheme has matched, so the string is not empty there. Without
  // a trailing slash a path can be appended after a single '/'.
  if (url.size() > 2048 || url.compare(0, scheme.size(), scheme) != 0 || url.back() == '/')
    return false;
  const std::size_t host_end = url.find('/', scheme.size());
  // With no slash after the host, host_end is npos and substr cuts the oversized length down to
  // the end of the string.
  const std::string authority = url.substr(scheme.size(), host_end - scheme.size());
  // A host name or address, an optional port; no user name: credentials do
  // not belong in a signed document.
  if (authority.empty() || authority.front() == ':') return false;
  for (char c : authority) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-.:[]", c) == nullptr)
      return false;
  }
  if (host_end == std::string::npos) return true;
  for (std::size_t i = host_end; i < url.size(); ++i) {
    if (url[i] != '/' && url[i] != '%' && !is_path_character(url[i])) return false;
  }
  return url.find("//", host_end) == std::string::npos;
}

std::string path_tail(const std::string& url, const std::string& like) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return std::string();
  const std::string path = url.substr(start, url.find_first_of("?#") - start);
  // For "x/linux.json" this counts two segments, and the loop below steps back over two slashes
  // from the end of the path. A URL with fewer segments stops at its first slash and yields its
  // whole path, which then differs from `like`.
  std::size_t segments = 1;
  for (char c : like) segments += c == '/';
  std::size_t at = path.size();
  while (segments-- > 0 && at != std::string::npos && at > 0) at = path.rfind('/', at - 1);
  if (at == std::string::npos) at = 0;
  return path.substr(path[at] == '/' ? at + 1 : at);
}

// Assigns `document` only after every key has signed, so a key that fails leaves it as it was. The
// digest and expiry go in unescaped and must already be in their plain forms. Without private keys
// it succeeds with an empty signature list, which verify_signature_document refuses.
bool make_release_signature(const signed_release& release,
                            const std::vector<std::string>& private_keys, std::string& document) {
  // Written by hand, not by a JSON writer, so the signed bytes are exactly
  // the form the format shows.
  std::string signed_bytes = "{\"manifest\":{\"sha256\":\"" + release.manifest_sha256 +
                             "\",\"size\":" + std::to_string(release.manifest_size) +
                             "},\"sequence\":" + std::to_string(release.sequence) +
                             ",\"expires\":\"" + release.expires + "\"";
  // A description without a path is of the older form, which only tests
  // still write.
  if (!release.path.empty()) {
    signed_bytes += ",\"path\":" + json_quoted(release.path);
    // Base and mirrors are written only along with a path; `mirrors` then appears even when empty.
    if (!release.base.empty()) signed_bytes += ",\"base\":" + json_quoted(release.base);
    signed_bytes += ",\"mirrors\":[";
    for (std::size_t i = 0; i < release.mirrors.size(); ++i)
      signed_bytes += (i == 0 ? "" : ",") + json_quoted(release.mirrors[i]);
    signed_bytes += "]";
  }
  signed_bytes += "}";
  std::string signatures;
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
  // With these positions known to be digits, stoi below cannot throw.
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
  // Month 00 and days beyond the month's end pass here and are caught after timegm: month 00 is
  // tm_mon -1, which comes back as 11. A leap second written as :60 is refused.
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 59) {
    return false;
  }
  // timegm overwrites its argument, so the fields as written are kept for the comparison. Its
  // error value -1 is also the last second before the epoch, which is therefore refused too.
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

// Years 0 to 9999 give the 20-character form that parse_utc_time reads; a later year makes the
// text longer, and it is refused there.
std::string format_utc_time(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[80];
  // Fits: six numbers of at most 11 characters each and the separators.
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace velkor::brevin
