#include "brevin/release_fetch.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "brevin/accepted_releases.h"
#include "brevin/release_manifest.h"
#include "brevin/release_signature.h"
#include "brevin/service_hosts.h"
#include "failure/failure_sink.h"
#include "filesystem/log_file.h"
#include "net/download.h"
#include "net/http_request.h"
#include "net/sha1.h"
#include "net/sha256.h"
#include "net/transfer_engine.h"
#include "net/transfer_limits.h"
#include "net/url_redaction.h"
#include "sync/mutex.h"
#include "sync/thread_annotations.h"

namespace velkor::brevin {
namespace {

using clock = std::chrono::steady_clock;

struct fetched_body {
  bool ok = false;
  bool not_found = false;    // answered 404: the host lacks the file
  bool unreachable = false;  // no answer at all, or a time-out
  std::string body;
  std::string problem;  // "could not download <url>: <cause>"
  std::string url;      // redacted
  failure_category category = failure_category::connection;
};

// Once one body is `good`, the others it waits for at most this long: a
// host that holds its connection open must not take the whole deadline from
// the files that come after.
clock::duration others_wait() { return net::transferLimits().manifest_deadline / 4; }

// Downloads every one of `urls` at once, each body bounded by `limit`. A
// service that answers too slowly counts as unreachable: the player gets
// what is installed instead of waiting. `deadline` is shared by every
// download of one fetch. With `good`, the ones still running others_wait()
// after the first body it takes are cancelled (and count as unreachable).
std::vector<fetched_body> download_at_once(
    const std::vector<std::string>& urls, std::uint64_t limit, clock::time_point deadline,
    bool another_host = false,
    const std::function<bool(const std::string& body, std::size_t i)>& good = nullptr) {
  const std::size_t count = urls.size();
  std::vector<fetched_body> results(count);
  std::vector<std::shared_ptr<std::string>> buffers(count);
  std::vector<std::unique_ptr<net::Download>> downloads(count);
  struct Ends {
    sync::Mutex mutex;
    sync::CondVar signal;
    std::size_t ended VELKOR_GUARDED_BY(mutex) = 0;
    std::vector<char> succeeded VELKOR_GUARDED_BY(mutex);
  } ends;
  {
    sync::MutexLock lock(ends.mutex);
    ends.succeeded.assign(count, 0);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  for (std::size_t i = 0; i < count; ++i) {
    buffers[i] = std::make_shared<std::string>();
    downloads[i] = net::make_download_buf(urls[i], std::string(), buffers[i]);
    downloads[i]->setMaximumBodySize(limit);
    downloads[i]->request().setDeadline(std::max(left, std::chrono::milliseconds(1)));
    // With another host to ask (here or next), one that cannot be reached
    // is not asked again: the wait for all would be the dead one's.
    if (count > 1 || another_host) downloads[i]->request().setRetryUnreachable(false);
    // One body on its own is read where it arrives: a worker thread would
    // be started for it alone.
    if (count == 1) {
      // And on this thread itself when nothing else runs: a start's few
      // requests then cost no network thread either.
      downloads[i]->request().setRunOnCallingThread(true);
      const bool ok = (*downloads[i])(nullptr);
      sync::MutexLock lock(ends.mutex);
      ends.succeeded[i] = ok ? 1 : 0;
      ++ends.ended;
      continue;
    }
    downloads[i]->start(net::TransferEngine::shared(), nullptr, [&ends, i](bool ok) {
      sync::MutexLock lock(ends.mutex);
      ends.succeeded[i] = ok ? 1 : 0;
      ++ends.ended;
      ends.signal.notify_all();
    });
  }
  {
    sync::MutexLock lock(ends.mutex);
    std::vector<char> judged(count, 0);
    clock::time_point cut = clock::time_point::max();
    while (ends.ended < count) {
      if (cut == clock::time_point::max()) {
        ends.signal.wait(lock);
      } else if (!ends.signal.wait_until(lock, cut)) {
        break;
      }
      for (std::size_t i = 0; good && i < count && cut == clock::time_point::max(); ++i) {
        if (!ends.succeeded[i] || judged[i]) continue;
        judged[i] = 1;
        if (good(*buffers[i], i)) cut = std::min(deadline, clock::now() + others_wait());
      }
    }
  }
  // Cancelled outside the lock: each one's end takes it.
  for (std::size_t i = 0; i < count; ++i) downloads[i]->request().abort();
  std::vector<char> succeeded;
  {
    sync::MutexLock lock(ends.mutex);
    while (ends.ended != count) ends.signal.wait(lock);
    succeeded = std::move(ends.succeeded);
  }
  for (std::size_t i = 0; i < count; ++i) {
    fetched_body& result = results[i];
    const net::HTTPRequest& request = downloads[i]->request();
    result.ok = succeeded[i] != 0;
    if (result.ok) {
      result.body = std::move(*buffers[i]);
      continue;
    }
    result.problem =
        "could not download " + net::redact_url(urls[i]) + ": " + downloads[i]->error_text();
    result.url = net::redact_url(urls[i]);
    result.category = downloads[i]->error_category();
    result.not_found = request.state() == net::RequestState::Done && request.statusCode() == 404;
    result.unreachable = request.state() == net::RequestState::Failed ||
                         request.state() == net::RequestState::Aborted;
  }
  return results;
}

fetched_body download_one(const std::string& url, std::uint64_t limit, clock::time_point deadline,
                          bool another_host = false) {
  return std::move(download_at_once({url}, limit, deadline, another_host).front());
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

bool parse(const std::string& text, const std::string& url, fetched_release_manifest& result,
           filesystem::LogFile& log) {
  try {
    result.manifest = release_manifest::fromBrevinManifestContents(text);
  } catch (const std::exception&) {
    // A document of the wrong shape is a bad manifest, not a reason to stop.
    result.manifest.valid = false;
  }
  if (result.manifest.valid) return true;
  log << "Remote manifest parsing failed." << std::endl;
  result.problem = "the release manifest at " + net::redact_url(url) + " is not valid";
  record_failure(failure_category::integrity, result.problem, net::redact_url(url));
  return false;
}

// The fix for a refused release: an expired signature is mostly a wrong
// clock, so it names both times; a signature the service did not send,
// `why`. Empty for the category's own.
std::string refusal_fix(const std::string& reason, const std::string& why) {
  static const std::string expired = "The release manifest's signature expired at ";
  if (!why.empty())
    return "The service did not send the release's signature (" + why +
           "): start again later, or tell the release's maker.";
  if (reason.rfind(expired, 0) != 0) return {};
  char clock[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The text fits; a clock that cannot be read stays empty.
  if (gmtime_r(&now, &utc) != nullptr)
    (void)std::strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return "Check this computer's date and time: it says " + std::string(clock) +
         ", and the release's signature expired at " +
         reason.substr(expired.size(), reason.size() - expired.size() - 1) +
         ". If the clock is right, the service's release has run out: tell its maker.";
}

void refuse(const std::string& reason, fetched_release_manifest& result, filesystem::LogFile& log,
            const std::string& why = {}) {
  result.refusal = reason;
  result.problem = reason;
  result.manifest = release_manifest();
  log << reason << std::endl;
  record_failure(failure_category::signature, reason, {}, refusal_fix(reason, why));
}

void unreachable(const std::vector<fetched_body>& failures, fetched_release_manifest& result,
                 filesystem::LogFile& log) {
  log << "Could not get manifest from brevin backend." << std::endl;
  for (const fetched_body& failure : failures) log << failure.problem << std::endl;
  result.problem =
      failures.empty() ? "the download service could not be reached" : failures.front().problem;
  if (failures.empty())
    record_failure(failure_category::connection, result.problem);
  else
    record_failure(failures.front().category, result.problem, failures.front().url);
}

// `url` without its query and its signed `path`: the host's base.
std::string base_before(const std::string& url, const std::string& path) {
  const std::string plain = url.substr(0, url.find_first_of("?#"));
  if (path_tail(plain, path) != path || plain.size() <= path.size() + 1) return std::string();
  return plain.substr(0, plain.size() - path.size() - 1);
}

// The first URL that answers, in order.
fetched_release_manifest fetch_unsigned(const std::vector<std::string>& urls,
                                        clock::time_point deadline, filesystem::LogFile& log) {
  fetched_release_manifest result;
  std::vector<fetched_body> failures;
  std::size_t chosen = 0;
  std::string text;
  for (; chosen < urls.size(); ++chosen) {
    // Each host gets its share of the time left: one that holds its
    // connection must not leave the next none.
    const clock::time_point now = clock::now();
    const clock::time_point share =
        deadline <= now ? deadline
                        : now + (deadline - now) / static_cast<int>(urls.size() - chosen);
    fetched_body body =
        download_one(urls[chosen], kMaximumReleaseManifestSize, share, chosen + 1 < urls.size());
    if (body.ok) {
      text = std::move(body.body);
      break;
    }
    failures.push_back(std::move(body));
  }
  if (chosen == urls.size()) {
    unreachable(failures, result, log);
    return result;
  }
  result.downloaded = true;
  if (!parse(text, urls[chosen], result, log)) return result;

  // The base of the manifests' URLs is told by the folder the first of them
  // lies in; it is asked last.
  std::vector<std::string> bases = {base_of_release_manifest(urls[chosen])};
  for (std::size_t i = 0; i < urls.size(); ++i)
    if (i != chosen) bases.push_back(base_of_release_manifest(urls[i]));
  std::string publisher_base;
  for (const auto& [name, component] : result.manifest.componentsByName) {
    for (const release& r : component.releases) {
      if (publisher_base.empty()) publisher_base = base_of_service_file(r.manifestSource.url);
    }
  }
  bases.push_back(publisher_base);
  if (!bases.front().empty()) {
    result.hosts = std::make_shared<service_hosts>(bases, publisher_base);
    for (std::size_t i = 0; i < chosen; ++i) {
      result.hosts->failed(result.hosts->find(base_of_release_manifest(urls[i])),
                           failures[i].problem, failures[i].unreachable, log);
    }
  }
  result.accepted = true;
  return result;
}

// No host gave a valid signature document: a refusal when one answered
// with a document, or with the manifest but not its signature; else the
// service is unreachable.
fetched_release_manifest no_valid_signature(const std::vector<std::string>& urls,
                                            const std::vector<fetched_body>& signatures,
                                            const std::vector<std::string>& reasons,
                                            clock::time_point deadline, filesystem::LogFile& log) {
  fetched_release_manifest result;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!signatures[i].ok) continue;
    // Each host's document on a line of its own; the first stands for all.
    if (result.refusal.empty()) {
      refuse(reasons[i], result, log);
    } else {
      log << reasons[i] << std::endl;
    }
    result.downloaded = true;
  }
  if (result.downloaded) return result;
  // Fetched only now: a service that answers with the manifest but not its
  // signature refuses the release, one that does not answer at all is
  // unreachable, and the player is told which.
  std::vector<fetched_body> failures;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // A host that did not answer at all is not asked again.
    if (signatures[i].unreachable) {
      failures.push_back(signatures[i]);
      continue;
    }
    fetched_body body = download_one(urls[i], kMaximumReleaseManifestSize, deadline);
    if (body.ok) {
      result.downloaded = true;
      refuse("The release manifest's signature could not be downloaded.", result, log,
             signatures.empty() ? std::string() : signatures.front().problem);
      for (const fetched_body& signature : signatures) log << signature.problem << std::endl;
      return result;
    }
    failures.push_back(std::move(body));
  }
  unreachable(failures, result, log);
  return result;
}

// The manifest's exact bytes from the first host that has them.
bool fetch_signed_bytes(const signed_release& release, service_hosts& hosts,
                        clock::time_point deadline, std::string& text, std::string& mismatch,
                        std::vector<fetched_body>& failures, filesystem::LogFile& log) {
  const std::uint64_t limit =
      std::min<std::uint64_t>(release.manifest_size, kMaximumReleaseManifestSize);
  for (std::size_t h = hosts.next_host(0); h < hosts.size(); h = hosts.next_host(h + 1)) {
    fetched_body body = download_one(
        hosts.base(h) + "/releases/" + release.manifest_sha256 + ".json", limit, deadline);
    // A service published before the manifests were kept by their digest.
    if (!body.ok && body.not_found)
      body =
          download_one(hosts.base(h) + "/" + release.path, kMaximumReleaseManifestSize, deadline);
    std::string reason;
    if (body.ok && matches_signed_manifest(release, body.body, reason)) {
      text = std::move(body.body);
      return true;
    }
    if (body.ok) {
      mismatch = reason;
      hosts.failed(h, reason, false, log);
    } else {
      hosts.failed(h, body.problem, body.unreachable, log);
      failures.push_back(std::move(body));
    }
  }
  return false;
}

fetched_release_manifest fetch_signed(const std::vector<std::string>& urls,
                                      const release_trust& trust, clock::time_point deadline,
                                      filesystem::LogFile& log) {
  std::vector<std::string> signature_urls;
  signature_urls.reserve(urls.size());
  for (const std::string& url : urls) signature_urls.push_back(signature_url(url));
  std::vector<signed_release> releases(urls.size());
  std::vector<std::string> reasons(urls.size());
  // Judged as they arrive, so that the first valid one starts the wait for
  // the others; only the callers' thread calls it.
  const auto verified = [&](const std::string& body, std::size_t i) {
    return verify_signature_document(body, urls[i], trust.keys, trust.now, releases[i], reasons[i]);
  };
  const std::vector<fetched_body> signatures =
      download_at_once(signature_urls, kMaximumSignatureDocumentSize, deadline, false, verified);
  std::vector<bool> valid(urls.size(), false);
  std::size_t best = urls.size();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    valid[i] = signatures[i].ok && verified(signatures[i].body, i);
    if (valid[i] && (best == urls.size() || releases[i].sequence > releases[best].sequence))
      best = i;
  }
  if (best == urls.size()) return no_valid_signature(urls, signatures, reasons, deadline, log);

  fetched_release_manifest result;
  result.downloaded = true;
  const signed_release& release = releases[best];
  const bool keeps_state = !(trust.state_file == filesystem::path());
  accepted_releases state;
  if (keeps_state) {
    state = accepted_releases::load(trust.state_file);
    std::string reason;
    if (!state.admits(release.path, release, reason)) {
      refuse(reason, result, log);
      return result;
    }
  }

  // The host that gave the document first, the other listed hosts, the
  // signed mirrors, and the publisher's own base last.
  std::vector<std::string> bases = {base_before(urls[best], release.path)};
  for (std::size_t i = 0; i < urls.size(); ++i)
    if (i != best) bases.push_back(base_before(urls[i], release.path));
  bases.insert(bases.end(), release.mirrors.begin(), release.mirrors.end());
  bases.push_back(release.base);
  auto hosts = std::make_shared<service_hosts>(bases, release.base);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i == best || valid[i]) continue;
    const std::size_t host = hosts->find(base_before(urls[i], release.path));
    const std::string& cause = signatures[i].ok ? reasons[i] : signatures[i].problem;
    if (host < hosts->size()) {
      hosts->failed(host, cause, signatures[i].unreachable, log);
    } else {
      log << cause << std::endl;
    }
  }

  std::string text, mismatch;
  std::vector<fetched_body> failures;
  if (!fetch_signed_bytes(release, *hosts, deadline, text, mismatch, failures, log)) {
    if (!mismatch.empty()) {
      refuse(mismatch, result, log);
    } else {
      result.downloaded = false;
      unreachable(failures, result, log);
    }
    return result;
  }
  if (!parse(text, urls[best], result, log)) return result;
  std::string reason;
  if (!every_release_has_both_digests(result.manifest, reason)) {
    refuse(reason, result, log);
    return result;
  }
  log << "The release manifest is signed (sequence " << release.sequence << ", expires "
      << release.expires << ")." << std::endl;
  if (keeps_state && state.accept(release.path, release)) {
    std::error_code ec;
    filesystem::path aside;
    if (!state.save(trust.state_file, ec, &aside)) {
      log << "Could not record the accepted release manifest in " << trust.state_file.toUnixyPath()
          << ": " << ec.message() << std::endl;
    }
    if (!(aside == filesystem::path())) {
      log << trust.state_file.toUnixyPath() << " was not a file: moved aside to "
          << aside.toUnixyPath() << std::endl;
    }
  }
  result.hosts = std::move(hosts);
  result.accepted = true;
  return result;
}

}  // namespace

std::string signature_url(const std::string& url) {
  const std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".sig";
  return url.substr(0, end) + ".sig" + url.substr(end);
}

fetched_release_manifest fetch_release_manifest(const std::vector<std::string>& urls,
                                                const release_trust& trust,
                                                filesystem::LogFile& log) {
  const auto deadline = clock::now() + net::transferLimits().manifest_deadline;
  if (trust.keys.empty()) {
    log << "Releases are not signature-checked: this build has no release keys." << std::endl;
    return fetch_unsigned(urls, deadline, log);
  }
  return fetch_signed(urls, trust, deadline, log);
}

fetched_release_manifest fetch_release_manifest(const std::string& url, const release_trust& trust,
                                                filesystem::LogFile& log) {
  return fetch_release_manifest(std::vector<std::string>{url}, trust, log);
}

}  // namespace velkor::brevin
