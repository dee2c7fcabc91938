// A database file as an older release left it, reached with plain SQLite so
// that opening it does not upgrade it first.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvalis::testing {

// The layout of an early release: NOT NULL authors, none of the later
// columns, and a few rows in each table.
extern const char* const kOldLayout;

// Runs sql on the file at path (created when missing) without the schema.
Error ExecRaw(const std::string& path, const std::string& sql);

// The rows sql returns, one line each with the columns joined by '|' (NULL
// as "NULL"); an error comes back as "error: " and its text.
std::string QueryRaw(const std::string& path, const std::string& sql);

}  // namespace quorvalis::testing
