#pragma once

#include <string>

// The desktop entry a bundle carries, share/applications/tolvarine.desktop:
// it must start the bundle it lies in, wherever that is, and never the
// folder the bundle was made in.
namespace velkor::platform {

// Where a bundle keeps its desktop entry, relative to the bundle.
inline constexpr const char* kBundleDesktopEntry = "share/applications/tolvarine.desktop";

// `entry` with the values of its "Exec", "TryExec" and "Icon" keys of the
// "[Desktop Entry]" group replaced: "Exec" runs `program` (quoted and
// escaped as desktop entries want it), "TryExec" names it, "Icon" names
// `icon`. Everything else, comments and other groups included, is kept.
std::string desktopEntryNaming(const std::string& entry, const std::string& program,
                               const std::string& icon);

// The same for a bundle at the absolute path `bundle`: its bin/tolvarine
// and the icon it installs.
std::string desktopEntryForBundle(const std::string& entry, const std::string& bundle);

// Makes the desktop entry inside the folder `tree` name the bundle
// `bundle`, the path `tree` has or gets when it is switched in. Nothing to do
// without an entry, or where the entry or a folder above it is not a plain
// file or folder (a link is never followed). The new entry is a file of its
// own, on disk, renamed over the old one. False with the reason in `error`.
bool writeBundleDesktopEntry(const std::string& tree, const std::string& bundle,
                             std::string& error);

}  // namespace velkor::platform
