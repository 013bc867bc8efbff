// tolvarine-publish: publishes one release of one component into the static
// tree of a download service. See publisher.h for the layout it writes.

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "tools/publish/publisher.h"
#include "tools/publish/release_signing.h"
#include "tools/publish/service_urls.h"

namespace {

const char kUsage[] =
    "usage: tolvarine-publish --service DIR --base-url URL --component NAME --version VERSION\n"
    "                         --from FOLDER [--channel NAME] [--position first|last]\n"
    "                         [--progress N] [--group N] [--product-id ID]\n"
    "                         [--allow-external-links] [--allow-unknown-component]\n"
    "                         [--allow-debug-symbols] [--replace] [--lzma-preset 0-9] [--jobs N]\n"
    "                         [--required]\n"
    "                         [--signing-key FILE]... [--new-key] [--unsigned]\n"
    "                         [--expires-in DAYS] [--mirror URL]... [--patches-from N]\n"
    "       tolvarine-publish resign --service DIR --base-url URL --signing-key FILE...\n"
    "                         [--new-key] [--channel NAME] [--product-id ID]\n"
    "                         [--expires-in DAYS] [--mirror URL]...\n"
    "       tolvarine-publish keygen --out FILE\n"
    "A signature expires in 1 to 3660 days (--expires-in, 30 unless given).\n"
    "Shows its progress on standard error when that is a terminal, else one summary line;\n"
    "ends with the release manifest's URL on standard output.\n";

bool parse_number(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 0xffffffffUL) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// A whole number from `low` to `high`; `range` says which when it is not.
bool parse_in_range(const std::string& text, uint32_t low, uint32_t high, uint32_t& out,
                    std::string& range) {
  range = " (a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ")";
  return parse_number(text, out) && out >= low && out <= high;
}

// The options without a value.
const std::pair<const char*, bool velkor::publish::publish_options::*> kSwitches[] = {
    {"--allow-external-links", &velkor::publish::publish_options::allow_external_links},
    {"--allow-unknown-component", &velkor::publish::publish_options::allow_unknown_component},
    {"--replace", &velkor::publish::publish_options::replace},
    {"--allow-debug-symbols", &velkor::publish::publish_options::allow_debug_symbols},
    {"--new-key", &velkor::publish::publish_options::new_key},
    {"--unsigned", &velkor::publish::publish_options::allow_unsigned},
    {"--required", &velkor::publish::publish_options::required},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen") {
    if (argc != 4 || std::string(argv[2]) != "--out") {
      std::cerr << kUsage;
      return 2;
    }
    return velkor::publish::generate_release_key(argv[3]);
  }
  const bool resign = command == "resign";
  velkor::publish::publish_options options;
  for (int i = resign ? 2 : 1; i < argc; ++i) {
    const std::string option = argv[i];
    bool switched = false;
    for (const auto& [name, member] : kSwitches) {
      if (option == name) switched = options.*member = true;
    }
    if (switched) continue;
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "tolvarine-publish: " << option << " needs a value\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    bool ok = true;
    std::string range;
    if (option == "--service")
      options.service_dir = value;
    else if (option == "--base-url")
      options.base_url = value;
    else if (option == "--component")
      options.component = value;
    else if (option == "--version")
      options.version = value;
    else if (option == "--from")
      options.from_folder = value;
    else if (option == "--channel")
      options.channel = value;
    else if (option == "--product-id")
      options.product_id = value;
    else if (option == "--signing-key")
      options.signing_keys.push_back(value);
    else if (option == "--mirror")
      options.mirrors.push_back(value);
    else if (option == "--expires-in")
      ok = parse_in_range(value, 1, 3660, options.expires_in_days, range);
    else if (option == "--position") {
      ok = value == "first" || value == "last";
      options.position_first = value == "first";
    } else if (option == "--progress")
      ok = parse_number(value, options.progress);
    else if (option == "--group")
      ok = parse_number(value, options.group);
    else if (option == "--jobs") {
      uint32_t jobs = 0;
      ok = parse_in_range(value, 1, 1024, jobs, range);
      options.jobs = jobs;
    } else if (option == "--patches-from")
      ok = parse_in_range(value, 0, 100, options.patches_from, range);
    else if (option == "--lzma-preset")
      ok = parse_in_range(value, 0, 9, options.lzma_preset, range);
    else {
      std::cerr << "tolvarine-publish: unknown option " << option << "\n" << kUsage;
      return 2;
    }
    if (!ok) {
      std::cerr << "tolvarine-publish: invalid value for " << option << ": " << value << range
                << "\n";
      return 2;
    }
  }
  while (!options.base_url.empty() && options.base_url.back() == '/') options.base_url.pop_back();
  for (std::string& mirror : options.mirrors)
    while (!mirror.empty() && mirror.back() == '/') mirror.pop_back();
  // What bootstraps will fetch from must be a plain https base: checked
  // before anything is written.
  std::string problem;
  bool urls_ok = options.base_url.empty() ||
                 velkor::publish::check_service_url(options.base_url, "--base-url", problem);
  for (const std::string& mirror : options.mirrors)
    urls_ok = urls_ok && velkor::publish::check_service_url(mirror, "--mirror", problem);
  if (!urls_ok) {
    std::cerr << "tolvarine-publish: " << problem << "\n";
    return 2;
  }
  if (resign) {
    if (options.service_dir.empty() || options.base_url.empty() || options.signing_keys.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    return velkor::publish::resign_release(options);
  }
  if (options.service_dir.empty() || options.base_url.empty() || options.component.empty() ||
      options.version.empty() || options.from_folder.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  return velkor::publish::publish_release(options);
}
