// The machine-wide places the product keeps its state in when nothing names
// others (/var/lib/krv: the keychain and the app groups; /run/systemd:
// logind's session records), replaced for a whole test program by folders of
// its own: a test that does not name its own roots then never reads or
// writes the machine's, nor shares them with the programs beside it. Roots
// a test program was started with (the environment variables set) stay.
// Programs the tests start inherit them.
#pragma once

namespace krv::testing {

// Sets KRV_KEYCHAIN_ROOT, KRV_APP_GROUP_ROOT and KRV_LOGIND_ROOT (an empty
// folder) to folders of a temporary folder of the program's own, each
// unless set already; the folder is removed when the program exits.
void usePrivateMachineRoots();

}  // namespace krv::testing
