#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::brevin {

// The largest signature document read; a bigger one is refused unread.
inline constexpr std::uint64_t kMaximumSignatureDocumentSize = 64 * 1024;

// The most mirrors a signed description may name; more are not read.
inline constexpr std::size_t kMaximumMirrors = 16;

// What a release signature document ("X.json.sig") vouches for: its signed
// object, `{"manifest":{"sha256":..,"size":..},"sequence":..,"expires":..,
// "path":..,"base":..,"mirrors":[..]}`. The path binds the document to one
// product and channel whichever host serves it; base and mirrors say where
// the service's files may be fetched.
struct signed_release {
  std::string manifest_sha256;  // of the exact bytes of X.json
  std::uint64_t manifest_size = 0;
  std::uint64_t sequence = 0;
  std::string expires;          // as written: UTC, "2027-01-20T12:00:00Z"
  std::int64_t expires_at = 0;  // the same in seconds since the epoch
  // X.json below the service's base, "v1/products/launcher/<id>/linux.json";
  // empty in documents older than the member (refused by builds with keys).
  std::string path;
  std::string base;                  // the publisher's base URL; may be empty
  std::vector<std::string> mirrors;  // base URLs of other hosts, in order
};

// The key id of a raw 32-byte public key: the first 16 lowercase hex digits
// of its SHA-256.
std::string release_key_id(const std::string& raw_public_key);

// Checks the signature document `document` of the release manifest at
// `manifest_url`, in this order: a signature whose key id names one of
// `public_keys` (64 lowercase hex digits each) verifies over the signed
// bytes; only then are they parsed; their path is the one `manifest_url`
// ends with; the time `now` (seconds since the epoch) is not past their
// expiry. True with `out` filled; false with `reason`, one log line without
// its line end. The document is not trusted; nothing is printed or thrown.
bool verify_signature_document(const std::string& document, const std::string& manifest_url,
                               const std::vector<std::string>& public_keys, std::int64_t now,
                               signed_release& out, std::string& reason);

// Whether `manifest_text` is the manifest `release` describes (its SHA-256
// and size); false with `reason` otherwise.
bool matches_signed_manifest(const signed_release& release, const std::string& manifest_text,
                             std::string& reason);

// Both of the above.
bool verify_release_signature(const std::string& document, const std::string& manifest_text,
                              const std::string& manifest_url,
                              const std::vector<std::string>& public_keys, std::int64_t now,
                              signed_release& out, std::string& reason);

// Whether `path` may be a signed path: relative, of plain segments (no
// empty, "." or ".." one), without a query, fragment, escape or space.
bool is_service_path(const std::string& path);
// Whether `url` may be a service base: "https://" and a host, then an
// optional path, without a query, fragment, space, backslash or trailing
// "/".
bool is_service_base(const std::string& url);
// The part of `url`'s path (query and fragment left out) made of its last
// as many segments as `like` has: what a signed `like` is compared with.
std::string path_tail(const std::string& url, const std::string& like);

// The signature document for `release`, signed with each PEM private key of
// `private_keys`. False when a key cannot sign.
bool make_release_signature(const signed_release& release,
                            const std::vector<std::string>& private_keys, std::string& document);

// UTC times in the one form the documents use, "YYYY-MM-DDTHH:MM:SSZ".
bool parse_utc_time(const std::string& text, std::int64_t& seconds);
std::string format_utc_time(std::int64_t seconds);

}  // namespace velkor::brevin
