#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::brevin {

// The largest signature document read; a bigger one is refused unread.
inline constexpr std::uint64_t kMaximumSignatureDocumentSize = 64 * 1024;

// What a release signature document ("X.json.sig") vouches for: its signed
// object, `{"manifest":{"sha256":..,"size":..},"sequence":..,"expires":..}`.
struct signed_release {
  std::string manifest_sha256;  // of the exact bytes of X.json
  std::uint64_t manifest_size = 0;
  std::uint64_t sequence = 0;
  std::string expires;          // as written: UTC, "2027-01-20T12:00:00Z"
  std::int64_t expires_at = 0;  // the same in seconds since the epoch
};

// The key id of a raw 32-byte public key: the first 16 lowercase hex digits
// of its SHA-256.
std::string release_key_id(const std::string& raw_public_key);

// Checks the signature document `document` for the manifest bytes
// `manifest_text`, in this order: a signature whose key id names one of
// `public_keys` (64 lowercase hex digits each) verifies over the signed
// bytes; only then are they parsed; the manifest's SHA-256 and size match
// theirs; the time `now` (seconds since the epoch) is not past their expiry.
// True with `out` filled; false with `reason`, one log line without its line
// end. Neither text is trusted; nothing is printed or thrown.
bool verify_release_signature(const std::string& document, const std::string& manifest_text,
                              const std::vector<std::string>& public_keys, std::int64_t now,
                              signed_release& out, std::string& reason);

// The signature document for `release`, signed with each PEM private key of
// `private_keys`. False when a key cannot sign.
bool make_release_signature(const signed_release& release,
                            const std::vector<std::string>& private_keys, std::string& document);

// UTC times in the one form the documents use, "YYYY-MM-DDTHH:MM:SSZ".
bool parse_utc_time(const std::string& text, std::int64_t& seconds);
std::string format_utc_time(std::int64_t seconds);

}  // namespace velkor::brevin
