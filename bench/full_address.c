/* Fresh requests from an address that holds many connections already: IDLE
 * keep-alive connections, each left open after one answer, and SLOW ones
 * that send their heads a byte a second, all from 127.0.0.1. Then REQUESTS
 * fresh GET /health requests from 127.0.0.1, one after the other, each on a
 * new connection; the slow ones go on sending meanwhile.
 *
 *   full_address PORT IDLE SLOW REQUESTS
 *
 * Prints one line: the median, 99th percentile and maximum time from
 * connecting to a fresh request's whole answer in milliseconds, and how many
 * were answered 200 (one that is not within 10 s counts as 10 s). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in server = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (connect(fd, (struct sockaddr*)&server, sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads one answer with a Content-Length body; its status, or 0 when none
 * came whole within `timeout_ms`. */
static int read_answer(int fd, double timeout_ms) {
  static char answer[65536];
  size_t have = 0;
  const double give_up = now_ms() + timeout_ms;
  for (;;) {
    answer[have] = '\0';
    const char* end = strstr(answer, "\r\n\r\n");
    if (end != NULL) {
      const char* length = strcasestr(answer, "\r\nContent-Length:");
      const size_t body = length != NULL && length < end ? strtoul(length + 17, NULL, 10) : 0;
      if (have >= (size_t)(end + 4 - answer) + body) return atoi(answer + 9);
    }
    const double left = give_up - now_ms();
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (left <= 0 || poll(&p, 1, (int)left + 1) != 1) return 0;
    const ssize_t n = read(fd, answer + have, sizeof answer - 1 - have);
    if (n <= 0) return 0;
    have += (size_t)n;
  }
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s PORT IDLE SLOW REQUESTS\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]), idle = atoi(argv[2]), slow = atoi(argv[3]), requests = atoi(argv[4]);
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const char* get = "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < idle; ++i) {
    const int fd = connect_to(port);
    if (fd < 0 || write(fd, get, strlen(get)) != (ssize_t)strlen(get) || read_answer(fd, 10000) != 200) {
      fprintf(stderr, "idle connection %d: no answer\n", i);
      return 1;
    }
  }
  int* slow_fds = calloc((size_t)slow + 1, sizeof(int));
  const char* half = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int i = 0; i < slow; ++i) {
    slow_fds[i] = connect_to(port);
    if (slow_fds[i] >= 0) send(slow_fds[i], half, strlen(half), MSG_NOSIGNAL);
  }

  const char* health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  double* took = calloc((size_t)requests + 1, sizeof(double));
  int answered = 0;
  double next_byte = now_ms() + 1000;
  for (int i = 0; i < requests; ++i) {
    if (now_ms() >= next_byte) {
      for (int s = 0; s < slow; ++s) {
        if (slow_fds[s] >= 0) send(slow_fds[s], "x", 1, MSG_NOSIGNAL);
      }
      next_byte += 1000;
    }
    const double start = now_ms();
    const int fd = connect_to(port);
    const int status = fd >= 0 && write(fd, health, strlen(health)) == (ssize_t)strlen(health)
                           ? read_answer(fd, 10000)
                           : 0;
    took[i] = status == 200 ? now_ms() - start : 10000;
    answered += status == 200;
    if (fd >= 0) close(fd);
    usleep(20000);
  }
  qsort(took, (size_t)requests, sizeof(double), compare);
  printf("%.3f %.3f %.3f %d\n", took[requests / 2], took[requests * 99 / 100], took[requests - 1], answered);
  return 0;
}
