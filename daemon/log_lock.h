// One daemon per log: an exclusive flock on a lock file beside the log,
// LOG_PATH.lock, held for the life of the process. The kernel releases it at
// any end, a SIGKILL or a crash included, so a lock file left behind never
// stands in the way; the file itself stays (removing it would let two
// processes hold locks on two different files of one name).
//
// The file holds the holder's process id ("%ld\n"), so that a start that
// finds the log taken can say by whom. It is opened only when it is a
// regular file of this process's user with one link (or created anew), and
// never through a symbolic link: a file planted there is not written.
#pragma once

// Takes the lock for `log_path`, before the log is rotated or written. A log
// in use ends the process (-1) with "Log in use: LOG_PATH (locked by process
// PID)\n" ("by another process" when the holder has not written its id yet);
// a lock file that stands there but cannot be used with "Cannot lock log:
// LOCK_PATH (REASON)\n". False when no lock file can be created there (a
// missing folder, no permission): the log cannot be created either, and the
// caller says so.
bool log_lock_take(const char* log_path);
