// Access of the desktop application to the folders and sockets that root's
// daemon shares with it: the local service's folder and socket, the
// notification folder and the provider's control socket. The application
// runs as the user the install manifest names; these folders and sockets
// belong to root with that user's primary group, so the application reaches
// them through its group while other users cannot, and the peer checks of
// the services still decide who is served.
//
// Nothing here changes the process umask: a socket is bound inside a folder
// that already keeps others out, then given its group and mode.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace krv::platform::access {

// The primary group of the user with the uid; nothing when the user is unknown.
std::optional<gid_t> primaryGroupOf(uid_t uid);

// Creates `folder` (missing parents as ordinary 0755 folders) and gives it
// `mode` and, when given, the group (the owner stays who created it). A
// folder that exists is brought to the same owner group and mode; a
// symbolic link or a non-folder at the path is refused. False on failure.
bool prepareFolder(const std::string& folder, std::optional<gid_t> group, mode_t mode);

// Creates `folder` and its missing parents with `mode` when it is missing; a
// folder that exists is left as it is (it may be a shared one such as /tmp).
// False when there is no folder there afterwards.
bool createMissingFolder(const std::string& folder, mode_t mode);

// Gives a bound socket at `path` the mode and, when given, the group,
// without following a symbolic link there. False on failure.
bool shareSocket(const std::string& path, std::optional<gid_t> group, mode_t mode);

// An entry of a folder that less-privileged users can write is only used
// (sent to, removed) by root when it is a socket owned by root or by
// `applicationUid` with no other name; a regular file, a symbolic link, a
// hard link to a socket elsewhere or another user's socket is left alone. The entry is opened once (O_PATH, not following a link)
// and checked through that descriptor, which the caller then uses (and
// closes), so a swap of the entry after the check changes nothing. -1 for
// an entry that is not such a socket; `info` gets its identity. `folderFd`
// is the folder opened O_DIRECTORY.
int openTrustedSocketEntry(int folderFd, const char* name, uid_t applicationUid, struct stat* info);

}  // namespace krv::platform::access
