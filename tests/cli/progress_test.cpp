// The status line and level meters on standard error, Ctrl-C (skip, and twice to stop) and
// SIGTERM with real signals, interactive mode and the overwrite question through a
// pseudo-terminal, with the terminal left as it was found.
//
// Playback goes to an ALSA configuration in a temporary HOME: the default PCM is the `file'
// plugin over the null PCM, which the device layer paces in real time, so that signals can be
// sent while a file is still playing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "cli_checks.h"
#include "riff.h"

using namespace tultest;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A 16-bit WAV of `frames` frames, every channel a square wave of +-amplitude, or constant
// `value` when square is false.
void write_wav(const std::string &path, size_t frames, int channels, int amplitude,
               bool square = true) {
  Audio a;
  a.rate = 44100;
  a.channels = channels;
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      a.samples.push_back((int32_t)((square && (i & 1) ? -amplitude : amplitude) * 65536));
  ASSERT_TRUE(write_with_sndfile(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
}

// The status lines: the texts after each carriage return, the last one without its newline.
std::vector<std::string> status_lines(const std::string &err) {
  std::vector<std::string> lines;
  for (size_t at = err.find('\r'); at != std::string::npos;) {
    size_t next = err.find_first_of("\r\n", at + 1);
    lines.push_back(err.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next == std::string::npos ? next : err.find('\r', next);
  }
  return lines;
}

// An ALSA set-up without sound hardware, for one test.
struct AlsaHome {
  TempDir dir;
  std::string home = dir.file("home");
  std::string out = dir.file("out.raw");
  AlsaHome() {
    std::filesystem::create_directories(home);
    write_file(home + "/.asoundrc", "pcm.!default { type file; slave.pcm \"null\"; file \"" + out +
                                        "\"; format \"raw\" }\n");
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home};
  }
};

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"AUDIODEV", "AUDIODRIVER", "TUL_OPTS", "ALSA_CONFIG_PATH"})
      unsetenv(name);
  }
};

// Playing through the device handler, which a build without the ALSA library leaves out.
class DeviceProgress : public Progress {
 protected:
  void SetUp() override {
    Progress::SetUp();
    if (!have_format("alsa")) GTEST_SKIP() << "no audio device handler in this build";
  }
};

std::string exe_for(const std::string &argv0) {
  std::string exe = TUL_EXE;
  if (argv0 == "tul") return exe;
  return std::filesystem::path(exe).parent_path().string() + "/" + argv0;
}

[[noreturn]] void exec_child(const std::vector<std::string> &args,
                             const std::vector<std::string> &env, const std::string &argv0) {
  for (const auto &e : env) putenv(strdup(e.c_str()));
  std::string exe = exe_for(argv0);
  std::vector<char *> v{const_cast<char *>(argv0.c_str())};
  for (const auto &a : args) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  // A test run started in the background inherits ignored SIGINT and SIGQUIT; the program
  // under test must see them as a user at a terminal would.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  execv(exe.c_str(), v.data());
  _exit(127);
}

// Reads what is available on fd into `text` for up to `timeout` seconds, until `wanted`
// appears after position `from` (or, with an empty `wanted`, until the end of the data).
bool read_until(int fd, std::string &text, const std::string &wanted, double timeout,
                size_t from = 0) {
  auto start = clock_type::now();
  for (;;) {
    if (!wanted.empty() && text.find(wanted, from) != std::string::npos) return true;
    double left = timeout - seconds_since(start);
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, (int)(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) return wanted.empty();
    text.append(buf, (size_t)k);
  }
}

// tul running in the background with its standard error captured; standard input is empty.
struct Background {
  pid_t pid = -1;
  int err_fd = -1;
  std::string err;
  clock_type::time_point started = clock_type::now();

  Background(const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::string &argv0 = "tul") {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(p[1], 2);
      close(p[0]);
      close(p[1]);
      exec_child(args, env, argv0);
    }
    close(p[1]);
    err_fd = p[0];
  }
  ~Background() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (err_fd >= 0) close(err_fd);
  }
  bool wait_for(const std::string &text, size_t from = 0) {
    return read_until(err_fd, err, text, 8.0, from);
  }
  void signal(int sig) { kill(pid, sig); }
  int finish() {
    read_until(err_fd, err, "", 10.0);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// tul on a pseudo-terminal: standard input, output and error are the terminal. The test keeps
// the terminal's slave side open to look at its settings during and after the run.
struct OnTerminal {
  pid_t pid = -1;
  int master = -1;
  int slave = -1;
  std::string out;
  struct termios before {};

  OnTerminal(const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::string &argv0 = "tul") {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    tcgetattr(slave, &before);
    pid = fork();
    if (pid == 0) {
      close(master);
      if (login_tty(slave) != 0) _exit(126);
      exec_child(args, env, argv0);
    }
  }
  ~OnTerminal() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  bool wait_for(const std::string &text, size_t from = 0) {
    return read_until(master, out, text, 8.0, from);
  }
  void type(const std::string &keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }
  struct termios now() const {
    struct termios t {};
    tcgetattr(slave, &t);
    return t;
  }
  int finish() {
    int st = 0;
    auto start = clock_type::now();
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (seconds_since(start) > 10) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        break;
      }
      read_until(master, out, "\x01never", 0.05);
    }
    read_until(master, out, "\x01never", 0.1);  // whatever is left
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

::testing::AssertionResult same_settings(const struct termios &a, const struct termios &b) {
  if (a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
      a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "terminal settings changed: lflag " << std::hex
                                       << a.c_lflag << " -> " << b.c_lflag;
}

// ---------------------------------------------------------------------------
// The status line

TEST_F(Progress, StatusLineHasTheExactFormatAndEndsWithANewline) {
  TempDir t;
  write_wav(t.file("in.wav"), 44100, 2, 32767);
  RunResult r = run_tul({"-S", t.file("in.wav"), t.file("out.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = status_lines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  // Before anything was read: nothing done, the whole second left, empty meters.
  EXPECT_EQ(lines.front(), "In:0.00% 00:00:00.00 [00:00:01.00] Out:0     [      |      ]        "
                           "Clip:0    ");
  // A peak within 1 dB of full scale shows '!' on both meters, and 0.0 dB of headroom.
  EXPECT_EQ(lines.back(), "In:100%  00:00:01.00 [00:00:00.00] Out:44.1k [!=====|=====!] Hd:0.0 "
                          "Clip:0    ");
  EXPECT_TRUE(contains(r.err, lines.back() + "\n"));
  EXPECT_EQ(count_of(r.err, "\n" + std::string("Done.\n")), 1u);
  EXPECT_EQ(r.err.substr(r.err.size() - 6), "Done.\n");
}

TEST_F(Progress, MetersAndHeadroomFollowThePeak) {
  // amplitude (16-bit) -> meters of a mono input (both meters show it) and headroom text
  struct Case {
    int amplitude;
    const char *meters;
    const char *headroom;
  };
  const Case cases[] = {
      {0, "[      |      ]", "      "},          // silence: empty meters, no headroom text
      {32767, "[!=====|=====!]", "Hd:0.0"},     // within 1 dB of full scale
      {23198, "[======|======]", "Hd:2.9"},     // -2.99999 dB
      {19460, "[-=====|=====-]", "Hd:4.5"},     // -4.526 dB
      {16384, "[ =====|===== ]", "      "},     // -6.02 dB: beyond the 6 dB of headroom shown
      {3277, "[    -=|=-    ]", "      "},     // -19.9995 dB
      {328, "[      |      ]", "      "},       // -40 dB: below the lowest level
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.amplitude);
    TempDir t;
    write_wav(t.file("in.wav"), 8820, 1, c.amplitude);
    RunResult r = run_tul({"-S", t.file("in.wav"), "-b", "32", t.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = status_lines(r.err);
    ASSERT_GE(lines.size(), 2u);
    // Every line after the first shows either this peak or, when no audio came since the
    // line before, empty meters.
    bool seen = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string &line = lines[i];
      size_t at = line.find(" [", line.find("Out:"));
      ASSERT_NE(at, std::string::npos) << line;
      std::string meters = line.substr(at + 1, 15);
      EXPECT_TRUE(meters == c.meters || meters == "[      |      ]") << line;
      seen = seen || meters == c.meters;
    }
    EXPECT_TRUE(seen) << r.err;
    // The lowest headroom is held, so the closing line shows it.
    EXPECT_EQ(lines.back().substr(lines.back().rfind("] ") + 2, 6), c.headroom) << lines.back();
  }
}

TEST_F(Progress, UnknownLengthShowsNoPercentageAndNoTimeLeft) {
  TempDir t;
  std::string pcm(2 * 4410, '\x10');
  RunResult r = run_tul({"-S", "-t", "s16", "-r", "44100", "-c", "1", "-", t.file("out.wav")}, pcm);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = status_lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 45), "In:0.00% 00:00:00.10 [00:00:00.00] Out:4.41k ")
      << lines.back();
}

TEST_F(Progress, ClipCountIncludesTheEffectsClipping) {
  TempDir t;
  // 100 samples at 20000 and 100 at 10000: doubled, the first hundred clip.
  Audio a;
  a.rate = 44100;
  a.channels = 1;
  for (int i = 0; i < 200; ++i) a.samples.push_back((i < 100 ? 20000 : 10000) * 65536);
  ASSERT_TRUE(write_with_sndfile(t.file("in.wav"), a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  RunResult r = run_tul({"-S", t.file("in.wav"), t.file("out.s32"), "vol", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = status_lines(r.err);
  ASSERT_FALSE(lines.empty());
  const std::string end = " Clip:100  ";
  ASSERT_GE(lines.back().size(), end.size());
  EXPECT_EQ(lines.back().substr(lines.back().size() - end.size()), end);
}

TEST_F(Progress, QuietWritesNothing) {
  TempDir t;
  write_wav(t.file("in.wav"), 4410, 2, 32767);
  RunResult r = run_tul({"-q", t.file("in.wav"), t.file("out.wav")});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(DeviceProgress, AtMostTenLinesASecond) {
  AlsaHome alsa;
  write_wav(alsa.dir.file("in.wav"), 26460, 2, 1000);  // 0.6 s
  auto start = clock_type::now();
  RunResult r = run_tul({alsa.dir.file("in.wav")}, {}, "play", alsa.env());
  double elapsed = seconds_since(start);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = status_lines(r.err).size();
  EXPECT_GE(lines, 3u);  // the display moves while the audio plays
  EXPECT_LE((double)lines, elapsed * 10 + 2) << elapsed;
  EXPECT_EQ(count_of(r.err, "\nDone.\n"), 1u);
}

// ---------------------------------------------------------------------------
// Ctrl-C and SIGTERM

struct TwoInputs {
  AlsaHome alsa;
  std::string a = alsa.dir.file("a.wav"), b = alsa.dir.file("b.wav");
  TwoInputs(size_t frames_a, size_t frames_b) {
    write_wav(a, frames_a, 2, 1000, false);
    write_wav(b, frames_b, 2, 2000, false);
  }
  std::vector<float> played() const {
    return read_samples<float>(alsa.out);
  }
};

TEST_F(DeviceProgress, CtrlCSkipsToTheNextInput) {
  TwoInputs in(176400, 8820);  // 4 s, then 0.2 s
  Background p({in.a, in.b}, in.alsa.env(), "play");
  ASSERT_TRUE(p.wait_for("In:")) << p.err;
  p.signal(SIGINT);
  EXPECT_EQ(p.finish(), 0) << p.err;
  EXPECT_LT(seconds_since(p.started), 3.0);  // well before the inputs would end
  EXPECT_TRUE(contains(p.err, "\nSkipped (Ctrl-C twice to quit).\n")) << p.err;
  EXPECT_EQ(p.err.substr(p.err.size() - 6), "Done.\n") << p.err;
  // All of b was played, after at most part of a (the signal may come before any of a
  // has reached the device).
  std::vector<float> f = in.played();
  ASSERT_GE(f.size(), 8820u * 2);
  EXPECT_LT(f.size(), (176400u + 8820u) * 2);
  for (size_t i = f.size() - 8820 * 2; i < f.size(); ++i) ASSERT_EQ(f[i], 2000.0f / 32768) << i;
  if (f.size() > 8820u * 2) {
    EXPECT_EQ(f[0], 1000.0f / 32768);
  }
}

TEST_F(DeviceProgress, CtrlCInTheLastInputEndsWithSkipped) {
  TwoInputs in(4410, 176400);  // 0.1 s, then 4 s
  Background p({in.a, in.b}, in.alsa.env(), "play");
  ASSERT_TRUE(p.wait_for("b.wav")) << p.err;
  ASSERT_TRUE(p.wait_for("In:", p.err.find("b.wav"))) << p.err;
  p.signal(SIGINT);
  EXPECT_EQ(p.finish(), 0) << p.err;
  EXPECT_LT(seconds_since(p.started), 3.0);  // well before the inputs would end
  EXPECT_EQ(p.err.substr(p.err.size() - 9), "Skipped.\n") << p.err;
}

TEST_F(DeviceProgress, TwoCtrlCsWithinASecondAbort) {
  TwoInputs in(176400, 176400);
  Background p({in.a, in.b}, in.alsa.env(), "play");
  ASSERT_TRUE(p.wait_for("In:")) << p.err;
  p.signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.signal(SIGINT);
  EXPECT_EQ(p.finish(), 128 + SIGINT) << p.err;  // files of known length were cut short
  EXPECT_LT(seconds_since(p.started), 3.0);  // well before the inputs would end
  EXPECT_EQ(p.err.substr(p.err.size() - 9), "Aborted.\n") << p.err;
  EXPECT_EQ(count_of(p.err, "Aborted."), 1u) << p.err;
  EXPECT_EQ(count_of(p.err, "Skipped (Ctrl-C twice to quit)."), 1u) << p.err;  // the first one
}

TEST_F(DeviceProgress, CtrlCWithOneInputAndSigtermStopAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TwoInputs in(176400, 176400);
    // One input to a device named by its type only: a player with one input.
    std::vector<std::string> args = sig == SIGINT ? std::vector<std::string>{in.a, "-t", "alsa"}
                                                  : std::vector<std::string>{in.a, in.b};
    Background p(args, in.alsa.env(), sig == SIGINT ? "tul" : "play");
    ASSERT_TRUE(p.wait_for("In:")) << p.err;
    p.signal(sig);
    EXPECT_EQ(p.finish(), 128 + sig) << p.err;
    EXPECT_LT(seconds_since(p.started), 3.0);  // well before the inputs would end
    EXPECT_EQ(p.err.substr(p.err.size() - 9), "Aborted.\n") << p.err;
    EXPECT_FALSE(contains(p.err, "Skipped")) << p.err;
  }
}

// A conversion of an input of known length (a WAV header read from a pipe that the test
// feeds) ended by a signal keeps a valid output, says so and fails with 128 + the signal.
TEST_F(Progress, SignalledConversionIsFinalisedAndFails) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir t;
    const std::string fifo = t.file("in.wav"), out = t.file("out.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Background p({"-S", fifo, out}, {}, "tul");
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint32_t frames = 1000000, sent = 20000;  // the header promises far more than is sent
    std::string data = "RIFF" + le32(36 + frames * 2) + "WAVE" +
                       chunk("fmt ", fmt16(1, 1, 8000, 2, 16)) + "data" + le32(frames * 2) +
                       pcm16(std::vector<int16_t>(sent, 1000));
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    ASSERT_TRUE(p.wait_for("In:")) << p.err;
    p.signal(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);  // the read in progress ends
    EXPECT_EQ(p.finish(), 128 + sig) << p.err;
    EXPECT_TRUE(contains(p.err, "WARN tul: Aborted.\n")) << p.err;
    // What was read before the signal, under a header that gives its true length.
    Audio a;
    ASSERT_TRUE(read_with_sndfile(out, a));
    EXPECT_LE(a.samples.size(), sent);
    const std::string bytes = read_file(out);
    ASSERT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(bytes.substr(40, 4), le32((uint32_t)a.samples.size() * 2));
    EXPECT_EQ(bytes.size(), 44 + a.samples.size() * 2);
  }
}

// A recording from a device has no other end than a signal: that is a normal end.
TEST_F(Progress, SignalEndsARecordingNormally) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    AlsaHome alsa;
    Background p({alsa.dir.file("rec.wav")}, alsa.env(), "rec");
    ASSERT_TRUE(p.wait_for("In:")) << p.err;
    p.signal(sig);
    EXPECT_EQ(p.finish(), 0) << p.err;
    EXPECT_FALSE(contains(p.err, "WARN tul: Aborted.")) << p.err;
    Audio a;
    EXPECT_TRUE(read_with_sndfile(alsa.dir.file("rec.wav"), a));
  }
}

// ---------------------------------------------------------------------------
// Interactive mode and the terminal

TEST_F(DeviceProgress, PlayerOnATerminalReadsKeysAndRestoresTheTerminal) {
  AlsaHome alsa;
  write_wav(alsa.dir.file("in.wav"), 44100, 2, 1000);
  OnTerminal term({alsa.dir.file("in.wav")}, alsa.env(), "play");
  ASSERT_TRUE(term.wait_for("In:")) << term.out;
  struct termios during = term.now();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(during.c_cc[VMIN], 0);
  term.type("xv");
  EXPECT_TRUE(term.wait_for("\a")) << term.out;  // v rings the bell
  EXPECT_EQ(term.finish(), 0) << term.out;
  EXPECT_TRUE(same_settings(term.before, term.now()));
  EXPECT_EQ(count_of(term.out, "\a"), 1u);
}

TEST_F(DeviceProgress, TerminalIsRestoredWhenTheRunIsStopped) {
  // SIGTERM and SIGHUP end the run early (the output finalised); SIGQUIT ends the process.
  for (int sig : {SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(sig);
    AlsaHome alsa;
    write_wav(alsa.dir.file("in.wav"), 88200, 2, 1000);
    OnTerminal term({alsa.dir.file("in.wav")}, alsa.env(), "play");
    ASSERT_TRUE(term.wait_for("In:")) << term.out;
    ASSERT_EQ(term.now().c_lflag & ICANON, 0u);
    kill(term.pid, sig);
    int status = term.finish();
    EXPECT_EQ(status, 128 + sig) << term.out;
    EXPECT_EQ(contains(term.out, "Aborted."), sig != SIGQUIT) << term.out;
    EXPECT_TRUE(same_settings(term.before, term.now()));
  }
}

TEST_F(Progress, InteractiveNeedsATerminal) {
  TempDir t;
  write_wav(t.file("in.wav"), 441, 1, 1000);
  RunResult r = run_tul({"--interactive", t.file("in.wav"), t.file("out.wav")});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.err, "Standard input has to be a terminal for interactive mode")) << r.err;
}

// ---------------------------------------------------------------------------
// The overwrite question (--no-clobber) on a terminal

TEST_F(Progress, OverwriteQuestionOnATerminal) {
  struct Case {
    std::vector<std::string> answers;  // typed after each question
    int status;
    bool overwritten;
  };
  const Case cases[] = {
      {{"yes\n"}, 0, true},
      {{"x\n", "Y\n"}, 0, true},  // anything else asks again
      {{"n\n"}, 2, false},
      {{"\x04"}, 2, false},  // end of input refuses
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answers[0]);
    TempDir t;
    write_wav(t.file("in.wav"), 441, 1, 1000);
    write_file(t.file("out.wav"), "keep me");
    OnTerminal term({"--no-clobber", t.file("in.wav"), t.file("out.wav")}, {});
    std::string question = "tul: overwrite `" + t.file("out.wav") + "' (y/n)? ";
    size_t from = 0;
    for (const std::string &answer : c.answers) {
      ASSERT_TRUE(term.wait_for(question, from)) << term.out;
      from = term.out.find(question, from) + question.size();
      // The question is asked in the terminal's normal line mode, with echo.
      EXPECT_NE(term.now().c_lflag & ICANON, 0u);
      term.type(answer);
    }
    EXPECT_EQ(term.finish(), c.status) << term.out;
    EXPECT_EQ(count_of(term.out, question), c.answers.size()) << term.out;
    EXPECT_TRUE(contains(term.out, "Output file `" + t.file("out.wav") + "' already exists"));
    EXPECT_EQ(read_file(t.file("out.wav")) != "keep me", c.overwritten);
    EXPECT_TRUE(same_settings(term.before, term.now()));
  }
}

TEST_F(Progress, QuestionDuringInteractiveModeIsAskedInLineMode) {
  TempDir t;
  write_wav(t.file("in.wav"), 8820, 1, 1000);  // 0.2 s: two numbered files of 0.1 s
  write_file(t.file("out002.wav"), "keep me");
  OnTerminal term({"--interactive", "--no-clobber", t.file("in.wav"), t.file("out.wav"), "trim",
                   "0", "0.1", ":", "newfile", ":", "restart"},
                  {});
  ASSERT_TRUE(term.wait_for("overwrite `" + t.file("out002.wav") + "' (y/n)? ")) << term.out;
  EXPECT_NE(term.now().c_lflag & (ICANON | ECHO), 0u);
  term.type("y\n");
  EXPECT_TRUE(term.wait_for("y\r\n"));  // echoed
  EXPECT_EQ(term.finish(), 0) << term.out;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(t.file("out002.wav"), a));
  EXPECT_EQ(a.samples.size(), 4410u);
  EXPECT_TRUE(same_settings(term.before, term.now()));
}

}  // namespace
