/* MD5 (RFC 1321) of a byte string as 32 lower-case hex digits: the name of a plug-in's
 * installed directory is the MD5 of its bundle id. Neither libzip nor Lua offers a digest, and
 * this is the only one the engine needs, so it stays a small self-contained routine. */
#include "plugins/engine/plugin_engine.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct md5_state {
    uint32_t h[4];
    uint32_t k[64];
} md5_state;

static const unsigned char md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static uint32_t rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> (32u - n)); }

static void md5_block(md5_state* s, const unsigned char* block)
{
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = (uint32_t)block[i * 4] | ((uint32_t)block[i * 4 + 1] << 8) | ((uint32_t)block[i * 4 + 2] << 16)
            | ((uint32_t)block[i * 4 + 3] << 24);
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        f += a + s->k[i] + m[g];
        a = d;
        d = c;
        c = b;
        b += rotl32(f, md5_shift[i / 16][i % 4]);
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
}

void plugin_md5_hex(const void* data, size_t size, char out[33])
{
    md5_state s = {{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, {0}};
    /* The round constants are the integer parts of |sin(i + 1)| * 2^32; computing them keeps
     * a table of 64 hand-typed numbers out of the source. */
    for (int i = 0; i < 64; ++i)
        s.k[i] = (uint32_t)(fabs(sin((double)(i + 1))) * 4294967296.0);

    const unsigned char* p = (const unsigned char*)data;
    size_t left = size;
    while (left >= 64) {
        md5_block(&s, p);
        p += 64;
        left -= 64;
    }
    unsigned char tail[128];
    memset(tail, 0, sizeof tail);
    if (left)
        memcpy(tail, p, left);
    tail[left] = 0x80;
    size_t tail_len = left < 56 ? 64 : 128;
    uint64_t bits = (uint64_t)size * 8u;
    for (int i = 0; i < 8; ++i)
        tail[tail_len - 8 + i] = (unsigned char)(bits >> (8 * i));
    md5_block(&s, tail);
    if (tail_len == 128)
        md5_block(&s, tail + 64);

    for (int i = 0; i < 16; ++i)
        snprintf(out + i * 2, 3, "%02x", (unsigned)((s.h[i / 4] >> (8 * (i % 4))) & 0xffu));
    out[32] = '\0';
}
