/*
 * Masks phone numbers for display. maskPhoneLike decides whether a text has the shape of a phone
 * number and hands it to maskPhone, which does the masking.
 */
#include "core/phone.h"

#include <QRegularExpression>

namespace ondrel {
namespace {

bool isMainlandMobile(const QString &digits)
{
    static const QRegularExpression mobile(QStringLiteral("^1\\d{10}$"));
    return mobile.match(digits).hasMatch();
}

} // namespace

QString maskPhone(const QString &text)
{
    static const QRegularExpression nonDigit(QStringLiteral("\\D"));
    const QString s = text.trimmed();
    if (s.isEmpty()) return {};
    QString digits = s;
    digits.remove(nonDigit);
    // After a plus sign the leading 1 may be a country code, so eleven digits alone do not make
    // such a number a mainland one.
    bool mainland = !s.startsWith(u'+') && isMainlandMobile(digits);
    for (const QLatin1String prefix : {QLatin1String("0086"), QLatin1String("86")}) {
        // "+86 100 0000 1234" becomes 8610000001234, loses the 86 and ends as "100****1234".
        if (digits.startsWith(prefix) && isMainlandMobile(digits.mid(prefix.size()))) {
            digits = digits.mid(prefix.size());
            mainland = true;
            break;
        }
    }
    // With fewer than eight digits there are not four to hide and four to show, so the trimmed
    // text is returned unmasked.
    if (digits.size() < 8) return s;
    const QString masked = digits.left(digits.size() - 8) + QStringLiteral("****") + digits.right(4);
    return !mainland && s.startsWith(u'+') ? u'+' + masked : masked;
}

QString maskPhoneLike(const QString &text)
{
    // White space as the names' original platform counts it, not only ASCII.
    static const QRegularExpression phoneLike(QStringLiteral(
        "^\\+?[\\d\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
        "\\x{3000}\\x{FEFF}()\\-]+$"));
    static const QRegularExpression digit(QStringLiteral("\\d"));
    const QString s = text.trimmed();
    if (s.isEmpty()) return {};
    // More than seven digits matches the minimum of eight in maskPhone.
    if (phoneLike.match(s).hasMatch() && s.count(digit) > 7) return maskPhone(s);
    return s;
}

} // namespace ondrel
