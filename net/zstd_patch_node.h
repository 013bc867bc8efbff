#pragma once

#include <cstdint>
#include <memory>

#include "filesystem/path.h"
#include "net/node.h"

namespace velkor::net {

// The largest base a patch may be made against: the decoder's window must
// reach back over all of it, and beyond this it would pass zstd's limit.
inline constexpr std::uint64_t kMaximumPatchBase = 2ull << 30;

// Decodes one zstd frame made with the file `base` as its prefix (as
// `zstd --patch-from` makes them) and passes the decoded bytes on in pieces
// of at most 128 KiB. `base` is opened at the first write, without following
// a link, and must be a regular file of `base_size` bytes; it is mapped
// read-only while the frame decodes. The output, at most `file_size` bytes,
// is decoded into a mapping of its own (a nameless temporary file in
// `scratch_folder` when large), so that matches reach back into it without
// a window buffer on the heap: the memory taken stays small whatever the
// sizes. The frame may not ask for a window beyond what `base_size` and
// `file_size` need, nor announce another size than `file_size`; a frame
// that decodes to more, data after its end, and a frame that never ends are
// refused. Checking the bytes that come out is the nodes after this one's:
// where a write decodes megabytes, a thread of the node's passes them on
// behind the decoder, so that the digests below run beside it; every write
// returns with the nodes below at rest again.
std::unique_ptr<Node> makeZstdPatch(const filesystem::path& base, std::uint64_t base_size,
                                    std::uint64_t file_size, const filesystem::path& scratch_folder,
                                    std::unique_ptr<Node> next);

// The file a patch decodes into when it is to be kept: a new temporary
// beside `target` (created exclusively, never through a link), renamed onto
// `target` by the node makeKeepPatchedFile makes, and removed otherwise. The
// decoded bytes are then written once, where they stay, instead of into a
// scratch file and again into the target.
class PatchedFile;
std::shared_ptr<PatchedFile> makePatchedFile(const filesystem::path& target);

// As above, decoding into `into`. The chain below checks the decoded bytes
// and must end with makeKeepPatchedFile(into).
std::unique_ptr<Node> makeZstdPatch(const filesystem::path& base, std::uint64_t base_size,
                                    std::uint64_t file_size, std::shared_ptr<PatchedFile> into,
                                    std::unique_ptr<Node> next);

// The last node of such a chain: at finish, reached only when every node
// before it accepted, starts the file's writeback and renames it onto its
// target; a failed or dropped chain removes it.
std::unique_ptr<Node> makeKeepPatchedFile(std::shared_ptr<PatchedFile> file);

}  // namespace velkor::net
