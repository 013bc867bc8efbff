/* A launcher core for the entry tests: RunLauncher writes what it was given to
 * standard output and returns RUN_RESULT. */
#include <stdio.h>

#include "plugin/launcher_core_abi.h"

int GetABIVersion(void) { return LAUNCHER_CORE_ABI_VERSION; }

void SetBootstrapVersionInfo(const char* version, const char* buildId, const char* buildTime) {
  printf("test core version info: %s|%s|%s\n", version, buildId, buildTime);
}

void SetBootstrapLicenseInfo(const char* credits) { (void)credits; }

int RunLauncher(const char* workDir, const char* javaPath, const char* lockDir, int argc,
                char** argv) {
  printf("test core work folder: %s\n", workDir);
  printf("test core java: %s\n", javaPath);
  printf("test core lock folder: [%s]\n", lockDir);
  for (int i = 0; i < argc; ++i) printf("test core argv[%d]: %s\n", i, argv[i]);
  printf("test core returns %d\n", RUN_RESULT);
  fflush(stdout);
  return RUN_RESULT;
}
