// ResolvConfKeeper: writes the tunnel's resolver configuration over a
// resolv.conf that belongs to the machine, and gives the machine its own
// back. Before the first write it saves what was there (the file's bytes and
// mode, the target of a symbolic link, or that there was nothing) to a
// private file beside the daemon's state (0600, written atomically), so that
// a daemon that dies without stopping still finds it: the next keeper of the
// same paths restores it when it is made. restore() puts the saved state
// back and removes the saved file.
//
// The keeper never takes the tunnel's own text (kTunnelResolvConfHeader,
// left in place by a daemon that was killed, or by one whose saved state
// another took) for the machine's: the state it gives back is also kept as
// the last known original ("<savedPath>.last"), and a save that finds the
// tunnel's text saves that one instead. With no last known original either,
// nothing is saved and the tunnel's text is written over the tunnel's text;
// restore() then answers kStatusNotFound for as long as the tunnel's text
// stands with nothing saved, so that the loss is reported, never taken for
// the machine's own.
//
// A file is replaced with a temporary file and a rename; a path the rename
// cannot replace (a bind mount, as `ip netns exec` makes, answers EBUSY) is
// rewritten in place. Owned by the network-settings applier, which calls it
// from its one worker thread.
#pragma once

#include <string>

#include "core/status.h"

namespace krv::netext {

class ResolvConfKeeper {
 public:
  // `path`: the resolv.conf; `savedPath`: the private file of the saved state.
  // Restores a state a previous keeper left saved.
  ResolvConfKeeper(std::string path, std::string savedPath);

  // Saves the machine's state first when nothing is saved yet, then writes `text`.
  Status write(const std::string& text);
  // Puts the saved state back (nothing when nothing is saved); 0, or the
  // failure, in which case the saved file stays for the next attempt.
  // kStatusNotFound: nothing is saved and the file holds the tunnel's own
  // text (the machine's original is lost; the file is left as it is).
  Status restore();
  bool saved() const { return saved_; }
  // The last known original ("<savedPath>.last").
  const std::string& lastKnownPath() const { return lastPath_; }

 private:
  Status save();
  // The file at the path holds text the tunnel wrote.
  bool holdsTunnelText() const;

  std::string path_;
  std::string savedPath_;
  std::string lastPath_;
  bool saved_ = false;
};

// Replaces the file's contents with `bytes` and `mode`: a temporary file
// beside it renamed over it, or, when the rename answers EBUSY, the same path
// truncated and written in place. Never follows a symbolic link at `path`
// when writing in place.
Status replaceFileContents(const std::string& path, const std::string& bytes, unsigned mode);

}  // namespace krv::netext
