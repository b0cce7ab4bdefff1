// file: one file beside the executable read whole, with what identifies the
// version read (Stamp) and who may change it (mode, owner): the store reads
// api.json so, the credentials credentials.json.
//
// Errors are Error values carrying the system's message, e.g. "No such file
// or directory (os error 2)". Thread-safe (no state).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/memory.h"
#include "common/result.h"

namespace veltrane::home {

// What identifies one version of a file: a rewrite (rename) changes the
// inode, an edit in place the size or the times.
struct Stamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The Stamp of a file's status, as stat or fstat gave it.
Stamp stamp_of(const struct stat& st);

// The Stamp of the file at `path` now (stat, symlinks followed); the stat's
// error when it fails (e.g. the file is missing).
Result<Stamp> stamp(const std::string& path);

struct Content {
  Bytes text;
  Stamp stamp;         // of the bytes read
  uint32_t mode = 0;   // the file's permission bits
  uint32_t owner = 0;  // the file's owner (user id)
};

// The whole file at `path` (symlinks followed). Error: the open's or read's
// error (a directory fails with "Is a directory (os error 21)").
Result<Content> read(const std::string& path);

// `path` with the symlinks of its last component followed, to the file that
// is read and replaced. Error: a symlink loop ("Too many levels of symbolic
// links (os error 40)") or a link that cannot be read.
Result<std::string> follow_symlinks(std::string path);

}  // namespace veltrane::home
