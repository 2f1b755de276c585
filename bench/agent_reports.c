/* Agents reporting to the dashboard, each on a keep-alive connection of its
 * own, as `tavrix-usb agent` does.
 *
 *   agent_reports PORT TOKEN steady SECONDS [SKIP]
 *     Five agents (the five hosts that may report), each reporting once a
 *     second, staggered by 200 ms. The laptop's agent alternates between two
 *     device lists, so every second its host's devices change and every
 *     cached snapshot is rebuilt; the other four send identical heartbeats.
 *     With SKIP, the first SKIP hosts of that list (laptop, laptop-wsl2, ...)
 *     are left to real agents. Prints the median, 99th percentile and
 *     maximum time to a report's answer in milliseconds, and the number of
 *     reports.
 *
 *   agent_reports PORT TOKEN flood COUNT
 *     COUNT reports back to back, the hosts in turn, each with a device list
 *     of another length (0 to 23 devices), so the stored reports keep
 *     changing size, and a GET /state after every tenth, so the snapshot is
 *     rebuilt from them. Every answer must be 200. */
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

enum { AGENTS = 5 };
static const char* hosts[AGENTS] = {"laptop", "laptop-wsl2", "azure-vm", "azure-wsl2", "workcell-rpi-001"};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void sleep_until(double ms) {
  double left = ms - now_ms();
  if (left > 0) usleep((useconds_t)(left * 1000));
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int connect_to(int port) {
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

/* The request of one report of `host` with `devices` devices; `variant`
 * changes their names. */
static int build_request(char* out, size_t size, const char* token, const char* host, int devices, int variant) {
  static char body[65536];
  int n = snprintf(body, sizeof body, "{\"host_id\":\"%s\",\"interval_ms\":1000,\"devices\":[", host);
  for (int i = 0; i < devices; ++i) {
    n += snprintf(body + n, sizeof body - n,
                  "%s{\"vid\":%d,\"pid\":%d,\"name\":\"Bench device %d.%d\",\"serial\":\"SN%04d\","
                  "\"class\":\"CDC serial\",\"bus_id\":\"1-1.%d\",\"mounted_on\":null}",
                  i ? "," : "", 0x1000 + i, 0x2000 + i, i, variant, i, i % 7 + 1);
  }
  n += snprintf(body + n, sizeof body - n, "]}");
  return snprintf(out, size,
                  "POST /agents/report HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                  "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                  token, n, body);
}

/* Sends one request and reads its answer; exits unless it is a 200. */
static void exchange(int fd, const char* request, int length) {
  static char buf[1 << 20];
  if (write(fd, request, length) != length) {
    perror("write");
    exit(1);
  }
  size_t have = 0, want = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) {
      fprintf(stderr, "connection closed\n");
      exit(1);
    }
    have += (size_t)n;
    buf[have] = '\0';
    char* end = strstr(buf, "\r\n\r\n");
    if (end && !want) {
      char* len = strstr(buf, "Content-Length: ");
      if (!len) exit(1);
      want = (size_t)(end + 4 - buf) + strtoul(len + 16, NULL, 10);
    }
    if (want && have >= want) break;
  }
  if (strncmp(buf, "HTTP/1.1 200", 12) != 0) {
    fprintf(stderr, "answered: %.200s\n", buf);
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s PORT TOKEN steady SECONDS [SKIP] | PORT TOKEN flood COUNT\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const char* token = argv[2];
  const int amount = atoi(argv[4]);
  static char request[1 << 17];
  int fds[AGENTS];
  for (int a = 0; a < AGENTS; ++a) fds[a] = connect_to(port);

  if (strcmp(argv[3], "flood") == 0) {
    for (int i = 0; i < amount; ++i) {
      const int a = i % AGENTS;
      const int length = build_request(request, sizeof request, token, hosts[a], (i / AGENTS) % 24, i);
      exchange(fds[a], request, length);
      if (i % 10 == 9) {
        static const char state[] = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        exchange(fds[a], state, sizeof state - 1);
      }
    }
    return 0;
  }

  const int skip = argc > 5 ? atoi(argv[5]) : 0;
  if (skip < 0 || skip >= AGENTS) {
    fprintf(stderr, "SKIP must leave at least one of the %d hosts\n", AGENTS);
    return 2;
  }
  const int per_second = AGENTS - skip, count = amount * per_second;
  double* latency = malloc(sizeof(double) * count);
  const double start = now_ms() + 100;
  for (int i = 0; i < count; ++i) {
    const int second = i / per_second, a = skip + i % per_second;
    sleep_until(start + second * 1000.0 + a * 200.0);
    const int variant = a == 0 ? second % 2 : 0;
    const int length = build_request(request, sizeof request, token, hosts[a], 8, variant);
    const double sent = now_ms();
    exchange(fds[a], request, length);
    latency[i] = now_ms() - sent;
  }
  qsort(latency, count, sizeof(double), compare);
  printf("%.3f %.3f %.3f %d\n", latency[count / 2], latency[count * 99 / 100], latency[count - 1], count);
  return 0;
}
