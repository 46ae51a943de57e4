// File-form throughput against the raw secret stream.
//
// Encrypts and decrypts a 5.5 MiB file (the largest item file that is uploaded) with
// ZeroManager::encryptFile / decryptFile, and runs crypto_secretstream_xchacha20poly1305_push
// (and pull) over the same bytes in memory in the same run. Runs are interleaved and the median
// of each is printed with the ratio file form / raw. Settings and files live in a temporary
// HOME, never the user's own.
//   bench_crypto [repetitions]
#include "bench/support/benchsupport.h"
#include "crypto/zeromanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace {

constexpr qsizetype kFileSize = 5767168; // 5.5 MiB

// Each figure is the fastest run: on a shared machine other work only ever adds time, so the
// minimum is the steadiest estimate; the median is printed beside it.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

using benchsupport::median;

double mbPerSecond(qsizetype bytes, double seconds) { return double(bytes) / 1e6 / seconds; }

unsigned char* u8(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }
const unsigned char* u8(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

} // namespace

int main(int argc, char** argv)
{
    const benchsupport::ThrowAwayHome home;
    if (!home.isValid())
        return 1;
    QCoreApplication app(argc, argv);
    const int reps = benchsupport::countArgument(argc, argv, 1, 15, 3);
    if (sodium_init() < 0)
        return 1;

    // A known key, held the way another device's key arrives (no settings entry while signed out).
    QByteArray key(32, '\0');
    crypto_secretstream_xchacha20poly1305_keygen(u8(key));
    QByteArray digest(32, '\0');
    const QByteArray pin("bench");
    crypto_generichash(u8(digest), 32, u8(pin), pin.size(), nullptr, 0);
    QByteArray cipher(48, '\0');
    crypto_secretbox_easy(u8(cipher), u8(key), 32, u8(digest), u8(digest));
    ZeroManager zm;
    if (!zm.activate(QString::fromLatin1(pin),
            {{"cipher", QString::fromLatin1(cipher.toBase64())}, {"cipher_hash", "c"}, {"cipher_timestamp", 1},
                {"key_hash", "k"}, {"key_timestamp", 1}})) {
        std::fputs("could not activate the bench key\n", stderr);
        return 1;
    }

    QByteArray plain(kFileSize, Qt::Uninitialized);
    randombytes_buf(plain.data(), size_t(plain.size()));
    const QString src = home.filePath("plain");
    const QString enc = home.filePath("enc");
    const QString back = home.filePath("back");
    {
        QFile f(src);
        if (!f.open(QIODevice::WriteOnly) || f.write(plain) != plain.size())
            return 1;
    }

    QByteArray rawOut(plain.size() + 24 + 17, Qt::Uninitialized);
    QByteArray rawBack(plain.size(), Qt::Uninitialized);
    // fresh: the destination is removed (untimed) first, as the transfer code does before each
    // transfer; over: the destination from the previous round is replaced.
    std::vector<double> rawPush, rawPull, chunkPush, chunkPull, encFresh, decFresh, encOver, decOver, copies,
        rawFileEnc, rawFileDec;
    const QString copy = home.filePath("copy");
    QByteArray chunked(plain.size() + 24 + 17 * (plain.size() / 4096 + 1), Qt::Uninitialized);
    QElapsedTimer t;
    auto timed = [&t](auto&& fn, double* seconds) {
        t.start();
        const bool ok = fn();
        *seconds = t.nsecsElapsed() / 1e9;
        return ok;
    };
    for (int i = 0; i < reps + 1; ++i) { // the first round warms caches and is not counted
        crypto_secretstream_xchacha20poly1305_state st;
        double push = 0, pull = 0, ef = 0, df = 0, eo = 0, dov = 0;
        timed(
            [&] {
                crypto_secretstream_xchacha20poly1305_init_push(&st, u8(rawOut), u8(key));
                return crypto_secretstream_xchacha20poly1305_push(&st, u8(rawOut) + 24, nullptr, u8(plain),
                           plain.size(), nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_FINAL)
                    == 0;
            },
            &push);
        unsigned char tag = 0;
        const bool pulled = timed(
            [&] {
                return crypto_secretstream_xchacha20poly1305_init_pull(&st, u8(rawOut), u8(key)) == 0
                    && crypto_secretstream_xchacha20poly1305_pull(
                           &st, u8(rawBack), nullptr, &tag, u8(rawOut) + 24, rawOut.size() - 24, nullptr, 0)
                    == 0;
            },
            &pull);
        // The same stream cut into the file form's 4096-byte messages, still in memory: what the
        // format itself costs before any file I/O.
        double cpush = 0, cpull = 0;
        timed(
            [&] {
                crypto_secretstream_xchacha20poly1305_init_push(&st, u8(chunked), u8(key));
                qsizetype out = 24;
                for (qsizetype at = 0;; at += 4096) {
                    const qsizetype len = std::min<qsizetype>(4096, plain.size() - at);
                    const bool last = len < 4096;
                    unsigned long long produced = 0;
                    crypto_secretstream_xchacha20poly1305_push(&st, u8(chunked) + out, &produced, u8(plain) + at, len,
                        nullptr, 0, last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0);
                    out += qsizetype(produced);
                    if (last)
                        return out == chunked.size();
                }
            },
            &cpush);
        const bool chunkPulled = timed(
            [&] {
                if (crypto_secretstream_xchacha20poly1305_init_pull(&st, u8(chunked), u8(key)) != 0)
                    return false;
                qsizetype out = 0;
                for (qsizetype at = 24; at < chunked.size(); at += 4113) {
                    const qsizetype len = std::min<qsizetype>(4113, chunked.size() - at);
                    unsigned long long produced = 0;
                    if (crypto_secretstream_xchacha20poly1305_pull(
                            &st, u8(rawBack) + out, &produced, &tag, u8(chunked) + at, len, nullptr, 0)
                        != 0)
                        return false;
                    out += qsizetype(produced);
                }
                return out == plain.size();
            },
            &cpull);
        // The file I/O alone: the same bytes read and written to a new file, no cipher.
        QFile::remove(copy);
        double cp = 0;
        timed(
            [&] {
                QFile from(src);
                QFile to(copy);
                if (!from.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !to.open(QIODevice::WriteOnly))
                    return false;
                static char buffer[16 * 4113];
                qint64 got = 0;
                while ((got = from.read(buffer, sizeof buffer)) > 0)
                    if (to.write(buffer, got) != got)
                        return false;
                return got == 0;
            },
            &cp);
        // Bare secretstream with its file I/O: the source read whole, one chunk sealed (or
        // opened), the result written whole to a new file. The file form is measured against it.
        const QString rawEnc = home.filePath("raw-enc"), rawDec = home.filePath("raw-dec");
        QFile::remove(rawEnc);
        QFile::remove(rawDec);
        double rfe = 0, rfd = 0;
        const auto wholeFile = [](const QString& from, const QString& to, auto&& transform) {
            QFile in(from), out(to);
            if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !out.open(QIODevice::WriteOnly))
                return false;
            const QByteArray data = in.readAll();
            const QByteArray result = transform(data);
            return !result.isEmpty() && out.write(result) == result.size();
        };
        const bool rawFiles = timed(
                                  [&] {
                                      return wholeFile(src, rawEnc, [&](const QByteArray& p) {
                                          QByteArray c(p.size() + 24 + 17, Qt::Uninitialized);
                                          crypto_secretstream_xchacha20poly1305_state s;
                                          crypto_secretstream_xchacha20poly1305_init_push(&s, u8(c), u8(key));
                                          crypto_secretstream_xchacha20poly1305_push(&s, u8(c) + 24, nullptr, u8(p),
                                              p.size(), nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
                                          return c;
                                      });
                                  },
                                  &rfe)
            && timed(
                [&] {
                    return wholeFile(rawEnc, rawDec, [&](const QByteArray& c) {
                        QByteArray p(c.size() - 24 - 17, Qt::Uninitialized);
                        crypto_secretstream_xchacha20poly1305_state s;
                        unsigned char t = 0;
                        if (crypto_secretstream_xchacha20poly1305_init_pull(&s, u8(c), u8(key)) != 0
                            || crypto_secretstream_xchacha20poly1305_pull(
                                   &s, u8(p), nullptr, &t, u8(c) + 24, c.size() - 24, nullptr, 0)
                                != 0)
                            return QByteArray();
                        return p;
                    });
                },
                &rfd);
        QFile::remove(enc);
        QFile::remove(back);
        const bool ok = rawFiles && timed([&] { return zm.encryptFile(src, enc); }, &ef)
            && timed([&] { return zm.decryptFile(enc, back); }, &df)
            && timed([&] { return zm.encryptFile(src, enc); }, &eo)
            && timed([&] { return zm.decryptFile(enc, back); }, &dov);
        if (!pulled || !chunkPulled || !ok) {
            std::fputs("a round failed\n", stderr);
            return 1;
        }
        if (i == 0)
            continue;
        rawPush.push_back(push);
        rawPull.push_back(pull);
        chunkPush.push_back(cpush);
        chunkPull.push_back(cpull);
        copies.push_back(cp);
        rawFileEnc.push_back(rfe);
        rawFileDec.push_back(rfd);
        encFresh.push_back(ef);
        decFresh.push_back(df);
        encOver.push_back(eo);
        decOver.push_back(dov);
    }
    QFile check(back);
    if (!check.open(QIODevice::ReadOnly) || check.readAll() != plain || rawBack != plain) {
        std::fputs("round trip mismatch\n", stderr);
        return 1;
    }

    const qsizetype n = plain.size();
    const double rp = mbPerSecond(n, fastest(rawPush));
    const double rl = mbPerSecond(n, fastest(rawPull));
    std::printf("file form, %lld-byte file, %d interleaved runs; fastest run (median in brackets); MB = 10^6 bytes\n",
        static_cast<long long>(n), reps);
    auto line = [&](const char* what, const std::vector<double>& v, double raw) {
        const double best = mbPerSecond(n, fastest(v));
        const double typical = mbPerSecond(n, median(v));
        if (raw > 0)
            std::printf("  %-42s : %7.1f MB/s (%7.1f)   %5.1f %% of raw\n", what, best, typical, 100.0 * best / raw);
        else
            std::printf("  %-42s : %7.1f MB/s (%7.1f)\n", what, best, typical);
        return raw > 0 ? best / raw : 0.0;
    };
    line("raw secretstream push, one chunk in memory", rawPush, 0);
    line("raw secretstream pull, one chunk in memory", rawPull, 0);
    line("push in 4096-byte messages, in memory", chunkPush, rp);
    line("pull of 4113-byte chunks, in memory", chunkPull, rl);
    line("plain file copy, no cipher (I/O alone)", copies, 0);
    const double a = line("encryptFile, new destination", encFresh, rp);
    const double b = line("decryptFile, new destination", decFresh, rl);
    line("encryptFile, replacing the destination", encOver, rp);
    line("decryptFile, replacing the destination", decOver, rl);
    std::printf("  goal >= 70 %% of raw (new destination): encrypt %s, decrypt %s\n", a >= 0.7 ? "met" : "NOT met",
        b >= 0.7 ? "met" : "NOT met");

    // Against bare secretstream with its own file I/O (whole file read, one chunk, whole file
    // written to a new file): the file form should cost no more than that, in every case.
    const double fe = mbPerSecond(n, fastest(rawFileEnc));
    const double fd = mbPerSecond(n, fastest(rawFileDec));
    std::printf("\nagainst bare secretstream from file to a new file (seal %.1f MB/s, open %.1f MB/s):\n", fe, fd);
    double worst = 1e9;
    for (const auto& [what, v, raw] : {std::tuple{"encryptFile, new destination", &encFresh, fe},
             std::tuple{"decryptFile, new destination", &decFresh, fd},
             std::tuple{"encryptFile, replacing the destination", &encOver, fe},
             std::tuple{"decryptFile, replacing the destination", &decOver, fd}})
        worst = std::min(worst, line(what, *v, raw));
    std::printf("  goal >= 95 %% in every case: %s (worst %.1f %%)\n", worst >= 0.95 ? "met" : "NOT met", 100 * worst);
    return 0;
}
