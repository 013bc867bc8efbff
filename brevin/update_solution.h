#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brevin/manifest.h"
#include "brevin/plan_path.h"
#include "filesystem/path.h"

namespace velkor::brevin {

// One filesystem step of an update. Paths other than a CopyFile's source are
// relative to the component folder.
struct update_operation {
  enum kind_type : std::int32_t {
    copy_file_kind = 0,        // first_path (staging file) -> second_path
    delete_file_kind = 1,      // second_path
    mklink_kind = 2,           // link first_path with content second_path
    mkdir_kind = 3,            // second_path
    rmdir_kind = 4,            // second_path
    set_permissions_kind = 5,  // second_path
  };

  std::int32_t kind = delete_file_kind;
  // CopyFile and SetPermissions: 1 when the file must be executable, else 0.
  // Beside `kind`, where it fills what would be padding: a plan holds an
  // operation for each file.
  std::uint32_t permissions = 0;
  plan_path first_path;
  plan_path second_path;

  static update_operation DeleteFile(plan_path p);
  static update_operation Rmdir(plan_path p);
  static update_operation Mkdir(plan_path p);
  static update_operation CopyFile(plan_path from, plan_path to, std::uint32_t permissions);
  static update_operation Mklink(plan_path link, plan_path target);
  static update_operation SetPermissions(plan_path p, std::uint32_t permissions);
};

struct patch_choice;

// One file to fetch into the staging folder before the operations run. Its
// digests and URL are those of the file and source it was built from, which
// it refers to: they must outlive it.
struct download_operation {
  download_operation(const file_entry& file, const source_entry& source, plan_path destination);

  // The file's digest after decoding.
  const json::sha1_text& file_sha1() const { return file_->sha1; }
  // The digest of the bytes as downloaded.
  const json::sha1_text& download_sha1() const { return source_->sha1; }
  // Empty when the manifest gives none.
  const json::sha256_text& file_sha256() const { return file_->sha256; }
  const json::sha256_text& download_sha256() const { return source_->sha256; }
  // As declared; more bytes than these fail the download.
  std::uint64_t file_size() const { return file_->size; }  // after decoding
  std::uint64_t download_size() const { return source_->size; }
  compression_type_t compression() const { return source_->compression; }
  const json::url_text& url() const { return source_->url; }

  plan_path destination;  // staging folder / file_sha1
  // The file's path in the wanted description; null where the plan did not
  // come from one.
  const filesystem::path* file_path = nullptr;
  // The patch to fetch instead of the whole file (see patch_choice.h); null
  // for the whole file.
  std::shared_ptr<const patch_choice> patch;

 private:
  // What the download was built from, referred to rather than copied: a
  // plan holds a download for each file.
  const file_entry* file_;
  const source_entry* source_;
};

// The plan of one component update: run every download, then, only when all
// succeeded, apply `operations` in order. Not `valid` (and empty) when either
// description was not valid. It refers to the paths, digests and URLs of the
// two descriptions it was computed from instead of copying them: they must
// outlive it, unchanged.
struct update_solution {
  bool valid = true;
  std::vector<update_operation> operations;
  std::vector<download_operation> downloads;
};

// Computes, without touching the disk, what turns a folder described by
// `current` into one described by `wanted`. Content is fetched into
// `staging_folder` under the name of its SHA-1.
update_solution computeUpdateSolution(const filesystem::path& staging_folder,
                                      const manifest& current, const manifest& wanted);

}  // namespace velkor::brevin
