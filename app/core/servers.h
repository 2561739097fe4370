#pragma once

#include <QString>

namespace ondrel {

// The service address this build talks to when no other address is given for the run.
QString builtInDefaultServer();

// Canonical form of a service address; throws ServerAddressError (invalidServer).
QString normalizeServer(const QString &text);

// The address every service client is built on: the default address or a loopback host;
// throws ServerAddressError (invalidServer or kelvaneOnly), a FormatError.
QString clientServer(const QString &text, const QString &defaultServer = builtInDefaultServer());

bool isLoopbackHost(const QString &host);

} // namespace ondrel
