#include "core/worker_pool_work.h"

void tossWorkDispatch(void* object) {
  auto* work = static_cast<TossWork*>(object);
  if (work->run()) delete work;
}
