#include "brevin/release_fetch.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>

#include "brevin/accepted_releases.h"
#include "brevin/release_manifest.h"
#include "brevin/release_signature.h"
#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "net/download.h"
#include "net/http_request.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "net/transfer_limits.h"
#include "net/url_redaction.h"

namespace velkor::brevin {
namespace {

// A service that answers too slowly counts as unreachable: the player gets
// what is installed instead of waiting. `deadline` is shared by the
// signature and the manifest.
bool download(const std::string& url, std::uint64_t limit,
              std::chrono::steady_clock::time_point deadline, std::string& body,
              std::string& problem, bool record = true) {
  auto buffer = std::make_shared<std::string>();
  std::unique_ptr<net::Download> request = net::make_download_buf(url, std::string(), buffer);
  request->setMaximumBodySize(limit);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  request->request().setDeadline(std::max(left, std::chrono::milliseconds(1)));
  if (!(*request)(nullptr)) {
    problem = "could not download " + net::redact_url(url) + ": " + request->error_text();
    if (record) record_failure(request->error_category(), problem, net::redact_url(url));
    return false;
  }
  body = std::move(*buffer);
  return true;
}

bool is_sha1_digest(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// With keys every byte installed must be covered by the signed document
// through SHA-256: a release without it, or without a SHA-1 (an empty one
// turns the check off), makes the whole document untrustworthy.
bool every_release_has_both_digests(const release_manifest& manifest, std::string& reason) {
  for (const auto& [name, component] : manifest.componentsByName) {
    for (const release& r : component.releases) {
      const source_entry& source = r.manifestSource;
      if (source.sha256.empty() || !is_sha1_digest(source.sha1) ||
          source.sha1 == hash_of_empty_string) {
        reason = "The release manifest lists " + name + " " + r.version +
                 " without both the SHA-1 and the SHA-256 of its component manifest.";
        return false;
      }
    }
  }
  return true;
}

// A refused release for the player: an expired signature is mostly a
// wrong clock, so the fix names both times.
void record_refusal(const std::string& reason, std::int64_t now) {
  static const std::string expired = "The release manifest's signature expired at ";
  std::string fix;
  if (reason.rfind(expired, 0) == 0) {
    char clock[32] = "";
    const std::time_t seconds = static_cast<std::time_t>(now);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) != nullptr)
      std::strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%SZ", &utc);
    fix = "Check this computer's date and time: it says " + std::string(clock) +
          ", and the release's signature expired at " +
          reason.substr(expired.size(), reason.size() - expired.size() - 1) +
          ". If the clock is right, the service's release has run out: tell its maker.";
  }
  record_failure(failure_category::signature, reason, {}, fix);
}

}  // namespace

std::string signature_url(const std::string& url) {
  const std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".sig";
  return url.substr(0, end) + ".sig" + url.substr(end);
}

fetched_release_manifest fetch_release_manifest(const std::string& url, const release_trust& trust,
                                                LogFile& log) {
  fetched_release_manifest result;
  const bool signed_only = !trust.keys.empty();
  const auto deadline = std::chrono::steady_clock::now() + net::transferLimits().manifest_deadline;
  const bool keeps_state = !(trust.state_file == filesystem::path());
  if (!signed_only)
    log << "Releases are not signature-checked: this build has no release keys." << std::endl;

  std::string signature, signature_problem;
  const bool have_signature =
      !signed_only || download(signature_url(url), kMaximumSignatureDocumentSize, deadline,
                               signature, signature_problem, false);
  // Fetched even without a signature: a service that answers with the
  // manifest but not its signature refuses the release, one that does not
  // answer at all is unreachable, and the player is told which.
  std::string text;
  if (!download(url, kMaximumReleaseManifestSize, deadline, text, result.problem)) {
    log << "Could not get manifest from brevin backend." << std::endl;
    log << result.problem << std::endl;
    return result;
  }
  result.downloaded = true;
  if (!have_signature) {
    result.refusal = "The release manifest's signature could not be downloaded.";
    log << result.refusal << std::endl;
    record_failure(failure_category::signature, result.refusal, net::redact_url(url),
                   "The service did not send the release's signature (" + signature_problem +
                       "): start again later, or tell the release's maker.");
    log << signature_problem << std::endl;
    result.problem = result.refusal;
    return result;
  }

  signed_release release;
  accepted_releases state;
  // Credentials in a mirror's URL stay out of the state file.
  const std::string state_key = net::redact_url(url);
  if (signed_only) {
    std::string reason;
    if (!verify_release_signature(signature, text, url, trust.keys, trust.now, release, reason)) {
      result.refusal = reason;
    } else if (keeps_state) {
      state = accepted_releases::load(trust.state_file);
      state.admits(state_key, release, result.refusal);
    }
    if (!result.refusal.empty()) {
      log << result.refusal << std::endl;
      record_refusal(result.refusal, trust.now);
      result.problem = result.refusal;
      return result;
    }
  }

  try {
    result.manifest = release_manifest::fromBrevinManifestContents(text);
  } catch (const std::exception&) {
    // A document of the wrong shape is a bad manifest, not a reason to stop.
    result.manifest.valid = false;
  }
  if (!result.manifest.valid) {
    log << "Remote manifest parsing failed." << std::endl;
    result.problem = "the release manifest at " + net::redact_url(url) + " is not valid";
    record_failure(failure_category::integrity, result.problem, net::redact_url(url));
    return result;
  }
  if (signed_only) {
    if (!every_release_has_both_digests(result.manifest, result.refusal)) {
      log << result.refusal << std::endl;
      record_refusal(result.refusal, trust.now);
      result.problem = result.refusal;
      result.manifest = release_manifest();
      return result;
    }
    log << "The release manifest is signed (sequence " << release.sequence << ", expires "
        << release.expires << ")." << std::endl;
    if (keeps_state && state.accept(state_key, release)) {
      std::error_code ec;
      filesystem::path aside;
      if (!state.save(trust.state_file, ec, &aside)) {
        log << "Could not record the accepted release manifest in "
            << trust.state_file.toUnixyPath() << ": " << ec.message() << std::endl;
      }
      if (!(aside == filesystem::path())) {
        log << trust.state_file.toUnixyPath() << " was not a file: moved aside to "
            << aside.toUnixyPath() << std::endl;
      }
    }
  }
  result.accepted = true;
  return result;
}

}  // namespace velkor::brevin
