/* The yardstick for bench/side_by_side_bench.cc: the sensor-frame pipeline written directly in C
 * with libmosquitto, no script engine, no gateway. What a C developer would write in an afternoon
 * for the 11-byte sensor frame of bench/data/handler_frames.txt:
 *
 *   [0]=0xAA, [1..4]=device number u32 BE, [5..6]=temperature i16 BE /10,
 *   [7..8]=humidity u16 BE /10, [9..10] spare
 *
 * One thread polls the UDP socket and the broker connection. Every wake-up on the UDP socket
 * drains it (recvmmsg, 64 at a time, until it is empty); for each datagram it looks the device
 * number up in the custom-id table ("dev<number>" -> the configured device), formats the point
 * message the way brisklet formats it and publishes it at QoS 0. libmosquitto runs without its own thread, so mosquitto_publish writes to the socket at
 * once; mosquitto_loop_read/write/misc service the connection (CONNACK, keepalive, a write that
 * did not go out whole) from the same poll loop.
 *
 *   reference_pipeline <udp port> <broker host> <broker port> <device table>
 *
 * The device table has one device per line: "<custom id> <project> <table> <device id>"; blank
 * lines and lines starting with # are skipped. Prints "ready" on standard output once the broker
 * accepted the connection; on SIGTERM or SIGINT prints its counters on standard error and ends.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct device {
  uint32_t number; /* the frame's device number: custom id "dev<number>" */
  char id[64];     /* the configured device id, as in the message's "id" */
  char topic[256]; /* data/<project>/<table>/<device id> */
};

static struct device *devices;
static size_t device_count;

static volatile sig_atomic_t stop;
static int connected;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

static void on_connect(struct mosquitto *m, void *obj, int rc) {
  (void)m;
  (void)obj;
  connected = rc == 0;
}

static void on_disconnect(struct mosquitto *m, void *obj, int rc) {
  (void)m;
  (void)obj;
  (void)rc;
  connected = 0;
}

static int by_number(const void *a, const void *b) {
  uint32_t x = ((const struct device *)a)->number, y = ((const struct device *)b)->number;
  return x < y ? -1 : x > y;
}

static int load_devices(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) {
    perror(path);
    return -1;
  }
  char line[512];
  size_t cap = 0;
  while (fgets(line, sizeof line, f)) {
    char cid[128], project[64], table[64], id[64];
    unsigned number;
    char tail;
    if (line[0] == '#' || sscanf(line, "%127s %63s %63s %63s", cid, project, table, id) != 4) continue;
    /* The frame only carries a number; custom ids of another form can never match a frame. */
    if (sscanf(cid, "dev%u%c", &number, &tail) != 1) continue;
    if (device_count == cap) {
      cap = cap ? cap * 2 : 64;
      devices = realloc(devices, cap * sizeof *devices);
      if (!devices) abort();
    }
    struct device *d = &devices[device_count++];
    d->number = number;
    snprintf(d->id, sizeof d->id, "%s", id);
    snprintf(d->topic, sizeof d->topic, "data/%s/%s/%s", project, table, id);
  }
  fclose(f);
  qsort(devices, device_count, sizeof *devices, by_number);
  return 0;
}

static const struct device *find_device(uint32_t number) {
  struct device key;
  key.number = number;
  return bsearch(&key, devices, device_count, sizeof *devices, by_number);
}

/* A value in tenths with one decimal kept ("fixed": 1), written the way brisklet writes numbers:
 * no trailing ".0", no exponent. */
static char *put_tenths(char *p, int tenths) {
  if (tenths < 0) {
    *p++ = '-';
    tenths = -tenths;
  }
  p += sprintf(p, "%d", tenths / 10);
  if (tenths % 10) p += sprintf(p, ".%d", tenths % 10);
  return p;
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static unsigned long long received, published, undecodable, unknown_device, publish_failed;

static void handle_datagram(struct mosquitto *m, const uint8_t *b, size_t n) {
  static const char hex[] = "0123456789abcdef";
  if (n < 9) {
    undecodable++;
    return;
  }
  uint32_t number = (uint32_t)b[1] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 8 | b[4];
  const struct device *d = find_device(number);
  if (!d) {
    unknown_device++;
    return;
  }
  int temp = (int16_t)(b[5] << 8 | b[6]);
  int hum = b[7] << 8 | b[8];

  char raw[2 * 64 + 1];
  if (n > 64) n = 64;
  for (size_t i = 0; i < n; i++) {
    raw[2 * i] = hex[b[i] >> 4];
    raw[2 * i + 1] = hex[b[i] & 15];
  }
  raw[2 * n] = 0;

  char msg[512], t[16], h[16];
  *put_tenths(t, temp) = 0;
  *put_tenths(h, hum) = 0;
  int len = snprintf(msg, sizeof msg,
                     "{\"id\":\"%s\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"hum\":%s,\"ok\":1,\"raw\":\"%s\","
                     "\"temp\":%s},\"time\":%lld,\"fieldTypes\":{}}",
                     d->id, h, raw, t, now_ms());
  if (mosquitto_publish(m, NULL, d->topic, len, msg, 0, false) == MOSQ_ERR_SUCCESS)
    published++;
  else
    publish_failed++;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <udp port> <broker host> <broker port> <device table>\n", argv[0]);
    return 2;
  }
  if (load_devices(argv[4]) != 0) return 1;
  if (device_count == 0) {
    fprintf(stderr, "%s: no device with a custom id dev<number>\n", argv[4]);
    return 1;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal; /* no SA_RESTART: poll() returns with EINTR */
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)atoi(argv[1]));
  if (udp < 0 || bind(udp, (struct sockaddr *)&a, sizeof a) != 0) {
    perror("udp bind");
    return 1;
  }

  mosquitto_lib_init();
  struct mosquitto *m = mosquitto_new(NULL, true, NULL);
  if (!m) {
    fprintf(stderr, "mosquitto_new failed\n");
    return 1;
  }
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  int rc = mosquitto_connect(m, argv[2], atoi(argv[3]), 60);
  if (rc != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "connect %s:%s: %s\n", argv[2], argv[3], mosquitto_strerror(rc));
    return 1;
  }

  enum { BATCH = 64 };
  static uint8_t bufs[BATCH][2048];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  memset(msgs, 0, sizeof msgs);

  int announced = 0;
  time_t next_reconnect = 0;
  while (!stop) {
    struct pollfd p[2];
    int sock = mosquitto_socket(m);
    p[0].fd = udp;
    p[0].events = POLLIN;
    p[1].fd = sock; /* -1 while disconnected: poll skips it */
    p[1].events = POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0);
    p[0].revents = p[1].revents = 0;
    /* Wakes at least once a second for the keepalive and reconnections. */
    if (poll(p, 2, 1000) < 0 && errno != EINTR) {
      perror("poll");
      break;
    }
    if (p[0].revents & POLLIN) {
      /* Drains the socket: a batch per system call until it is empty, so one wake-up takes all
       * that arrived meanwhile. Each publish still writes to the broker on its own (libmosquitto
       * without its thread sends at once). */
      for (;;) {
        for (unsigned i = 0; i < BATCH; i++) {
          iov[i].iov_base = bufs[i];
          iov[i].iov_len = sizeof bufs[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = NULL;
          msgs[i].msg_hdr.msg_namelen = 0;
          msgs[i].msg_hdr.msg_control = NULL;
          msgs[i].msg_hdr.msg_controllen = 0;
          msgs[i].msg_len = 0;
        }
        int n = recvmmsg(udp, msgs, BATCH, MSG_DONTWAIT, NULL);
        if (n <= 0) break; /* EAGAIN: empty */
        for (int i = 0; i < n; i++) {
          received++;
          handle_datagram(m, bufs[i], msgs[i].msg_len);
        }
        if (n < (int)BATCH) break;
      }
    }
    if (sock >= 0) {
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) mosquitto_loop_read(m, 1);
      if ((p[1].revents & POLLOUT) && mosquitto_want_write(m)) mosquitto_loop_write(m, 1);
    }
    mosquitto_loop_misc(m);
    if (connected && !announced) {
      printf("ready\n");
      fflush(stdout);
      announced = 1;
    }
    if (mosquitto_socket(m) < 0 && time(NULL) >= next_reconnect) {
      next_reconnect = time(NULL) + 1;
      mosquitto_reconnect(m);
    }
  }

  fprintf(stderr,
          "received %llu, published %llu, undecodable %llu, unknown device %llu, publish failed %llu\n",
          received, published, undecodable, unknown_device, publish_failed);
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  close(udp);
  return 0;
}
