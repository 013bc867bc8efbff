// Component manifests decide what is written where: no document may crash
// the parser, whatever it accepts must stay inside the component folder,
// and the plan computed from it must, applied step by step to a model of
// the folder, give exactly the folder the document describes.
//
// Input: one document, or two joined by a 0xFF byte (never part of valid
// UTF-8 JSON): then the plan from the first to the second is checked too.

#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "brevin/manifest.h"
#include "brevin/update_solution.h"
#include "filesystem/path.h"
#include "fuzz/fuzz_check.h"
#include "json/strict_reader.h"

namespace {

using velkor::brevin::computeUpdateSolution;
using velkor::brevin::manifest;
using velkor::brevin::update_operation;
using velkor::brevin::update_solution;
using velkor::filesystem::path;

bool IsDigest(const std::string& text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A path that is safe to join below the component folder.
bool StaysInside(const path& p) {
  if (!p.root.empty() || p.components.empty()) return false;
  for (const std::string& c : p.components) {
    // A zero byte would end the name the system calls see.
    if (c.empty() || c == "." || c == ".." ||
        c.find_first_of(std::string("/\0", 2)) != std::string::npos) {
      return false;
    }
  }
  return true;
}

void CheckAccepted(const manifest& m) {
  for (const auto& file : m.files) {
    FUZZ_CHECK(StaysInside(file.first));
    FUZZ_CHECK(IsDigest(file.second.sha1));
    // Sizes are added up for the free-space check: none above 2^63 - 1.
    FUZZ_CHECK(file.second.size <= static_cast<std::uint64_t>(INT64_MAX));
    FUZZ_CHECK(m.sources.count(file.second.sha1) == 1);
    FUZZ_CHECK(m.directories.count(file.first) == 0);
    FUZZ_CHECK(m.links.count(file.first) == 0);
  }
  for (const auto& link : m.links) {
    FUZZ_CHECK(StaysInside(link.first));
    FUZZ_CHECK(m.directories.count(link.first) == 0);
  }
  for (const path& d : m.directories) FUZZ_CHECK(StaysInside(d));
  for (const auto& sources : m.sources) {
    FUZZ_CHECK(IsDigest(sources.first));
    for (const auto& source : sources.second) {
      FUZZ_CHECK(IsDigest(source.sha1));
      FUZZ_CHECK(source.size <= static_cast<std::uint64_t>(INT64_MAX));
      FUZZ_CHECK(!source.url.empty());
    }
  }
}

// What a folder holds, as the plan sees it: the component folder itself is
// the empty path and always a directory.
struct Entry {
  enum Kind { directory, file, link } kind;
  std::string sha1;
  bool executable = false;
  path target;
};
using Model = std::map<path, Entry>;

Model ModelOf(const manifest& m) {
  Model model;
  for (const path& d : m.directories) model[d] = Entry{Entry::directory, "", false, path()};
  for (const auto& f : m.files) {
    model[f.first] = Entry{Entry::file, f.second.sha1, f.second.executable, path()};
  }
  for (const auto& l : m.links) model[l.first] = Entry{Entry::link, "", false, l.second.target};
  return model;
}

bool IsDirectory(const Model& model, const path& p) {
  if (p.components.empty()) return true;
  const auto it = model.find(p);
  return it != model.end() && it->second.kind == Entry::directory;
}

bool HasChildren(const Model& model, const path& p) {
  for (auto it = model.upper_bound(p); it != model.end(); ++it) {
    const auto& c = it->first.components;
    if (c.size() <= p.components.size()) break;
    if (!std::equal(p.components.begin(), p.components.end(), c.begin())) break;
    return true;
  }
  return false;
}

// Each operation must be one a real filesystem carries out: creation into
// an existing directory at a free name, removal of what is there.
void Apply(const update_solution& solution, const path& staging, Model& model) {
  std::set<path> staged;
  for (const auto& d : solution.downloads) {
    FUZZ_CHECK(IsDigest(d.file_sha1()));
    FUZZ_CHECK(d.destination == staging / d.file_sha1());
    FUZZ_CHECK(!d.url().empty());
    staged.insert(d.destination);
  }
  for (const update_operation& op : solution.operations) {
    const path p = op.second_path;
    const path first = op.first_path;
    FUZZ_CHECK(StaysInside(op.kind == update_operation::mklink_kind ? first : p));
    switch (op.kind) {
      case update_operation::delete_file_kind: {
        const auto it = model.find(p);
        FUZZ_CHECK(it != model.end() && it->second.kind != Entry::directory);
        model.erase(it);
        break;
      }
      case update_operation::rmdir_kind:
        FUZZ_CHECK(IsDirectory(model, p) && !HasChildren(model, p));
        model.erase(p);
        break;
      case update_operation::mkdir_kind:
        FUZZ_CHECK(model.count(p) == 0 && IsDirectory(model, p.parent_path()));
        model[p] = Entry{Entry::directory, "", false, path()};
        break;
      case update_operation::copy_file_kind: {
        FUZZ_CHECK(first.parent_path() == staging);
        FUZZ_CHECK(staged.count(first) == 1);
        FUZZ_CHECK(model.count(p) == 0 && IsDirectory(model, p.parent_path()));
        FUZZ_CHECK(op.permissions <= 1);
        model[p] = Entry{Entry::file, first.components.back(), op.permissions == 1, path()};
        break;
      }
      case update_operation::mklink_kind:
        FUZZ_CHECK(model.count(first) == 0 && IsDirectory(model, first.parent_path()));
        model[first] = Entry{Entry::link, "", false, op.second_path};
        break;
      case update_operation::set_permissions_kind: {
        const auto it = model.find(p);
        FUZZ_CHECK(it != model.end() && it->second.kind == Entry::file);
        FUZZ_CHECK(op.permissions <= 1);
        it->second.executable = op.permissions == 1;
        break;
      }
      default:
        FUZZ_CHECK(false);
    }
  }
}

bool Same(const Model& a, const Model& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.kind != y->second.kind ||
        x->second.sha1 != y->second.sha1 || x->second.executable != y->second.executable ||
        x->second.target != y->second.target) {
      return false;
    }
  }
  return true;
}

void CheckPlan(const manifest& current, const manifest& wanted) {
  const path staging = path::fromUnixyPath("/tmp/TolvarineLauncher/BrevinStaging");
  const update_solution solution = computeUpdateSolution(staging, current, wanted);
  FUZZ_CHECK(solution.valid == (current.valid && wanted.valid));
  if (!solution.valid) {
    FUZZ_CHECK(solution.operations.empty() && solution.downloads.empty());
    return;
  }
  Model model = ModelOf(current);
  Apply(solution, staging, model);
  FUZZ_CHECK(Same(model, ModelOf(wanted)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser reports each refusal on standard error; thousands a second
  // would drown libFuzzer's own output.
  std::cerr.setstate(std::ios_base::badbit);
  return 0;
}

// What a record holds, as one text: equal texts, equal records.
std::string Describe(const manifest& m) {
  std::ostringstream out;
  out << m.valid << "\n";
  for (const path& d : m.directories) out << "d " << d << "\n";
  for (const auto& [p, f] : m.files)
    out << "f " << p << " " << f.sha1 << " " << f.executable << " " << f.size << " " << f.sha256
        << "\n";
  for (const auto& [p, l] : m.links) out << "l " << p << " " << l.target << "\n";
  for (const auto& [digest, sources] : m.sources) {
    for (const auto& s : sources)
      out << "s " << digest << " " << s.compression << " " << s.sha1 << " " << s.url << " "
          << s.size << " " << s.sha256 << "\n";
  }
  return out.str();
}

// Entries in plain form are read from their text, the others through
// jsoncpp. Written out again, once as they are and once with a member the
// parser does not read under a name that must be escaped (which sends every
// entry through jsoncpp), a document must give the same record both ways.
void CheckBothReaders(const std::string& text) {
  const std::unique_ptr<Json::CharReader> reader = velkor::json::strict_reader();
  Json::Value root;
  std::string errors;
  try {
    // Too deep a document makes the reader throw instead of failing.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return;
  } catch (const Json::Exception&) {
    return;
  }
  if (!root.isObject() || !root["files"].isObject()) return;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string plain = Json::writeString(writer, root);
  for (const std::string& name : root["files"].getMemberNames()) {
    Json::Value& entry = root["files"][name];
    if (entry.isObject()) entry[std::string("\x01")] = 0;
  }
  const std::string escaped = Json::writeString(writer, root);
  FUZZ_CHECK(Describe(manifest::fromBrevinManifestContents(plain)) ==
             Describe(manifest::fromBrevinManifestContents(escaped)));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\xff');
  const std::string first = input.substr(0, split);
  const manifest m = manifest::fromBrevinManifestContents(first);
  if (m.valid) CheckAccepted(m);
  CheckBothReaders(first);
  CheckPlan(manifest(), m);
  CheckPlan(m, m);
  if (m.valid) {
    const update_solution same = computeUpdateSolution(path::fromUnixyPath("/s"), m, m);
    FUZZ_CHECK(same.operations.empty() && same.downloads.empty());
  }
  if (split != std::string::npos) {
    const manifest second = manifest::fromBrevinManifestContents(input.substr(split + 1));
    if (second.valid) CheckAccepted(second);
    CheckPlan(m, second);
    CheckPlan(second, m);
  }
  return 0;
}
