/* The floor for the daemon's frame timing: a bare E1.31 sender that sends
 * the same universes at the same frame rate with one sendmmsg call a frame,
 * woken by an absolute clock_nanosleep. Whatever the daemon adds on top of
 * this (threads, hand-offs, locks, copies) shows against it.
 *
 *   e131_floor_sender <destination address|multicast> <universes> <frames a second> <seconds>
 *
 * Universes 1 to N of 512 channels, one packet each, all to the one
 * destination's port 5568; with the address "multicast", each universe to
 * its own group 239.255.<hi>.<lo> as the daemon's multicast universes go.
 * Under a real-time policy the memory is locked first, as the daemon does. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>

#define CHANNELS 512
/* 126 bytes of headers, the last of them the DMX start code, then the channels: 638 bytes. */
#define PACKET (126 + CHANNELS)

/* Writes the high byte first, as E1.31 wants, whatever the host's byte order: 0x1234 becomes 0x12,
   0x34. */
static void put16(uint8_t* p, unsigned v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Fills the parts that stay the same for the whole run; main adds the sequence number at 111 and
   the channel data at 126 for each frame. Bytes not set here stay zero from the memset, the start
   code at 125 among them. */
static void header(uint8_t* p, unsigned universe) {
    static const uint8_t acn[12] = { 'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0 };
    memset(p, 0, 126);
    put16(p, 0x0010);
    memcpy(p + 4, acn, sizeof(acn));
    /* The three length fields carry 0x7 in the top four bits and, below, the bytes from the field
       itself to the packet's end: 638 - 16 = 622 gives 0x726E here, and the later ones give 0x7258
       and 0x720B. */
    put16(p + 16, 0x7000 | (PACKET - 16));
    p[21] = 0x04;
    /* Exactly 16 characters, copied without the terminator, as the field has no room for one. */
    memcpy(p + 22, "floor-sender-cid", 16);
    put16(p + 38, 0x7000 | (PACKET - 38));
    p[43] = 0x02;
    strcpy((char*)p + 44, "floor sender");
    p[108] = 100;
    put16(p + 113, universe);
    put16(p + 115, 0x7000 | (PACKET - 115));
    p[117] = 0x02;
    p[118] = 0xa1;
    put16(p + 121, 1);
    /* 513: the start code counts as a value along with the 512 channels. */
    put16(p + 123, CHANNELS + 1);
}

static long long nanos(const struct timespec* t) {
    return (long long)t->tv_sec * 1000000000LL + t->tv_nsec;
}

/* Compares instead of subtracting, as a long long difference may not fit the int that qsort
   expects. */
static int compare(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <destination address or multicast> <universes> <frames a second> <seconds>\n",
                argv[0]);
        return 2;
    }
    const int universes = atoi(argv[2]);
    const double fps = atof(argv[3]);
    const double seconds = atof(argv[4]);
    /* 63999 is the highest universe E1.31 allows for data. atoi and atof give 0 for text that is
       no number, so that is refused here too. */
    if (universes < 1 || universes > 63999 || fps <= 0 || seconds <= 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    if (sched_getscheduler(0) == SCHED_FIFO || sched_getscheduler(0) == SCHED_RR) {
        /* MCL_FUTURE also covers the arrays allocated below, so page faults don't add to the
           measured times. A failure is reported and the run goes on. */
        if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
            perror("mlockall");
        }
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    const int multicast = strcmp(argv[1], "multicast") == 0;
    struct sockaddr_in* to = calloc((size_t)universes, sizeof(*to));
    uint8_t* packets = calloc((size_t)universes, PACKET);
    struct iovec* iov = calloc((size_t)universes, sizeof(*iov));
    struct mmsghdr* msgs = calloc((size_t)universes, sizeof(*msgs));
    if (!to || !packets || !iov || !msgs) {
        return 1;
    }
    for (int u = 0; u < universes; ++u) {
        to[u].sin_family = AF_INET;
        to[u].sin_port = htons(5568);
        const unsigned universe = (unsigned)u + 1;
        if (multicast) {
            /* The universe becomes the last two bytes of the group: 300 is 0x012C, so
               239.255.1.44. */
            to[u].sin_addr.s_addr = htonl(0xEFFF0000u | universe);
        } else if (inet_pton(AF_INET, argv[1], &to[u].sin_addr) != 1) {
            fprintf(stderr, "bad address %s\n", argv[1]);
            return 2;
        }
        uint8_t* p = packets + (size_t)u * PACKET;
        header(p, universe);
        iov[u].iov_base = p;
        iov[u].iov_len = PACKET;
        /* The messages point into to, iov and packets, so all four arrays must stay in place for
           the whole run. Each frame then changes only two bytes a packet. */
        msgs[u].msg_hdr.msg_name = &to[u];
        msgs[u].msg_hdr.msg_namelen = sizeof(to[u]);
        msgs[u].msg_hdr.msg_iov = &iov[u];
        msgs[u].msg_hdr.msg_iovlen = 1;
    }
    /* 40 frames a second for 5 seconds gives an interval of 25,000,000 ns and 200 frames;
       fractions are cut off. */
    const long long interval = (long long)(1e9 / fps);
    const long long frames = (long long)(seconds * fps);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long long dropped = 0;
    /* The extra element keeps the size above zero when no whole frame fits the time; calloc may
       return null for size zero, which would look like a failure. */
    long long* late = calloc((size_t)frames + 1, sizeof(long long));
    long long* sending = calloc((size_t)frames + 1, sizeof(long long));
    if (!late || !sending) {
        return 1;
    }
    for (long long f = 0; f < frames; ++f) {
        struct timespec woke;
        clock_gettime(CLOCK_MONOTONIC, &woke);
        late[f] = nanos(&woke) - nanos(&next);
        for (int u = 0; u < universes; ++u) {
            uint8_t* p = packets + (size_t)u * PACKET;
            /* The sequence number wraps from 255 to 0. The first channel gets the same value, so
               the data changes as well. */
            p[111] = (uint8_t)f;
            p[126] = (uint8_t)f;
        }
        int done = 0;
        /* sendmmsg may take only some of the messages, so the loop goes on from the first unsent
           one. An interrupted call is repeated; another error gives up the rest of the frame: 600
           of 1,000 sent adds 400 to dropped. */
        while (done < universes) {
            int n = sendmmsg(fd, msgs + done, (unsigned)(universes - done), 0);
            if (n <= 0) {
                if (errno == EINTR) {
                    continue;
                }
                dropped += universes - done;
                break;
            }
            done += n;
        }
        struct timespec sent;
        clock_gettime(CLOCK_MONOTONIC, &sent);
        sending[f] = nanos(&sent) - nanos(&woke);
        /* Steps from the planned time, so lateness does not add up. The carry needs a loop,
           because below one frame a second the interval exceeds a second: at 0.5 it is taken off
           twice. */
        next.tv_nsec += interval;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        /* The deadline is absolute, so sleeping again after a signal does not lengthen the wait. */
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    if (dropped) {
        fprintf(stderr, "%lld packets not sent\n", dropped);
    }
    /* With 200 frames the sorted ticks sit at 1 to 199: p50 reads index 100, p99 index 197 and the
       maximum index 199. A single frame has no tick to report. */
    if (frames > 1) {
        /* The first wake-up is the start, not a tick. */
        qsort(late + 1, (size_t)frames - 1, sizeof(long long), compare);
        qsort(sending, (size_t)frames, sizeof(long long), compare);
        fprintf(stderr,
                "floor sender: wake-up late p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms; send p99 %.3f ms, "
                "max %.3f ms\n",
                late[1 + (frames - 2) / 2] / 1e6, late[1 + (frames - 2) * 9 / 10] / 1e6,
                late[1 + (frames - 2) * 99 / 100] / 1e6, late[frames - 1] / 1e6, sending[(frames - 1) * 99 / 100] / 1e6,
                sending[frames - 1] / 1e6);
    }
    return 0;
}
