// A consistent copy of a live database file, for backups taken while other
// connections, in this and other processes, may be writing.
#ifndef KELMCRYPT_PELLARIUM_DATABASE_COPY_H
#define KELMCRYPT_PELLARIUM_DATABASE_COPY_H

#include <string>

#include "Pellarium/Database.h"

namespace KelmCrypt::Pellarium {

// A database file to copy: the entry `name` of the opened directory
// `fromDirectory`, which SQLite opens through `fromPath`, copied as the new
// entry `name` of `toDirectory` (`toPath` for messages).
struct CopiedDatabase {
  int fromDirectory;
  int toDirectory;
  std::string name;
  std::string fromPath;
  std::string toPath;
};

// Copies the SQLite database `file` to the new file (created with the
// permission bits of the original, never replacing a file), and its
// write-ahead log, when that holds anything, to `name` + "-wal", as one
// state of its committed transactions. Both copies are flushed to disk.
// The file SQLite opens by path must be the one of `fromDirectory`
// (DatabaseError(other) otherwise: it was moved meanwhile).
//
// How: a connection to the original takes the database's write lock (BEGIN
// IMMEDIATE) and holds it while both files are read through that
// connection's own file handles. With the write lock held no writer appends
// to the log and the log is never restarted, so the log copied holds every
// frame that pages of the database copy may lack; the pages a concurrent
// checkpoint writes meanwhile are in that log too. No second descriptor is
// opened on the original: closing one would drop the POSIX locks this
// process's other connections hold on it. Writers elsewhere wait (up to the
// busy timeout) while the copy runs.
//
// Returns false, having written nothing, when the original is not a
// database SQLite can read (DatabaseError(damaged) from the first read):
// the caller may copy such a file as plain bytes. Throws DatabaseError for
// a file that cannot be opened or locked, std::filesystem::filesystem_error
// when the copy cannot be written. Thread-safe: each call has its own
// connection, opened with `options`.
bool copyDatabaseConsistently(const CopiedDatabase& file, const Database::Options& options = {});

}  // namespace KelmCrypt::Pellarium

#endif  // KELMCRYPT_PELLARIUM_DATABASE_COPY_H
