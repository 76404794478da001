// The name and zip comment of this client's log archives: the extension's
// log collector and the application's support archive write them as
// "<prefix><local time as 14 digits>.zip", and the application's upload
// hand-over accepts only archives so named.
#pragma once

namespace krv {

inline constexpr char kLogArchivePrefix[] = "Strandway_linux_";
inline constexpr char kLogArchiveComment[] = "Korvalis Diagnostic Archive";

}  // namespace krv
