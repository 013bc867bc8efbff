#include "brevin/manifest.h"

#include <json/json.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brevin/plain_entry.h"
#include "filesystem/base_filesystem.h"
#include "json/json_members.h"
#include "json/json_scan.h"
#include "json/json_text_value.h"
#include "json/strict_reader.h"

namespace velkor::brevin {

using filesystem::path;

const std::string hash_of_empty_string = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

std::ostream& operator<<(std::ostream& out, compression_type_t compression) {
  switch (compression) {
    case compression_type_t::raw:
      return out << "RAW";
    case compression_type_t::lzma:
      return out << "LZMA";
  }
  return out << "UNKNOWN(" << static_cast<std::int32_t>(compression) << ")";
}

bool source_entry_sorting::operator()(const source_entry& a, const source_entry& b) const {
  if (a.size != b.size) return a.size < b.size;
  return a.kind < b.kind;
}

std::pair<source_set::const_iterator, bool> source_set::insert(source_entry source) {
  const auto at =
      std::lower_bound(sources_.begin(), sources_.end(), source, source_entry_sorting());
  if (at != sources_.end() && !source_entry_sorting()(source, *at)) return {at, false};
  const std::size_t index = static_cast<std::size_t>(at - sources_.begin());
  // Room for exactly one more: most contents have one source, some two.
  sources_.reserve(sources_.size() + 1);
  return {sources_.insert(sources_.begin() + static_cast<std::ptrdiff_t>(index), std::move(source)),
          true};
}

namespace {

constexpr compression_type_t kUnknownCompression = static_cast<compression_type_t>(2);

// One line per problem, written whole and flushed so that it is not lost or
// interleaved when the process dies soon after.
void report(const std::string& line) { std::cerr << line << std::flush; }

template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

using json::is_object_or_null;
using json::read_bool;
using json::read_string;
using json::read_uint64;

// A string member as a view: of the text itself for a plain value, of
// `copied` for a jsoncpp one, of `fallback` for an absent one. Digests and
// URLs, three or four an entry, are then not copied on their way in.
bool read_string_view(const Json::Value& object, const char* key, const std::string& fallback,
                      std::string& copied, std::string_view& out) {
  if (!read_string(object, key, fallback, copied)) return false;
  out = copied;
  return true;
}
bool read_string_view(const json::json_text_value& object, const char* key,
                      const std::string& fallback, std::string&, std::string_view& out) {
  const json::json_text_value value = object[key];
  if (!value.isNull()) return value.plain_string(out);
  out = fallback;
  return true;
}

// Digests become file names in the staging folder, so only the canonical
// form is accepted: anything else could name a path outside it. A digest
// text holds its bytes exactly when it has that form.
template <typename Object, std::size_t Bytes>
bool read_digest(const Object& object, const char* key, const std::string& fallback,
                 json::digest_text<Bytes>& out) {
  std::string copied;
  std::string_view text;
  if (!read_string_view(object, key, fallback, copied, text)) return false;
  out = text;
  return true;
}

// An absent "sha256" leaves `out` empty; a present one must be canonical.
template <typename Object>
bool read_optional_sha256(const Object& object, json::sha256_text& out) {
  return read_digest(object, "sha256", "", out) && (!object.isMember("sha256") || out.is_digest());
}

bool holds_parent_reference(const path& p) {
  return std::find(p.components.begin(), p.components.end(), "..") != p.components.end();
}

// The system calls would see such a name end at its zero byte.
bool holds_zero_byte(const std::string& text) { return text.find('\0') != std::string::npos; }

// The members of an object in name order, as jsoncpp visits them: each
// name and its value.
std::vector<std::pair<std::string, const Json::Value*>> members_of(const Json::Value& object) {
  std::vector<std::pair<std::string, const Json::Value*>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.name(), &*it);
  return members;
}
std::vector<std::pair<std::string_view, json::json_text_value>> members_of(
    const json::json_text_value& object) {
  return object.members_in_name_order();
}
const Json::Value& value_of(const Json::Value* value) { return *value; }
const json::json_text_value& value_of(const json::json_text_value& value) { return value; }

// Walks the "files" object of one document into `result`. An entry comes as
// a jsoncpp value or, in plain form, as its text; both read alike.
class files_parser {
 public:
  explicit files_parser(manifest& result) : result_(result) {}

  // `repeated`: an earlier entry (in jsoncpp's order) names the same path.
  template <typename Value>
  void parse_entry(const std::string& name, const Value& entry, bool repeated);
  // A path that is a directory (possibly only as an ancestor) and also a
  // file or link describes no real folder; applied, it could write through
  // a link the same document creates.
  void check_type_conflicts();
  // Files the walk read keep their sources aside until here.
  void record_sources();

 private:
  template <typename Value>
  void parse_file(const path& p, const Value& entry);
  template <typename Value>
  void parse_link(const path& p, const Value& entry);
  std::vector<patch_entry> parse_patches(const path& p, const Json::Value& entry);
  // Entries in plain form hold no "patches" (see parse_document).
  std::vector<patch_entry> parse_patches(const path&, const json::json_text_value&) { return {}; }
  void add_ancestors(const path& p);
  void refuse(const std::string& line) {
    if (!line.empty()) report(line);
    result_.valid = false;
  }
  void refuse_type(const path& p) {
    refuse(concat("Entry ", p, " has a value of an unexpected JSON type.\n"));
  }
  void refuse_digest(const path& p) {
    refuse(concat("File ", p, " has an invalid sha1 digest.\n"));
  }
  void refuse_sha256(const path& p) {
    refuse(concat("File ", p, " has an invalid sha256 digest.\n"));
  }

  // Sets map[p]; the entries come mostly in the map's order, and a hint at
  // the end then spares the search.
  template <typename Map, typename Value>
  static void put(Map& map, const path& p, Value&& value) {
    if (map.empty() || std::prev(map.end())->first < p) {
      map.emplace_hint(map.end(), p, std::forward<Value>(value));
    } else {
      map[p] = std::forward<Value>(value);
    }
  }

  manifest& result_;
  json::url_text last_url_;
  path last_parent_;
  // The sources of each file read, in document order; a deque, so that it
  // grows without copies.
  std::deque<std::pair<json::sha1_text, source_set>> pending_sources_;
};

template <typename Value>
void files_parser::parse_entry(const std::string& name, const Value& entry, bool repeated) {
  const path p = path::fromUnixyPath(name);
  if (repeated) {
    refuse(concat("we already have this path... ", p, "\n"));
    return;
  }
  // The empty path is the component folder itself, never one of its entries.
  if (!p.root.empty() || p.components.empty() || holds_parent_reference(p) ||
      holds_zero_byte(name)) {
    refuse("");
    return;
  }
  std::string type;
  if (!is_object_or_null(entry) || !read_string(entry, "type", "", type)) {
    refuse_type(p);
    return;
  }
  if (type == "file") {
    parse_file(p, entry);
  } else if (type == "directory") {
    result_.directories.insert(p);
    add_ancestors(p);
  } else if (type == "link") {
    parse_link(p, entry);
  } else {
    refuse("");
  }
}

template <typename Value>
void files_parser::parse_file(const path& p, const Value& entry) {
  const auto& downloads = entry["downloads"];
  if (!is_object_or_null(downloads)) return refuse_type(p);
  if (!downloads.isMember("raw")) {
    return refuse(concat("File ", p, " has no raw download entry.\n"));
  }
  const auto& raw = downloads["raw"];
  file_entry file;
  if (!is_object_or_null(raw) || !read_digest(raw, "sha1", hash_of_empty_string, file.sha1) ||
      !read_bool(entry, "executable", false, file.executable) ||
      !read_uint64(raw, "size", 0, file.size)) {
    return refuse_type(p);
  }
  if (!file.sha1.is_digest()) return refuse_digest(p);
  if (!read_optional_sha256(raw, file.sha256)) return refuse_sha256(p);

  // Collected first so that a file refused half-way leaves no sources behind.
  std::vector<source_entry> recorded;
  for (const auto& member : members_of(downloads)) {
    const std::string name(member.first);
    const auto& source_object = value_of(member.second);
    source_entry source;
    std::string copied;
    std::string_view url;
    if (!is_object_or_null(source_object) ||
        !read_string_view(source_object, "url", std::string(), copied, url)) {
      return refuse_type(p);
    }
    // URLs side by side in a document mostly share their head.
    source.url = json::url_text(url, last_url_);
    last_url_ = source.url;
    if (source.url.empty()) {
      report(concat("ignoring ", name, " source of ", p, " without an URL...\n"));
      continue;
    }
    source.kind = source_entry::download;
    if (name == "raw") {
      source.compression = compression_type_t::raw;
    } else if (name == "lzma") {
      source.compression = compression_type_t::lzma;
    } else {
      source.compression = kUnknownCompression;
      result_.valid = false;
    }
    if (name == "raw") {
      // The object the file's own digests and size were read from, and
      // checked, above.
      source.sha1 = file.sha1;
      source.sha256 = file.sha256;
      source.size = file.size;
    } else {
      if (!read_digest(source_object, "sha1", hash_of_empty_string, source.sha1) ||
          !read_uint64(source_object, "size", 0, source.size)) {
        return refuse_type(p);
      }
      if (!source.sha1.is_digest()) return refuse_digest(p);
      if (!read_optional_sha256(source_object, source.sha256)) return refuse_sha256(p);
    }
    recorded.push_back(std::move(source));
  }
  if (recorded.empty()) {
    return refuse(concat("file ", p, ", has no downloads... it's pure bad.\n"));
  }
  std::vector<patch_entry> patches = parse_patches(p, entry);
  if (!patches.empty()) {
    auto& known = result_.patches[file.sha1];
    known.insert(known.end(), std::make_move_iterator(patches.begin()),
                 std::make_move_iterator(patches.end()));
  }
  source_set sources;
  for (source_entry& source : recorded) sources.insert(std::move(source));
  pending_sources_.emplace_back(file.sha1, std::move(sources));
  add_ancestors(p);
  put(result_.files, p, std::move(file));
}

// A file is whole with its sources, so a patch that cannot be used is left
// out with a line, and the document stays valid: bootstraps that know no
// patches read it the same. Formats other than "zstd" are left out silently,
// for the bootstraps that come after.
std::vector<patch_entry> files_parser::parse_patches(const path& p, const Json::Value& entry) {
  std::vector<patch_entry> patches;
  const Json::Value& list = entry["patches"];
  if (list.isNull()) return patches;
  const auto ignore = [&](const char* why) {
    report(concat("ignoring ", why, " of ", p, "...\n"));
  };
  if (!list.isArray()) {
    ignore("the patches, not a JSON array,");
    return patches;
  }
  for (const Json::Value& item : list) {
    std::string format, url;
    if (!item.isObject() || !read_string(item, "format", "", format)) {
      ignore("a patch of an unexpected JSON type");
      continue;
    }
    if (format != "zstd") continue;
    const Json::Value& base = item["base"];
    patch_entry patch;
    if (!base.isObject() || !read_string(item, "url", "", url) ||
        !read_digest(item, "sha1", "", patch.sha1) || !read_uint64(item, "size", 0, patch.size) ||
        !read_digest(base, "sha1", "", patch.base_sha1) ||
        !read_uint64(base, "size", 0, patch.base_size)) {
      ignore("a patch of an unexpected JSON type");
      continue;
    }
    if (url.empty() || !patch.sha1.is_digest() || !patch.base_sha1.is_digest() || patch.size == 0 ||
        !read_optional_sha256(item, patch.sha256) ||
        !read_optional_sha256(base, patch.base_sha256)) {
      ignore("a patch without an URL, a size or canonical digests");
      continue;
    }
    patch.url = json::url_text(url, last_url_);
    patches.push_back(std::move(patch));
  }
  return patches;
}

template <typename Value>
void files_parser::parse_link(const path& p, const Value& entry) {
  std::string target;
  if (!read_string(entry, "target", "", target)) return refuse_type(p);
  if (target.empty()) return refuse(concat("symlink ", p, " target is empty...\n"));
  if (holds_zero_byte(target)) return refuse("");
  add_ancestors(p);
  put(result_.links, p, symlink_entry{path::fromUnixyPath(target)});
}

// Every directory in the record has its ancestors there too, so the walk up
// ends at the first one already there; entries side by side mostly share
// their folder, which is then not looked up again.
void files_parser::add_ancestors(const path& p) {
  path parent = p.parent_path();
  if (parent == last_parent_) return;
  for (path ancestor = parent; !(ancestor == path()); ancestor = ancestor.parent_path()) {
    if (!result_.directories.insert(ancestor).second) break;
  }
  last_parent_ = std::move(parent);
}

// The files come in path order and their digests in no order: put into the
// map one by one, each would walk the tree afresh and miss the cache at
// every level. Sorted first, they go in at its end. Ties keep document
// order, so a content's sources are inserted in the order they were read.
void files_parser::record_sources() {
  std::vector<std::pair<json::sha1_sort_key, std::size_t>> order;
  order.reserve(pending_sources_.size());
  for (std::size_t i = 0; i < pending_sources_.size(); ++i)
    order.emplace_back(json::sha1_sort_key(pending_sources_[i].first), i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
  });
  auto& map = result_.sources;
  for (const auto& key : order) {
    auto& [sha1, sources] = pending_sources_[key.second];
    if (!map.empty() && std::prev(map.end())->first == sha1) {
      for (const source_entry& source : sources) std::prev(map.end())->second.insert(source);
    } else {
      map.emplace_hint(map.end(), std::move(sha1), std::move(sources));
    }
  }
  pending_sources_.clear();
}

// Both maps and the set are in path order: one walk beside the directories
// finds every path in both.
void files_parser::check_type_conflicts() {
  const auto refuse_in = [&](const auto& entries, const char* kind) {
    auto directory = result_.directories.begin();
    for (const auto& entry : entries) {
      while (directory != result_.directories.end() && *directory < entry.first) ++directory;
      if (directory != result_.directories.end() && *directory == entry.first)
        refuse(concat("Path ", entry.first, " is both a directory and a ", kind, ".\n"));
    }
  };
  refuse_in(result_.files, "file");
  refuse_in(result_.links, "link");
}

// The members of "files" in jsoncpp's order (byte order of the names), each
// as its decoded name and its value's text. A written manifest has them in
// that order already: they are then read from the text as they stand,
// without a list of them.
class files_members {
 public:
  using visitor = std::function<void(std::size_t, const std::string&, json::json_span)>;

  files_members(const std::string& text, const json::json_facts& facts)
      : text_(text), span_(facts.member), in_order_(facts.member_names_in_order) {
    if (in_order_) return;
    each_in_text([&](std::size_t, const std::string& name, json::json_span value) {
      sorted_.push_back({name, value});
    });
    std::sort(sorted_.begin(), sorted_.end(),
              [](const member& a, const member& b) { return a.name < b.name; });
  }

  bool in_text_order() const { return in_order_; }

  void for_each(const visitor& visit) const {
    if (in_order_) return each_in_text(visit);
    for (std::size_t i = 0; i < sorted_.size(); ++i) visit(i, sorted_[i].name, sorted_[i].value);
  }

 private:
  struct member {
    std::string name;
    json::json_span value;
  };

  void each_in_text(const visitor& visit) const {
    std::size_t index = 0;
    std::string name;
    json::for_each_json_member(text_, span_, [&](std::string_view written, json::json_span value) {
      if (written.find('\\') == std::string_view::npos) {
        name.assign(written.data(), written.size());
      } else {
        name = json::decode_json_string(written);
      }
      visit(index++, name, value);
    });
  }

  const std::string& text_;
  json::json_span span_;
  bool in_order_;
  std::vector<member> sorted_;
};

// Whether the path text `name` is already in the form the path type writes,
// so that it names a path no other such text names. Cheap for the usual
// names; the rest are parsed.
bool is_canonical_name(const std::string& name) {
  const bool plain = !name.empty() && name != "." && name.find("//") == std::string::npos &&
                     (name.size() == 1 || name.back() != '/') && name.rfind("./", 0) != 0 &&
                     name.find("/./") == std::string::npos &&
                     (name.size() < 2 || name.compare(name.size() - 2, 2, "/.") != 0);
  return plain || path::fromUnixyPath(name).toUnixyPath() == name;
}

// The entries (by index) whose path an earlier entry already names, as "a"
// and "./a/" do. Names are unique, so only a name not in canonical form
// can meet another entry's path: nothing is kept for the others.
std::unordered_set<std::size_t> repeated_paths(const files_members& members) {
  std::unordered_set<std::size_t> repeated;
  std::unordered_set<std::string> reachable;  // canonical texts of the other names
  members.for_each([&](std::size_t, const std::string& name, json::json_span) {
    if (!is_canonical_name(name)) reachable.insert(path::fromUnixyPath(name).toUnixyPath());
  });
  if (reachable.empty()) return repeated;
  std::unordered_set<std::string> seen;
  members.for_each([&](std::size_t index, const std::string& name, json::json_span) {
    std::string canonical =
        is_canonical_name(name) ? name : path::fromUnixyPath(name).toUnixyPath();
    if (reachable.count(canonical) != 0 && !seen.insert(std::move(canonical)).second)
      repeated.insert(index);
  });
  return repeated;
}

// Gives the memory of a document's text back to the system as the walk
// leaves it behind, whole pages strictly inside the text only: they are
// never read again, and the allocator keeps nothing of its own there. A
// large component manifest and its record are then not both held whole.
class read_text_release {
 public:
  explicit read_text_release(const std::string& text)
      : text_(text), page_(static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE))) {
    released_ = round_up(reinterpret_cast<std::uintptr_t>(text.data()));
  }

  // Nothing before `end` is read again.
  void read_up_to(std::size_t end) {
    const std::uintptr_t until = reinterpret_cast<std::uintptr_t>(text_.data()) + end;
    const std::uintptr_t last = until - until % page_;
    if (last <= released_ || last - released_ < kStep) return;
    // Where the system refuses, the memory merely stays until the text goes.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a page address, rounded down as a number.
    madvise(reinterpret_cast<void*>(released_), last - released_, MADV_DONTNEED);
    released_ = last;
  }

 private:
  static constexpr std::uintptr_t kStep = 1 << 20;

  std::uintptr_t round_up(std::uintptr_t at) const { return (at + page_ - 1) / page_ * page_; }

  const std::string& text_;
  const std::uintptr_t page_;
  std::uintptr_t released_;
};

manifest parse_document(const std::string& text, read_text_release* release) {
  manifest result;
  if (text.empty()) return result;

  // Checked whole first, without a tree: a document refused for its syntax
  // gives no other message and no entries. jsoncpp's tree of a large
  // manifest costs about 18 times its text; read entry by entry, the peak is
  // the text and the record being built.
  json::json_facts facts;
  std::string errors;
  // Names in canonical form each name a path of their own: where all are,
  // no entry can repeat another's path, and no pass is made to find one.
  if (!json::check_json_document(text, "files", facts, errors, is_canonical_name)) {
    std::cerr << errors << "\n" << std::endl;
    result.valid = false;
    return result;
  }
  if (!facts.root_is_object) {
    report("The manifest is not a JSON object.\n");
    result.valid = false;
    return result;
  }
  if (!facts.has_member || text[facts.member.begin] == 'n') return result;  // none, or null
  if (text[facts.member.begin] != '{') {
    report("The manifest's \"files\" member is not a JSON object.\n");
    result.valid = false;
    return result;
  }

  const files_members members(text, facts);
  const std::unordered_set<std::size_t> repeated =
      facts.member_names_pass ? std::unordered_set<std::size_t>() : repeated_paths(members);
  // Each entry was checked with the whole document: the strict reader finds
  // nothing in it to refuse but a root that is no object or array, which it
  // still reads and the entry's parser then refuses. One reader serves all.
  const std::unique_ptr<Json::CharReader> reader = json::strict_reader();
  files_parser parser(result);
  try {
    Json::Value entry;
    std::string ignored;
    members.for_each([&](std::size_t index, const std::string& name, json::json_span value) {
      const bool is_repeated = repeated.count(index) != 0;
      const json::json_text_tree plain(
          std::string_view(text).substr(value.begin, value.end - value.begin));
      // The plain reader knows no arrays: an entry with patches goes
      // through jsoncpp, and those are few.
      if (detail::is_plain_entry(plain.root()) && !plain.root().isMember("patches")) {
        parser.parse_entry(name, plain.root(), is_repeated);
      } else {
        reader->parse(text.data() + value.begin, text.data() + value.end, &entry, &ignored);
        parser.parse_entry(name, entry, is_repeated);
      }
      // In text order, nothing before this value is read again.
      if (release != nullptr && members.in_text_order()) release->read_up_to(value.end);
    });
    parser.record_sources();
    parser.check_type_conflicts();
  } catch (const Json::Exception& e) {
    // The readers above check every type first; this keeps a missed case
    // from escaping as an exception.
    report(concat(e.what(), "\n"));
    parser.record_sources();
    result.valid = false;
  }
  return result;
}

}  // namespace

manifest manifest::fromBrevinManifestContents(const std::string& text) {
  return parse_document(text, nullptr);
}

manifest manifest::fromBrevinManifestContents(std::string&& text) {
  // Not const: its pages are handed back behind its back, and it is gone
  // right after.
  std::string consumed = std::move(text);
  read_text_release release(consumed);
  return parse_document(consumed, &release);
}

manifest manifest::fromBrevinManifestFile(filesystem::base_filesystem& fs, const path& file,
                                          std::error_code& ec) {
  std::string contents;
  if (!detail::read_whole_file(fs, file, contents, ec)) {
    manifest result;
    result.valid = false;
    return result;
  }
  return fromBrevinManifestContents(std::move(contents));
}

namespace detail {

bool read_whole_file(const filesystem::base_filesystem& fs, const path& file, std::string& contents,
                     std::error_code& ec) {
  const std::uint64_t size = fs.file_size(file, ec);
  if (ec) return false;
  if (size == std::numeric_limits<std::uint64_t>::max()) {
    // Not a regular file: there is no size to read, and a directory would
    // open fine and then fail in the read.
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  filesystem::file_handle handle = fs.open_file(file, "rb", ec);
  if (!handle) return false;
  const bool read = fs.read_file(handle, contents, static_cast<std::size_t>(size), ec);
  std::error_code close_error;
  fs.close_file(handle, close_error);
  if (!read) return false;
  ec.clear();
  return true;
}

}  // namespace detail

}  // namespace velkor::brevin
