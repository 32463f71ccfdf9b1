/* Ill-formed input stops a conversion with EILSEQ and input that ends inside a character with EINVAL,
   as glibc's iconv does, so poppler-cpp gives the same text on Windows as on Linux. */
#include "iconv.h"

#include <errno.h>
#include <string.h>

enum encoding { UTF8, UTF16LE, UTF16BE };

struct conversion {
    enum encoding from, to;
};

/* The pairs supported. iconv_open hands out a pointer to one of these entries as the descriptor,
   so nothing is allocated and iconv_close has nothing to free. */
static const struct conversion conversions[] = {
    {UTF8, UTF16LE},
    {UTF8, UTF16BE},
    {UTF16LE, UTF8},
    {UTF16BE, UTF8},
};

/* Ignores ASCII case in a only, so b must be given in capitals. The last test is true only if both
   strings ended together: "utf-8" matches "UTF-8", but "UTF-8//IGNORE" does not. */
static int same_name(const char* a, const char* b) {
    for (; *a && *b; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? (char)(*a - 'a' + 'A') : *a;
        if (x != *b) return 0;
    }
    return *a == *b;
}

/* Plain "UTF-16" is not accepted, as it leaves the byte order open. */
static int encoding_of(const char* name) {
    if (same_name(name, "UTF-8") || same_name(name, "UTF8")) return UTF8;
    if (same_name(name, "UTF-16LE")) return UTF16LE;
    if (same_name(name, "UTF-16BE")) return UTF16BE;
    return -1;
}

iconv_t iconv_open(const char* tocode, const char* fromcode) {
    int to = encoding_of(tocode), from = encoding_of(fromcode);
    for (size_t i = 0; i < sizeof conversions / sizeof conversions[0]; i++) {
        /* An unknown name is -1, which equals no entry, so it ends in EINVAL like an unsupported
           pair. */
        if ((int)conversions[i].from == from && (int)conversions[i].to == to) return (iconv_t)&conversions[i];
    }
    errno = EINVAL;
    return (iconv_t)-1;
}

int iconv_close(iconv_t cd) {
    (void)cd;
    return 0;
}

/* The bytes of the code point at s, 0 if the input ends inside it, -1 if it is ill-formed. The
   second byte's range rules out overlong forms, surrogates and values past U+10FFFF. */
static int read_utf8(const unsigned char* s, size_t n, unsigned long* cp) {
    unsigned char c = s[0], lo = 0x80, hi = 0xBF;
    int len;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    /* C0 and C1 are left out, since they could only begin overlong forms. */
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        *cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        *cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        *cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < len; i++) {
        /* Tested byte by byte, so a bad byte is reported ahead of a missing one: E0 B8 at the end
           gives 0, but E0 80 gives -1. */
        if ((size_t)i >= n) return 0;
        if (s[i] < lo || s[i] > hi) return -1;
        *cp = (*cp << 6) | (s[i] & 0x3F);
        /* The narrowed range holds for the second byte only. */
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

static int read_utf16(const unsigned char* s, size_t n, int big, unsigned long* cp) {
    if (n < 2) return 0;
    unsigned long u = big ? (unsigned long)(s[0] << 8 | s[1]) : (unsigned long)(s[1] << 8 | s[0]);
    /* A low surrogate cannot come first. */
    if (u >= 0xDC00 && u <= 0xDFFF) return -1;
    if (u < 0xD800 || u > 0xDBFF) {
        *cp = u;
        return 2;
    }
    /* A high surrogate at the end of the input is incomplete, not ill-formed: the other half may
       come with the next call. */
    if (n < 4) return 0;
    /* D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. */
    unsigned long v = big ? (unsigned long)(s[2] << 8 | s[3]) : (unsigned long)(s[3] << 8 | s[2]);
    if (v < 0xDC00 || v > 0xDFFF) return -1;
    *cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
    return 4;
}

/* Needs room for 4 bytes in out. E9 takes two: C0 | 3 = C3, then 80 | 29 = A9. */
static int write_utf8(unsigned long cp, unsigned char* out) {
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | cp >> 6);
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | cp >> 12);
        out[1] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (unsigned char)(0xF0 | cp >> 18);
    out[1] = (unsigned char)(0x80 | (cp >> 12 & 0x3F));
    out[2] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
    out[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

static void put16(unsigned long u, int big, unsigned char* out) {
    out[big ? 0 : 1] = (unsigned char)(u >> 8);
    out[big ? 1 : 0] = (unsigned char)(u & 0xFF);
}

static int write_utf16(unsigned long cp, int big, unsigned char* out) {
    if (cp < 0x10000) {
        put16(cp, big, out);
        return 2;
    }
    /* Leaves 20 bits, ten for each half: 1F600 becomes F600, whose top bits 3D give D83D and low
       bits 200 give DE00. */
    cp -= 0x10000;
    put16(0xD800 | cp >> 10, big, out);
    put16(0xDC00 | (cp & 0x3FF), big, out + 2);
    return 4;
}

/* Whole characters only: on an error the pointers stop before the character that caused it. */
size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
    /* No state is kept between calls: after EINVAL the caller must pass the unread bytes again,
       followed by more input. A byte order mark is converted like any other character. */
    const struct conversion* c = (const struct conversion*)cd;
    if (cd == (iconv_t)-1 || cd == NULL) {
        errno = EBADF;
        return (size_t)-1;
    }
    /* No shift state to reset or flush. */
    if (inbuf == NULL || *inbuf == NULL) return 0;
    while (*inbytesleft > 0) {
        const unsigned char* in = (const unsigned char*)*inbuf;
        unsigned long cp = 0;
        int used =
            c->from == UTF8 ? read_utf8(in, *inbytesleft, &cp) : read_utf16(in, *inbytesleft, c->from == UTF16BE, &cp);
        if (used <= 0) {
            errno = used == 0 ? EINVAL : EILSEQ;
            return (size_t)-1;
        }
        /* Encoded here first, so a character that does not fit leaves the output untouched; after
           E2BIG the caller can go on with a larger buffer from the same place. */
        unsigned char bytes[4];
        int len = c->to == UTF8 ? write_utf8(cp, bytes) : write_utf16(cp, c->to == UTF16BE, bytes);
        if ((size_t)len > *outbytesleft) {
            errno = E2BIG;
            return (size_t)-1;
        }
        memcpy(*outbuf, bytes, (size_t)len);
        *outbuf += len;
        *outbytesleft -= (size_t)len;
        *inbuf += used;
        *inbytesleft -= (size_t)used;
    }
    /* The count of characters converted irreversibly, which is none, as nothing is substituted. */
    return 0;
}
