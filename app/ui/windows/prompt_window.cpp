// The prompt window face has no code of its own; this unit gives its
// signals their place (moc reads the header beside a source of the same name).
#include "app/ui/windows/prompt_window.h"
