#pragma once

// The reader of KEY=VALUE files (".env" and "pelorix.conf").

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorix::config {

// Keys and values of one file; a key given on several lines has its last value.
using EnvMap = std::map<std::string, std::string>;

// A line longer than this, counted with its line end, makes a file unreadable
// (as does a last line without a line end that reaches it).
inline constexpr std::size_t kMaxLineBytes = 65536;

// Parses a whole file. The rules, in order:
//  - lines end at "\n"; a "\r" before it is dropped;
//  - empty and blank lines, and lines whose first non-blank character is "#", are skipped;
//  - the line is cut at every "#"; the first piece stays, a later one stays when a
//    quote opened by an earlier piece is still open after it or when it closes
//    that quote (a piece with exactly one " or exactly one ' opens or closes);
//    the pieces that stay are joined again with "#";
//  - key and value are split at the first "=", or at the first ":" when that comes
//    earlier or there is no "="; a line with neither is an error;
//  - the key is trimmed and loses a leading "export" followed by white space;
//  - the value loses leading and trailing blanks; '...' is taken literally;
//    "..." turns \n and \r into line feed and carriage return and drops a backslash
//    before any character but "$";
//  - outside single quotes, $NAME and ${NAME} (NAME of A-Z, 0-9, _) take the value NAME
//    got on an earlier line of the same text, or nothing; \$ is a literal "$".
// A line whose key is empty, or whose key or value holds a NUL byte, is an error:
// the environment cannot hold it.
Expected<EnvMap> ParseEnv(std::string_view text);

// Reads and parses the file at `path`.
Expected<EnvMap> ReadEnvFile(const std::filesystem::path& path);

}  // namespace pelorix::config
