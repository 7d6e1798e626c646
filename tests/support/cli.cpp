/*
 * Runs programs for the tests and handles their files. A child process gets three pipes as its
 * standard streams, and the parent feeds its input and collects both outputs in a single poll
 * loop, so neither side can block the other when a pipe fills. Once both outputs reach their end,
 * the child is waited for and its status recorded. The public run functions and the program lookup
 * all go through this one routine.
 */
#include "cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tultest {

static RunResult run_argv(const std::string &exe, const std::vector<std::string> &argv,
                          const std::string &input, const std::vector<std::string> &env) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of the input's write end too, or it would never see the end of
    // its own standard input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    // Started from a background job, the test inherits ignored SIGINT and SIGQUIT; the
    // program under test gets the dispositions a user's shell would give it.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    if (exe.find('/') != std::string::npos)
      execv(exe.c_str(), v.data());
    else
      execvp(exe.c_str(), v.data());
    // Reached only when exec fails; 127 is also what a shell returns for a command it cannot find.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit without reading all its input; the write then fails with EPIPE instead of
  // killing the test process. The setting stays in force after the call.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // Poll promises room for some bytes, not for the whole remaining input, so a blocking write
    // could stall the loop while the child waits for its output to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    int io = -1, ie = -1, ii = -1;
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; io = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; ie = n++; }
    if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; ii = n++; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tests for any event, not just POLLIN: a hang-up must also lead to the read that returns 0
    // and closes this stream.
    if (io >= 0 && fds[io].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k > 0) r.out.append(buf, k); else out_open = false;
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, k); else err_open = false;
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in[1], input.data() + written, input.size() - written);
      if (k > 0) written += k;
      // Any other error, such as a closed reader, counts as finished, so the rest of the input is
      // dropped.
      if (k < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) { close(in[1]); in[1] = -1; }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child ended by SIGTERM (15) gives 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult run_tul(const std::vector<std::string> &args, const std::string &input,
                  const std::string &argv0, const std::vector<std::string> &env) {
  std::string exe = TUL_EXE;
  if (argv0 != "tul") {
    // The links are looked up in the directory that holds the main executable.
    std::string dir = std::filesystem::path(exe).parent_path().string();
    exe = dir + "/" + argv0;
  }
  std::vector<std::string> v{argv0};
  v.insert(v.end(), args.begin(), args.end());
  return run_argv(exe, v, input, env);
}

RunResult run_program(const std::vector<std::string> &argv, const std::string &input) {
  return run_argv(argv.at(0), argv, input, {});
}

TempDir::TempDir() {
  const char *base = getenv("TUL_TEST_TMP");
  std::string b = base && *base ? base : "/tmp";
  std::filesystem::create_directories(b);
  std::string templ = b + "/tul-test-XXXXXX";
  std::vector<char> t(templ.begin(), templ.end());
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  t.push_back(0);
  if (mkdtemp(t.data())) path = t.data();
}

TempDir::~TempDir() {
  // With an error code the removal does not throw on file system errors, which a destructor must
  // not let out.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), (std::streamsize)data.size());
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool have_program(const std::string &name) {
  RunResult r = run_argv("sh", {"sh", "-c", "command -v " + name}, {}, {});
  return r.status == 0;
}

}  // namespace tultest
