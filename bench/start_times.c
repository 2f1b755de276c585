/* Start-up times of commands, measured interleaved: one run of each command
 * in turn, RUNS rounds, standard output and error to /dev/null. Prints for
 * each command its median and minimum wall time in milliseconds, one line
 * each, in the order given.
 * Usage: start_times RUNS COMMAND [ARGS...] [-- COMMAND [ARGS...]]... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s RUNS COMMAND [ARGS...] [-- COMMAND [ARGS...]]...\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  char** commands[32];
  int count = 0;
  commands[count++] = argv + 2;
  for (int i = 2; i < argc && count < 32; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      commands[count++] = argv + i + 1;
    }
  }
  double* times = malloc(sizeof(double) * (size_t)runs * (size_t)count);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int round = -5; round < runs; ++round) {  /* five rounds to warm the caches, not counted */
    for (int c = 0; c < count; ++c) {
      double start = now_ms();
      pid_t pid;
      if (posix_spawn(&pid, commands[c][0], &actions, NULL, commands[c], environ) != 0) return 1;
      int status;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
      if (round >= 0) times[c * runs + round] = now_ms() - start;
    }
  }
  for (int c = 0; c < count; ++c) {
    qsort(times + c * runs, (size_t)runs, sizeof(double), compare);
    printf("%.3f %.3f\n", times[c * runs + runs / 2], times[c * runs]);
  }
  return 0;
}
