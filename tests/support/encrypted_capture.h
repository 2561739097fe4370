#pragma once

// Encrypted capture fixtures made straight from the format with OpenSSL, independently of the client's decryptor:
// the device key, the wrapped content key, batch.key files (also broken ones) and block-encrypted videos.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>

namespace ondrel::testing {

// An RSA-2048 device key with exponent 65537, made once per test process.
struct DeviceKey
{
    QByteArray privateKeyPem; // unencrypted PKCS#8 ("-----BEGIN PRIVATE KEY-----")
    QByteArray publicKeyPem;  // SubjectPublicKeyInfo
};
const DeviceKey &testDeviceKey();

// RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) of `plain` with a public key in PEM; 256 bytes for RSA-2048.
QByteArray wrapWithPublicKey(QByteArrayView plain, const QByteArray &publicKeyPem);

// 16 random bytes.
QByteArray randomContentKey();
// 12 random bytes.
QByteArray randomIv();

// AES-128-GCM of `plaintext` in blocks of 1 MiB, each followed by its tag; block i uses the nonce iv[0..7] + i as a
// big-endian 32-bit number. Empty plaintext gives an empty file.
QByteArray encryptBlocks(QByteArrayView plaintext, QByteArrayView contentKey, QByteArrayView iv);

// One record of a batch.key: raw name bytes (so that invalid UTF-8 and bad names can be written) and its IV (any
// length, so that short records can be written on purpose).
struct BatchRecord
{
    QByteArray name;
    QByteArray iv;
};
// The signature, the fixed bytes, `wrappedKey` (written as given) and the records; nothing is checked.
QByteArray batchKeyBytes(QByteArrayView wrappedKey, const QList<BatchRecord> &records);

// A session folder written to disk: batch.key listing every encrypted file, the encrypted files themselves and the
// plain files, each name a path relative to `folder` (subfolders are created).
struct EncryptedCapture
{
    QString folder;
    QByteArray contentKey;
    QMap<QString, QByteArray> ivs; // name → IV
};
EncryptedCapture writeEncryptedCapture(const QString &folder, const QMap<QString, QByteArray> &encryptedPlaintexts,
                                       const QMap<QString, QByteArray> &plainFiles = {},
                                       const DeviceKey &deviceKey = testDeviceKey());

// Deterministic filler bytes, for plaintexts that must compare equal after a round trip.
QByteArray fillerBytes(qsizetype size, quint32 seed);

} // namespace ondrel::testing
