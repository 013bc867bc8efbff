#pragma once

// The desktop a player's start meets in the end-to-end tests of the boxes:
// the bundle's two programs copied below a test folder, a fake zenity of the
// test's own first on the PATH, a display, the player's folders below the
// test folder and the test authority trusted.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bootstrap/entry_test_support.h"
#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace velkor::entry_test {

// Lays out `root`/bundle and `root`/fakebin/zenity (the script
// `zenity_script`) and sets `env` for a start from there.
inline void PrepareDesktop(const std::string& root, const std::string& zenity_script,
                           Environment& env) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/bundle/bin");
  fs::copy_file(TOLVARINE_BOOTSTRAP, root + "/bundle/bin/tolvarine");
  fs::copy_file(TOLVARINE_UPDATER, root + "/bundle/bin/tolvarine-updater");
  fs::create_directories(root + "/fakebin");
  velkor::testing::WriteFile(root + "/fakebin/zenity", zenity_script);
  chmod((root + "/fakebin/zenity").c_str(), 0755);
  env.Set("PATH", root + "/fakebin:/usr/bin:/bin");
  UsePlayerFolders(env, root, velkor::testing::TrustedCertificateAuthority().ca_file());
  env.Set("DISPLAY", ":97");
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.Unset(name);
}

}  // namespace velkor::entry_test
