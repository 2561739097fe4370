/*
 * Builds the settings tab once, without texts, and from then on only updates it from the
 * application state. The state's change signal runs refresh(), which rewrites the fixed texts
 * through retext() if the language differs from the one last written, then sets values and
 * visibility, and last brings the history rows up to date. User choices go the other way: the
 * combo boxes and buttons call into the state, and the page changes when the state reports back.
 * History rows are rebuilt only when a key made from the jobs' shown data differs, and retext()
 * clears that key to force a rebuild in the new language.
 */
#include "ui/pages/settings_page.h"

#include "core/app_version.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/phone.h"
#include "core/state.h"
#include "ui/components/profile_editor.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace ondrel {
namespace {

constexpr int contentMaxWidth = 760;

// Any role not named here, an empty one included, reads as organization operator.
QString roleLabel(bool zh, const QString &role)
{
    if (role == QLatin1String("system_admin")) return tr2(zh, "系统管理员", "System administrator");
    if (role == QLatin1String("admin")) return tr2(zh, "平台管理员", "Platform administrator");
    if (role == QLatin1String("org_admin")) return tr2(zh, "组织管理员", "Organization administrator");
    return tr2(zh, "组织操作员", "Organization operator");
}

// Returns the card and hands its layout back through `inner`. The layout belongs to the card, so
// addRow() can find the card through parentWidget().
QFrame *newCard(QWidget *parent, QVBoxLayout *&inner)
{
    auto *card = new QFrame(parent);
    markCard(*card);
    inner = new QVBoxLayout(card);
    inner->setContentsMargins(16, 8, 16, 8);
    inner->setSpacing(0);
    return card;
}

QLabel *selectableLabel(QWidget *parent, TextLook look)
{
    auto *label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    setTextLook(*label, look);
    return label;
}

} // namespace

// The widgets start without most of their texts; the refresh() at the end fills them, because
// textsZh is still empty and so differs from either language.
SettingsPage::SettingsPage(UiServices &services, QWidget *parent) : QWidget(parent), ui(services)
{
    setObjectName(QStringLiteral("SettingsPage"));
    auto *scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    scroller->setWidget(content);
    scroller->viewport()->setAutoFillBackground(false);
    auto *column = new QWidget(content);
    column->setMaximumWidth(contentMaxWidth);
    auto *centred = new QHBoxLayout(content);
    centred->setContentsMargins(16, 16, 16, 16);
    centred->addStretch(1);
    // Weighted 100 to 1 against the stretches, the column takes nearly the whole width up to its
    // maximum; a spare width of 1000 leaves 760 for it and 120 on each side.
    centred->addWidget(column, 100);
    centred->addStretch(1);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    heading = new QLabel(column);
    setTextLook(*heading, TextLook::heading);
    layout->addWidget(heading);

    // Previous-service history: collapsed until asked for.
    QVBoxLayout *historyInner = nullptr;
    history = newCard(column, historyInner);
    history->setObjectName(QStringLiteral("previousServiceHistory"));
    historyToggle = new QToolButton(history);
    historyToggle->setObjectName(QStringLiteral("historyToggle"));
    historyToggle->setCheckable(true);
    historyToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    historyToggle->setArrowType(Qt::RightArrow);
    historyToggle->setAutoRaise(true);
    // A heading that opens and closes, not a button that stays pressed.
    historyToggle->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px 0; }"));
    historyToggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QFont strong = historyToggle->font();
    strong.setWeight(QFont::DemiBold);
    historyToggle->setFont(strong);
    historySubtitle = selectableLabel(history, TextLook::label);
    historyList = new QWidget(history);
    historyList->setObjectName(QStringLiteral("historyList"));
    historyLayout = new QVBoxLayout(historyList);
    historyLayout->setContentsMargins(0, 8, 0, 0);
    historyLayout->setSpacing(8);
    // Matches the unchecked toggle and its right arrow. The handler below runs only when the
    // checked state changes, so the three have to agree from the start.
    historyList->hide();
    historyInner->setContentsMargins(16, 8, 16, 12);
    historyInner->setSpacing(4);
    historyInner->addWidget(historyToggle);
    historyInner->addWidget(historySubtitle);
    historyInner->addWidget(historyList);
    // The checked state is the one source for both the arrow and the list, whether a click or a
    // call changed it.
    connect(historyToggle, &QToolButton::toggled, this, [this](bool open) {
        historyToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        historyList->setVisible(open);
    });
    layout->addWidget(history);

    QVBoxLayout *accountInner = nullptr;
    QFrame *accountCard = newCard(column, accountInner);
    account = addRow(accountInner, "accountRow");
    phone = addRow(accountInner, "phoneRow");
    role = addRow(accountInner, "roleRow");
    organization = addRow(accountInner, "organizationRow");
    editButton = new QPushButton(accountCard);
    editButton->setObjectName(QStringLiteral("editProfile"));
    setButtonLook(*editButton, ButtonLook::outlined);
    auto *editLine = new QHBoxLayout;
    editLine->setContentsMargins(0, 8, 0, 8);
    editLine->addWidget(editButton);
    editLine->addStretch(1);
    accountInner->addLayout(editLine);
    // Shown by refresh() while transfers run, as the visible reason for the disabled sign-out
    // button; its text also serves as that button's tooltip.
    transferNote = selectableLabel(accountCard, TextLook::error);
    transferNote->setObjectName(QStringLiteral("signOutBlocked"));
    accountInner->addWidget(transferNote);
    layout->addWidget(accountCard);

    // What a problem report needs: which program, which version, built from which commit.
    QVBoxLayout *aboutInner = nullptr;
    QFrame *aboutCard = newCard(column, aboutInner);
    aboutCard->setObjectName(QStringLiteral("about"));
    aboutHeading = new QLabel(aboutCard);
    QFont strongHeading = aboutHeading->font();
    strongHeading.setWeight(QFont::DemiBold);
    aboutHeading->setFont(strongHeading);
    aboutHeading->setContentsMargins(0, 8, 0, 0);
    aboutInner->addWidget(aboutHeading);
    auto *aboutLine = new QHBoxLayout;
    aboutLine->setSpacing(32);
    // Joined to the card's layout before any row is added: addRow() takes the parent for its box
    // from the layout, and a layout not yet placed has none to give.
    aboutInner->addLayout(aboutLine);
    product = addRow(aboutLine, "productRow");
    version = addRow(aboutLine, "versionRow");
    commit = addRow(aboutLine, "commitRow");
    aboutLine->addStretch(1);
    layout->addWidget(aboutCard);

    auto *divider = new QFrame(column);
    divider->setObjectName(QStringLiteral("settingsDivider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    // Fills the label and combo box members through the references and adds the pair as one line,
    // so it has to run before items are added to the box. The buddy ties the label to its box for
    // keyboard access and assistive tools.
    const auto choiceLine = [&](QLabel *&label, QComboBox *&box, const char *name) {
        label = new QLabel(column);
        box = new QComboBox(column);
        box->setObjectName(QString::fromLatin1(name));
        box->setMinimumWidth(180);
        label->setBuddy(box);
        auto *line = new QHBoxLayout;
        line->addWidget(label, 1);
        line->addWidget(box);
        layout->addLayout(line);
    };
    choiceLine(appearanceLabel, appearance, "appearance");
    // The texts come from retext(), which addresses these items by index: system 0, light 1, dark
    // 2. A new or moved item must be changed there too. The stored number is what the handler and
    // refresh() use, so those two do not depend on the order.
    appearance->addItem(QString(), static_cast<int>(ThemeMode::system));
    appearance->addItem(QString(), static_cast<int>(ThemeMode::light));
    appearance->addItem(QString(), static_cast<int>(ThemeMode::dark));
    choiceLine(languageLabel, language, "language");
    // Each language is named in itself, so retext() leaves these two alone. refresh() selects
    // index 0 for Chinese and 1 for English, which fixes their order.
    language->addItem(QStringLiteral("中文"), true);
    language->addItem(QStringLiteral("English"), false);

    signOutButton = new QPushButton(column);
    signOutButton->setObjectName(QStringLiteral("signOut"));
    setButtonLook(*signOutButton, ButtonLook::outlined);
    auto *signOutLine = new QHBoxLayout;
    signOutLine->addWidget(signOutButton);
    signOutLine->addStretch(1);
    layout->addSpacing(4);
    layout->addLayout(signOutLine);
    layout->addStretch(1);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroller);

    connect(editButton, &QPushButton::clicked, this, &SettingsPage::editProfile);
    connect(signOutButton, &QPushButton::clicked, this, &SettingsPage::signOut);
    // activated comes from a user's choice and not from setCurrentIndex(), so refresh() selecting
    // the current theme does not write it back to the state.
    connect(appearance, &QComboBox::activated, this,
            [this](int index) { ui.state.setTheme(static_cast<ThemeMode>(appearance->itemData(index).toInt())); });
    connect(language, &QComboBox::activated, this,
            [this](int index) { ui.state.setZh(language->itemData(index).toBool()); });
    connect(&ui.state, &AppState::changed, this, &SettingsPage::refresh);
    refresh();
}

// Adds a box with a title over a value to the layout and returns plain pointers to the three. The
// widgets are owned by their Qt parents, so copying a Row copies no widget. The value's object
// name is derived: "phoneRow" gives "phoneRowValue".
SettingsPage::Row SettingsPage::addRow(QBoxLayout *layout, const char *objectName)
{
    Row row;
    row.box = new QWidget(layout->parentWidget());
    row.box->setObjectName(QString::fromLatin1(objectName));
    row.title = selectableLabel(row.box, TextLook::body);
    row.value = selectableLabel(row.box, TextLook::label);
    row.value->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("Value"));
    auto *inner = new QVBoxLayout(row.box);
    inner->setContentsMargins(0, 8, 0, 8);
    inner->setSpacing(2);
    inner->addWidget(row.title);
    inner->addWidget(row.value);
    layout->addWidget(row.box);
    return row;
}

// Writes the texts that depend on the language alone. The role row's title is missing here because
// it is the role's name, which refresh() sets on each run.
void SettingsPage::retext()
{
    const bool zh = ui.state.zh();
    // Recorded so that refresh() skips this method until the language changes again.
    textsZh = zh;
    heading->setText(tr2(zh, "设置", "Settings"));
    historyToggle->setText(tr2(zh, "旧服务作业历史（仅本地）", "Previous service history (local only)"));
    historyToggle->setAccessibleName(historyToggle->text());
    historySubtitle->setText(tr2(zh, "不会在 Kelvane 自动续传；需要上传时请重新创建作业并选择标签。",
                                 "Not resumed on Kelvane. Create a new job and select its labels to upload again."));
    account.title->setText(tr2(zh, "当前账号", "Account"));
    phone.title->setText(tr2(zh, "手机号", "Phone"));
    organization.title->setText(tr2(zh, "所在组织", "Organization"));
    editButton->setText(tr2(zh, "编辑资料", "Edit profile"));
    editButton->setAccessibleName(editButton->text());
    transferNote->setText(tr2(zh, "请先暂停上传，等待传输停止后再退出。",
                              "Pause uploads and wait for transfers to stop before signing out."));
    aboutHeading->setText(tr2(zh, "关于", "About"));
    product.title->setText(tr2(zh, "产品", "Product"));
    product.value->setText(tr2(zh, "Ondrel 上传", "Ondrel Upload"));
    version.title->setText(tr2(zh, "版本", "Version"));
    version.value->setText(clientVersion());
    commit.title->setText(tr2(zh, "提交", "Commit"));
    commit.value->setText(buildCommit());
    appearanceLabel->setText(tr2(zh, "外观", "Appearance"));
    appearance->setAccessibleName(appearanceLabel->text());
    // The indices follow the order in which the constructor added the items.
    appearance->setItemText(0, tr2(zh, "跟随系统", "System"));
    appearance->setItemText(1, tr2(zh, "浅色", "Light"));
    appearance->setItemText(2, tr2(zh, "深色", "Dark"));
    languageLabel->setText(tr2(zh, "语言", "Language"));
    language->setAccessibleName(languageLabel->text());
    signOutButton->setText(tr2(zh, "退出", "Sign out"));
    signOutButton->setAccessibleName(signOutButton->text());
    historyKey.clear(); // the rows' texts are in the language too
}

void SettingsPage::refresh()
{
    // Runs on every change of the state (each upload step among them): set what differs, build nothing new.
    const AppState &state = ui.state;
    const bool zh = state.zh();
    // An empty optional compares unequal to both true and false, so the first run always writes
    // the texts.
    if (textsZh != zh) retext();

    const QString accountText = state.accountDisplay();
    account.value->setText(accountText.isEmpty() ? QStringLiteral("—") : accountText);
    const QString phoneText = state.phoneDisplay();
    phone.value->setText(phoneText);
    // Hidden when there is no number, or when the account line already shows the same text, so
    // that the number does not appear twice.
    phone.box->setVisible(!phoneText.isEmpty() && phoneText != accountText);
    const QString name = state.displayName();
    // In this row the role is the title and the person's display name the value.
    role.title->setText(roleLabel(zh, state.role()));
    role.value->setText(maskPhoneLike(name));
    // Compares the name as stored, not the masked text. A name equal to the username adds nothing
    // and hides the whole row, the role with it.
    role.box->setVisible(!name.isEmpty() && name != state.username());
    organization.value->setText(state.organizationName().isEmpty() ? tr2(zh, "未设置组织", "No organization assigned")
                                                                   : state.organizationName());

    const bool transferring = state.hasActiveTransfers();
    transferNote->setVisible(transferring);
    signOutButton->setEnabled(!transferring);
    // The tooltip borrows the note's text, which is already in the right language because retext()
    // ran earlier in this method.
    if (transferring)
        signOutButton->setToolTip(transferNote->text());
    else
        signOutButton->setToolTip(QString());

    {
        // Keeps the selection from being announced as a change. This method runs on every state
        // change, and the box is only catching up with the state here.
        const QSignalBlocker quiet(appearance);
        // findData() gives -1 for a mode that is not among the items, which leaves the box without
        // a selection.
        appearance->setCurrentIndex(appearance->findData(static_cast<int>(state.themeMode())));
    }
    {
        const QSignalBlocker quiet(language);
        language->setCurrentIndex(zh ? 0 : 1);
    }
    // Comes after retext(), whose clearing of the key makes this call rebuild the rows in the new
    // language.
    refreshHistory();
}

// Compares what the rows would show with what they were built from and rebuilds the whole list on
// any difference, be it content, order or number of jobs.
void SettingsPage::refreshHistory()
{
    const bool zh = ui.state.zh();
    const auto jobs = ui.state.previousServiceJobs();
    QStringList key;
    for (const auto &job : jobs)
        key << job->id + u'\n' + job->sessionId + u'\n' + job->folder + u'\n' +
                   (job->uploadId ? QString::number(*job->uploadId) : QString());
    // Set before the early return, so the card's visibility is right even when the rows stay as
    // they are. Without jobs, an empty key matches the initial one and the method ends with the
    // card hidden.
    history->setVisible(!jobs.empty());
    if (key == historyKey && historyEntries.size() == jobs.size()) return;
    historyKey = key;

    // Deleting the box takes its labels and its place in the layout with it. The entries then hold
    // dangling pointers until the clear() that follows.
    for (const Row &row : historyEntries)
        delete row.box;
    historyEntries.clear();
    for (const auto &job : jobs) {
        Row row;
        row.box = new QWidget(historyList);
        row.box->setObjectName(QStringLiteral("historyJob"));
        row.title = selectableLabel(row.box, TextLook::body);
        row.value = selectableLabel(row.box, TextLook::label);
        row.title->setText(job->sessionId);
        // The folder on the first line, then for example "Previous remote ID: 7", or a dash when
        // the job has no number.
        row.value->setText(job->folder + u'\n' + tr2(zh, "旧服务数据编号", "Previous remote ID") +
                           QStringLiteral(": ") +
                           (job->uploadId ? QString::number(*job->uploadId) : QStringLiteral("—")));
        auto *inner = new QVBoxLayout(row.box);
        inner->setContentsMargins(20, 4, 0, 4);
        inner->setSpacing(2);
        inner->addWidget(row.title);
        inner->addWidget(row.value);
        historyLayout->addWidget(row.box);
        historyEntries.push_back(row);
    }
}

std::vector<std::pair<QString, QString>> SettingsPage::historyRows() const
{
    std::vector<std::pair<QString, QString>> rows;
    // isVisibleTo() ignores whether the page itself is on screen and asks only about the card
    // within it. The collapsed state plays no part: the rows are returned even while the list is
    // folded.
    if (!history->isVisibleTo(this)) return rows;
    for (const Row &row : historyEntries)
        rows.emplace_back(row.title->text(), row.value->text());
    return rows;
}

// Keeps at most one dialog: a second call brings the open one to the front.
void SettingsPage::editProfile()
{
    if (editor) {
        editor->raise();
        editor->activateWindow();
        return;
    }
    editor = new ProfileEditor(ui.state, this);
    // Closing deletes the dialog, which empties the guarded pointer, so the next call creates a
    // fresh one from the current state.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->open();
}

void SettingsPage::signOut()
{
    // logout() itself refuses while a transfer runs; the button says so before it gets that far.
    if (ui.state.hasActiveTransfers()) return;
    // Runs on its own and is not awaited; the page hears of the result through the state's change
    // signal.
    startDetached(ui.state.logout(), QStringLiteral("signing out"));
}

} // namespace ondrel
