// SPDX-License-Identifier: Apache-2.0
// How the agent takes its collector URL: its first argument, unless that is
// an option (--help, --version); without an argument, the credential file
// "collector-url" that the service manager (LoadCredential=) or a container
// runtime (a secret mounted as a directory) places in
// $CREDENTIALS_DIRECTORY; else the built-in URL. And how a password given on
// the command line leaves the process's command line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

// What the command line asks for. Only the first argument is looked at, as
// only it can be the collector URL; later arguments are ignored.
enum class Invocation {
  Run,      // no argument, or a first argument not beginning with '-' (even empty)
  Help,     // "--help": usage on standard output, status 0
  Version,  // "--version": "quill-agent <version>" on standard output, status 0
  Usage,    // any other first argument beginning with '-': usage on standard error, status 2
};

Invocation classifyArguments(int argc, const char* const* argv);

// The text that --help prints: the argument, the variables, the credential,
// the signals and where the manual page is.
std::string usageText();

// "quill-agent <version>\n".
std::string versionText();

// The name of the credential file that holds the collector URL.
inline constexpr std::string_view CollectorCredential = "collector-url";

// The most a credential file may hold; a URL is far shorter.
inline constexpr size_t MaxCredentialSize = 64 * 1024;

// The collector URL in "<directory>/collector-url": the file's bytes with its
// trailing line feeds removed. Failure (the Error's message says which, with
// the path): the file cannot be opened or read, is not a regular file, is
// larger than MaxCredentialSize, or holds nothing but line feeds.
base::Result<std::string> readCollectorCredential(std::string_view directory);

// Overwrites, in place, every byte of the password in the URL `arg` (the
// user information's part after its first ':', as parseUserInfo finds it)
// with 'x'. The kernel serves /proc/PID/cmdline from the process's own
// memory, so once this has run no other user can read the password there.
// A URL without a password is left as it is.
void hidePassword(char* arg);

}  // namespace agent
