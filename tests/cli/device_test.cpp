// play and rec on ALSA without sound hardware: an ALSA configuration in a temporary HOME whose
// PCMs are the `file' plugin over the null PCM (raw float32 written to a file, and read from an
// `infile' when capturing). Also the choice of the default device, device names, the
// conversions to and from floats with their clipping, and --no-clobber without a terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sndfile.h>

#include "cli_checks.h"

using namespace tultest;

namespace {

// A temporary HOME with an ALSA configuration:
//   default  file plugin -> out.raw, capturing from in.raw
//   oth      file plugin -> oth.raw
//   other    file plugin -> other.raw
//   mono     one channel only -> mono.raw
//   ints     integer samples only, one channel -> ints.raw, capturing from ints_in.raw
//   stereo   two channels only, nothing kept
//   slow     rates from 4000 Hz only, integer samples, nothing kept
//   broken   opens, but fails once audio is written (its file cannot be created)
// More text can replace the whole configuration.
struct AlsaHome {
  TempDir dir;
  std::string home = dir.file("home");
  explicit AlsaHome(const std::string &config = {}) {
    std::filesystem::create_directories(home);
    write_file(home + "/.asoundrc", config.empty() ? standard() : config);
  }
  std::string file(const std::string &name) const { return dir.file(name); }
  std::string pcm_file(const std::string &id, const std::string &name) const {
    return "pcm." + id + " { type file; slave.pcm \"null\"; file \"" + file(name) +
           "\"; format \"raw\" }\n";
  }
  std::string standard() const {
    return "pcm.!default { type file; slave.pcm \"null\"; file \"" + file("out.raw") +
           "\"; infile \"" + file("in.raw") + "\"; format \"raw\" }\n" + pcm_file("oth", "oth.raw") +
           pcm_file("other", "other.raw") + pcm_file("monofile", "mono.raw") +
           "pcm.mono { type multi; slaves.a { pcm \"monofile\"; channels 1 }\n"
           "  bindings.0 { slave a; channel 0 } }\n"
           "pcm.routed { type route; slave { pcm \"null\"; channels 1 }; ttable.0.0 1 }\n"
           "pcm.ints { type file; slave.pcm \"routed\"; file \"" + file("ints.raw") +
           "\"; infile \"" + file("ints_in.raw") + "\"; format \"raw\" }\n"
           "pcm.stereo { type multi; slaves.a { pcm \"null\"; channels 2 }\n"
           "  bindings.0 { slave a; channel 0 } bindings.1 { slave a; channel 1 } }\n"
           "pcm.slow { type rate; slave { pcm \"null\"; rate 48000 } }\n"
           "pcm.broken { type file; slave.pcm \"null\"; file \"" + file("no/such/dir/x.raw") +
           "\"; format \"raw\" }\n";
  }
  std::vector<std::string> env(const std::vector<std::string> &more = {}) const {
    std::vector<std::string> e{"HOME=" + home, "XDG_CONFIG_HOME=" + home};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
};

// 16-bit stereo at 44100 Hz (the device's own format, so nothing is converted on the way).
void write_wav16(const std::string &path, const std::vector<int16_t> &samples, int channels = 2) {
  Audio a;
  a.rate = 44100;
  a.channels = channels;
  for (int16_t s : samples) a.samples.push_back((int32_t)s * 65536);
  ASSERT_TRUE(write_with_sndfile(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
}

std::vector<int16_t> test_samples(size_t frames) {
  std::vector<int16_t> v;
  const int16_t edges[] = {-32768, -32767, -1, 0, 1, 32766, 32767};
  for (int16_t e : edges) v.push_back(e);
  while (v.size() < frames * 2) v.push_back((int16_t)((v.size() * 7919) % 65536 - 32768));
  v.resize(frames * 2);
  return v;
}


// Runs `play` on a new pseudo-terminal: as the terminal's foreground job, or (`background`)
// as a job of its own beside the foreground one, as a shell runs `play file &`. Returns the
// exit status, or -1 when the program was stopped by a terminal signal (then killed), and
// whether the terminal's mode was as before afterwards.
struct PtyRun {
  int status = -2;
  std::string output;
  bool terminal_restored = false;
};

PtyRun play_on_pty(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   bool background) {
  PtyRun result;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  std::string slave_name = ptsname(master);
  struct termios before;
  std::string exe = std::filesystem::path(TUL_EXE).parent_path().string() + "/play";
  std::vector<std::string> argv{"play"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t leader = fork();
  if (leader == 0) {
    // The session leader plays the shell: its process group owns the terminal.
    setsid();
    int fd = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) _exit(120);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTTOU, SIGTTIN, SIGTSTP, SIGPIPE})
      signal(sig, SIG_DFL);
    pid_t job = fork();
    if (job == 0) {
      if (background) setpgid(0, 0);  // a job of its own, not the foreground one
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
      for (const auto &e : env) putenv(strdup(e.c_str()));
      std::vector<char *> v;
      for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
      v.push_back(nullptr);
      execv(exe.c_str(), v.data());
      _exit(127);
    }
    int st = 0;
    if (waitpid(job, &st, WUNTRACED) < 0) _exit(121);
    if (WIFSTOPPED(st)) {
      kill(job, SIGKILL);
      waitpid(job, &st, 0);
      _exit(122);
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 123);
  }
  // Wait until the terminal exists on the other side, then note its mode.
  int probe = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  bool have_before = probe >= 0 && tcgetattr(probe, &before) == 0;
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    int n = poll(&p, 1, 200);
    if (n > 0) {
      ssize_t k = read(master, buf, sizeof buf);
      if (k > 0) {
        result.output.append(buf, (size_t)k);
        continue;
      }
    }
    int st;
    pid_t done = waitpid(leader, &st, WNOHANG);
    if (done == leader) {
      int code = WIFEXITED(st) ? WEXITSTATUS(st) : 124;
      result.status = code == 122 ? -1 : code;
      break;
    }
  }
  struct termios after;
  if (have_before && tcgetattr(probe, &after) == 0)
    result.terminal_restored = after.c_lflag == before.c_lflag;
  if (probe >= 0) close(probe);
  close(master);
  return result;
}

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"AUDIODEV", "AUDIODRIVER", "TUL_OPTS", "ALSA_CONFIG_PATH"})
      unsetenv(name);
  }
};

// ---------------------------------------------------------------------------
// Playback

TEST_F(Device, PlayWritesTheSamplesAsFloatsInRealTime) {
  AlsaHome alsa;
  const size_t frames = 26460;  // 0.6 s
  std::vector<int16_t> s = test_samples(frames);
  write_wav16(alsa.file("in.wav"), s);
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_tul({alsa.file("in.wav")}, {}, "play", alsa.env());
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> f = read_samples<float>(alsa.file("out.raw"));
  ASSERT_EQ(f.size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(f[i], (float)s[i] / 32768.0f) << i;
  // The null PCM does not block: the device paces itself. What may run ahead of the clock is
  // the ring and the device's own buffer, a fraction of a second.
  EXPECT_GE(elapsed, 0.6 - 0.3);
  EXPECT_FALSE(contains(r.err, "clipped")) << r.err;
}

// A player given several files skips one that cannot be opened, naming it, and plays the rest;
// when none can be opened the run fails.
TEST_F(Device, PlaySkipsAFileThatCannotBeOpened) {
  AlsaHome alsa;
  std::vector<int16_t> s = test_samples(100);
  write_wav16(alsa.file("in.wav"), s);
  RunResult r = run_tul({alsa.file("missing.wav"), alsa.file("in.wav")}, {}, "play", alsa.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "skipping `" + alsa.file("missing.wav") + "'")) << r.err;
  std::vector<float> f = read_samples<float>(alsa.file("out.raw"));
  ASSERT_EQ(f.size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(f[i], (float)s[i] / 32768.0f) << i;
  r = run_tul({alsa.file("missing.wav"), alsa.file("gone.wav")}, {}, "play", alsa.env());
  EXPECT_EQ(r.status, 2) << r.err;
}

TEST_F(Device, FullScaleIsOnePointZeroAndCountsAsClipped) {
  AlsaHome alsa;
  // After vol 2: 20000 doubled clips at full scale (2147483647); 10000 doubled is 20000.
  write_wav16(alsa.file("in.wav"), {20000, -20000, 10000, -10000, 0, 0});
  RunResult r = run_tul({alsa.file("in.wav"), "vol", "2"}, {}, "play", alsa.env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> f = read_samples<float>(alsa.file("out.raw"));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], -1.0f);
  EXPECT_EQ(f[2], 20000.0f / 32768);
  EXPECT_EQ(f[3], -20000.0f / 32768);
  EXPECT_EQ(f[4], 0.0f);
  // The device names itself `alsa' in messages; only full scale counts as a clip there.
  EXPECT_TRUE(contains(r.err, "`alsa' output clipped 1 samples; decrease volume?")) << r.err;
}

TEST_F(Device, DeviceChosenByNameExactMatchFirst) {
  struct Case {
    const char *audiodev;
    const char *written;  // the file of the PCM that got the audio
  };
  const Case cases[] = {
      {"other", "other.raw"},   // exact, although `oth' comes first and begins the name
      {"oth", "oth.raw"},
      {"other2", "oth.raw"},    // no exact match: the first device whose name begins it
      {"default", "out.raw"},
      {"default:x", "out.raw"}, // a name beginning with "default" is the default device
      {"", "out.raw"},          // an empty name names no device: the default is used
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.audiodev);
    AlsaHome alsa;
    write_wav16(alsa.file("in.wav"), test_samples(441));
    RunResult r = run_tul({alsa.file("in.wav")}, {}, "play",
                          alsa.env({std::string("AUDIODEV=") + c.audiodev}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"out.raw", "oth.raw", "other.raw"})
      EXPECT_EQ(file_exists(alsa.file(name)), strcmp(name, c.written) == 0) << name;
    EXPECT_EQ(read_file(alsa.file(c.written)).size(), 441u * 2 * 4);
  }
}

TEST_F(Device, DeviceNamesAreReportedWhileSearching) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(100));
  RunResult r = run_tul({"-V3", alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODEV=other"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "INFO alsa: Found Audio Device \"oth\"")) << r.err;
  EXPECT_TRUE(contains(r.err, "INFO alsa: Found Audio Device \"other\"")) << r.err;
}

// A device that cannot be opened is named, with ALSA's own reason, and not called a file.
TEST_F(Device, UnusableDevicesFailTheOpen) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(100));
  // Named as the driver: the device is opened as it is, without probing first.
  RunResult r = run_tul({alsa.file("in.wav")}, {}, "play",
                        alsa.env({"AUDIODEV=nosuch", "AUDIODRIVER=alsa"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "FAIL formats: can't open audio device `nosuch': Unknown PCM nosuch\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "file")) << r.err;
  // Probing for a default tries the same device name: it is named with the reason.
  r = run_tul({alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODEV=nosuch"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "can't open audio device `nosuch' (named by AUDIODEV): Unknown PCM "
                              "nosuch\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Sorry, there is no default audio device configured")) << r.err;
  // Recording from it: the same words.
  r = run_tul({alsa.file("rec.wav")}, {}, "rec", alsa.env({"AUDIODEV=nosuch", "AUDIODRIVER=alsa"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "can't open audio device `nosuch': Unknown PCM nosuch\n")) << r.err;
  EXPECT_FALSE(file_exists(alsa.file("rec.wav")));
}

// A PCM that ALSA can open but its device hints do not list (as hw:0,0 often is) is usable by
// its name.
TEST_F(Device, UnlistedPcmIsOpenedByName) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(100));
  // ALSA's own plugin syntax: a file plugin written out in the name itself.
  const std::string name = "file:'" + alsa.file("direct.raw") + "',raw";
  RunResult r = run_tul({alsa.file("in.wav")}, {}, "play",
                        alsa.env({"AUDIODEV=" + name, "AUDIODRIVER=alsa"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(alsa.file("direct.raw")).size(), 100u * 2 * 4);
}

TEST_F(Device, DeviceThatFailsWhilePlayingEndsTheRun) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(44100));
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_tul({alsa.file("in.wav")}, {}, "play",
                        alsa.env({"AUDIODEV=broken", "AUDIODRIVER=alsa"}));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "`broken' audio device stopped working")) << r.err;
  EXPECT_FALSE(contains(r.err, "output file")) << r.err;
  EXPECT_LT(elapsed, 3.0);  // the waits for the device give up; nothing hangs
}

TEST_F(Device, StreamTakesTheDevicesChannelCount) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(441));
  RunResult r = run_tul({"-V4", alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODEV=mono"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "audio device did not accept 2 channels. Use 1 channels instead."))
      << r.err;
  EXPECT_EQ(read_file(alsa.file("mono.raw")).size(), 441u * 4);
}

TEST_F(Device, NamedTypeWithoutFileNameIsAPlayer) {
  for (const char *type : {"alsa", "coreaudio"}) {
    SCOPED_TRACE(type);
    AlsaHome alsa;
    std::vector<int16_t> s = test_samples(441);
    write_wav16(alsa.file("in.wav"), s);
    RunResult r = run_tul({alsa.file("in.wav"), "-t", type}, {}, "tul", alsa.env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\rIn:")) << r.err;  // progress is shown for a device
    EXPECT_EQ(r.err.substr(r.err.size() - 6), "Done.\n");
    EXPECT_EQ(read_samples<float>(alsa.file("out.raw")).size(), s.size());
  }
}

// ---------------------------------------------------------------------------
// The default device

TEST_F(Device, NoUsableDevice) {
  AlsaHome alsa("pcm.!default { type hw; card 77 }\n");
  write_wav16(alsa.file("in.wav"), test_samples(100));
  for (const char *program : {"play", "rec"}) {
    SCOPED_TRACE(program);
    std::vector<std::string> args{alsa.file("in.wav")};
    if (strcmp(program, "rec") == 0) args = {alsa.file("rec.wav")};
    RunResult r = run_tul(args, {}, program, alsa.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Sorry, there is no default audio device configured")) << r.err;
    EXPECT_FALSE(file_exists(alsa.file("rec.wav")));
  }
}

TEST_F(Device, AudiodriverIsTakenWithoutProbing) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(100));
  RunResult r = run_tul({"-V4", alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODRIVER=alsa"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "Looking for a default device")) << r.err;

  r = run_tul({"-V4", alsa.file("in.wav")}, {}, "play", alsa.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Looking for a default device: trying format `coreaudio'")) << r.err;

  r = run_tul({alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODRIVER=nosuchdriver"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "missing filename")) << r.err;
}

// ---------------------------------------------------------------------------
// Recording

TEST_F(Device, RecRecordsTheDevicesFloats) {
  AlsaHome alsa;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // float from the device -> 32-bit sample; out-of-range values clip and are counted
  struct Case {
    float in;
    int32_t out;
    bool clip;
  };
  const Case cases[] = {
      {0.5f, 1073741824, false},       {-0.5f, -1073741824, false},
      {1.0f, 2147483647, false},       // exactly full scale is no clip
      {-1.0f, INT32_MIN, false},       {1.5f, 2147483647, true},
      {-1.5f, INT32_MIN, true},        {inf, 2147483647, true},
      {-inf, INT32_MIN, true},         {nan, 0, true},
      {0.0f, 0, false},                {0x1p-20f, 2048, false},
      {-0x1.fffffep-1f, -2147483520, false},
      {0x1.8p-32f, 0, false},          // 0.75 and -1.5 are truncated toward zero
      {-0x1.8p-31f, -1, false},
  };
  std::vector<float> in;
  std::vector<int32_t> expected;
  unsigned clips = 0;
  for (const Case &c : cases) {
    in.push_back(c.in);
    expected.push_back(c.out);
    clips += c.clip;
  }
  write_samples(alsa.file("in.raw"), in);
  const std::string frames = std::to_string(in.size() / 2) + "s";
  RunResult r = run_tul({"-t", "s32", alsa.file("rec.s32"), "trim", "0", frames}, {}, "rec",
                        alsa.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_samples<int32_t>(alsa.file("rec.s32")), expected);
  EXPECT_TRUE(contains(r.err, "`alsa' input clipped " + std::to_string(clips) + " samples"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Done.\n")) << r.err;
}

TEST_F(Device, RecordedFramesNeverShiftChannels) {
  // Frames (k, -k): with a small ring the recorder may drop frames, but only whole ones.
  AlsaHome alsa;
  std::vector<float> in;
  for (int k = 1; k <= 20000; ++k) {
    in.push_back((float)k * 0x1p-16f);
    in.push_back(-(float)k * 0x1p-16f);
  }
  write_samples(alsa.file("in.raw"), in);
  RunResult r = run_tul({"--buffer", "64", "-t", "s32", alsa.file("rec.s32"), "trim", "0",
                         "8000s"},
                        {}, "rec", alsa.env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int32_t> got = read_samples<int32_t>(alsa.file("rec.s32"));
  ASSERT_EQ(got.size(), 16000u);
  int32_t last = 0;
  for (size_t i = 0; i < got.size(); i += 2) {
    ASSERT_EQ(got[i + 1], -got[i]) << "frame " << i / 2;
    ASSERT_GT(got[i], last) << "frame " << i / 2;
    ASSERT_EQ(got[i] % 32768, 0) << "frame " << i / 2;
    last = got[i];
  }
}

// The recording is made at the asked rate and channel count where the device takes them: no
// warnings, nothing converted.
TEST_F(Device, RecRecordsAtTheAskedFormat) {
  AlsaHome alsa;
  std::vector<float> in(800);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (float)((int)(i % 200) - 100) / 128.0f;
  write_samples(alsa.file("in.raw"), in);
  RunResult r = run_tul({"-r", "8000", "-c", "1", "-e", "signed", "-b", "32", alsa.file("rec.wav"),
                         "trim", "0", "0.1"},
                        {}, "rec", alsa.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "WARN")) << r.err;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(alsa.file("rec.wav"), a));
  EXPECT_EQ(a.rate, 8000);
  EXPECT_EQ(a.channels, 1);
  ASSERT_EQ(a.samples.size(), 800u);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(a.samples[i], (int32_t)(in[i] * 32768) * 65536) << i;
}

// A device without floats (as most hw: devices) records 16-bit samples when 16 bits are asked.
TEST_F(Device, RecFromAnIntegerDevice) {
  AlsaHome alsa;
  std::vector<int16_t> in = {-32768, -1, 0, 1, 32767, 12345, -12345, 77};
  while (in.size() < 1600) in.push_back((int16_t)(in.size() * 7919));
  write_samples(alsa.file("ints_in.raw"), in);
  RunResult r = run_tul({"-r", "16000", "-c", "1", "-b", "16", alsa.file("r.wav"), "trim", "0",
                         "1600s"},
                        {}, "rec", alsa.env({"AUDIODEV=ints"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "WARN")) << r.err;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(alsa.file("r.wav"), a));
  EXPECT_EQ(a.rate, 16000);
  EXPECT_EQ(a.channels, 1);
  ASSERT_EQ(a.samples.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(a.samples[i], (int32_t)in[i] * 65536) << i;
}

// What the user asked and the device cannot do is a warning; the file is still made as asked.
TEST_F(Device, RecWarnsOnlyAboutWhatTheDeviceCannotDo) {
  AlsaHome alsa;
  RunResult r = run_tul({"-r", "16000", "-c", "1", alsa.file("r.wav"), "trim", "0", "0.1"}, {},
                        "rec", alsa.env({"AUDIODEV=stereo"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "WARN formats: can't set 1 channels; using 2")) << r.err;
  EXPECT_FALSE(contains(r.err, "sample rate")) << r.err;
  Audio a;
  ASSERT_TRUE(read_with_sndfile(alsa.file("r.wav"), a));
  EXPECT_EQ(a.rate, 16000);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.samples.size(), 1600u);
}

// Playing: the file's own rate and channels where the device takes them, the nearest where it
// does not; the -V3 description of the device shows what is used.
TEST_F(Device, PlayNegotiatesWithTheDevice) {
  AlsaHome alsa;
  Audio in;
  in.rate = 1000;
  in.channels = 1;
  in.samples.assign(500, 0);
  // Well below full scale, so that resampling does not clip.
  for (size_t i = 0; i < 500; ++i) in.samples[i] = (int32_t)((i * 7919) % 16384 - 8192) * 65536;
  ASSERT_TRUE(write_with_sndfile(alsa.file("in.wav"), in, SF_FORMAT_WAV | SF_FORMAT_PCM_16));

  // The default device takes 1000 Hz mono as it is: the samples arrive unchanged.
  RunResult r = run_tul({"-V3", alsa.file("in.wav")}, {}, "play", alsa.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Output File    : 'default' (alsa)\nChannels       : 1\n"
                              "Sample Rate    : 1000\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "effects chain: rate")) << r.err;
  std::vector<float> f = read_samples<float>(alsa.file("out.raw"));
  ASSERT_EQ(f.size(), 500u);
  for (size_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i], (float)in.samples[i] / 2147483648.0f) << i;

  // From 4000 Hz on only, integers only: the nearest rate, a duration kept in the description.
  r = run_tul({"-V3", alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODEV=slow"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Output File    : 'slow' (alsa)\nChannels       : 1\n"
                              "Sample Rate    : 4000\nPrecision      : 16-bit\n"
                              "Duration       : 00:00:00.50 = 2000 samples"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Sample Encoding: 16-bit Signed Integer PCM")) << r.err;
  EXPECT_TRUE(contains(r.err, "effects chain: rate")) << r.err;
  EXPECT_FALSE(contains(r.err, "WARN")) << r.err;

  // Two channels only: the chain makes them.
  r = run_tul({"-V3", alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODEV=stereo"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Output File    : 'stereo' (alsa)\nChannels       : 2\n"
                              "Sample Rate    : 1000\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "effects chain: channels")) << r.err;
}

// A 16-bit file on an integer device goes out as its 16-bit samples, exactly.
TEST_F(Device, PlayOnAnIntegerDeviceSends16BitSamples) {
  AlsaHome alsa;
  std::vector<int16_t> s = test_samples(441);
  std::vector<int16_t> mono(s.begin(), s.begin() + 441);
  write_wav16(alsa.file("in.wav"), mono, 1);
  RunResult r = run_tul({alsa.file("in.wav")}, {}, "play", alsa.env({"AUDIODEV=ints"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_samples<int16_t>(alsa.file("ints.raw")), mono);
  EXPECT_FALSE(contains(r.err, "clipped")) << r.err;
}

// ---------------------------------------------------------------------------
// A terminal

TEST_F(Device, PlayInTheForegroundOfATerminalIsInteractive) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(441));
  PtyRun r = play_on_pty({"-V4", alsa.file("in.wav")}, alsa.env(), false);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "automatically entering interactive mode")) << r.output;
  EXPECT_TRUE(r.terminal_restored);
  EXPECT_EQ(read_samples<float>(alsa.file("out.raw")).size(), 441u * 2);
}

// `play file &`: a background job that touched the terminal's mode would be stopped.
TEST_F(Device, PlayInTheBackgroundLeavesTheTerminalAlone) {
  AlsaHome alsa;
  write_wav16(alsa.file("in.wav"), test_samples(441));
  for (const char *option : {"-V4", "--interactive"}) {
    SCOPED_TRACE(option);
    PtyRun r = play_on_pty({option, alsa.file("in.wav")}, alsa.env(), true);
    ASSERT_EQ(r.status, 0) << r.output;  // -1: stopped by the terminal
    EXPECT_FALSE(contains(r.output, "entering interactive mode")) << r.output;
    EXPECT_TRUE(r.terminal_restored);
    EXPECT_EQ(read_samples<float>(alsa.file("out.raw")).size(), 441u * 2);
    if (strcmp(option, "--interactive") == 0) {
      EXPECT_TRUE(contains(r.output, "not in the terminal's foreground; interactive mode is off"))
          << r.output;
    }
  }
}

// ---------------------------------------------------------------------------
// --no-clobber without a terminal

TEST_F(Device, NoClobberWithoutATerminalRefuses) {
  TempDir t;
  write_wav16(t.file("in.wav"), test_samples(100));
  write_file(t.file("out.wav"), "keep me");
  RunResult r = run_tul({"--no-clobber", t.file("in.wav"), t.file("out.wav")}, "y\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(t.file("out.wav")), "keep me");
  EXPECT_TRUE(contains(r.err, "Output file `" + t.file("out.wav") + "' already exists")) << r.err;
  EXPECT_TRUE(contains(r.err, "permission to overwrite `" + t.file("out.wav") + "' denied"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "(y/n)")) << r.err;

  // Without it the file is replaced, with a report.
  r = run_tul({"-V3", t.file("in.wav"), t.file("out.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Overwriting `" + t.file("out.wav") + "'")) << r.err;
  EXPECT_NE(read_file(t.file("out.wav")), "keep me");
}

}  // namespace
