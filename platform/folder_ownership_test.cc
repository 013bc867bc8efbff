/*
 * Runs judgeFolderOwnership on real folders with chosen owners, groups and modes, seen from an
 * unprivileged account. The setup needs root to hand folders to other users, and each judgement
 * then runs as the player through RunAsUser. Without the right to switch users the test is
 * skipped.
 */
#include "platform/folder_ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/privileges.h"
#include "testing/temp_dir.h"

namespace {

using velkor::filesystem::path;
using velkor::platform::FolderOwnership;
using velkor::platform::judgeFolderOwnership;
using velkor::testing::TestUser;

TEST(FolderOwnershipTest, JudgesFoldersAsThePlayerWithAnotherUserAround) {
  if (!velkor::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch users";
  const TestUser player = velkor::testing::Nobody();
  const TestUser attacker = velkor::testing::OtherUser();
  velkor::testing::TempDir tmp;
  // Lets the player, who does not own this folder, pass through it to the ones inside.
  chmod(tmp.path().c_str(), 0755);

  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    FolderOwnership expected;
  };
  // The owner is judged before the write bits, so a foreign folder is ForeignOwner even at 0700.
  // The sticky bit does not excuse 01777, since only the write bit for others counts. The row for
  // root's own group needs a machine where group 0 holds nobody but root.
  const Case cases[] = {
      {"own", player.uid, player.gid, 0755, FolderOwnership::Safe},
      {"own-private", player.uid, player.gid, 0700, FolderOwnership::Safe},
      {"own-open-to-all", player.uid, player.gid, 0777, FolderOwnership::WritableByOthers},
      {"own-open-to-all-sticky", player.uid, player.gid, 01777, FolderOwnership::WritableByOthers},
      // The attacker's group, which the database does not know either.
      {"own-open-to-a-group", player.uid, attacker.gid, 0775, FolderOwnership::WritableByGroup},
      // Root's group holds root, who is not the owner.
      {"own-open-to-roots-group", player.uid, 0, 0775, FolderOwnership::WritableByGroup},
      {"the-attackers", attacker.uid, attacker.gid, 0755, FolderOwnership::ForeignOwner},
      {"the-attackers-private", attacker.uid, attacker.gid, 0700, FolderOwnership::ForeignOwner},
      {"roots", 0, 0, 0755, FolderOwnership::Safe},
      {"roots-open-to-its-group", 0, 0, 0775, FolderOwnership::Safe},
      {"roots-open-to-all", 0, 0, 0777, FolderOwnership::WritableByOthers},
  };
  for (const Case& c : cases) {
    const std::string folder = tmp / c.name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, c.group), 0);
    // An explicit chmod, because the umask would cut bits such as 0777 from the mode given to
    // mkdir.
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(symlink(folder.c_str(), (folder + "-link").c_str()), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link must get the same verdict as its folder, since stat follows it.
    for (const std::string& named : {tmp / c.name, tmp / c.name + "-link"}) {
      // The owner is compared with geteuid(), so the call has to run as the player and not as
      // root.
      const int verdict = velkor::testing::RunAsUser(player, [&] {
        return static_cast<int>(judgeFolderOwnership(path::fromUnixyPath(named)));
      });
      EXPECT_EQ(verdict, static_cast<int>(c.expected)) << named;
    }
  }
  // Nothing there yet: nothing to load from it.
  EXPECT_EQ(velkor::testing::RunAsUser(player,
                                       [&] {
                                         // Here stat fails with ENOENT, which gives Safe before
                                         // any owner or mode is looked at.
                                         return static_cast<int>(judgeFolderOwnership(
                                             path::fromUnixyPath(tmp / "missing")));
                                       }),
            static_cast<int>(FolderOwnership::Safe));
}

}  // namespace
