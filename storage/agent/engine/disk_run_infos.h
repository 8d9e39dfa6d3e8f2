// Turns the storage service's run information into DiskRunInfo records:
// one per disk number (a later disk entry of the same number replaces an
// earlier one), with the figures of its detail entry (a detail entry whose
// number has no disk entry is logged and ignored), ascending by number.
// No state; any thread.
#pragma once

#include "storage/agent/disk_run_info.h"
#include "storage/wire/msg_admin.h"

// Writes the records into `out`, which has room for run.disks.size()
// zeroed records (records past the distinct numbers stay zero); the number
// of records written.
size_t fill_disk_run_infos(const RunInfo& run, DiskRunInfo* out);
