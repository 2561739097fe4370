#pragma once

#include <string>

namespace ondrel::dev {

struct TlsIdentity
{
    std::string certificatePem;
    std::string keyPem;
};

// A self-signed certificate for 127.0.0.1 (P-256 key, one day). No client trusts it, which is the point:
// it lets tests see how a client reacts to an untrusted object store.
TlsIdentity makeSelfSignedIdentity();

} // namespace ondrel::dev
