// Bombs: a service that sends more than a manifest declares (an endless
// body, an LZMA stream that decodes to gigabytes, a header asking for a
// 4 GiB dictionary), and a release whose entries are named like the
// updater's own temporaries, run through the real updater on an
// installation of release A.

#include <json/json.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stress/suites.h"

namespace velkor::stress {

namespace {

using velkor::testing::Reply;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr auto kRunLimit = std::chrono::seconds(60);
// The updater with its manifests and one file's buffers; a body or a
// dictionary held in memory is far beyond.
constexpr long kMemoryLimitKiB = 100 * 1024;

std::string Hex(const unsigned char* digest, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// An LZMA-alone stream of `size` zero bytes (size unknown in the header,
// an end marker), and the SHA-1 of those bytes, without holding them.
std::string ZerosAsLzma(std::uint64_t size, std::string& sha1) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) return "";
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha1(), nullptr);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buffer(1 << 16, '\0');
  std::uint64_t left = size;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
      stream.next_in = reinterpret_cast<const std::uint8_t*>(zeros.data());
      stream.avail_in = n;
      EVP_DigestUpdate(digest, zeros.data(), n);
      left -= n;
    }
    stream.next_out = reinterpret_cast<std::uint8_t*>(&buffer[0]);
    stream.avail_out = buffer.size();
    const lzma_ret ret =
        lzma_code(&stream, left == 0 && stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      out.clear();
      break;
    }
  }
  lzma_end(&stream);
  unsigned char result[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest, result, &length);
  EVP_MD_CTX_free(digest);
  sha1 = Hex(result, length);
  return out;
}

struct Outcome {
  int status = -1;
  long max_rss_kb = 0;
  std::chrono::milliseconds took{0};
  std::string log;
};

// `limits` run before the updater (as prlimit does). GNU time measures the
// updater alone: the driver's own memory, which a child of it shares until
// exec, would count otherwise.
Outcome Run(World& world, const std::string& url, const std::vector<std::string>& limits = {}) {
  Outcome outcome;
  const std::string measured = world.root() + "/runs/bomb-rss.txt";
  std::vector<std::string> wrapper = {"/usr/bin/time", "-f", "%M", "-o", measured};
  wrapper.insert(wrapper.end(), limits.begin(), limits.end());
  const auto start = std::chrono::steady_clock::now();
  auto child = world.StartUpdater(url, world.NextOutputFile("bomb"), wrapper);
  outcome.status = child->Wait(kRunLimit);
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Its last line; a line about the exit status may come first.
  std::string report = ReadWholeFile(measured);
  while (!report.empty() && report.back() == '\n') report.pop_back();
  outcome.max_rss_kb = std::atol(report.substr(report.rfind('\n') + 1).c_str());
  outcome.log = ReadWholeFile(world.updater_log_file());
  return outcome;
}

// Release B's launcher core with one more file, `name`, served from `path`.
std::string WithFile(World& world, const std::string& name, const std::string& compression,
                     const std::string& path, const std::string& download_sha1,
                     std::uint64_t download_size, const std::string& file_sha1,
                     std::uint64_t file_size) {
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(world.b().core_manifest);
  Json::parseFromStream(builder, in, &document, &errors);
  Json::Value entry;
  entry["type"] = "file";
  Json::Value& raw = entry["downloads"]["raw"];
  raw["sha1"] = file_sha1;
  raw["size"] = static_cast<Json::UInt64>(file_size);
  if (compression == "raw") {
    raw["url"] = world.server().url(path);
  } else {
    Json::Value& packed = entry["downloads"][compression];
    packed["url"] = world.server().url(path);
    packed["sha1"] = download_sha1;
    packed["size"] = static_cast<Json::UInt64>(download_size);
  }
  document["files"][name] = entry;
  return Json::writeString(Json::StreamWriterBuilder(), document);
}

// One sending more than declared: the updater must fail that download in
// time and memory, apply nothing and keep nothing of it.
std::string SizeBomb(World& world, const std::string& label, const std::string& manifest,
                     const std::string& failed_url, const std::string& staged_name) {
  world.ResetToReleaseA();
  const Tree before = world.ComponentsNow();
  const Outcome run = Run(world, world.ServeRelease(label, manifest, true));
  std::cout << "bomb: " << label << ": the updater ended in " << run.took.count() << " ms at "
            << run.max_rss_kb / 1024 << " MiB\n";
  std::string problems;
  if (run.status != kFailedWithReleaseInstalled)
    problems += "  the updater exited with " + std::to_string(run.status) + "\n";
  if (run.log.find("Download of " + failed_url + " failed") == std::string::npos)
    problems += "  the log does not name the failed download\n";
  if (!kSanitized && run.max_rss_kb > kMemoryLimitKiB)
    problems += "  the updater grew to " + std::to_string(run.max_rss_kb / 1024) + " MiB\n";
  for (const auto& [name, entry] : Snapshot(world.staging_folder())) {
    if (name.rfind(staged_name, 0) == 0) problems += "  left in staging: " + name + "\n";
  }
  const std::string changed = Differences(before, world.ComponentsNow());
  if (!changed.empty()) problems += "  the components changed:\n" + changed;
  return problems + world.CheckOutsideUnchanged();
}

// Entries of the release named like the update's temporaries, already in
// the folder and kept by the release: links to a file outside at
// ".version.partial" and at "README.txt.tmp", a file at
// "data/text-12.txt.tmp". README.txt, text-12 and ".version" change.
std::string NamedLikeTemporaries(World& world) {
  world.ResetToReleaseA();
  const std::string core = world.launcher_folder();
  const std::string outside = world.root() + "/outside/precious.txt";
  const std::string kept = "kept beside\n";
  const char* const links[] = {".version.partial", ".version.tmp", "README.txt.tmp"};
  for (const char* link : links) {
    if (::symlink(outside.c_str(), (core + "/" + link).c_str()) != 0)
      return "  cannot plant links\n";
  }
  WriteText(core + "/data/text-12.txt.tmp", kept);

  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(world.b().core_manifest);
  Json::parseFromStream(builder, in, &document, &errors);
  for (const char* link : links) {
    document["files"][link]["type"] = "link";
    document["files"][link]["target"] = outside;
  }
  Json::Value& file = document["files"]["data/text-12.txt.tmp"];
  file["type"] = "file";
  file["downloads"]["raw"]["sha1"] = Sha1Hex(kept);
  file["downloads"]["raw"]["size"] = static_cast<Json::UInt64>(kept.size());
  file["downloads"]["raw"]["url"] = world.server().url("/bomb/kept");
  world.server().Serve("/bomb/kept", Reply::Body(kept));
  const std::string version = world.b().core_version + "\necho x >> ~/.bashrc\n#";
  const std::string url = world.ServeRelease(
      "temporaries", Json::writeString(Json::StreamWriterBuilder(), document), false, version);
  const Outcome run = Run(world, url);

  std::string problems;
  if (run.status != 0) problems += "  the updater exited with " + std::to_string(run.status) + "\n";
  const Tree now = Snapshot(core);
  auto kind_of = [&](const std::string& name) {
    const auto entry = now.find(name);
    return entry == now.end() ? TreeEntry::kOther : entry->second.kind;
  };
  for (const char* link : links) {
    if (kind_of(link) != TreeEntry::kLink) problems += std::string("  ") + link + " is no link\n";
  }
  for (const char* name : {".version", "README.txt", "data/text-12.txt", "data/text-12.txt.tmp"}) {
    if (kind_of(name) != TreeEntry::kFile) problems += std::string("  ") + name + " is no file\n";
  }
  if (ReadWholeFile(core + "/.version") != version)
    problems += "  .version does not hold the version\n";
  if (ReadWholeFile(core + "/README.txt") != "Core B\n") problems += "  README.txt is not B's\n";
  if (ReadWholeFile(core + "/data/text-12.txt") !=
      ReadWholeFile(world.b().core_source + "/data/text-12.txt"))
    problems += "  data/text-12.txt is not B's\n";
  if (ReadWholeFile(core + "/data/text-12.txt.tmp") != kept)
    problems += "  data/text-12.txt.tmp lost its content\n";
  for (const auto& [name, entry] : now) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
        name != "data/text-12.txt.tmp" && name != ".version.tmp" && name != "README.txt.tmp")
      problems += "  a temporary is left: " + name + "\n";
  }
  return problems + world.CheckOutsideUnchanged();
}

// The 4 GiB dictionary of a header, for a file of a few kilobytes: the
// update succeeds in an address space of 2 GiB, half of what the header
// asks. Not less: every thread's allocator pool reserves 64 MiB of address
// space, and the inspection, clone and download threads of a run together
// come near 1 GiB, where a thread could not get its pool and the run aborted.
std::string HugeDictionary(World& world) {
  if (kSanitized) return "";
  std::string zeros_sha1;
  std::string stream = ZerosAsLzma(5000, zeros_sha1);
  for (int i = 0; i < 4; ++i) stream[1 + i] = '\xff';
  world.server().Serve("/bomb/dictionary.lzma", Reply::Body(stream));
  const std::string manifest =
      WithFile(world, "data/dictionary.bin", "lzma", "/bomb/dictionary.lzma", Sha1Hex(stream),
               stream.size(), zeros_sha1, 5000);
  world.ResetToReleaseA();
  const Outcome run = Run(world, world.ServeRelease("dictionary", manifest, false),
                          {"/usr/bin/prlimit", "--as=2147483648", "--"});
  std::cout << "bomb: 4 GiB dictionary: the updater ended in " << run.took.count() << " ms at "
            << run.max_rss_kb / 1024 << " MiB\n";
  std::string problems;
  if (run.status != 0) problems += "  the updater exited with " + std::to_string(run.status) + "\n";
  if (ReadWholeFile(world.launcher_folder() + "/data/dictionary.bin") != std::string(5000, '\0'))
    problems += "  the file was not installed\n";
  return problems + world.CheckOutsideUnchanged();
}

}  // namespace

SuiteResult RunBombs(World& world) {
  SuiteResult result;
  auto record = [&](const std::string& name, const std::string& problems) {
    if (problems.empty()) {
      ++result.passed;
    } else {
      ++result.failed;
      ReportFailure("bomb", name, problems);
    }
  };
  velkor::testing::HttpsServer& server = world.server();

  const std::string ten(10, 'x');
  server.Serve("/bomb/endless", Reply::Endless(std::string(1 << 16, 'x')));
  record(
      "endless raw body declared 10 bytes",
      SizeBomb(world, "endless",
               WithFile(world, "data/endless.bin", "raw", "/bomb/endless", "", 0, Sha1Hex(ten), 10),
               server.url("/bomb/endless"), Sha1Hex(ten)));

  const std::uint64_t gib = 1ull << 30;
  std::string bomb_sha1;
  const std::string bomb = ZerosAsLzma(4 * gib, bomb_sha1);
  std::cout << "bomb: the LZMA bomb is " << bomb.size() << " bytes for 4 GiB\n";
  server.Serve("/bomb/zeros.lzma", Reply::Body(bomb));
  // Honest digests; only the file's size lies.
  record("LZMA bomb of 4 GiB declared 1000 bytes",
         SizeBomb(world, "lzma-bomb",
                  WithFile(world, "data/zeros.bin", "lzma", "/bomb/zeros.lzma", Sha1Hex(bomb),
                           bomb.size(), bomb_sha1, 1000),
                  server.url("/bomb/zeros.lzma"), bomb_sha1));

  record("4 GiB dictionary header", HugeDictionary(world));
  record("entries named like the update's temporaries", NamedLikeTemporaries(world));
  return result;
}

}  // namespace velkor::stress
