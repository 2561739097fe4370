#pragma once

#include <QByteArray>
#include <QString>

namespace ondrel::dev {

// The RSA public key (PEM) that a running development service holds for the device `serial`, from its control
// route; `serviceUrl` is the base address the service prints ("http://127.0.0.1:PORT/ondrel"). Only plain HTTP on
// a loopback address is accepted. Throws ondrel::ArgumentError for such an address and ondrel::FormatError when
// the service cannot be reached or does not answer with a public key.
QByteArray fetchDevicePublicKey(const QString &serviceUrl, const QString &serial);

} // namespace ondrel::dev
