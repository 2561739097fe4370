/*
 * Rethrows a captured exception to sort it by type; OndrelError is caught first because it is also
 * a std::exception.
 */
#include "core/errors.h"

namespace ondrel {

QString describe(std::exception_ptr failure)
{
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const OndrelError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace ondrel
