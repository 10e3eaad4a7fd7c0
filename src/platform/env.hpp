#pragma once
// Process environment.

#include <expected>
#include <string>
#include <vector>
#include <string_view>

#include "common/secure.hpp"

namespace tovir::platform {

enum class EnvError { NotPresent, NotUnicode };

/// Takes the variable `name` out of the environment: its value is copied into wiping storage,
/// the variable is removed, and its original entry (name and value) in the process's environment
/// block is overwritten with zeros, so that it no longer shows in the initial environment
/// (/proc/<pid>/environ on Linux). A value that is not valid UTF-8 is left in place and reported.
/// Aborts the process when the variable cannot be removed.
std::expected<SecretString, EnvError> take_env(const char* name);

/// The program's arguments after the program name, as UTF-8. On POSIX these are `argv` as
/// given; on Windows the command line is read as UTF-16 (so any path works, whatever the code
/// page) and converted. An argument that is not valid Unicode stops the process abnormally.
std::vector<std::string> command_line_arguments(int argc, char** argv);

/// Whether the variable is present (for tests and tools).
bool env_present(const char* name) noexcept;

}  // namespace tovir::platform
