/*
 * Prepares an operation for issue through the port and passes deferred notices to it.
 */
#include "evmodel/aio/operator_base.h"

#include <algorithm>

namespace aio {

void OperatorBase::post_notice(CustomizedTask* task, uint64_t cpid) { post_or_run(port_, task, cpid); }

void OperatorBase::begin_operation(PerIO& pio, BasePerHandle& record, const uint64_t* ctx, int contexts) {
  pio.AddRef();
  pio.owner = this;
  // Contexts past the fourth are dropped: of 6 given, 4 are copied.
  std::copy(ctx, ctx + std::min(contexts, 4), pio.ctx);
  pio.set_handle(&record);
  add_operation(&pio, &record);
  port_->add_pending();
}

}  // namespace aio
