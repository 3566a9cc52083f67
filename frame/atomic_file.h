// Replacing a small file whole, so that a reader sees either the old content
// or the new one, never a part of it.
#pragma once

#include <cstddef>

// Writes `length` bytes of `data` to `path`: a temporary file in the same
// folder (the target's name plus ".XXXXXX", mode 0644 less the umask), the
// bytes, fsync, a rename over `path`, then an fsync of the folder. True when
// the new content is in place and synced. False on any failure (the folder
// missing or not writable, a short write, a failed sync or rename, `path`
// naming a folder): the temporary file is removed and the old file, if any,
// is left as it was; errno tells the first failure. The one exception is a
// failed sync of the folder after the rename: false, with the new content
// already in place. A symbolic link at `path` is
// replaced by the file, not followed. Does not hold signals: a caller that
// may be killed meanwhile can leave a temporary file behind.
bool write_file_whole(const char* path, const char* data, size_t length);

struct stat;

// Whether the file `st` (an lstat of it) is one a writer of this process may
// replace as its own: a regular file, this effective user's, with one link
// (so no other name sees the change). False with `*reason` set to why not.
bool plain_own_file(const struct stat& st, const char** reason);
