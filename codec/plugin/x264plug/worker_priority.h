// Raises the calling worker thread's scheduling priority where the system
// allows it (a lower nice value); on refusal the thread keeps normal
// priority and the failure's errno is returned (0 on success).
#pragma once

namespace x264plug {

int raise_worker_priority();

}  // namespace x264plug
