#include "runtime/core/toss_work.h"

void tossWorkDispatch(void* object) {
  auto* work = static_cast<TossWork*>(object);
  if (work->run()) delete work;
}
