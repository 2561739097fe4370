#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace ondrel {

struct ConfirmTexts
{
    QString title; // may be empty
    QString text;
    QString cancel;
    QString confirm;
    bool confirmFilled = false; // the confirming button drawn filled rather than as text
};

// A window-modal question with two answers. Escape, closing the window and "cancel" all answer no.
class ConfirmDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConfirmDialog)

public:
    ConfirmDialog(const ConfirmTexts &texts, QWidget *parent);

    QPushButton *cancelButton() const { return cancel; }
    QPushButton *confirmButton() const { return confirm; }
    QString text() const;

private:
    QLabel *message = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *confirm = nullptr;
};

// Opens the dialog without a nested event loop and completes with the answer. The dialog deletes itself; when the
// parent goes first the answer is no.
QCoro::Task<bool> askToConfirm(QWidget *parent, ConfirmTexts texts);

} // namespace ondrel
