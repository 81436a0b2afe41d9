// borv-test-env: CTest starts every test of the suite through this program, so that each
// runs in an environment of its own whatever session the suite is run from.
//
//   borv-test-env [--name=TEST] [--own-program-folder] [NAME=VALUE]... -- COMMAND [ARG]...
//
// The command gets a fresh HOME, XDG_RUNTIME_DIR and TMPDIR in a folder of its own, no session
// bus (DBUS_SESSION_BUS_ADDRESS=disabled:, so that nothing autolaunches one), no display, the
// C.UTF-8 locale and the self-contained ALSA configuration of tests/support/alsa.conf. Of the
// caller's environment only PATH, USER, LOGNAME and the knobs BORV_*, GTEST_* and the
// sanitizers' *SAN_OPTIONS pass. The test's own variables win: the NAME=VALUE arguments, and
// the variables that BORV_TEST_OWN names (a comma-separated list; tests/CMakeLists.txt sets it
// from a test's ENVIRONMENT property).
//
// --own-program-folder runs COMMAND from a link (or a copy) of it in the test's folder, so
// that what a program writes beside itself (the preview's scratch file) is the test's own and
// such tests may run at once.
//
// It is the subreaper of everything the command starts: what is still running once the
// command has ended is named, ended by its PID and fails the test. The folder is removed
// afterwards, or kept and named when the test failed and BORV_KEEP_FAILED=1.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef BORV_TEST_ALSA_CONF
#error "BORV_TEST_ALSA_CONF names tests/support/alsa.conf"
#endif

extern char** environ;

static const char* const kPassed[] = {"PATH", "USER", "LOGNAME"};
static const char* const kPassedPrefixes[] = {"BORV_",  "GTEST_", "ASAN_", "LSAN_",
                                              "UBSAN_", "TSAN_",  "MSAN_"};

static void Fail(const char* what) {
  fprintf(stderr, "borv-test-env: %s: %s\n", what, strerror(errno));
  exit(125);
}

static bool NameIs(const char* entry, const char* name) {
  const size_t n = strlen(name);
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Whether `entry` (NAME=VALUE) sets one of the comma-separated names of `list`.
static bool Listed(const char* entry, const char* list) {
  const char* eq = strchr(entry, '=');
  if (!list || !eq) return false;
  const size_t n = (size_t)(eq - entry);
  for (const char* p = list; *p;) {
    const char* end = strchrnul(p, ',');
    if ((size_t)(end - p) == n && strncmp(p, entry, n) == 0) return true;
    p = *end ? end + 1 : end;
  }
  return false;
}

static bool Passes(const char* entry) {
  for (size_t i = 0; i < sizeof kPassed / sizeof *kPassed; ++i)
    if (NameIs(entry, kPassed[i])) return true;
  for (size_t i = 0; i < sizeof kPassedPrefixes / sizeof *kPassedPrefixes; ++i)
    if (strncmp(entry, kPassedPrefixes[i], strlen(kPassedPrefixes[i])) == 0) return true;
  return false;
}

// The new environment, its entries in `env` (at most `capacity` - 1 of them).
struct TEnv {
  char** entries;
  size_t count, capacity;
};

static void Put(struct TEnv* env, const char* entry) {
  const char* eq = strchr(entry, '=');
  const size_t n = eq ? (size_t)(eq - entry) + 1 : strlen(entry);
  for (size_t i = 0; i < env->count; ++i)
    if (strncmp(env->entries[i], entry, n) == 0) {
      env->entries[i] = (char*)entry;
      return;
    }
  if (env->count + 1 >= env->capacity) {
    env->capacity = env->capacity * 2 + 16;
    env->entries = realloc(env->entries, env->capacity * sizeof *env->entries);
    if (!env->entries) Fail("realloc");
  }
  env->entries[env->count++] = (char*)entry;
  env->entries[env->count] = NULL;
}

static bool Has(const struct TEnv* env, const char* name) {
  for (size_t i = 0; i < env->count; ++i)
    if (NameIs(env->entries[i], name)) return true;
  return false;
}

static void Default(struct TEnv* env, const char* name, const char* value) {
  if (Has(env, name)) return;
  char* entry;
  if (asprintf(&entry, "%s=%s", name, value) < 0) Fail("asprintf");
  Put(env, entry);
}

static char* Join(const char* folder, const char* name) {
  char* path;
  if (asprintf(&path, "%s/%s", folder, name) < 0) Fail("asprintf");
  return path;
}

static int RemoveOne(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  if (type == FTW_DP) return rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
  return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Folders a test left without write or search permission must not stop the removal.
static int OpenUp(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)ftw;
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

static void Remove(const char* folder) {
  nftw(folder, OpenUp, 16, FTW_PHYS | FTW_MOUNT);
  if (nftw(folder, RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
    fprintf(stderr, "borv-test-env: could not remove all of %s: %s\n", folder, strerror(errno));
}

// The live children of this process (those it is the subreaper of included), up to `max`.
static size_t Children(pid_t* pids, size_t max) {
  size_t count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const pid_t self = getpid();
  for (struct dirent* d; (d = readdir(proc)) && count < max;) {
    char* end;
    const long pid = strtol(d->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    char path[64], line[1024];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) continue;
    const size_t got = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[got] = '\0';
    // After the last ')': the state, then the parent's PID. A zombie has ended already.
    const char* after = strrchr(line, ')');
    char state;
    long ppid;
    if (after && sscanf(after + 1, " %c %ld", &state, &ppid) == 2 && ppid == self && state != 'Z')
      pids[count++] = (pid_t)pid;
  }
  closedir(proc);
  return count;
}

static void Reap(void) {
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
}

static void Pause(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, NULL);
}

static void Describe(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
  FILE* f = fopen(path, "re");
  size_t got = f ? fread(text, 1, sizeof text - 1, f) : 0;
  if (f) fclose(f);
  for (size_t i = 0; i + 1 < got; ++i)
    if (text[i] == '\0') text[i] = ' ';
  text[got] = '\0';
  if (got == 0) {
    // A process that is ending has no command line any more; its name outlives it a little.
    snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
    f = fopen(path, "re");
    got = f ? fread(text + 1, 1, sizeof text - 3, f) : 0;
    if (f) fclose(f);
    while (got > 0 && text[got] == '\n') --got;
    if (got > 0) {
      text[0] = '[';
      text[got + 1] = ']';
      text[got + 2] = '\0';
    } else {
      snprintf(text, sizeof text, "(ended meanwhile)");
    }
  }
  fprintf(stderr, "borv-test-env: left running by the test: %d %s\n", (int)pid, text);
}

// Ends what the test left behind: first a grace of a second for what is ending already (a
// parent-death signal on its way), then SIGTERM and, 2 s later, SIGKILL. Children of those
// come back here as their parents end. True when something was left running.
static bool EndLeftovers(void) {
  enum { kMax = 256 };
  pid_t pids[kMax];
  bool left = false;
  for (int round = 0; round < 50; ++round) {
    Reap();
    size_t n = Children(pids, kMax);
    for (int ms = 0; n > 0 && ms < 1000 && !left; ms += 20) {
      Pause(20);
      Reap();
      n = Children(pids, kMax);
    }
    if (n == 0) return left;
    left = true;
    for (size_t i = 0; i < n; ++i) {
      Describe(pids[i]);
      kill(pids[i], SIGTERM);
    }
    for (int ms = 0; ms < 2000 && Children(pids, kMax) > 0; ms += 20) {
      Pause(20);
      Reap();
    }
    n = Children(pids, kMax);
    for (size_t i = 0; i < n; ++i) kill(pids[i], SIGKILL);
    Pause(20);
  }
  return left;
}

// A hard link to `program` in FOLDER/bin, or a copy where the two lie on different file
// systems; the kernel names the link in /proc/self/exe, where the program finds its folder.
static char* OwnCopy(const char* program, const char* folder) {
  char* bin = Join(folder, "bin");
  if (mkdir(bin, 0755) != 0) Fail("mkdir");
  const char* slash = strrchr(program, '/');
  char* own = Join(bin, slash ? slash + 1 : program);
  if (link(program, own) == 0) return own;
  FILE* in = fopen(program, "rb");
  FILE* out = in ? fopen(own, "wb") : NULL;
  if (!out) Fail(program);
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
    if (fwrite(buffer, 1, n, out) != n) Fail(own);
  if (ferror(in) || fclose(out) != 0 || chmod(own, 0755) != 0) Fail(own);
  fclose(in);
  return own;
}

static volatile sig_atomic_t gChild = 0;

static void Forward(int sig) {
  if (gChild > 0) kill(gChild, sig);
}

int main(int argc, char** argv) {
  const char* name = "test";
  int first = 1;
  bool ownFolder = false;
  for (; first < argc && strcmp(argv[first], "--") != 0; ++first) {
    if (strncmp(argv[first], "--name=", 7) == 0) name = argv[first] + 7;
    if (strcmp(argv[first], "--own-program-folder") == 0) ownFolder = true;
  }
  const int own_end = first;
  if (first + 1 >= argc) {
    fprintf(stderr, "usage: borv-test-env [--name=TEST] [--own-program-folder] [NAME=VALUE]... -- "
                    "COMMAND [ARG]...\n");
    return 2;
  }
  char** command = argv + first + 1;
  for (char** a = command; *a; ++a)
    if (strncmp(*a, "--gtest_filter=", 15) == 0) name = *a + 15;

  // A short path: sockets of servers that tests start go under it, and a socket's path has
  // room for 107 bytes.
  char pattern[] = "/tmp/borv-test.XXXXXX";
  char* folder = mkdtemp(pattern);
  if (!folder) Fail("mkdtemp");
  char* home = Join(folder, "home");
  char* runtime = Join(folder, "run");
  char* tmp = Join(folder, "tmp");
  if (mkdir(home, 0700) != 0 || mkdir(runtime, 0700) != 0 || mkdir(tmp, 0700) != 0) Fail("mkdir");
  // TMPDIR stands in for /tmp: a test that drops to another user (a file of someone else's
  // on a full disk) must still reach its folders there.
  if (chmod(folder, 0755) != 0 || chmod(tmp, 01777) != 0) Fail("chmod");
  if (ownFolder) command[0] = OwnCopy(command[0], folder);

  struct TEnv env = {NULL, 0, 0};
  Put(&env, "BORV_TEST_ENV=1");
  const char* own = getenv("BORV_TEST_OWN");
  for (char** e = environ; *e; ++e)
    if (!NameIs(*e, "BORV_TEST_OWN") && (Passes(*e) || Listed(*e, own))) Put(&env, *e);
  for (int i = 1; i < own_end; ++i)
    if (strncmp(argv[i], "--name=", 7) != 0 && strchr(argv[i], '=')) Put(&env, argv[i]);
  Default(&env, "HOME", home);
  Default(&env, "XDG_RUNTIME_DIR", runtime);
  Default(&env, "TMPDIR", tmp);
  Default(&env, "DBUS_SESSION_BUS_ADDRESS", "disabled:");
  Default(&env, "LANG", "C.UTF-8");
  Default(&env, "ALSA_CONFIG_PATH", BORV_TEST_ALSA_CONF);
  Default(&env, "PATH", "/usr/local/bin:/usr/bin:/bin");

  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) Fail("prctl");
  struct sigaction forward = {0};
  forward.sa_handler = Forward;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGTERM, &forward, NULL);
  sigaction(SIGINT, &forward, NULL);
  sigaction(SIGHUP, &forward, NULL);

  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    environ = env.entries;
    execvp(command[0], command);
    fprintf(stderr, "borv-test-env: %s: %s\n", command[0], strerror(errno));
    _exit(127);
  }
  gChild = child;
  // Orphans that come back here are reaped as they end, so that a test sees a process it
  // has ended as gone.
  int status = 0;
  for (;;) {
    int got_status;
    const pid_t got = waitpid(-1, &got_status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("waitpid");
    if (got == child) {
      status = got_status;
      break;
    }
  }
  gChild = 0;

  const bool left = EndLeftovers();
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !left;
  const char* keep = getenv("BORV_KEEP_FAILED");
  if (!passed && keep && strcmp(keep, "1") == 0)
    fprintf(stderr, "borv-test-env: kept the files of the failed %s in %s\n", name, folder);
  else
    Remove(folder);

  if (WIFSIGNALED(status)) {
    // Ended by a signal, as CTest should see it.
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  if (left && WEXITSTATUS(status) == 0) return 1;
  return WEXITSTATUS(status);
}
