// The encrypted forms of item content (one-shot bytes, Base64 text) and of item files (the
// chunked file form). See zeromanager.h for the rules.
#include "crypto/zeromanager.h"

#include "config/filemanager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryFile>

#include <sodium.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr qsizetype kHeader = crypto_secretstream_xchacha20poly1305_HEADERBYTES; // 24
constexpr qsizetype kOverhead = crypto_secretstream_xchacha20poly1305_ABYTES; // 17
constexpr qsizetype kBlock = 4096; // plaintext per chunk
constexpr qsizetype kChunk = kBlock + kOverhead; // 4113
// Files move through the disk this many chunks at a time; the chunk boundaries are unchanged.
constexpr qsizetype kBlocksPerIo = 128;

static_assert(kHeader == 24 && kOverhead == 17);
static_assert(
    crypto_secretstream_xchacha20poly1305_TAG_MESSAGE == 0 && crypto_secretstream_xchacha20poly1305_TAG_FINAL == 3);

// A copy of the content key for the length of one operation, wiped afterwards together with the
// stream state that derives from it.
struct StreamKey {
    std::array<unsigned char, crypto_secretstream_xchacha20poly1305_KEYBYTES> key{};
    crypto_secretstream_xchacha20poly1305_state state{};
    ~StreamKey()
    {
        sodium_memzero(key.data(), key.size());
        sodium_memzero(&state, sizeof state);
    }
};

unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Reads until `size` bytes are in or the file ends; -1 on a read error.
qint64 readFully(QFile& file, char* into, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const qint64 n = file.read(into + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// The output of a file operation: written (owner-only) under a temporary name next to the
// destination and renamed over it by commit(), so a failed call never leaves partial output at
// the destination; whatever was there before stays untouched, and the temporary file is removed
// when the object goes away uncommitted.
// WORKAROUND: not QSaveFile, whose commit() always syncs the file to disk; for a 5.5 MiB file
// that costs more than the encryption itself. These files are transfer copies that can be made
// again from the local original or the service, so they need atomicity, not durability.
class StagedFile {
public:
    explicit StagedFile(const QString& destination)
        : m_destination(destination), m_temp(destination + QStringLiteral(".XXXXXX"))
    {
    }
    bool open() { return m_temp.open(); }
    bool write(const char* from, qint64 size) { return m_temp.write(from, size) == size; }
    bool commit()
    {
        if (!m_temp.flush())
            return false;
        m_temp.close();
        std::error_code error;
        std::filesystem::rename(std::filesystem::path(QFile::encodeName(m_temp.fileName()).toStdString()),
            std::filesystem::path(QFile::encodeName(m_destination).toStdString()), error);
        if (error)
            return false;
        m_temp.setAutoRemove(false);
        return true;
    }

private:
    QString m_destination;
    QTemporaryFile m_temp;
};

// Writes a file's output on a second thread while the caller reads and transforms the next
// buffer, so the disk work and the cipher work overlap. At most one write is in flight: the
// caller hands over one buffer, then must wait() before it reuses that buffer or hands another.
class OverlappedWriter {
public:
    explicit OverlappedWriter(StagedFile& out) : m_out(out), m_thread([this] { run(); }) { }
    ~OverlappedWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void submit(const char* data, qint64 size)
    {
        std::lock_guard lock(m_mutex);
        m_data = data;
        m_size = size;
        m_pending = true;
        m_cv.notify_all();
    }
    // Waits for the write in flight; false when any write so far failed.
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_pending; });
        return m_ok;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_pending || m_stop; });
            if (!m_pending)
                return;
            const char* data = m_data;
            const qint64 size = m_size;
            lock.unlock();
            const bool ok = m_out.write(data, size);
            lock.lock();
            m_ok = m_ok && ok;
            m_pending = false;
            m_cv.notify_all();
        }
    }

    StagedFile& m_out;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const char* m_data = nullptr;
    qint64 m_size = 0;
    bool m_pending = false;
    bool m_stop = false;
    bool m_ok = true;
    std::thread m_thread;
};

// Fixed buffers of one file operation (two write buffers take turns), on the heap (about 2 MiB)
// and left uninitialised.
struct FileBuffers {
    std::array<char, kBlock * kBlocksPerIo> plain[2];
    std::array<char, kChunk * kBlocksPerIo> sealed[2];
    ~FileBuffers()
    {
        sodium_memzero(plain[0].data(), plain[0].size());
        sodium_memzero(plain[1].data(), plain[1].size());
    }
};

} // namespace

QByteArray ZeroManager::encryptBytes(const QByteArray& plain) const
{
    if (!m_activeKey || plain.isEmpty() || !crypto::ensureSodium())
        return {};
    StreamKey sk;
    std::memcpy(sk.key.data(), m_activeKey->key(), sk.key.size());
    QByteArray out(kHeader + plain.size() + kOverhead, Qt::Uninitialized);
    if (crypto_secretstream_xchacha20poly1305_init_push(&sk.state, u8(out.data()), sk.key.data()) != 0)
        return {};
    unsigned long long written = 0;
    if (crypto_secretstream_xchacha20poly1305_push(&sk.state, u8(out.data()) + kHeader, &written, u8(plain.constData()),
            plain.size(), nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_FINAL)
        != 0)
        return {};
    return out;
}

QByteArray ZeroManager::decryptBytes(const QByteArray& cipher) const
{
    if (!m_activeKey || cipher.size() <= kHeader + kOverhead - 1 || !crypto::ensureSodium())
        return {};
    StreamKey sk;
    std::memcpy(sk.key.data(), m_activeKey->key(), sk.key.size());
    if (crypto_secretstream_xchacha20poly1305_init_pull(&sk.state, u8(cipher.constData()), sk.key.data()) != 0)
        return {};
    QByteArray plain(cipher.size() - kHeader - kOverhead, Qt::Uninitialized);
    unsigned long long length = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&sk.state, u8(plain.data()), &length, &tag,
            u8(cipher.constData()) + kHeader, cipher.size() - kHeader, nullptr, 0)
            != 0
        || tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
        sodium_memzero(plain.data(), plain.size());
        return {};
    }
    return plain;
}

QString ZeroManager::encryptText(const QString& text) const
{
    if (text.isEmpty())
        return {};
    QByteArray utf8 = text.toUtf8();
    const QByteArray sealed = encryptBytes(utf8);
    sodium_memzero(utf8.data(), utf8.size());
    return QString::fromLatin1(sealed.toBase64());
}

QString ZeroManager::decryptText(const QString& text) const
{
    if (text.isEmpty())
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toUtf8(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        qWarning("decryptText: the content is not Base64");
        return {};
    }
    QByteArray plain = decryptBytes(decoded.decoded);
    if (plain.isEmpty())
        return {};
    const qsizetype nul = plain.indexOf('\0');
    const QString result = QString::fromUtf8(plain.constData(), nul < 0 ? plain.size() : nul);
    sodium_memzero(plain.data(), plain.size());
    return result;
}

bool ZeroManager::encryptFile(const QString& source, const QString& destination) const
{
    if (source.isEmpty() || destination.isEmpty() || !m_activeKey || !crypto::ensureSodium())
        return false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning("encryptFile: cannot read \"%s\"", qPrintable(source));
        return false;
    }
    StagedFile out(destination);
    if (!out.open()) {
        qWarning("encryptFile: cannot write \"%s\"", qPrintable(destination));
        return false;
    }
    StreamKey sk;
    std::memcpy(sk.key.data(), m_activeKey->key(), sk.key.size());
    unsigned char header[kHeader];
    if (crypto_secretstream_xchacha20poly1305_init_push(&sk.state, header, sk.key.data()) != 0
        || !out.write(reinterpret_cast<const char*>(header), kHeader))
        return false;

    std::unique_ptr<FileBuffers> buffers(new FileBuffers); // default-initialised: no zero fill
    OverlappedWriter writer(out); // after `buffers`: it is joined before they go away
    auto& plain = buffers->plain[0];
    for (int k = 0;; k ^= 1) {
        auto& sealed = buffers->sealed[k];
        const qint64 got = readFully(in, plain.data(), plain.size());
        if (got < 0) {
            qWarning("encryptFile: read error on \"%s\"", qPrintable(source));
            return false;
        }
        // A block shorter than 4096 bytes (possibly empty) is the one during which the end of the
        // file showed: it becomes the FINAL chunk.
        const bool atEnd = got < qint64(plain.size());
        const qint64 fullBlocks = got / kBlock;
        qint64 produced = 0;
        for (qint64 i = 0; i < fullBlocks; ++i) {
            unsigned long long n = 0;
            crypto_secretstream_xchacha20poly1305_push(&sk.state, u8(sealed.data()) + produced, &n,
                u8(plain.data()) + i * kBlock, kBlock, nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
            produced += qint64(n);
        }
        if (atEnd) {
            unsigned long long n = 0;
            crypto_secretstream_xchacha20poly1305_push(&sk.state, u8(sealed.data()) + produced, &n,
                u8(plain.data()) + fullBlocks * kBlock, got - fullBlocks * kBlock, nullptr, 0,
                crypto_secretstream_xchacha20poly1305_TAG_FINAL);
            produced += qint64(n);
        }
        if (!writer.wait()) {
            qWarning("encryptFile: write error on \"%s\"", qPrintable(destination));
            return false;
        }
        writer.submit(sealed.data(), produced);
        if (atEnd)
            break;
    }
    if (!writer.wait()) {
        qWarning("encryptFile: write error on \"%s\"", qPrintable(destination));
        return false;
    }
    if (!out.commit()) {
        qWarning("encryptFile: cannot finish \"%s\"", qPrintable(destination));
        return false;
    }
    return true;
}

bool ZeroManager::decryptFile(const QString& source, const QString& destination) const
{
    if (source.isEmpty() || destination.isEmpty() || !m_activeKey || !crypto::ensureSodium())
        return false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning("decryptFile: cannot read \"%s\"", qPrintable(source));
        return false;
    }
    StreamKey sk;
    std::memcpy(sk.key.data(), m_activeKey->key(), sk.key.size());
    unsigned char header[kHeader];
    if (readFully(in, reinterpret_cast<char*>(header), kHeader) != kHeader
        || crypto_secretstream_xchacha20poly1305_init_pull(&sk.state, header, sk.key.data()) != 0) {
        qWarning("decryptFile: \"%s\" has no stream header", qPrintable(source));
        return false;
    }
    StagedFile out(destination); // nothing appears at `destination` unless every chunk opened
    if (!out.open()) {
        qWarning("decryptFile: cannot write \"%s\"", qPrintable(destination));
        return false;
    }

    std::unique_ptr<FileBuffers> buffers(new FileBuffers); // default-initialised: no zero fill
    OverlappedWriter writer(out); // after `buffers`: it is joined before they go away
    auto& sealed = buffers->sealed[0];
    qint64 chunkIndex = 0;
    for (int k = 0;; k ^= 1) {
        auto& plain = buffers->plain[k];
        const qint64 got = readFully(in, sealed.data(), sealed.size());
        if (got < 0) {
            qWarning("decryptFile: read error on \"%s\"", qPrintable(source));
            return false;
        }
        if (got == 0) {
            qWarning("decryptFile: \"%s\" ends without a final chunk", qPrintable(source));
            return false;
        }
        const bool bufferEndsFile = in.atEnd();
        qint64 produced = 0;
        for (qint64 offset = 0; offset < got; offset += kChunk, ++chunkIndex) {
            const qint64 length = std::min(kChunk, got - offset);
            const bool last = bufferEndsFile && offset + length == got;
            unsigned long long n = 0;
            unsigned char tag = 0;
            if (crypto_secretstream_xchacha20poly1305_pull(
                    &sk.state, u8(plain.data()) + produced, &n, &tag, u8(sealed.data()) + offset, length, nullptr, 0)
                != 0) {
                qWarning("decryptFile: chunk %lld of \"%s\" does not authenticate", static_cast<long long>(chunkIndex),
                    qPrintable(source));
                return false;
            }
            produced += qint64(n);
            if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL && !last) {
                qWarning("decryptFile: \"%s\" has bytes after its final chunk", qPrintable(source));
                return false;
            }
            if (tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL && last) {
                qWarning("decryptFile: \"%s\" ends without a final chunk", qPrintable(source));
                return false;
            }
        }
        if (!writer.wait()) {
            qWarning("decryptFile: write error on \"%s\"", qPrintable(destination));
            return false;
        }
        writer.submit(plain.data(), produced);
        if (bufferEndsFile)
            break;
    }
    if (!writer.wait()) {
        qWarning("decryptFile: write error on \"%s\"", qPrintable(destination));
        return false;
    }
    if (!out.commit()) {
        qWarning("decryptFile: cannot finish \"%s\"", qPrintable(destination));
        return false;
    }
    return true;
}

QString ZeroManager::encryptedFileName(const QString& fileHash, const QString& keyHash)
{
    const QByteArray name = (fileHash + QLatin1Char('+') + keyHash).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Md5).toHex());
}

qint64 ZeroManager::encryptedFileSize(qint64 plainSize)
{
    return kHeader + plainSize + kOverhead * (plainSize / kBlock + 1);
}

QString ZeroManager::encryptedFilePath(const QString& fileHash) const
{
    const QString key = keyHash();
    if (key.isEmpty() || fileHash.isEmpty())
        return {};
    return CFileManager::encryptDir() + encryptedFileName(fileHash, key);
}
