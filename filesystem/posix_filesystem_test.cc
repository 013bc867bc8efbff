/*
 * Runs posix_filesystem on a real temporary folder and checks three things for each kind of
 * operation: the returned value, the error code, and what is left on disk. The fixture hands out
 * paths in two forms, one for the calls under test and one for the plain libc calls that prepare
 * and inspect the folder, so much of the outcome is checked without the class itself. Error codes
 * are often preset to EBADMSG, which a successful call has to clear. Checks that need a refused
 * permission run through RunAsNobody, which gives back a single number, and are left out when
 * privileges cannot be dropped.
 */
#include "filesystem/posix_filesystem.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/privileges.h"
#include "testing/temp_dir.h"

namespace velkor::filesystem {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// file_status; inside the unnamed namespace below it would not be found and failures would print
// raw bytes.
void PrintTo(const file_status& status, std::ostream* out) {
  *out << "{type " << static_cast<int>(status.type) << ", permissions " << status.permissions
       << "}";
}

namespace {

using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

// Equality of error codes compares the category as well as the number, so an expectation built
// here also demands the generic category.
std::error_code Errno(int value) { return std::error_code(value, std::generic_category()); }

// Uses lstat, so a link reports itself and not its target. A failure gives 0, which no existing
// entry can have because its type bits are set; tests rely on that to see that a name is gone.
mode_t ModeOf(const std::string& text) {
  struct stat st;
  if (lstat(text.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class PosixFilesystemTest : public ::testing::Test {
 protected:
  // P and T name the same place: P as a path for the calls under test, T as text for libc calls.
  // Keep them in step, or a test prepares one file and examines another.
  path P(const std::string& relative) const { return path::fromUnixyPath(tmp_ / relative); }
  std::string T(const std::string& relative) const { return tmp_ / relative; }

  struct BadDestination {
    const char* name;
    path destination;
    std::error_code error;
  };
  // Destinations beside which no new file can be made; `file` is one.
  std::vector<BadDestination> BadDestinations(const path& file) const {
    // Adding a component to a regular file gives a path whose parent is not a folder: dir/d
    // becomes dir/d/e.
    path below = file;
    below.components.push_back("e");
    // The empty path has no last component to derive a name from, so it is refused as an invalid
    // argument and not as a missing file.
    return {{"missing folder", P("missing/d"), Errno(ENOENT)},
            {"below a file", below, Errno(ENOTDIR)},
            {"no name", path(), Errno(EINVAL)}};
  }

  posix_filesystem fs_;
  velkor::testing::TempDir tmp_;
  std::error_code ec_ = Errno(EBADMSG);  // something to be cleared
};

// Prepares one entry per row of the table below, then asks all three status calls about it. A row
// holds two answers, since status follows a link while the symlink_ calls describe the link
// itself.
TEST_F(PosixFilesystemTest, StatusMapsEveryType) {
  WriteFile(T("plain"), "x");
  WriteFile(T("tool"), "x");
  chmod(T("tool").c_str(), 0700);
  mkdir(T("dir").c_str(), 0755);
  symlink("dir", T("link").c_str());
  symlink("nowhere", T("dangling").c_str());
  mkfifo(T("fifo").c_str(), 0600);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short, so sun_path stays terminated
  // whatever the length of the folder name.
  std::strncpy(address.sun_path, T("sock").c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The mode bind gives the socket file depends on the umask, so it is set explicitly to make the
  // expected permissions of 1 certain.
  chmod(T("sock").c_str(), 0755);

  struct Case {
    std::string text;
    file_status followed;
    file_status not_followed;
  };
  // For the status calls a missing entry is an answer and not a failure: type not_found,
  // permissions 0xffff and a cleared error code. A path below a regular file counts as missing in
  // the same way, although exists reports both as errors.
  const file_status missing{file_type::not_found, 0xffff};
  // Permissions are reduced to whether the entry is executable: 0700 and 0755 give 1, the fifo's
  // 0600 gives 0. A link's own mode on Linux is 0777, hence 1 even when it dangles.
  const Case cases[] = {
      {T("plain"), {file_type::regular, 0}, {file_type::regular, 0}},
      {T("tool"), {file_type::regular, 1}, {file_type::regular, 1}},
      {T("dir"), {file_type::directory, 1}, {file_type::directory, 1}},
      {T("link"), {file_type::directory, 1}, {file_type::symlink, 1}},
      {T("dangling"), missing, {file_type::symlink, 1}},
      {T("fifo"), {file_type::fifo, 0}, {file_type::fifo, 0}},
      {T("sock"), {file_type::socket, 1}, {file_type::socket, 1}},
      {"/dev/null", {file_type::character, 0}, {file_type::character, 0}},
      {T("missing"), missing, missing},
      {T("plain/below"), missing, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fs_.status(path::fromUnixyPath(c.text), ec_), c.followed);
    EXPECT_FALSE(ec_);
    // The call above has just cleared the code, so it is dirtied again; otherwise the next check
    // would pass even if symlink_status never touched it.
    ec_ = Errno(EBADMSG);
    EXPECT_EQ(fs_.symlink_status(path::fromUnixyPath(c.text), ec_), c.not_followed);
    EXPECT_FALSE(ec_);
    ec_ = Errno(EBADMSG);
    // A marker value: the size is written for a regular file and left alone for other types. So
    // "plain" must turn it into 1, while "dir" and the link to it must still show 7.
    std::uint64_t size = 7;
    EXPECT_EQ(fs_.symlink_status_and_size(path::fromUnixyPath(c.text), size, ec_), c.not_followed);
    EXPECT_FALSE(ec_);
    EXPECT_EQ(size, c.not_followed.type == file_type::regular
                        ? fs_.file_size(path::fromUnixyPath(c.text), ec_)
                        : 7u);
    ec_ = Errno(EBADMSG);
  }
  close(sock);
}

// Unlike the status calls, exists returns false together with the reason, and keeps a missing name
// (ENOENT) apart from a path that runs through a file (ENOTDIR).
TEST_F(PosixFilesystemTest, ExistsReportsTheFailure) {
  WriteFile(T("plain"), "x");
  EXPECT_TRUE(fs_.exists(P("plain"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_FALSE(fs_.exists(P("missing"), ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
  EXPECT_FALSE(fs_.exists(P("plain/below"), ec_));
  EXPECT_EQ(ec_, Errno(ENOTDIR));
}

// The all-ones value has two meanings: with a clear code the path is not a regular file, with an
// error the size could not be read. Callers have to look at the code. Links are followed, so
// "link" gives the 5 bytes of its target and not the 4 letters of its text.
TEST_F(PosixFilesystemTest, FileSize) {
  WriteFile(T("five"), "12345");
  symlink("five", T("link").c_str());
  EXPECT_EQ(fs_.file_size(P("five"), ec_), 5u);
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.file_size(P("link"), ec_), 5u);
  EXPECT_EQ(fs_.file_size(path::fromUnixyPath(tmp_.path()), ec_), std::uint64_t(-1));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.file_size(P("missing"), ec_), std::uint64_t(-1));
  EXPECT_EQ(ec_, Errno(ENOENT));
}

TEST_F(PosixFilesystemTest, ReadSymlink) {
  symlink("a/./b", T("rel").c_str());
  symlink("/x/../y", T("abs").c_str());
  // Longer than a single file name may be but within the limit for a path, so the link can be
  // made, and a reader with a small fixed buffer would cut it short.
  const std::string long_target(3000, 'z');
  symlink(long_target.c_str(), T("long").c_str());
  WriteFile(T("plain"), "");

  path target = fs_.read_symlink(P("rel"), ec_);
  EXPECT_FALSE(ec_);
  EXPECT_EQ(target.root, "");
  // Parsing drops the "." component of a/./b. The ".." in the next check is kept, because x could
  // itself be a link and folding x/.. away could then lead elsewhere.
  EXPECT_EQ(target.components, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs_.read_symlink(P("abs"), ec_).toAbstractPath(), "///x/../y");
  EXPECT_EQ(fs_.read_symlink(P("long"), ec_).toUnixyPath(), long_target);
  EXPECT_FALSE(ec_);

  // On failure the result is an empty path. EINVAL is what readlink reports for an entry that
  // exists but is no link.
  EXPECT_EQ(fs_.read_symlink(P("plain"), ec_), path());
  EXPECT_EQ(ec_, Errno(EINVAL));
  EXPECT_EQ(fs_.read_symlink(P("missing"), ec_), path());
  EXPECT_EQ(ec_, Errno(ENOENT));
}

// Repeats the call for one destination and leaves the earlier files in place, so the names have to
// differ from each other and the destination has to keep its old content throughout.
TEST_F(PosixFilesystemTest, TemporariesAreNewFilesBesideTheDestination) {
  WriteFile(T("dir/d"), "old");
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    path temporary;
    ec_ = Errno(EBADMSG);
    file_handle handle = fs_.create_temporary_beside(P("dir/d"), temporary, ec_);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(ec_);
    // The temporary lies in the destination's own folder, so a later rename onto the destination
    // stays within one folder.
    EXPECT_EQ(temporary.parent_path(), P("dir"));
    const std::string name = temporary.components.back();
    // The name is the destination's name, a dot, 12 letters and .tmp: for "d" that makes 2 + 12 +
    // 4 = 18 characters.
    EXPECT_EQ(name.size(), std::string("d.").size() + 12 + std::string(".tmp").size()) << name;
    EXPECT_EQ(name.rfind("d.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    EXPECT_TRUE(fs_.write_file(handle, "x", ec_));
    EXPECT_TRUE(fs_.close_file(handle, ec_));
    EXPECT_TRUE(S_ISREG(ModeOf(temporary.toUnixyPath())));
    EXPECT_EQ(ReadFile(temporary.toUnixyPath()), "x");
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(ReadFile(T("dir/d")), "old");

  for (const BadDestination& c : BadDestinations(P("dir/d"))) {
    SCOPED_TRACE(c.name);
    // Starts as a real path to show that a failed call empties it, so a caller cannot mistake an
    // old value for a file that was created.
    path temporary = P("x");
    ec_.clear();
    EXPECT_FALSE(fs_.create_temporary_beside(c.destination, temporary, ec_));
    EXPECT_EQ(ec_, c.error);
    EXPECT_EQ(temporary, path());
  }
}

// An unnamed file shows in no listing until named, takes only a name that
// is free (a link there is neither followed nor replaced), and is gone when
// closed unnamed. As an ordinary user as well, who may lack the privilege
// some kernels ask for a link by descriptor alone.
TEST_F(PosixFilesystemTest, UnnamedFilesTakeOnlyAFreeName) {
  WriteFile(T("dir/taken"), "old");
  WriteFile(T("outside"), "precious");
  symlink(T("outside").c_str(), T("dir/link").c_str());
  symlink(T("nowhere").c_str(), T("dir/dangling").c_str());
  // 0 when every check passed, else the number of the first that did not.
  const auto run = [this](const std::string& name) {
    // The checks return numbers instead of using EXPECT, because the same lambda also runs under
    // RunAsNobody, which passes back just an int. The listing is taken first, as files from an
    // earlier run are still in the folder.
    const std::set<std::string> before = velkor::testing::FolderEntries(T("dir"));
    std::error_code ec;
    file_handle handle = fs_.create_unnamed_beside(P("dir/" + name), ec);
    if (!handle || ec) return 1;
    if (!fs_.write_file(handle, "new", ec)) return 2;
    // The text may still sit in the stream's buffer; flushing puts it in the file before the name
    // appears, so whoever opens the name finds the full content.
    if (std::fflush(handle.stream) != 0) return 3;
    if (velkor::testing::FolderEntries(T("dir")) != before) return 4;
    // Three ways a name can be taken. The dangling link matters most: a check that followed it
    // would find nothing there and call the name free.
    for (const char* taken : {"taken", "link", "dangling"}) {
      if (fs_.name_unnamed(handle, P(std::string("dir/") + taken), ec)) return 5;
      if (ec != Errno(EEXIST)) return 6;
    }
    // The same handle is used after three refusals, which shows that a failed naming leaves the
    // file usable and a caller may try another name.
    if (!fs_.name_unnamed(handle, P("dir/" + name), ec) || ec) return 7;
    if (!fs_.close_file(handle, ec)) return 8;
    if (ReadFile(T("dir/" + name)) != "new" || !S_ISREG(ModeOf(T("dir/" + name)))) return 9;
    // Closed without a name, it leaves nothing.
    handle = fs_.create_unnamed_beside(P("dir/" + name + ".dropped"), ec);
    if (!handle || !fs_.write_file(handle, "dropped", ec) || !fs_.close_file(handle, ec)) return 10;
    std::set<std::string> after = before;
    // The folder may have gained exactly one name. The dropped file must not appear, nor any
    // leftover of the refused attempts.
    after.insert(name);
    if (velkor::testing::FolderEntries(T("dir")) != after) return 11;
    if (ReadFile(T("dir/taken")) != "old" || ReadFile(T("outside")) != "precious") return 12;
    return 0;
  };
  EXPECT_EQ(run("mine"), 0);
  if (velkor::testing::CanDropPrivileges()) {
    // The other user needs to pass through the temporary folder and to create names in dir.
    chmod(tmp_.path().c_str(), 0777);
    chmod(T("dir").c_str(), 0777);
    // Needs a name of its own, since "mine" now exists and would be refused with EEXIST.
    EXPECT_EQ(velkor::testing::RunAsNobody([&] { return run("nobody's"); }), 0);
    // A file opened by another user (here root, before the switch) may not
    // be linked by its descriptor alone: the name comes through /proc (and
    // the file must be one the user could write to, as for any hard link).
    std::error_code ec;
    file_handle handle = fs_.create_unnamed_beside(P("dir/handed"), ec);
    ASSERT_TRUE(handle);
    // Goes through the descriptor because the file has no name yet that chmod could take.
    fchmod(fileno(handle.stream), 0666);
    EXPECT_TRUE(fs_.write_file(handle, "handed", ec));
    EXPECT_EQ(std::fflush(handle.stream), 0);
    EXPECT_EQ(velkor::testing::RunAsNobody([&] {
                std::error_code child_ec;
                return fs_.name_unnamed(handle, P("dir/handed"), child_ec) ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(fs_.close_file(handle, ec));
    EXPECT_EQ(ReadFile(T("dir/handed")), "handed");
  }

  for (const BadDestination& c : BadDestinations(P("dir/taken"))) {
    SCOPED_TRACE(c.name);
    ec_.clear();
    EXPECT_FALSE(fs_.create_unnamed_beside(c.destination, ec_));
    EXPECT_EQ(ec_, c.error);
  }
}

TEST_F(PosixFilesystemTest, ListsADirectoryWithoutDotEntries) {
  WriteFile(T("d/a"), "");
  WriteFile(T("d/b"), "");
  mkdir(T("d/c").c_str(), 0755);
  std::unique_ptr<base_directory> listing = fs_.open_directory(P("d"), ec_);
  EXPECT_FALSE(ec_);
  std::set<std::string> names;
  std::string name;
  // A false from advance without an error is accepted: it adds no name, and finished alone decides
  // when the loop ends.
  while (!listing->finished()) {
    if (listing->advance(ec_, name)) names.insert(name);
    EXPECT_FALSE(ec_);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
  // Asking again after the end is harmless: the answer is false and the name is emptied, so the
  // last entry cannot be taken for a new one.
  EXPECT_FALSE(listing->advance(ec_, name));
  EXPECT_EQ(name, "");
}

// A failed open still returns an object, one that is already finished. A caller can therefore run
// the usual loop without a null check, but has to read the error code to tell a failure from an
// empty folder.
TEST_F(PosixFilesystemTest, OpenDirectoryOfAMissingFolder) {
  std::unique_ptr<base_directory> listing = fs_.open_directory(P("missing"), ec_);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(ec_, Errno(ENOENT));
  EXPECT_TRUE(listing->finished());
  std::string name = "x";
  ec_.clear();
  // Advancing a listing that never opened is an error, in contrast to advancing one that has run
  // out.
  EXPECT_FALSE(listing->advance(ec_, name));
  EXPECT_EQ(ec_, Errno(EINVAL));
  EXPECT_TRUE(listing->finished());

  WriteFile(T("plain"), "");
  fs_.open_directory(P("plain"), ec_);
  EXPECT_EQ(ec_, Errno(ENOTDIR));
}

TEST_F(PosixFilesystemTest, TempDirectoryPathFromTheEnvironment) {
  const char* names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  std::optional<std::string> saved[4];
  for (int i = 0; i < 4; ++i) {
    // The value is copied before unsetenv, after which the pointer from getenv may no longer be
    // used. The optional keeps a variable that was unset apart from one set to nothing.
    if (const char* value = getenv(names[i])) saved[i] = value;
    unsetenv(names[i]);
  }
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    path expected;
  };
  // The rows check the order TMPDIR, TMP, TEMP, TEMPDIR and the skipping of unusable values. With
  // TMPDIR empty, TMP "." and TEMP "a/b" none is absolute, so /tmp results; "/a/" loses its
  // trailing slash in parsing.
  const Case cases[] = {
      {{}, path::fromUnixyPath("/tmp")},
      {{{"TEMPDIR", "/d"}}, path::fromUnixyPath("/d")},
      {{{"TEMP", "/c"}, {"TEMPDIR", "/d"}}, path::fromUnixyPath("/c")},
      {{{"TMP", "/b"}, {"TEMP", "/c"}}, path::fromUnixyPath("/b")},
      {{{"TMPDIR", "/a/"}, {"TMP", "/b"}}, path::fromUnixyPath("/a")},
      {{{"TMPDIR", ""}, {"TMP", "/b"}}, path::fromUnixyPath("/b")},
      {{{"TMPDIR", "rel"}, {"TEMPDIR", "/d"}}, path::fromUnixyPath("/d")},
      {{{"TMPDIR", ""}, {"TMP", "."}, {"TEMP", "a/b"}}, path::fromUnixyPath("/tmp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.toAbstractPath());
    for (const auto& [name, value] : c.set) setenv(name, value, 1);
    ec_ = Errno(EBADMSG);
    EXPECT_EQ(fs_.temp_directory_path(ec_), c.expected);
    EXPECT_FALSE(ec_);
    // Each row has to start with all four variables unset, or a value from this one could win over
    // those of the next.
    for (const auto& entry : c.set) unsetenv(entry.first);
  }
  // The environment is shared by the whole process. A variable that was unset before needs no
  // work, as the rows have already removed what they set.
  for (int i = 0; i < 4; ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
  }
}

TEST_F(PosixFilesystemTest, WorkingDirectoryAndAbsolutePath) {
  path before = fs_.getcwd(ec_);
  ASSERT_FALSE(ec_);
  // getcwd reports a path without links, and the temporary folder may itself lie behind one, so
  // the expected value is resolved first. realpath allocates its result, which has to be freed
  // here.
  char* real = realpath(tmp_.path().c_str(), nullptr);
  const path resolved = path::fromUnixyPath(real);
  free(real);

  mkdir(T("dir").c_str(), 0755);
  symlink("dir", T("link").c_str());
  EXPECT_TRUE(fs_.chdir(P("link"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.getcwd(ec_), resolved / "dir");
  // Resolved from the working folder dir: ".." leads to the temporary folder, "link" back into
  // dir, and the result names the real folder, not the link.
  EXPECT_EQ(fs_.absolute_path(path::fromUnixyPath("../link/."), ec_), resolved / "dir");
  EXPECT_FALSE(ec_);
  // The path has to exist to be made absolute; a missing one gives an empty path and the error.
  EXPECT_EQ(fs_.absolute_path(path::fromUnixyPath("missing"), ec_), path());
  EXPECT_EQ(ec_, Errno(ENOENT));
  EXPECT_FALSE(fs_.chdir(P("missing"), ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
  // The working folder belongs to the process, so without this step later tests would start inside
  // this test's folder.
  EXPECT_TRUE(fs_.chdir(before, ec_));
}

TEST_F(PosixFilesystemTest, Mkdir) {
  WriteFile(T("plain"), "");
  mkdir(T("dir").c_str(), 0755);
  symlink("dir", T("link").c_str());
  struct Case {
    const char* name;
    bool result;
    std::error_code error;
  };
  // A folder that is already there counts as success, which lets callers create without looking
  // first. A link to a folder does not count, although it leads to one: the name itself has to be
  // a folder.
  const Case cases[] = {
      {"new", true, {}},
      {"dir", true, {}},
      {"plain", false, Errno(EEXIST)},
      {"link", false, Errno(EEXIST)},
      {"missing/new", false, Errno(ENOENT)},
      {"plain/new", false, Errno(ENOTDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ec_ = Errno(EBADMSG);
    EXPECT_EQ(fs_.mkdir(P(c.name), ec_), c.result);
    EXPECT_EQ(ec_, c.error);
  }
  EXPECT_TRUE(S_ISDIR(ModeOf(T("new"))));
}

TEST_F(PosixFilesystemTest, RmdirRenameAndRemoveImpl) {
  WriteFile(T("full/x"), "");
  mkdir(T("empty").c_str(), 0755);
  EXPECT_TRUE(fs_.rmdir(P("empty"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_FALSE(fs_.rmdir(P("empty"), ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
  EXPECT_FALSE(fs_.rmdir(P("full"), ec_));
  EXPECT_EQ(ec_, Errno(ENOTEMPTY));

  WriteFile(T("from"), "new");
  WriteFile(T("to"), "old");
  // The destination exists already and is replaced. The same call then fails with ENOENT, because
  // the source name has moved away.
  EXPECT_TRUE(fs_.rename(P("from"), P("to"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(ReadFile(T("to")), "new");
  EXPECT_FALSE(fs_.rename(P("from"), P("to"), ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));

  symlink("full", T("link").c_str());
  mkdir(T("empty").c_str(), 0755);
  // One call removes a file, a link or an empty folder. The link points at "full", which must
  // survive, and a folder with entries is refused with ENOTEMPTY instead of being emptied.
  for (const char* name : {"to", "link", "empty"}) {
    SCOPED_TRACE(name);
    ec_ = Errno(EBADMSG);
    EXPECT_TRUE(fs_.remove_impl(P(name), ec_));
    EXPECT_FALSE(ec_);
    EXPECT_EQ(ModeOf(T(name)), 0u);
  }
  EXPECT_FALSE(fs_.remove_impl(P("full"), ec_));
  EXPECT_EQ(ec_, Errno(ENOTEMPTY));
  EXPECT_EQ(ReadFile(T("full/x")), "");
  EXPECT_FALSE(fs_.remove_impl(P("missing"), ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
}

// The link comes first in the arguments but second in the printed line. The line is written before
// the attempt, so the second call, which fails with EEXIST, still leaves one.
TEST_F(PosixFilesystemTest, SymlinkWritesItsLineFirst) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(fs_.symlink(P("link"), path::fromUnixyPath("../a/b"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_FALSE(fs_.symlink(P("link"), path::fromUnixyPath("c"), ec_));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ec_, Errno(EEXIST));
  EXPECT_EQ(err, "Symlink ../a/b : " + T("link") + "\nSymlink c : " + T("link") + "\n");
  // readlink adds no terminator; the zeroed buffer and the size less one provide it.
  char target[64] = {};
  ASSERT_GT(readlink(T("link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "../a/b");
}

TEST_F(PosixFilesystemTest, SetExecutable) {
  WriteFile(T("file"), "");
  chmod(T("file").c_str(), 0640);
  EXPECT_TRUE(fs_.set_executable(P("file"), true, ec_));
  EXPECT_FALSE(ec_);
  // Switching on adds the execute bit for owner, group and others: 0640 with 0111 is 0751.
  // Switching off takes the same three away and gives 0640 again.
  EXPECT_EQ(ModeOf(T("file")) & 07777, 0751u);
  EXPECT_TRUE(fs_.set_executable(P("file"), false, ec_));
  EXPECT_EQ(ModeOf(T("file")) & 07777, 0640u);

  mkdir(T("dir").c_str(), 0700);
  symlink("file", T("link").c_str());
  // Anything but a regular file is refused before a mode changes. The link is not followed either,
  // which the unchanged 0640 of its target confirms below.
  for (const char* name : {"dir", "link"}) {
    SCOPED_TRACE(name);
    ec_.clear();
    EXPECT_FALSE(fs_.set_executable(P(name), true, ec_));
    EXPECT_EQ(ec_, Errno(EINVAL));
  }
  EXPECT_EQ(ModeOf(T("dir")) & 07777, 0700u);
  EXPECT_EQ(ModeOf(T("file")) & 07777, 0640u);
  EXPECT_FALSE(fs_.set_executable(P("missing"), true, ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
}

// A mode that is already right costs no chmod: even a file this user may
// not change is then left as it is without an error.
TEST_F(PosixFilesystemTest, SetExecutableLeavesARightModeAlone) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  WriteFile(T("plain"), "");
  WriteFile(T("tool"), "");
  chmod(T("plain").c_str(), 0644);
  chmod(T("tool").c_str(), 0755);
  chmod(tmp_.path().c_str(), 0755);
  // The files belong to root, so a chmod by this user has to fail. The third check proves that
  // with EPERM, which means the first two can have succeeded only by leaving the mode alone.
  const int result = velkor::testing::RunAsNobody([&] {
    std::error_code ec;
    int failures = 0;
    if (!fs_.set_executable(P("plain"), false, ec) || ec) ++failures;
    if (!fs_.set_executable(P("tool"), true, ec) || ec) ++failures;
    if (fs_.set_executable(P("plain"), true, ec) || ec != Errno(EPERM)) ++failures;
    return failures;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ModeOf(T("plain")) & 07777, 0644u);
}

TEST_F(PosixFilesystemTest, HardLinksExchangeAndExclusiveFolders) {
  WriteFile(T("a/file"), "a");
  WriteFile(T("b/other"), "b");
  EXPECT_TRUE(fs_.hard_link(P("a/file"), P("a/second"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(fs_.hard_link_count(P("a/file"), ec_), 2u);
  EXPECT_FALSE(fs_.hard_link(P("a/file"), P("a/second"), ec_));
  EXPECT_EQ(ec_, Errno(EEXIST));
  // Zero is free to mean failure, since a file that can be found by name has at least one link.
  EXPECT_EQ(fs_.hard_link_count(P("missing"), ec_), 0u);
  EXPECT_EQ(ec_, Errno(ENOENT));

  EXPECT_TRUE(fs_.same_filesystem(P("a"), P("b/other"), ec_));
  // /proc is a filesystem of its own. Being on different ones is a plain false with a cleared
  // code, not an error.
  EXPECT_FALSE(fs_.same_filesystem(P("a"), path::fromUnixyPath("/proc"), ec_));
  EXPECT_FALSE(ec_);

  // Swaps two folders that both have entries, which an ordinary rename would refuse. Both names
  // have to exist, so a missing partner gives ENOENT.
  EXPECT_TRUE(fs_.exchange(P("a"), P("b"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_EQ(ReadFile(T("a/other")), "b");
  EXPECT_EQ(ReadFile(T("b/second")), "a");
  EXPECT_FALSE(fs_.exchange(P("a"), P("missing"), ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));

  EXPECT_TRUE(fs_.mkdir_exclusive(P("fresh"), ec_));
  EXPECT_FALSE(ec_);
  // In contrast to mkdir, an existing folder is refused as well, so success tells the caller that
  // it made the folder itself.
  for (const char* taken : {"fresh", "a/other"}) {
    SCOPED_TRACE(taken);
    EXPECT_FALSE(fs_.mkdir_exclusive(P(taken), ec_));
    EXPECT_EQ(ec_, Errno(EEXIST));
  }
}

TEST_F(PosixFilesystemTest, StreamsReadWriteAndClose) {
  file_handle out = fs_.open_file(P("data"), "wb", ec_);
  ASSERT_TRUE(out);
  EXPECT_FALSE(ec_);
  EXPECT_TRUE(fs_.write_file(out, "hello ", ec_));
  EXPECT_TRUE(fs_.write_file(out, "", ec_));
  // Much larger than a common stdio buffer of 4096 bytes, so the data cannot simply wait in memory
  // until the close.
  EXPECT_TRUE(fs_.write_file(out, std::string(70000, 'x'), ec_));
  EXPECT_FALSE(ec_);

  // Reading from a stream opened for writing is a stream error.
  std::string buffer = "junk";
  // The refused read marks the stream as failed, yet closing it afterwards must still succeed and
  // empty the handle.
  EXPECT_FALSE(fs_.read_file(out, buffer, 10, ec_));
  EXPECT_EQ(ec_, Errno(EIO));
  ec_.clear();
  EXPECT_TRUE(fs_.close_file(out, ec_));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ec_);

  file_handle in = fs_.open_file(P("data"), "rb", ec_);
  ASSERT_TRUE(in);
  EXPECT_TRUE(fs_.read_file(in, buffer, 6, ec_));
  EXPECT_EQ(buffer, "hello ");
  // Asking for more than is left is no error: the buffer is replaced by the 70000 bytes that
  // remain. The next read, at the end of the file, returns true with an empty buffer, so callers
  // detect the end by the empty result.
  EXPECT_TRUE(fs_.read_file(in, buffer, 100000, ec_));
  EXPECT_EQ(buffer, std::string(70000, 'x'));
  EXPECT_TRUE(fs_.read_file(in, buffer, 10, ec_));
  EXPECT_EQ(buffer, "");
  EXPECT_FALSE(ec_);
  EXPECT_TRUE(fs_.close_file(in, ec_));

  // An empty handle.
  ec_ = Errno(EBADMSG);
  // Closing an empty handle does nothing and succeeds, and it leaves the error code as it was,
  // here EBADMSG. Reading or writing through such a handle is EINVAL instead.
  EXPECT_TRUE(fs_.close_file(in, ec_));
  EXPECT_EQ(ec_, Errno(EBADMSG));
  EXPECT_FALSE(fs_.read_file(in, buffer, 10, ec_));
  EXPECT_EQ(ec_, Errno(EINVAL));
  ec_.clear();
  EXPECT_FALSE(fs_.write_file(in, "x", ec_));
  EXPECT_EQ(ec_, Errno(EINVAL));
}

TEST_F(PosixFilesystemTest, OpenFileFailures) {
  EXPECT_FALSE(fs_.open_file(P("missing"), "rb", ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
  EXPECT_FALSE(fs_.open_file(P("missing/x"), "wb", ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
  EXPECT_FALSE(fs_.open_file(path::fromUnixyPath(tmp_.path()), "wb", ec_));
  EXPECT_EQ(ec_, Errno(EISDIR));
}

TEST_F(PosixFilesystemTest, IsWritable) {
  WriteFile(T("file"), "");
  EXPECT_TRUE(fs_.is_writable(P("file"), ec_));
  EXPECT_FALSE(ec_);
  EXPECT_FALSE(fs_.is_writable(P("missing"), ec_));
  EXPECT_EQ(ec_, Errno(ENOENT));
}

// Runs `check` as the user "nobody" and expects it to report `expected`
// (an errno value, 0 for success).
class RefusedPermissionTest : public PosixFilesystemTest {
 protected:
  // Prepares root's files in a folder others may enter: "ro" can be read but not changed, "secret"
  // can be read by its owner alone, and "closed" cannot be entered. A skip at this point also
  // keeps the test body from running.
  void SetUp() override {
    if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
    chmod(tmp_.path().c_str(), 0755);
    WriteFile(T("ro/file"), "content");
    chmod(T("ro/file").c_str(), 0644);
    WriteFile(T("secret"), "");
    chmod(T("secret").c_str(), 0600);
    mkdir(T("closed").c_str(), 0700);
    chmod(T("ro").c_str(), 0555);
  }
};

TEST_F(RefusedPermissionTest, PrimitivesReportEacces) {
  struct Case {
    const char* name;
    std::function<bool(std::error_code&)> operation;
    int expected;
  };
  posix_filesystem& fs = fs_;
  auto p = [this](const char* name) { return P(name); };
  // Most rows fail on a folder's permissions and give EACCES. set_executable gives EPERM because
  // the file can be reached through "ro", but its mode may be changed only by its owner. In the
  // last row status does report an error, since whether closed/x exists cannot be known.
  const Case cases[] = {
      {"mkdir", [&](std::error_code& ec) { return fs.mkdir(p("ro/new"), ec); }, EACCES},
      {"open for writing",
       [&](std::error_code& ec) {
         file_handle h = fs.open_file(p("ro/new"), "wb", ec);
         return static_cast<bool>(h);
       },
       EACCES},
      {"open for reading",
       [&](std::error_code& ec) {
         file_handle h = fs.open_file(p("secret"), "rb", ec);
         return static_cast<bool>(h);
       },
       EACCES},
      {"open_directory",
       [&](std::error_code& ec) {
         fs.open_directory(p("closed"), ec);
         return !ec;
       },
       EACCES},
      {"rename", [&](std::error_code& ec) { return fs.rename(p("ro/file"), p("moved"), ec); },
       EACCES},
      {"remove_impl", [&](std::error_code& ec) { return fs.remove_impl(p("ro/file"), ec); },
       EACCES},
      {"symlink", [&](std::error_code& ec) { return fs.symlink(p("ro/link"), p("x"), ec); },
       EACCES},
      {"rmdir", [&](std::error_code& ec) { return fs.rmdir(p("closed"), ec); }, EACCES},
      {"set_executable",
       [&](std::error_code& ec) { return fs.set_executable(p("ro/file"), true, ec); }, EPERM},
      {"chdir", [&](std::error_code& ec) { return fs.chdir(p("closed"), ec); }, EACCES},
      {"status below a closed folder",
       [&](std::error_code& ec) {
         fs.status(p("closed/x"), ec);
         return !ec;
       },
       EACCES},
  };
  ::testing::internal::CaptureStderr();  // the symlink line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = velkor::testing::RunAsNobody([&] {
      std::error_code ec = Errno(EBADMSG);
      bool ok = c.operation(ec);
      // The number carries more than the errno: 100 means success with the code left set, 101 a
      // code of another category. Neither can be confused with the expected EPERM (1) or EACCES
      // (13).
      if (ok) return ec ? 100 : 0;
      return ec.category() == std::generic_category() ? ec.value() : 101;
    });
    EXPECT_EQ(result, c.expected);
  }
  ::testing::internal::GetCapturedStderr();
}

// A refusal is the answer to the question asked, so it comes as false with a cleared code; a
// missing file, by contrast, is false with ENOENT.
TEST_F(RefusedPermissionTest, IsWritableRefusalIsNotAnError) {
  int result = velkor::testing::RunAsNobody([&] {
    std::error_code ec = Errno(EBADMSG);
    bool writable = fs_.is_writable(P("ro/file"), ec);
    return writable ? 1 : (ec ? 2 : 0);
  });
  EXPECT_EQ(result, 0);
}

TEST_F(PosixFilesystemTest, SyncsAndMeasuresTheFilesystemOfAPath) {
  velkor::testing::WriteFile(T("f"), "data");
  std::error_code ec;
  file_handle handle = fs_.open_file(P("f"), "ab", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(fs_.write_file(handle, "more", ec));
  EXPECT_TRUE(fs_.sync_file(handle, ec));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs_.close_file(handle, ec));
  // Syncing an empty handle gives EBADF, where reading and writing give EINVAL.
  EXPECT_TRUE(fs_.sync_file(file_handle(), ec) == false && ec == std::errc::bad_file_descriptor);

  EXPECT_TRUE(fs_.sync_filesystem(P(""), ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs_.sync_filesystem(P("missing"), ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // The largest value is reserved for failure, so a successful answer has to lie below it.
  const std::uint64_t space = fs_.available_space(P(""), ec);
  EXPECT_FALSE(ec);
  EXPECT_GT(space, 0u);
  EXPECT_LT(space, UINT64_MAX);
  EXPECT_EQ(fs_.available_space(P("missing"), ec), UINT64_MAX);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// The clone shares folders out to threads as the removal does: every file a
// second name of the same inode, every link the same text, at every level.
TEST_F(PosixFilesystemTest, CloneTreeLinksEveryFileAtEveryLevel) {
  // With 2 top folders there are 10 on the level below, with 12 there are 60, so both a narrow and
  // a wide tree are copied.
  for (int top_folders : {2, 12}) {
    SCOPED_TRACE(std::to_string(top_folders) + " top folders");
    std::vector<std::string> files{"top-file"}, links{"top-link"};
    for (int top = 0; top < top_folders; ++top) {
      for (int below = 0; below < 5; ++below) {
        const std::string folder = std::to_string(top) + "/" + std::to_string(below);
        files.push_back(folder + "/deep/file");
        links.push_back(folder + "/link");
      }
    }
    // Files come first, because the links are placed in folders that exist only once the files are
    // written. The links' target need not exist, as just their text is compared.
    for (const std::string& file : files) WriteFile(T("from/" + file), file);
    for (const std::string& link : links)
      ASSERT_EQ(symlink("../outside", T("from/" + link).c_str()), 0);
    // No file leads to this folder, so it shows that folders are copied for their own sake.
    mkdir(T("from/empty").c_str(), 0755);
    ASSERT_TRUE(fs_.clone_tree(P("from"), P("to"), ec_)) << ec_.message();
    EXPECT_FALSE(ec_);
    for (const std::string& file : files) {
      struct stat original {
      }, copy{};
      ASSERT_EQ(lstat(T("from/" + file).c_str(), &original), 0) << file;
      ASSERT_EQ(lstat(T("to/" + file).c_str(), &copy), 0) << file;
      // Equal inode numbers prove a second name for one file, since both trees lie in the same
      // temporary folder. A copy of the content would have a number of its own.
      EXPECT_EQ(copy.st_ino, original.st_ino) << file;
    }
    for (const std::string& link : links) {
      char target[64] = {};
      ASSERT_GT(readlink(T("to/" + link).c_str(), target, sizeof(target) - 1), 0) << link;
      EXPECT_STREQ(target, "../outside");
    }
    struct stat empty {};
    EXPECT_EQ(lstat(T("to/empty").c_str(), &empty), 0);
    EXPECT_TRUE(S_ISDIR(empty.st_mode));
    // The destination from the first clone is still there, and cloning onto it is refused rather
    // than merged.
    EXPECT_FALSE(fs_.clone_tree(P("from"), P("to"), ec_));
    EXPECT_EQ(ec_, Errno(EEXIST));
    ASSERT_TRUE(fs_.remove_tree(P("from"), ec_));
    ASSERT_TRUE(fs_.remove_tree(P("to"), ec_));
  }
}

// The removal shares folders out to threads from the top level, or from the
// level below when the top has few; either way links are removed, never
// followed, and what they point at stays.
TEST_F(PosixFilesystemTest, RemoveTreeRemovesEverythingAndFollowsNoLink) {
  WriteFile(T("outside/kept"), "kept");
  struct Case {
    const char* name;
    int top_folders;
  };
  // The three shapes cover few top folders (2, with 10 below them), many (12), and a tree with
  // just a file and a link at the top.
  for (const Case& c :
       {Case{"few top folders", 2}, Case{"many top folders", 12}, Case{"no folder", 0}}) {
    SCOPED_TRACE(c.name);
    const std::string tree = T("tree");
    for (int top = 0; top < c.top_folders; ++top) {
      for (int below = 0; below < 5; ++below) {
        const std::string folder = tree + "/" + std::to_string(top) + "/" + std::to_string(below);
        WriteFile(folder + "/deep/file", "x");
        ASSERT_EQ(symlink(T("outside").c_str(), (folder + "/out").c_str()), 0);
      }
    }
    WriteFile(tree + "/top-file", "x");
    ASSERT_EQ(symlink(T("outside").c_str(), (tree + "/out").c_str()), 0);
    EXPECT_TRUE(fs_.remove_tree(P("tree"), ec_)) << ec_.message();
    EXPECT_FALSE(ec_);
    EXPECT_NE(access(tree.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(T("outside/kept")), "kept");
  }
  // A missing tree counts as removed, unlike with remove_impl, which reports ENOENT.
  EXPECT_TRUE(fs_.remove_tree(P("missing"), ec_));
  EXPECT_FALSE(ec_);
  ASSERT_EQ(symlink(T("outside").c_str(), T("link").c_str()), 0);
  EXPECT_TRUE(fs_.remove_tree(P("link"), ec_));
  // access follows links, and the target folder still exists, so a failure here can only mean that
  // the link itself is gone.
  EXPECT_NE(access(T("link").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(T("outside/kept")), "kept");
}

// A folder that refuses its entries' removal stops the removal with that
// error, from a thread as from the calling one.
TEST_F(PosixFilesystemTest, RemoveTreeReportsARefusedEntry) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop privileges";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Removing an entry needs write permission on the folder that holds it, not on the entry. The
  // user is therefore made owner of the folders, while the files in them may stay with root.
  ASSERT_EQ(chown(tmp_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (int top = 0; top < 10; ++top) {
    const std::string folder = T("tree/" + std::to_string(top));
    WriteFile(folder + "/f", "x");
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ASSERT_EQ(chown(T("tree").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // One folder of ten keeps its file from being removed, even by its owner, while the other nine
  // raise no objection.
  ASSERT_EQ(chmod(T("tree/7").c_str(), 0555), 0);
  // 0 stands for the expected refusal with EACCES, 1 for a removal that claims success, 2 for a
  // different error. What remains of the other folders is left open.
  const int status = velkor::testing::RunAsNobody([&] {
    std::error_code ec;
    return fs_.remove_tree(P("tree"), ec) ? 1 : ec.value() == EACCES ? 0 : 2;
  });
  chmod(T("tree/7").c_str(), 0755);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velkor::filesystem
