// Opening input names: files, the output of a `|command' (run by /bin/sh) and URLs (fetched
// by wget without a shell), with the standard-I/O buffers the format layer gives its streams
// and the children behind pipes, which are waited for when their stream closes.
#define TUL_MODULE "formats"
#include "tul_i.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Standard-I/O streams the layer opened: their buffers and the children feeding pipes.

struct stream_extra {
  FILE *fp;
  char *buffer;  // the stdio buffer, freed after the stream is closed
  pid_t pid;     // child writing into fp, or 0
  bool reaped;
  int status;
};

stream_extra *extras;
size_t extras_count;

stream_extra *find_extra(FILE *fp) {
  for (size_t i = 0; i < extras_count; ++i)
    if (extras[i].fp == fp) return &extras[i];
  return nullptr;
}

stream_extra *get_extra(FILE *fp) {
  if (stream_extra *x = find_extra(fp)) return x;
  extras = (stream_extra *)tli_realloc(extras, (extras_count + 1) * sizeof *extras);
  extras[extras_count] = stream_extra{fp, nullptr, 0, false, 0};
  return &extras[extras_count++];
}

void drop_extra(stream_extra *x) {
  tli_free(x->buffer);
  *x = extras[--extras_count];
}

int wait_child(stream_extra *x) {
  if (!x->reaped) {
    int status = 0;
    pid_t r;
    do r = waitpid(x->pid, &status, 0);
    while (r < 0 && errno == EINTR);
    x->reaped = true;
    x->status = r < 0 ? 0 : status;  // not ours to wait for (SIGCHLD ignored): assume success
  }
  return x->status;
}

bool child_failed(int status, tul_io_kind_t kind, char *why, size_t why_size) {
  const char *who = kind == TUL_IO_URL ? "wget" : "command";
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return false;
    if (why) snprintf(why, why_size, "%s exited with status %d", who, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // An interrupt from the terminal reaches us too, and a broken pipe means we stopped
    // reading: neither is the child's own failure.
    if (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGPIPE) return false;
    if (why) snprintf(why, why_size, "%s was killed by signal %d", who, WTERMSIG(status));
  } else {
    return false;
  }
  return true;
}

// Starts argv with its standard output on a new pipe and returns the pipe's reading end.
// The child gets default signal dispositions and an empty signal mask, whatever ours are.
FILE *spawn_reader(const char *program, const char *const argv[], bool search_path, bool stdin_null) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (stdin_null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  char *const *args = const_cast<char *const *>(argv);
  const int rc = search_path ? posix_spawnp(&pid, program, &actions, &attr, args, environ)
                             : posix_spawn(&pid, program, &actions, &attr, args, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    return nullptr;
  }
  FILE *fp = fdopen(fds[0], "rb");
  if (!fp) {
    const int e = errno;
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = e;
    return nullptr;
  }
  stream_extra *x = get_extra(fp);
  x->pid = pid;
  return fp;
}

bool is_url(const char *name) {
  return tli_strncasecmp(name, "http:", 5) == 0 || tli_strncasecmp(name, "https:", 6) == 0 ||
         tli_strncasecmp(name, "ftp:", 4) == 0;
}

}  // namespace

bool tli_child_ended_badly(FILE *fp, tul_io_kind_t kind, char *why, size_t why_size) {
  stream_extra *x = find_extra(fp);
  if (!x || !x->pid || !feof(fp)) return false;
  return child_failed(wait_child(x), kind, why, why_size);
}

int tli_set_stream_buffer(FILE *fp, size_t size) {
  if (size == 0) size = BUFSIZ;
  char *buf = (char *)tli_malloc(size);
  if (setvbuf(fp, buf, _IOFBF, size) != 0) {
    tli_free(buf);
    return -1;
  }
  stream_extra *x = get_extra(fp);
  tli_free(x->buffer);
  x->buffer = buf;
  return 0;
}

bool tli_is_regular_file(FILE *fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
}

FILE *tli_xfopen(const char *name, const char *mode, unsigned flags, tul_io_kind_t *io_kind) {
  *io_kind = TUL_IO_FILE;
  if (!(flags & TLI_OPEN_LITERAL)) {
    if (name[0] == '|') {
      *io_kind = TUL_IO_PIPE;
      const char *argv[] = {"sh", "-c", name + 1, nullptr};
      return spawn_reader("/bin/sh", argv, false, false);
    }
    if (is_url(name)) {
      // No shell sees the URL; "--" keeps it from being taken as an option.
      *io_kind = TUL_IO_URL;
      const char *argv[] = {"wget", "--quiet", "--output-document=-", "--check-certificate=on", "--", name, nullptr};
      return spawn_reader("wget", argv, true, true);
    }
  }
  char m[16];
  snprintf(m, sizeof m, "%se", mode);  // close-on-exec: children never inherit our files
  return fopen(name, m);
}

int tli_xfclose(FILE *fp, tul_io_kind_t io_kind, char *why, size_t why_size) {
  stream_extra *x = find_extra(fp);
  const bool at_eof = feof(fp);
  int result = 0;
  if (fclose(fp) != 0) {
    if (why) snprintf(why, why_size, "%s", strerror(errno));
    result = -1;
  }
  if (x) {
    if (x->pid) {
      const int status = wait_child(x);
      if (at_eof && child_failed(status, io_kind, why, why_size)) result = -1;
    }
    drop_extra(x);
  }
  return result;
}
