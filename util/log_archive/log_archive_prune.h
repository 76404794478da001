// Pruning of a folder of stored log archives, shared by the extension's log
// collector and the application's upload hand-over: first every regular file
// last written 31 whole days or more ago (by the process clock's wall time)
// goes, then the oldest by last write until at most `retention` remain (0
// removes all). Only regular files count and go: folders, links and other
// entries are left alone. A file-system error ends the pruning quietly.
#pragma once

#include <cstdint>
#include <string>

namespace krv {

inline constexpr int64_t kLogArchiveMaxAgeSeconds = 31 * 24 * 60 * 60;

void pruneLogArchives(const std::string& folder, uint32_t retention);

}  // namespace krv
