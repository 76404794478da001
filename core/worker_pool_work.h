// Work objects for the worker pools: a TossWork carries a TossItem and a
// virtual run operation. Initialise the item with tossWorkDispatch and the
// object as context, then post it:
//
//   tossInitItem(&work->item, tossWorkDispatch, work, identifier);
//   tossPostItem(&work->item, 0);
//
// When run returns true the object is deleted after running (through its
// virtual destructor), so such objects are created with new. Derived work
// classes live with the units that post them.
//
// Owned by the runtime core.
#pragma once

#include "core/worker_pools.h"

class TossWork {
 public:
  TossWork() = default;
  virtual ~TossWork() = default;
  TossWork(const TossWork&) = delete;
  TossWork& operator=(const TossWork&) = delete;

  // True: delete the object once run returns.
  virtual bool run() = 0;

  TossItem item{};
};

// The item callback of every TossWork: runs the object and deletes it when
// run returns true.
void tossWorkDispatch(void* object);
