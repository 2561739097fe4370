/*
 * Asks a yes-or-no question in a window-modal dialog and hands the answer back through a
 * coroutine. The constructor lays out the texts and routes the two buttons to reject and accept.
 * askToConfirm opens the dialog and turns its finished and destroyed signals into one promise,
 * which whichever signal comes first settles.
 */
#include "ui/components/confirm_dialog.h"

#include "ui/theme.h"

#include <QCoroFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QVBoxLayout>

namespace ondrel {

ConfirmDialog::ConfirmDialog(const ConfirmTexts &texts, QWidget *parent)
    : QDialog(parent), message(new QLabel(texts.text, this)), cancel(new QPushButton(texts.cancel, this)),
      confirm(new QPushButton(texts.confirm, this))
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(texts.title);
    setObjectName(QStringLiteral("ConfirmDialog"));
    setMinimumWidth(360);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(16);
    // An empty title gets no label at all, so the layout leaves no blank row above the message.
    if (!texts.title.isEmpty()) {
        auto *title = new QLabel(texts.title, this);
        setTextLook(*title, TextLook::heading);
        layout->addWidget(title);
    }
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    setButtonLook(*cancel, ButtonLook::text);
    setButtonLook(*confirm, texts.confirmFilled ? ButtonLook::filled : ButtonLook::text);
    cancel->setAccessibleName(texts.cancel);
    confirm->setAccessibleName(texts.confirm);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    confirm->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
}

QString ConfirmDialog::text() const
{
    return message->text();
}

QCoro::Task<bool> askToConfirm(QWidget *parent, ConfirmTexts texts)
{
    auto *dialog = new ConfirmDialog(texts, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // A dialog deleted with its parent never reports finished; the answer is then no.
    auto answer = std::make_shared<QPromise<bool>>();
    answer->start();
    // The lambdas share ownership of the promise, so it outlives the dialog and either signal can
    // still settle it.
    QObject::connect(dialog, &QDialog::finished, dialog, [answer](int result) {
        if (answer->future().isFinished()) return;
        answer->addResult(result == QDialog::Accepted);
        answer->finish();
    });
    QObject::connect(dialog, &QObject::destroyed, [answer] {
        // WA_DeleteOnClose makes destroyed follow a normal answer too. This check keeps that late
        // signal from adding a second result.
        if (answer->future().isFinished()) return;
        answer->addResult(false);
        answer->finish();
    });
    const QFuture<bool> answered = answer->future();
    // Both connections stand before the dialog opens, so no answer can slip past them.
    dialog->open();
    co_return co_await answered;
}

} // namespace ondrel
