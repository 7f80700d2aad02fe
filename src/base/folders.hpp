// Making folders as `mkdir -p` does, for the login items' folders, and the settings folder itself.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

// Makes `path` and any missing parents with `mode`; folders that exist keep their mode. Only the missing tail is
// made: systems do not promise EEXIST for a folder that exists (a read-only, network or automounted parent may
// answer EROFS, EACCES or EISDIR first), so existing ancestors are found with stat and never passed to mkdir, and
// a folder that exists once mkdir has answered is success whatever it answered.
Error makeFolders(const std::string& path, unsigned mode);

// The same with mkdir taken as a parameter (answers 0 or an errno value), so tests can answer as other systems do.
using MkdirCall = std::function<int(const std::string& path, unsigned mode)>;
Error makeFolders(const std::string& path, unsigned mode, const MkdirCall& mkdir);

// KORVANE_CONFIG_DIR when set and not empty, else the user's configuration folder joined with "Korvane";
// created with mode 0700 and missing parents.
Result<std::string> configDir();
