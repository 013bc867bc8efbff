/* A launcher core for the plugin tests, built in several variants: ABI_VERSION
 * sets what GetABIVersion answers, RUN_RESULT what RunLauncher returns, and
 * WITHOUT_ABI_VERSION, WITHOUT_RUN_LAUNCHER, WITHOUT_VERSION_INFO and
 * WITHOUT_LICENSE_INFO leave one entry point out. Every call is recorded for TestRecordedCalls. */
#include <stdio.h>
#include <string.h>

#include "plugin/launcher_core_abi.h"

static char recorded[65536];

static void append(const char* text) {
  size_t used = strlen(recorded);
  snprintf(recorded + used, sizeof recorded - used, "%s", text);
}

/* Appends one line, the texts separated by '|'; NULL is written as "(null)". */
static void record(const char* call, int count, const char* const* texts) {
  append(call);
  for (int i = 0; i < count; ++i) {
    append("|");
    append(texts[i] != NULL ? texts[i] : "(null)");
  }
  append("\n");
}

LAUNCHER_CORE_EXPORT const char* TestRecordedCalls(void) { return recorded; }

#ifndef WITHOUT_ABI_VERSION
int GetABIVersion(void) { return ABI_VERSION; }
#endif

#ifndef WITHOUT_RUN_LAUNCHER
int RunLauncher(const char* workDir, const char* javaPath, const char* lockDir, int argc,
                char** argv) {
  char count[16];
  snprintf(count, sizeof count, "%d", argc);
  const char* fixed[] = {workDir, javaPath, lockDir, count, argv == NULL ? "(null)" : "argv"};
  record("RunLauncher", 5, fixed);
  if (argv != NULL) record("argv", argc, (const char* const*)argv);
  return RUN_RESULT;
}
#endif

#ifndef WITHOUT_VERSION_INFO
void SetBootstrapVersionInfo(const char* version, const char* buildId, const char* buildTime) {
  const char* texts[] = {version, buildId, buildTime};
  record("SetBootstrapVersionInfo", 3, texts);
}
#endif

#ifndef WITHOUT_LICENSE_INFO
void SetBootstrapLicenseInfo(const char* credits) {
  record("SetBootstrapLicenseInfo", 1, &credits);
}
#endif
