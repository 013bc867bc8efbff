// tolvarine-publish: publishes one release of one component into the static
// tree of a download service. See publisher.h for the layout it writes.

#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/publish/publisher.h"
#include "tools/publish/release_signing.h"

namespace {

const char kUsage[] =
    "usage: tolvarine-publish --service DIR --base-url URL --component NAME --version VERSION\n"
    "                         --from FOLDER [--channel NAME] [--position first|last]\n"
    "                         [--progress N] [--group N] [--product-id ID]\n"
    "                         [--allow-external-links] [--allow-unknown-component]\n"
    "                         [--lzma-preset 0-9] [--jobs N] [--required]\n"
    "                         [--signing-key FILE]... [--expires-in DAYS]\n"
    "       tolvarine-publish resign --service DIR --base-url URL --signing-key FILE...\n"
    "                         [--channel NAME] [--product-id ID] [--expires-in DAYS]\n"
    "       tolvarine-publish keygen --out FILE\n"
    "Shows its progress on standard error when that is a terminal, else one summary line;\n"
    "ends with the release manifest's URL on standard output.\n";

bool parse_number(const std::string& text, uint32_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 0xffffffffUL) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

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
    if (option == "--allow-external-links") {
      options.allow_external_links = true;
      continue;
    }
    if (option == "--allow-unknown-component") {
      options.allow_unknown_component = true;
      continue;
    }
    if (option == "--required") {
      options.required = true;
      continue;
    }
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
    else if (option == "--expires-in")
      ok = parse_number(value, options.expires_in_days) && options.expires_in_days > 0 &&
           options.expires_in_days <= 3660;
    else if (option == "--position") {
      ok = value == "first" || value == "last";
      options.position_first = value == "first";
    } else if (option == "--progress")
      ok = parse_number(value, options.progress);
    else if (option == "--group")
      ok = parse_number(value, options.group);
    else if (option == "--jobs") {
      uint32_t jobs = 0;
      ok = parse_number(value, jobs) && jobs >= 1 && jobs <= 1024;
      options.jobs = jobs;
    } else if (option == "--lzma-preset")
      ok = parse_number(value, options.lzma_preset) && options.lzma_preset <= 9;
    else {
      std::cerr << "tolvarine-publish: unknown option " << option << "\n" << kUsage;
      return 2;
    }
    if (!ok) {
      std::cerr << "tolvarine-publish: invalid value for " << option << ": " << value << "\n";
      return 2;
    }
  }
  while (!options.base_url.empty() && options.base_url.back() == '/') options.base_url.pop_back();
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
  if (options.base_url.rfind("https://", 0) != 0) {
    std::cerr << "tolvarine-publish: the base URL must be an https URL\n";
    return 2;
  }
  return velkor::publish::publish_release(options);
}
