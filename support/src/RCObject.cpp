/*
 * Reference counting that deletes the object when its last reference goes.
 */
#include <CommonDll/RCObject.h>

void RCObject::RemoveReference() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
