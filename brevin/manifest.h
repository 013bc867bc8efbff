#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "filesystem/path.h"
#include "json/digest_text.h"
#include "json/url_text.h"

namespace velkor::filesystem {
class base_filesystem;
}

namespace velkor::brevin {

// How the bytes of a download are encoded. Values other than the two named
// ones can come from a document and mean "unknown".
enum class compression_type_t : std::int32_t {
  raw = 0,   // the bytes are the file itself
  lzma = 1,  // the bytes are an LZMA-alone stream of the file
};

// Writes "RAW", "LZMA" or "UNKNOWN(<number>)".
std::ostream& operator<<(std::ostream& out, compression_type_t compression);

// The SHA-1 of empty input; the digest wherever a document leaves one out.
extern const std::string hash_of_empty_string;

// One place the content with a given SHA-1 can be fetched from.
struct source_entry {
  // The only kind there is: a download from `url`. Consumers act on no other.
  static constexpr std::int32_t download = 2;

  // The digests side by side and the URL after them: the record holds a
  // source for each file, and apart they would leave padding in each.
  std::int32_t kind = download;
  compression_type_t compression = compression_type_t::raw;
  json::sha1_text sha1;  // of the bytes as downloaded, before decoding
  // SHA-256 of the same bytes, 64 lowercase hexadecimal digits; empty when
  // the document gives none (then only the SHA-1 is checked).
  json::sha256_text sha256;
  json::url_text url;
  std::uint64_t size = 0;  // of the bytes as downloaded
};

// Smallest download first; sources equal in size and kind count as one, so a
// set keeps the first of them inserted.
struct source_entry_sorting {
  bool operator()(const source_entry& a, const source_entry& b) const;
};

// An ordered set of sources (by source_entry_sorting) as a sorted list: a
// content has one or two, and a node of a tree set each would cost more
// than the source.
class source_set {
 public:
  using value_type = source_entry;
  using const_iterator = std::vector<source_entry>::const_iterator;
  using iterator = const_iterator;

  // Keeps the source held when one equal to `source` is there already.
  std::pair<const_iterator, bool> insert(source_entry source);

  const_iterator begin() const { return sources_.begin(); }
  const_iterator end() const { return sources_.end(); }
  bool empty() const { return sources_.empty(); }
  std::size_t size() const { return sources_.size(); }

 private:
  std::vector<source_entry> sources_;
};

// The size last, where the digests leave no padding before it: the record
// holds one of these for each file.
struct file_entry {
  json::sha1_text sha1;  // 40 lowercase hexadecimal digits
  bool executable = false;
  // 64 lowercase hexadecimal digits; empty when not given (and always for an
  // inspected folder, whose files are compared by SHA-1).
  json::sha256_text sha256;
  std::uint64_t size = 0;
};

// A zstd frame that rebuilds a file from an earlier content of it, the
// base, made with the base as its prefix. The file it rebuilds keeps its own
// digests and size, which the result is checked against.
struct patch_entry {
  json::sha1_text base_sha1;
  json::sha256_text base_sha256;  // empty when the document gives none
  std::uint64_t base_size = 0;
  json::url_text url;
  json::sha1_text sha1;      // of the patch's own bytes
  json::sha256_text sha256;  // likewise; empty when the document gives none
  std::uint64_t size = 0;    // of the patch's own bytes
};

struct symlink_entry {
  filesystem::path target;  // the link's content; may be relative, hold "..", or be absolute
};

// The content of a component folder: parsed from a component manifest or
// inspected from disk. All paths are relative to the component folder. A
// record that is not `valid` is incomplete or untrustworthy and must not be
// used to change a folder. Problems are written to standard error, one
// flushed line each; nothing is thrown.
struct manifest {
  // SHA-1 of a file's content -> where that content can be downloaded.
  std::map<json::sha1_text, source_set> sources;
  bool valid = true;
  // Every directory, the ancestors of every file and link included.
  std::set<filesystem::path> directories;
  std::map<filesystem::path, file_entry> files;
  std::map<filesystem::path, symlink_entry> links;
  // SHA-1 of a file's content -> the patches that rebuild it, in document
  // order; empty for an inspected folder. Optional: a file is always
  // complete with its sources alone.
  std::map<json::sha1_text, std::vector<patch_entry>> patches;

  // Parses a component manifest document. An empty text gives an empty,
  // valid record.
  static manifest fromBrevinManifestContents(const std::string& text);
  // The same, consuming the text: the memory of what has been read goes
  // back to the system while the rest is read, so that a large document
  // and its record are not both held whole.
  static manifest fromBrevinManifestContents(std::string&& text);
  // Reads `file` whole and parses it. I/O failures give an empty record that
  // is not valid, with the failure in `ec`; `ec` is cleared otherwise.
  static manifest fromBrevinManifestFile(filesystem::base_filesystem& fs,
                                         const filesystem::path& file, std::error_code& ec);
  // Describes what `folder` holds now, without changing it. Stops at the
  // first problem with a record that is not valid and the error in `ec`.
  static manifest fromInspectedFolder(filesystem::base_filesystem& fs,
                                      const filesystem::path& folder, std::error_code& ec);
};

namespace detail {
// Reads the whole of the regular file `file` into `contents`. Anything that
// is not a regular file fails with EINVAL.
bool read_whole_file(const filesystem::base_filesystem& fs, const filesystem::path& file,
                     std::string& contents, std::error_code& ec);
}  // namespace detail

}  // namespace velkor::brevin
