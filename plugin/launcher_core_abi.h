/*
 * The interface between the Tolvarine bootstrap and a launcher core library.
 *
 * A launcher core is a shared library ("launcher.so" on Linux) in the
 * launcher folder. The bootstrap opens it, looks these functions up by their
 * exact, undecorated names, and calls them on its main thread in this order:
 * GetABIVersion, SetBootstrapVersionInfo, SetBootstrapLicenseInfo (when the
 * core has it), RunLauncher. A core that lacks one of the required functions,
 * or whose GetABIVersion answers anything but LAUNCHER_CORE_ABI_VERSION, is
 * not run.
 *
 * Every string the bootstrap passes is zero-terminated UTF-8 and stays valid
 * only for the duration of the call: copy what you keep.
 *
 * This header is plain C and may be included from C or C++. Build the core
 * with hidden visibility; the declarations below export the four functions.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this bootstrap speaks. */
#define LAUNCHER_CORE_ABI_VERSION 1

#if defined(_WIN32)
#define LAUNCHER_CORE_EXPORT __declspec(dllexport)
#else
#define LAUNCHER_CORE_EXPORT __attribute__((visibility("default")))
#endif

/* Required; called once, first, right after the library is opened: return 1. */
LAUNCHER_CORE_EXPORT int GetABIVersion(void);

/* Required; called once, last; UTF-8 strings valid during the call: the game data
 * folder, the runtime's Java executable, the lock folder or "", and the bootstrap's own
 * arguments or 0 and NULL. Return when the launcher has finished; non-zero may make the bootstrap
 * re-check the launcher and runtime on its next start. */
LAUNCHER_CORE_EXPORT int RunLauncher(const char* workDir, const char* javaPath, const char* lockDir,
                                     int argc, char** argv);

/* Required; called once before RunLauncher with the bootstrap's version, build id and build time
 * (ISO 8601, UTC), UTF-8 strings valid during the call. */
LAUNCHER_CORE_EXPORT void SetBootstrapVersionInfo(const char* version, const char* buildId,
                                                  const char* buildTime);

/* Optional; called once before RunLauncher with the credits, a JSON object whose "libraries"
 * array holds {"name", "version", "url", "license"} objects, UTF-8 valid during the call. */
LAUNCHER_CORE_EXPORT void SetBootstrapLicenseInfo(const char* credits);

/* The types of the four functions, as the bootstrap binds them. */
typedef int (*GetABIVersionFunction)(void);
typedef int (*RunLauncherFunction)(const char* workDir, const char* javaPath, const char* lockDir,
                                   int argc, char** argv);
typedef void (*SetBootstrapVersionInfoFunction)(const char* version, const char* buildId,
                                                const char* buildTime);
typedef void (*SetBootstrapLicenseInfoFunction)(const char* credits);

#ifdef __cplusplus
}
#endif
