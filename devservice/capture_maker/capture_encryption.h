#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace ondrel::dev {

// What a capture device does to the videos of an encrypted session: one content key per batch, AES-128-GCM in
// independently authenticated blocks of 1 MiB, and a batch.key that carries the wrapped content key and every
// encrypted file's IV. Failures throw ondrel::FormatError.

// 16 random bytes; the caller wipes them (wipeBytes) when done.
QByteArray newContentKey();
void wipeBytes(QByteArray &bytes) noexcept;

// 12 random bytes whose first 8 differ from those of every IV already in `taken` (only 8 bytes enter the nonce).
QByteArray newFileIv(const QList<QByteArray> &taken);

// RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) with an RSA-2048 public key in PEM; 256 bytes.
QByteArray wrapContentKey(QByteArrayView contentKey, QByteArrayView publicKeyPem);

// The blocks of an encrypted file: block i is the ciphertext of plaintext bytes [i MiB, (i + 1) MiB) followed by its
// tag, under the nonce iv[0..7] + i as a big-endian 32-bit number.
QByteArray encryptBlocks(QByteArrayView plaintext, QByteArrayView contentKey, QByteArrayView iv);

struct BatchEntry
{
    QString name; // the encrypted file's name inside the session folder
    QByteArray iv;
};
// The whole batch.key: signature and fixed bytes, the wrapped key, then one record per entry.
QByteArray batchKeyFile(QByteArrayView wrappedKey, const QList<BatchEntry> &entries);

} // namespace ondrel::dev
