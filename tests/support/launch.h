// SPDX-License-Identifier: MIT
// Starting the built launcher (or an oracle, or a C host of the library) the
// way a caller would: with the dispositions, mask, descriptors, working
// directory, process state, /bin/sh and faults a test chooses. Whatever a
// test starts is owned by an object that ends and reaps it, and everything it
// started, however the test ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"

enum class stdout_kind {
    pipe,      // read by the test
    full_pipe, // read by the test, but full when the launch starts: the first write blocks
    // Read by the test, and full but for one page when the launch starts: a
    // write of more than a page waits for the reader once it has written the
    // first. With a command line longer than a page, the child is caught
    // before its exec, whoever writes the echo.
    nearly_full_pipe,
    // A full pipe left O_NONBLOCK, as another process that shares it can
    // leave it: the first write fails with EAGAIN.
    full_nonblocking_pipe,
    file,           // a regular file in the test's directory
    closed,         // descriptor 1 not open at all
    dev_full,       // every write fails with ENOSPC
    pipe_no_reader, // every write fails with EPIPE (and raises SIGPIPE)
    // A pipe's read end, its write end held by the test until the launch
    // ends: every write fails with EBADF, and it never says it has room.
    read_end_of_pipe,
};

void PrintTo(stdout_kind kind, std::ostream *os);
const char *stdout_name(stdout_kind kind);

struct launch_options {
    std::vector<std::string> argv; // the whole vector, argv[0] included; empty: none at all
    std::string program;           // defaults to the built launcher
    std::vector<int> ignored;      // set to SIG_IGN by the starter; all others SIG_DFL
    std::vector<int> blocked;      // the starter's signal mask
    stdout_kind out = stdout_kind::pipe;
    std::string out_file;       // for stdout_kind::file
    bool stdin_pipe = false;    // otherwise /dev/null
    std::vector<int> extra_fds; // kept open (on /dev/null) across the exec
    int extra_fd_flags = 0;     // O_APPEND, O_NONBLOCK: set on each of them
    // Descriptors of the test's, each {the test's number, the program's}, kept
    // open across the exec; no program's number may be another pair's test's
    // number.
    std::vector<std::pair<int, int>> passed_fds;
    std::string cwd;           // the starter's working directory; empty: the test's
    long file_size_limit = -1; // RLIMIT_FSIZE in bytes; -1: as the test has it
    // More of what an exec keeps, each left as the test has it unless set.
    int umask = -1;
    int nice = 0;                  // added to the test's nice value
    bool batch_scheduling = false; // SCHED_BATCH
    long open_files_limit = -1;    // RLIMIT_NOFILE, soft limit
    bool set_groups = false;       // supplementary groups (root only)
    // ADDR_NO_RANDOMIZE: the stack, and everything else, where the kernel
    // puts it without randomization; unsupported where personality() is
    // refused.
    bool fixed_layout = false;
    std::vector<unsigned> groups;
    fault inject = fault::none;
    // clone3 fails with this errno (faults.h: fail_clone3); 0: as the kernel has it.
    int clone3_error = 0;
    system_shell shell = system_shell::installed;
    bool replace_env = false;
    std::vector<std::string> env; // with replace_env
};

// Owns processes a test started: when it goes, or at end(), each of them and
// all their descendants are killed, and those that are this process's
// children (the test process is a subreaper, so orphans come to it) are
// reaped. A process the test has reaped itself is given up with release().
class process_owner {
  public:
    process_owner() = default;
    explicit process_owner(pid_t pid) { add(pid); }
    ~process_owner() { end(); }
    process_owner(process_owner &&other) noexcept;
    process_owner &operator=(process_owner &&other) noexcept;
    process_owner(const process_owner &) = delete;
    process_owner &operator=(const process_owner &) = delete;
    void add(pid_t pid);
    void release(pid_t pid);
    void end();

  private:
    std::vector<pid_t> pids_;
};

// Kills the processes and their descendants and reaps what it can; true when
// every one of them is gone within the time-out.
bool end_processes(const std::vector<pid_t> &pids, int timeout_ms = 5000);

// Ends and reaps every child of the test process when it goes, whatever
// failed: orphans of a host come here, and none is left to the next test.
class orphans_reaped {
  public:
    orphans_reaped() = default;
    ~orphans_reaped();
    orphans_reaped(const orphans_reaped &) = delete;
    orphans_reaped &operator=(const orphans_reaped &) = delete;
};

struct running_launch {
    pid_t pid = -1;
    process_owner owner;    // the starter (then the program) and all it starts
    int in = -1;            // write end of stdin, with stdin_pipe
    int out = -1;           // read end of stdout, with stdout_kind::pipe and the full pipes
    int err = -1;           // read end of stderr
    std::size_t filler = 0; // bytes the test put into a full_pipe before the launch
    std::string out_file;
    std::string setup_error;  // the starter could not prepare: nothing was run
    bool unsupported = false; // ... because this machine forbids the technique
};

struct launch_result {
    int status = -1; // as from waitpid
    std::string out; // without a full_pipe's filler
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
// Closes what the test still holds of a launch it reaps by itself.
void close_launch(running_launch &run);
// waitpid for the launch's process with a deadline; false (the process left
// to its owner) on time-out.
bool wait_for(running_launch &run, int *status, int timeout_ms);

// What fd yields until `end` has been read (included), end of file, or
// timeout_ms; never reads past `end`.
std::string read_until(int fd, const std::string &end, int timeout_ms = 10000);
// What fd yields until end of file, or until timeout_ms have passed.
std::string read_to_end(int fd, int timeout_ms = 10000);
// One line of run.out without its newline, or what came before end of file
// or the time-out.
std::string read_line(const running_launch &run, int timeout_ms = 10000);

// Polls condition every millisecond until it holds (true) or timeout_ms has
// passed (false).
bool wait_until(const std::function<bool()> &condition, int timeout_ms);
// The first child of parent once it is blocked writing to its descriptor 1
// (its echo to a full pipe), or -1 when none is within timeout_ms.
pid_t child_blocked_in_write(pid_t parent, int timeout_ms = 10000);
// The first child of parent that is asleep before its exec (still running
// parent's own program, by device and inode), whatever it waits for: its
// echo on a reader, or its caller's echo; -1 when none is within timeout_ms.
pid_t child_asleep_before_exec(pid_t parent, int timeout_ms = 10000);
// A command line longer than a page, for a nearly_full_pipe: "echo WORD".
std::string long_echo_command(const std::string &word);
// Shell code that goes on once the command's parent (the launcher, or the
// host in its call) waits for it, as /proc/$PPID/wchan shows: do_wait. It
// looks again at once, with no sleep in between, since a parent that waits
// stays waiting. A parent that never waits must not keep the test for ever,
// so the loop stops after a number of looks rather than a time: 300,000,
// each a read of wchan by the shell's own builtins (no fork, no clock).
// That is about 6 s of one CPU with dash and 8 s with bash on an x86 server:
// far beyond the microseconds a parent takes to reach its wait, however
// slow or loaded the machine, and still well inside a test's time-out. It
// then writes a line on stdout (see gave_up_waiting) and ends the command
// with status 97, so that the test fails and says why rather than read a
// parent that was not waiting.
extern const char until_the_parent_waits[];
// Shell code that prints the lines of the shell's own /proc/$$/status whose
// names match a case pattern ("SigBlk*|SigIgn*"), as they are before the
// shell has started anything: it is read by the shell's builtins alone, into
// a variable first. dash keeps the mask it was handed until it first forks,
// and then clears it, for itself and for every command it starts; bash keeps
// it. bash takes the file whole: its read builtin seeks back after each
// line, and /proc writes the file anew at each seek, so lines read one by
// one from a file that changed in between (VmRSS a digit longer) come out
// cut.
std::string shells_own_status(const std::string &names);
// Whether a line of out is that of until_the_parent_waits giving up.
bool gave_up_waiting(const std::string &out);
// "" when /proc/<child>/wchan tells where a waiting child sleeps; otherwise
// why not. Probed once per process.
std::string children_wchan_unreadable();
// "" when this process may read /proc/<child>/syscall, which tells where a
// child waits; otherwise why not (a ptrace policy, a /proc without it).
// Probed once per process.
std::string children_syscall_unreadable();
// Whether CI runs the suite (CI=true), whose machine must let the tests see
// what they look for: there a probe that fails fails the test instead of
// skipping it.
bool run_by_ci();
// waitpid with a deadline; returns false (and leaves the child) on time-out.
bool wait_for(pid_t pid, int *status, int timeout_ms);
// One waitpid(-1, WNOHANG) that finds a child within timeout_ms: its pid, or
// -1 (errno ECHILD when there is none at all).
pid_t wait_any(int *status, int timeout_ms);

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

// "exited with 3", "killed by INT", ...
std::string describe_status(int status);
