// The result file: the latest estimate where a shell, a status bar or another
// service reads it (daemon/result_record.h holds its format).
//
// The file stays after the daemon ended: its pid is then stale, and the
// timestamp tells the estimate's age.
// The file is replaced whole at every result (frame/atomic_file.h), so a
// reader never sees part of one. Written at result_path as the settings hold
// it at that moment; an empty result_path writes nothing.
#pragma once

#include "daemon/result_record.h"

// Writes the file. A failure never ends the service: the first one of a
// spell prints "Cannot write result file: PATH (REASON)\n", the first success
// after it "Result file written again: PATH\n".
void result_file_publish(const result_record& record);

