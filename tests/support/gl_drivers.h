#pragma once

#include <QByteArray>

#include <cstddef>

#include <dlfcn.h>
#include <link.h>

namespace ondrel::testing {

// Mesa's driver keeps some allocations in its own globals and is unloaded at exit, after which LeakSanitizer reports
// them as lost: it stays loaded instead. Called once a GL context has loaded it.
inline void pinGlDrivers()
{
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *) {
            if (QByteArray(info->dlpi_name).endsWith("_dri.so"))
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

} // namespace ondrel::testing
