#pragma once

#include <sys/types.h>

namespace zolta {

// Raises the soft limit of open files to the hard limit, once at start-up, before anything opens a descriptor:
// a server's connections are descriptors, and the usual soft limit of 1,024 is soon taken by clients that hold
// theirs open. The limit the process was given is kept for the programs it starts.
void raise_open_file_limit();

// Gives a program this process started the limit of open files the process itself was started with. Programs
// that still use select() or close every descriptor up to the limit before they exec expect the usual limit,
// not one raised for our servers. Nothing when the limit was never raised.
void give_started_program_the_usual_file_limit(pid_t child);

// The same for the process itself, just before it replaces itself with another program.
void restore_usual_file_limit_before_exec();

}
