/* Our iconv (built here under other names) against glibc's on random input, UTF-8 and UTF-16 both
   ways. Each call must stop at the same place with the same output. Turning UTF-16 into UTF-8 it must
   also fail for want of room exactly when glibc's does: poppler-cpp retries with a larger buffer only
   then. (Turning UTF-8 into UTF-16 its buffer never runs out.) */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

iconv_t ours_iconv_open(const char* tocode, const char* fromcode);
size_t ours_iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft);
int ours_iconv_close(iconv_t cd);

struct result {
    size_t rc, in_left, out_left;
    int e2big;
    unsigned char out[64];
};

static void convert(size_t (*conv)(iconv_t, char**, size_t*, char**, size_t*), iconv_t cd, const unsigned char* in,
                    size_t n, size_t room, struct result* r) {
    char *ip = (char*)in, *op = (char*)r->out;
    r->in_left = n;
    r->out_left = room;
    errno = 0;
    r->rc = conv(cd, &ip, &r->in_left, &op, &r->out_left);
    r->e2big = r->rc == (size_t)-1 && errno == E2BIG;
}

/* Bytes that start, continue or break UTF-8 sequences, or UTF-16 units with surrogates among them. */
static size_t random_input(int utf16, int big, unsigned char* buf) {
    size_t n = 0, count = (size_t)(rand() % 8);
    for (size_t i = 0; i < count; i++) {
        if (utf16) {
            static const unsigned ranges[][2] = {
                {0x20, 0x7F}, {0x80, 0xD7FF}, {0xD800, 0xDBFF}, {0xDC00, 0xDFFF}, {0xE000, 0xFFFF}};
            int k = rand() % 5;
            unsigned u = ranges[k][0] + (unsigned)rand() % (ranges[k][1] - ranges[k][0] + 1);
            buf[n++] = (unsigned char)(big ? u >> 8 : u & 0xFF);
            buf[n++] = (unsigned char)(big ? u & 0xFF : u >> 8);
        } else {
            static const unsigned ranges[][2] = {{0x20, 0x7F}, {0x80, 0xBF}, {0x80, 0xBF},
                                                 {0xC0, 0xDF}, {0xE0, 0xEF}, {0xF0, 0xFF}};
            int k = rand() % 6;
            buf[n++] = (unsigned char)(ranges[k][0] + (unsigned)rand() % (ranges[k][1] - ranges[k][0] + 1));
        }
    }
    /* Now and then the input ends inside a unit or sequence. */
    if (n > 0 && rand() % 4 == 0) n--;
    return n;
}

int main(void) {
    static const struct {
        const char *to, *from;
        int utf16_in, big, room_matters;
    } pairs[] = {
        {"UTF-16LE", "UTF-8", 0, 0, 0},
        {"UTF-16BE", "UTF-8", 0, 1, 0},
        {"UTF-8", "UTF-16LE", 1, 0, 1},
        {"UTF-8", "UTF-16BE", 1, 1, 1},
    };
    long differences = 0, cases = 0;
    srand(20240229);
    for (size_t p = 0; p < sizeof pairs / sizeof pairs[0]; p++) {
        iconv_t theirs = iconv_open(pairs[p].to, pairs[p].from);
        iconv_t ours = ours_iconv_open(pairs[p].to, pairs[p].from);
        if (theirs == (iconv_t)-1 || ours == (iconv_t)-1) {
            printf("FAILED: cannot open %s from %s\n", pairs[p].to, pairs[p].from);
            return 1;
        }
        for (int i = 0; i < 300000; i++, cases++) {
            unsigned char in[32];
            size_t n = random_input(pairs[p].utf16_in, pairs[p].big, in), room = (size_t)(rand() % 40);
            struct result a, b;
            convert(iconv, theirs, in, n, room, &a);
            convert(ours_iconv, ours, in, n, room, &b);
            int same = a.rc == b.rc && a.in_left == b.in_left && a.out_left == b.out_left &&
                       memcmp(a.out, b.out, room - a.out_left) == 0 && (!pairs[p].room_matters || a.e2big == b.e2big);
            if (!same && differences++ < 10) {
                printf("FAILED: %s from %s, %zu bytes of room, input", pairs[p].to, pairs[p].from, room);
                for (size_t k = 0; k < n; k++) printf(" %02x", in[k]);
                printf(": glibc left %zu in, %zu room%s; ours %zu in, %zu room%s\n", a.in_left, a.out_left,
                       a.e2big ? " (E2BIG)" : "", b.in_left, b.out_left, b.e2big ? " (E2BIG)" : "");
            }
        }
        iconv_close(theirs);
        ours_iconv_close(ours);
    }
    printf("iconv against glibc: %ld cases, %ld differences\n", cases, differences);
    return differences != 0;
}
