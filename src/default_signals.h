// SPDX-License-Identifier: MIT
// The default signals: those whose inherited ignore the launcher undoes for
// its command. Starters often leave them ignored (SIGHUP under nohup, SIGINT
// and SIGQUIT for a background job, SIGPIPE in servers, SIGCHLD in some
// runtimes), and a command expects each at its default action. The launcher
// sets them to the default in itself; run_shell_command_with_default_signals
// does so in its child only.
#pragma once

#include <signal.h>

const int default_signals[] = {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD};
