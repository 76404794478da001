// The TLS library's lifetime in our programs. OpenSSL frees its global and
// per-thread state from an exit handler of its own. A connection thread that
// is still winding down when a program returns from main (the stream or
// tunnel thread of a cancelled request finishing its handshake or shut-down)
// then runs inside a library being torn down: it crashes, or its thread's
// state is left behind. Each program calls keepTlsLibraryForProcessLifetime
// first thing in main, before anything touches OpenSSL; the library then
// lives as long as the process and the kernel reclaims it at exit.
#pragma once

namespace krv::platform {

// False when OpenSSL could not be initialised (it then reports the same on
// first use).
bool keepTlsLibraryForProcessLifetime();

}  // namespace krv::platform
