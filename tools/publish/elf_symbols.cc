/*
 * Lists the sections of an ELF file that hold symbols or debugging data, reading the file with
 * bounded reads instead of mapping it. The identification bytes come first, because they fix the
 * word size and byte order with which the reader decodes the rest. The file header then gives the
 * section table, the table gives the name table, and each section is judged by its name and type.
 * An offset or size from the file is checked before it is relied on.
 */
#include "tools/publish/elf_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "failure/error_text.h"
#include "filesystem/unique_fd.h"

namespace velkor::publish {
namespace {

// Larger section-name tables are not real ones.
constexpr uint64_t kMaximumNameTable = 16 << 20;

// Borrows the descriptor and never closes it, so the caller must keep it open as long as the
// reader is used.
class elf_reader {
 public:
  elf_reader(int fd, uint64_t size, bool wide, bool big_endian)
      : fd_(fd), size_(size), wide_(wide), big_endian_(big_endian) {}

  // `length` bytes at `offset`, all inside the file.
  bool read(uint64_t offset, void* out, uint64_t length) const {
    // Comparing with size_ - offset avoids the sum offset + length, which could wrap around for
    // values taken from a damaged file.
    if (offset > size_ || length > size_ - offset) return false;
    auto* bytes = static_cast<char*>(out);
    while (length > 0) {
      const ssize_t got = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // A zero here means the file ended early, for instance because it shrank after its size was
      // taken.
      if (got <= 0) return false;
      bytes += got;
      offset += static_cast<uint64_t>(got);
      length -= static_cast<uint64_t>(got);
    }
    return true;
  }

  // An unsigned field of `width` bytes at `offset` of a structure read.
  uint64_t field(const unsigned char* at, unsigned width) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      // Picks the most significant byte first in either order: the little-endian bytes 34 12 are
      // taken as 12, then 34, giving 0x1234.
      const unsigned byte = big_endian_ ? i : width - 1 - i;
      value = (value << 8) | at[byte];
    }
    return value;
  }
  // An address-sized field: 8 bytes in 64-bit files, 4 in 32-bit ones.
  unsigned word() const { return wide_ ? 8 : 4; }
  bool wide() const { return wide_; }

 private:
  int fd_;
  uint64_t size_;
  bool wide_;
  bool big_endian_;
};

struct section {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

bool read_section(const elf_reader& elf, uint64_t table, uint64_t entry_size, uint64_t index,
                  section& out) {
  unsigned char raw[sizeof(Elf64_Shdr)];
  const uint64_t needed = elf.wide() ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // The first test also rules out a zero entry_size before the division; the second keeps table +
  // index * entry_size from wrapping.
  if (entry_size < needed || index > (UINT64_MAX - table) / entry_size ||
      !elf.read(table + index * entry_size, raw, needed))
    return false;
  const unsigned w = elf.word();
  // sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link
  out.name = static_cast<uint32_t>(elf.field(raw, 4));
  out.type = static_cast<uint32_t>(elf.field(raw + 4, 4));
  // Flags and address take one word each after the first 8 bytes, so the offset field is at 8 + 2
  // * 8 = 24 in 64-bit files and 8 + 2 * 4 = 16 in 32-bit ones.
  out.offset = elf.field(raw + 8 + 2 * w, w);
  out.size = elf.field(raw + 8 + 3 * w, w);
  out.link = static_cast<uint32_t>(elf.field(raw + 8 + 4 * w, 4));
  return true;
}

bool stripped_away(const std::string& name, uint32_t type) {
  // The type catches a symbol table under another name. The dynamic symbol table has its own type,
  // SHT_DYNSYM, and is not matched.
  return type == SHT_SYMTAB || name == ".symtab" || name.rfind(".debug", 0) == 0 ||
         name.rfind(".zdebug", 0) == 0;
}

}  // namespace

bool elf_debug_sections(const std::string& file, std::vector<std::string>& sections,
                        std::string& problem) {
  sections.clear();
  const filesystem::unique_fd file_fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  struct stat st;
  if (!file_fd.valid() || ::fstat(file_fd.get(), &st) != 0) {
    problem = "cannot read " + file + ": " + velkor::error_text(errno);
    return false;
  }
  const int fd = file_fd.get();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char ident[EI_NIDENT];
  // Only read() is used on this one, so the word size and byte order given here do not matter.
  const elf_reader probe(fd, size, false, false);
  if (!S_ISREG(st.st_mode) || !probe.read(0, ident, sizeof ident) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return true;  // not ELF
  const bool wide = ident[EI_CLASS] == ELFCLASS64;
  if ((!wide && ident[EI_CLASS] != ELFCLASS32) ||
      (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB))
    return true;  // no ELF this can read, nor the system run
  const elf_reader elf(fd, size, wide, ident[EI_DATA] == ELFDATA2MSB);
  const std::string damaged = file + " is an ELF file whose section table does not fit in it";

  unsigned char header[sizeof(Elf64_Ehdr)];
  if (!elf.read(0, header, wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) {
    problem = damaged;
    return false;
  }
  const unsigned w = elf.word();
  // After e_ident, e_type, e_machine, e_version, e_entry, e_phoff: e_shoff,
  // e_flags, e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx.
  const unsigned at = EI_NIDENT + 8 + 2 * w;
  const uint64_t table = elf.field(header + at, w);
  // In a 64-bit file at is 40 and w is 8, which puts e_shentsize at 58, e_shnum at 60 and
  // e_shstrndx at 62.
  const uint64_t entry_size = elf.field(header + at + w + 10, 2);
  uint64_t count = elf.field(header + at + w + 12, 2);
  uint64_t names_index = elf.field(header + at + w + 14, 2);
  if (table == 0) return true;  // no sections at all
  // Many sections: the real count and name table index are in section 0.
  section first;
  if (!read_section(elf, table, entry_size, 0, first)) {
    problem = damaged;
    return false;
  }
  if (count == 0) count = first.size;
  if (names_index == SHN_XINDEX) names_index = first.link;
  // The division needs a nonzero entry_size, which the successful read of section 0 has already
  // ensured.
  if (count > size / entry_size || names_index >= count) {
    problem = damaged;
    return false;
  }
  section names;
  if (!read_section(elf, table, entry_size, names_index, names) || names.size > kMaximumNameTable) {
    problem = damaged;
    return false;
  }
  std::string text(names.size, '\0');
  if (!elf.read(names.offset, text.data(), names.size)) {
    problem = damaged;
    return false;
  }
  // Section 0 is the reserved null entry. Names collected before a damaged entry stay in sections
  // although the result is false.
  for (uint64_t i = 1; i < count; ++i) {
    section s;
    if (!read_section(elf, table, entry_size, i, s)) {
      problem = damaged;
      return false;
    }
    const std::string name =
        s.name < text.size() ? std::string(text.c_str() + s.name) : std::string();
    if (stripped_away(name, s.type)) sections.push_back(name.empty() ? "a symbol table" : name);
  }
  return true;
}

}  // namespace velkor::publish
