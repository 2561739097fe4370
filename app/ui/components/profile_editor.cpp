/*
 * Runs a dialog that edits the display name and shows the organization read-only. save starts the
 * coroutine _save, which checks the text, awaits AppState::updateProfile and then accepts the
 * dialog or keeps it open with the refusal. `saving` and `problem` hold the state between these
 * steps, and showState turns them into the button states and the error line, so it has to run
 * after they change while the dialog stays open. retext sets the texts that depend on language and
 * ends in showState.
 */
#include "ui/components/profile_editor.h"

#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/state.h"
#include "ui/theme.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace ondrel {

// Keeps a reference to the AppState, which therefore has to outlive the dialog.
ProfileEditor::ProfileEditor(AppState &appState, QWidget *parent) : QDialog(parent), state(appState)
{
    setObjectName(QStringLiteral("ProfileEditor"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);

    title = new QLabel(this);
    setTextLook(*title, TextLook::heading);
    nameLabel = new QLabel(this);
    setTextLook(*nameLabel, TextLook::label);
    // The counter shows the limit; a longer paste is kept so that the check can say what is wrong with it.
    name = new QLineEdit(state.displayName(), this);
    name->setObjectName(QStringLiteral("profileName"));
    nameLabel->setBuddy(name);
    counter = new QLabel(this);
    counter->setObjectName(QStringLiteral("profileNameCounter"));
    counter->setAlignment(Qt::AlignRight);
    setTextLook(*counter, TextLook::label);
    organizationLabel = new QLabel(this);
    setTextLook(*organizationLabel, TextLook::label);
    organization = new QLineEdit(this);
    organization->setObjectName(QStringLiteral("profileOrganization"));
    organization->setReadOnly(true);
    // The text can be clicked, selected and copied, but Tab skips the field.
    organization->setFocusPolicy(Qt::ClickFocus);
    organizationNote = new QLabel(this);
    organizationNote->setWordWrap(true);
    setTextLook(*organizationNote, TextLook::label);
    errorText = new QLabel(this);
    errorText->setObjectName(QStringLiteral("profileError"));
    errorText->setWordWrap(true);
    setTextLook(*errorText, TextLook::error);
    cancelButton = new QPushButton(this);
    cancelButton->setObjectName(QStringLiteral("profileCancel"));
    setButtonLook(*cancelButton, ButtonLook::text);
    // Buttons in a QDialog are auto-default, so a focused Cancel would take the Enter key; with
    // this off, Enter goes to Save.
    cancelButton->setAutoDefault(false);
    saveButton = new QPushButton(this);
    saveButton->setObjectName(QStringLiteral("profileSave"));
    saveButton->setDefault(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(4);
    layout->addWidget(title);
    layout->addSpacing(12);
    layout->addWidget(nameLabel);
    layout->addWidget(name);
    layout->addWidget(counter);
    layout->addSpacing(4);
    layout->addWidget(organizationLabel);
    layout->addWidget(organization);
    layout->addWidget(organizationNote);
    layout->addSpacing(8);
    layout->addWidget(errorText);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    buttons->addWidget(saveButton);
    layout->addLayout(buttons);
    setTabOrder(name, cancelButton);
    setTabOrder(cancelButton, saveButton);

    connect(cancelButton, &QPushButton::clicked, this, &ProfileEditor::reject);
    connect(saveButton, &QPushButton::clicked, this, &ProfileEditor::save);
    connect(name, &QLineEdit::textChanged, this, &ProfileEditor::showState);
    // retext renews the labels and the organization but not the name field, so a change in
    // AppState does not overwrite what the user has typed.
    connect(&state, &AppState::changed, this, &ProfileEditor::retext);
    // Needs every widget above to exist; through showState it also sets the first counter value
    // and hides the empty error line.
    retext();
    name->setFocus();
}

void ProfileEditor::retext()
{
    const bool zh = state.zh();
    setWindowTitle(tr2(zh, "编辑资料", "Edit profile"));
    title->setText(windowTitle());
    nameLabel->setText(tr2(zh, "姓名", "Name"));
    name->setAccessibleName(nameLabel->text());
    organizationLabel->setText(tr2(zh, "所属组织", "Organization"));
    organization->setAccessibleName(organizationLabel->text());
    organization->setText(state.organizationName().isEmpty() ? tr2(zh, "未设置组织", "No organization assigned")
                                                             : state.organizationName());
    organizationNote->setText(tr2(zh, "注册后如需变更组织，请联系系统管理员。",
                                  "Contact a system administrator to change your organization after registration."));
    cancelButton->setText(tr2(zh, "取消", "Cancel"));
    cancelButton->setAccessibleName(cancelButton->text());
    showState();
}

void ProfileEditor::showState()
{
    const bool zh = state.zh();
    // Counts UTF-16 units, so a character outside the basic plane, such as most emoji, adds 2.
    // _save measures in the same unit.
    const qsizetype length = name->text().size();
    counter->setText(QStringLiteral("%1/%2").arg(length).arg(nameLimit));
    const bool over = length > nameLimit;
    // The look is set again only when the limit is crossed: going from 64 to 65 changes it, from
    // 65 to 66 does not. Before the first crossing the property is unset and reads as false, which
    // fits the label look given in the constructor.
    if (counter->property("over").toBool() != over) {
        counter->setProperty("over", over);
        setTextLook(*counter, over ? TextLook::error : TextLook::label);
    }
    // Locked during a save so that the text on screen stays the one that was sent.
    name->setEnabled(!saving);
    errorText->setText(problem.value_or(QString()));
    errorText->setVisible(problem.has_value());
    cancelButton->setEnabled(!saving);
    saveButton->setEnabled(!saving);
    saveButton->setText(saving ? tr2(zh, "保存中…", "Saving…") : tr2(zh, "保存", "Save"));
    saveButton->setAccessibleName(saveButton->text());
}

void ProfileEditor::save()
{
    // A QCoro task runs at once up to its first suspension, so `saving` is already set when
    // startDetached returns and a second request ends here.
    if (saving) return;
    startDetached(_save(), QStringLiteral("saving the profile"));
}

QCoro::Task<void> ProfileEditor::_save()
{
    const QString text = name->text();
    const QString trimmed = text.trimmed();
    // Blanks alone trim to length 0 and are refused, 64 units pass and 65 do not. This comes
    // before `saving` is set, so a refused text leaves the controls usable.
    if (trimmed.isEmpty() || trimmed.size() > nameLimit) {
        problem = tr2(state.zh(), "姓名须为 1～64 字符", "Name must be 1–64 characters");
        showState();
        co_return;
    }
    // The flag is set and the old error removed before showState, so the controls are locked by
    // the time the request starts.
    saving = true;
    problem.reset();
    showState();
    // The dialog can be destroyed during the wait, for instance along with its parent, so no
    // member may be touched afterwards until this pointer has been checked.
    const QPointer<ProfileEditor> self(this);
    QCoro::Task<std::optional<QString>> call = state.updateProfile(text);
    const std::optional<QString> refusal = co_await std::move(call);
    if (!self) co_return;
    // Cleared for both outcomes, because reject and closeEvent hold the dialog open as long as it
    // is set.
    saving = false;
    // No value means the new name was taken; otherwise the string is the message to show.
    if (!refusal) {
        accept();
        co_return;
    }
    problem = refusal;
    showState();
    // Disabling the field took its focus away, and a disabled widget can't receive it, so this
    // follows showState.
    name->setFocus();
}

void ProfileEditor::reject()
{
    // Escape and Cancel wait for the save to end.
    if (saving) return;
    QDialog::reject();
}

// Closing from the window frame arrives here as an event; ignoring it keeps the dialog open until
// _save has its answer.
void ProfileEditor::closeEvent(QCloseEvent *event)
{
    if (saving) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace ondrel
