/* Latency of GET / on one keep-alive connection while something else loads
 * the server: COUNT requests, one every INTERVAL_US microseconds, so the probe
 * itself adds no load to speak of. Prints the median, 99th percentile and
 * maximum in milliseconds. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PORT COUNT INTERVAL_US\n", argv[0]);
    return 2;
  }
  int count = atoi(argv[2]), interval = atoi(argv[3]);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  const char* req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  double* lat = malloc(sizeof(double) * count);
  static char buf[1 << 20];
  for (int i = 0; i < count; ++i) {
    double start = now_ms();
    if (write(fd, req, strlen(req)) < 0) return 1;
    size_t have = 0, want = 0;
    for (;;) {
      ssize_t n = read(fd, buf + have, sizeof buf - have);
      if (n <= 0) return 1;
      have += (size_t)n;
      char* end = memmem(buf, have, "\r\n\r\n", 4);
      if (end && !want) {
        char* len = strstr(buf, "Content-Length: ");
        if (!len) return 1;
        want = (size_t)(end + 4 - buf) + strtoul(len + 16, NULL, 10);
      }
      if (want && have >= want) break;
    }
    lat[i] = now_ms() - start;
    usleep(interval);
  }
  qsort(lat, count, sizeof(double), compare);
  printf("%.2f %.2f %.2f\n", lat[count / 2], lat[count * 99 / 100], lat[count - 1]);
  return 0;
}
