/* A launcher core that does nothing: with it, a start of the bootstrap
 * measures the bootstrap's own cost. */
#include "plugin/launcher_core_abi.h"

int GetABIVersion(void) { return LAUNCHER_CORE_ABI_VERSION; }

void SetBootstrapVersionInfo(const char* version, const char* buildId, const char* buildTime) {
  (void)version;
  (void)buildId;
  (void)buildTime;
}

void SetBootstrapLicenseInfo(const char* credits) { (void)credits; }

int RunLauncher(const char* workDir, const char* javaPath, const char* lockDir, int argc,
                char** argv) {
  (void)workDir;
  (void)javaPath;
  (void)lockDir;
  (void)argc;
  (void)argv;
  return 0;
}
