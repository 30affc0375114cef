// Starting the built launcher (or an oracle) the way a caller would: with the
// dispositions, mask, descriptors and faults a test chooses.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class stdout_kind {
    pipe,           // read by the test
    file,           // a regular file in the test's directory
    closed,         // descriptor 1 not open at all
    dev_full,       // every write fails with ENOSPC
    pipe_no_reader, // every write fails with EPIPE (and raises SIGPIPE)
};

enum class fault {
    none,
    fork_fails, // clone/clone3/fork/vfork fail with EAGAIN
    wait_fails, // wait4/waitid fail with ECHILD
    fork_kills, // any attempt to create a process kills the caller by SIGSYS
};

struct launch_options {
    std::vector<std::string> argv; // the whole vector, argv[0] included; empty: none at all
    std::string program;           // defaults to the built launcher
    std::vector<int> ignored;      // set to SIG_IGN by the starter; all others SIG_DFL
    std::vector<int> blocked;      // the starter's signal mask
    stdout_kind out = stdout_kind::pipe;
    std::string out_file;       // for stdout_kind::file
    bool stdin_pipe = false;    // otherwise /dev/null
    std::vector<int> extra_fds; // kept open (on /dev/null) across the exec
    fault inject = fault::none;
    bool hide_shell = false; // /bin/sh cannot be executed (private mount namespace)
    bool replace_env = false;
    std::vector<std::string> env; // with replace_env
};

struct running_launch {
    pid_t pid = -1;
    int in = -1;  // write end of stdin, with stdin_pipe
    int out = -1; // read end of stdout, with stdout_kind::pipe
    int err = -1; // read end of stderr
    std::string out_file;
    std::string setup_error;  // the starter could not prepare: nothing was run
    bool unsupported = false; // ... because this machine forbids the technique
};

struct launch_result {
    int status = -1; // as from waitpid
    std::string out;
    std::string err;
    std::string setup_error;
    bool unsupported = false;
};

// The launcher built alongside the tests.
const char *launcher_path();
// {launcher_path(), args...}
std::vector<std::string> launcher_argv(const std::vector<std::string> &args);

running_launch start_launch(const launch_options &options);
// Reads stdout (when a pipe) and stderr to their ends, then reaps the process.
launch_result finish_launch(running_launch &run);
launch_result run_launch(const launch_options &options);

// One line from run.out without its newline, or "" on end of file or after
// timeout_ms.
std::string read_line(running_launch &run, int timeout_ms = 10000);
// Everything a descriptor yields until end of file.
std::string read_all(int fd);
// waitpid with a deadline; returns false (and leaves the child) on time-out.
bool wait_for(pid_t pid, int *status, int timeout_ms);

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// A directory removed with everything in it when the object goes.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// "exited with 3", "killed by signal 2", ...
std::string describe_status(int status);
