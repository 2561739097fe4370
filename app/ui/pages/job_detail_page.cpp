/*
 * Shows one upload job and lets the user pause, resume, retry or remove it. The constructor builds
 * the widgets without job texts, finds the job by id and lets refresh fill them in. After that,
 * signals from the app state drive the page: a general change or progress on this job calls
 * refresh, while a removal or reset calls relink, which looks the job up again first. The action
 * buttons only ask the state to act, and the page redraws when the state reports back. Every way
 * out goes through requestClose, and once that has run refresh does nothing.
 */
#include "ui/pages/job_detail_page.h"

#include "core/detached_task.h"
#include "core/phone.h"
#include "core/state.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/job_texts.h"
#include "ui/components/progress_strip.h"
#include "ui/components/status_chip.h"
#include "ui/theme.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace ondrel {
namespace {

// Widest the card may grow, in pixels; in a narrower window it shrinks with the window.
constexpr int contentWidth = 760;

// The parent owns the returned label. The body look is the default and is left unstyled, so
// setTextLook is called just for the other looks.
QLabel *makeLabel(QWidget *parent, const char *name, TextLook look = TextLook::body)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    if (look != TextLook::body) setTextLook(*label, look);
    return label;
}

// The button comes back without text: refresh sets the wording of the action buttons so that it
// follows the language, while the back arrow is set once by the constructor.
QPushButton *makeButton(QWidget *parent, const char *name, ButtonLook look)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    setButtonLook(*button, look);
    return button;
}

// Turns bytes sent into a whole percentage from 0 to 100. For example, 512 of 2048 bytes is the
// fraction 0.25 handed to wholePercent.
int filePercentOf(const LocalAsset &file)
{
    // Completion is tested before the size, so a finished file of zero bytes reads 100 and not 0.
    if (file.complete) return 100;
    // A zero or negative size would make the division below meaningless, so such a file stays at 0
    // until it is marked complete.
    if (file.sizeBytes <= 0) return 0;
    // The clamp keeps the figure within range even if more bytes were counted as sent than the
    // file holds.
    return std::clamp(wholePercent(static_cast<double>(file.bytesSent) / static_cast<double>(file.sizeBytes)), 0, 100);
}

} // namespace

JobDetailPage::JobDetailPage(UiServices &services, QString jobId, QWidget *parent)
    : QWidget(parent), ui(services), id(std::move(jobId))
{
    setObjectName(QStringLiteral("JobDetailPage"));

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("DetailAppBar"));
    markAppBar(*bar);
    back = makeButton(bar, "BackButton", ButtonLook::text);
    back->setText(QStringLiteral("←"));
    // The application's button rule fixes the font; only a rule of its own can make the arrow larger.
    back->setStyleSheet(QStringLiteral("QPushButton { font-size: 20px; padding: 4px 10px; }"));
    title = makeLabel(bar, "DetailTitle", TextLook::appBarTitle);
    // With its width hint ignored, a long session id cannot force the window wider. The id is cut
    // off at the edge instead, and refresh also puts it in the tooltip.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 8, 16, 8);
    barLayout->setSpacing(8);
    barLayout->addWidget(back);
    barLayout->addWidget(title, 1);

    // Made without a parent; it gets one when it is added to the centred layout that belongs to
    // the content widget.
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("DetailCard"));
    markCard(*card);
    card->setMaximumWidth(contentWidth);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(10);

    // The queued status and empty text are placeholders that the first refresh overwrites.
    chip = new StatusChip(JobStatusUi::queued, QString(), card);
    chip->setObjectName(QStringLiteral("DetailStatusChip"));
    fileIndex = makeLabel(card, "DetailFileIndex", TextLook::label);
    auto *chipRow = new QHBoxLayout;
    chipRow->addWidget(chip);
    chipRow->addStretch(1);
    chipRow->addWidget(fileIndex);
    column->addLayout(chipRow);

    submittedNote = makeLabel(card, "DetailSubmittedNote");
    submittedNote->setWordWrap(true);
    column->addWidget(submittedNote);
    checking = makeLabel(card, "DetailChecking", TextLook::label);
    checking->setWordWrap(true);
    column->addWidget(checking);

    column->addSpacing(4);
    currentHeading = makeLabel(card, "DetailCurrentHeading", TextLook::label);
    column->addWidget(currentHeading);
    currentName = makeLabel(card, "DetailCurrentFile");
    // font() hands out a copy, so the changed font has to be set back on the label to take effect.
    QFont bold = currentName->font();
    bold.setBold(true);
    currentName->setFont(bold);
    currentName->setWordWrap(true);
    column->addWidget(currentName);
    fileBar = new ProgressStrip(card);
    fileBar->setObjectName(QStringLiteral("DetailFileBar"));
    column->addWidget(fileBar);
    filePercent = makeLabel(card, "DetailFilePercent", TextLook::label);
    column->addWidget(filePercent);
    speed = makeLabel(card, "DetailSpeed", TextLook::label);
    column->addWidget(speed);

    column->addSpacing(4);
    progressText = makeLabel(card, "DetailProgress");
    column->addWidget(progressText);
    progressBar = new ProgressStrip(card);
    progressBar->setObjectName(QStringLiteral("DetailProgressBar"));
    column->addWidget(progressBar);

    column->addSpacing(8);
    // The second column takes the spare width, so the values stretch and wrap while the keys keep
    // their natural width.
    auto *facts = new QGridLayout;
    facts->setHorizontalSpacing(16);
    facts->setVerticalSpacing(8);
    facts->setColumnStretch(1, 1);
    label = addFact(facts, "Label");
    collector = addFact(facts, "Collector");
    serial = addFact(facts, "Serial");
    uploader = addFact(facts, "UploadedBy");
    folder = addFact(facts, "Folder");
    missing = addFact(facts, "Missing");
    problem = addFact(facts, "Status");
    column->addLayout(facts);

    column->addSpacing(8);
    filesHeading = makeLabel(card, "DetailFilesHeading");
    QFont heading = filesHeading->font();
    heading.setWeight(QFont::DemiBold);
    filesHeading->setFont(heading);
    column->addWidget(filesHeading);
    filesLayout = new QVBoxLayout;
    filesLayout->setSpacing(4);
    column->addLayout(filesLayout);

    actions = new QWidget(card);
    actions->setObjectName(QStringLiteral("DetailActions"));
    pause = makeButton(actions, "PauseButton", ButtonLook::filled);
    resume = makeButton(actions, "ResumeButton", ButtonLook::filled);
    retry = makeButton(actions, "RetryButton", ButtonLook::filled);
    remove = makeButton(actions, "RemoveButton", ButtonLook::outlined);
    auto *actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 8, 0, 0);
    actionRow->setSpacing(12);
    // The row holds all four buttons at once, and refresh shows the ones that fit the job's
    // status. The trailing stretch keeps those to the left.
    for (QPushButton *button : {pause, resume, retry, remove})
        actionRow->addWidget(button);
    actionRow->addStretch(1);
    column->addWidget(actions);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("DetailContent"));
    auto *contentLayout = new QHBoxLayout(content);
    contentLayout->setContentsMargins(24, 24, 24, 24);
    // The card grows to its widest first; what is left splits evenly either side.
    auto *centred = new QVBoxLayout;
    centred->addWidget(card);
    centred->addStretch(1);
    // The factor 1000 against 1 and 1 gives the card nearly all the width until it reaches its
    // maximum. With 952 pixels inside the margins, the card stops at 760 and roughly 96 are left
    // on each side.
    contentLayout->addStretch(1);
    contentLayout->addLayout(centred, 1000);
    contentLayout->addStretch(1);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("DetailScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, which is what lets the card grow and shrink
    // with the window.
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addWidget(scroll, 1);

    // Chains the buttons in the order they are read. Hidden ones are passed over by the Tab key,
    // so the chain holds for any status.
    setTabOrder(back, pause);
    setTabOrder(pause, resume);
    setTabOrder(resume, retry);
    setTabOrder(retry, remove);

    connect(back, &QPushButton::clicked, this, &JobDetailPage::requestClose);
    connect(pause, &QPushButton::clicked, this, [this] { ui.state.pauseJob(id); });
    connect(resume, &QPushButton::clicked, this, [this] { ui.state.resumeJob(id); });
    // Retry makes the same call as resume. They are two buttons so that a failed job can offer a
    // different word from a paused or queued one.
    connect(retry, &QPushButton::clicked, this, [this] { ui.state.resumeJob(id); });
    connect(remove, &QPushButton::clicked, this, &JobDetailPage::askToRemove);

    AppState &state = ui.state;
    connect(&state, &AppState::changed, this, &JobDetailPage::refresh);
    // This signal names the job that moved, so progress on other jobs does not redraw this page.
    connect(&state, &AppState::jobProgressed, this, [this](const QString &moved) {
        if (moved == id) refresh();
    });
    // After a removal or reset the job may be gone or be held in another object, so the page looks
    // it up by id again and does not rely on the one it has.
    connect(&state, &AppState::jobsRemoved, this, &JobDetailPage::relink);
    connect(&state, &AppState::jobsReset, this, &JobDetailPage::relink);

    // If the id is not in the queue, job stays null and refresh returns at once, so the page
    // remains unfilled until the queued close request is delivered.
    const int row = state.jobs().indexOf(id);
    if (row >= 0) {
        // Shared ownership keeps the job readable by the page even after the queue lets go of it.
        job = state.jobs().share(static_cast<std::size_t>(row));
        refresh();
    } else {
        // Told once the owner has had a chance to listen.
        QMetaObject::invokeMethod(this, &JobDetailPage::requestClose, Qt::QueuedConnection);
    }
}

// Adds a key and value pair as the next row of the grid and returns both labels for setFact to
// fill. The labels start as children of the page and move to the card when the grid is added to
// the card's column.
JobDetailPage::Fact JobDetailPage::addFact(QGridLayout *grid, const char *name)
{
    const int row = grid->rowCount();
    Fact fact;
    // The pointer from qPrintable lives only until the end of this statement. That is long enough,
    // because makeLabel copies the name into a QString.
    fact.key = makeLabel(this, qPrintable(QStringLiteral("DetailKey") + QLatin1String(name)), TextLook::label);
    fact.value = makeLabel(this, qPrintable(QStringLiteral("DetailValue") + QLatin1String(name)));
    fact.value->setWordWrap(true);
    fact.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Han text in the fallback face stands taller than Latin: both columns centre their first line in a line of
    // that height, so a key stays level with its value in either script.
    QLabel probe(QStringLiteral("国A"));
    // Measured in the value's font, since the height of the probe is used as the minimum for both
    // labels.
    probe.setFont(fact.value->font());
    const int line = probe.sizeHint().height();
    for (QLabel *each : {fact.key, fact.value}) {
        each->setMinimumHeight(line);
        each->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    // The key is pinned to the top of its cell, so it stays beside the first line when a long
    // value wraps over several.
    grid->addWidget(fact.key, row, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(fact.value, row, 1);
    return fact;
}

// Key and value are shown or hidden together, so no key is left standing without its value. The
// texts are set even when the pair is hidden.
void JobDetailPage::setFact(const Fact &fact, const QString &key, const QString &value, bool shown)
{
    fact.key->setText(key);
    fact.value->setText(value);
    fact.key->setVisible(shown);
    fact.value->setVisible(shown);
}

// Exchanges the held job for the one now in the queue under the same id, or asks to close if there
// is none.
void JobDetailPage::relink()
{
    const JobsView jobs = ui.state.jobs();
    const int row = jobs.indexOf(id);
    if (row < 0) {
        requestClose();
        return;
    }
    job = jobs.share(static_cast<std::size_t>(row));
    refresh();
}

// Emits the signal at most once. Several paths can lead here for one event: a removal confirmed on
// this page calls it directly, and relink calls it as well when it finds the job gone.
void JobDetailPage::requestClose()
{
    if (closed) return;
    closed = true;
    Q_EMIT closeRequested();
}

void JobDetailPage::keyPressEvent(QKeyEvent *event)
{
    // Escape goes back like the title bar's arrow; a focused control that wants the key keeps it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        requestClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void JobDetailPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The file marks and the problem carry theme colours of their own.
    if (event->type() == QEvent::PaletteChange) refresh();
}

// Rewrites every text, bar and button from the held job, so it can be called at any time and in
// any number. It also picks up a language change, as no wording is kept between calls.
void JobDetailPage::refresh()
{
    // There is nothing to draw before a job is found, and no use in drawing once closing has been
    // asked for.
    if (!job || closed) return;
    const UploadJob &j = *job;
    const L10n l10n = ui.state.t();
    const bool dark = isDarkTheme(*this);

    title->setText(j.sessionId);
    title->setToolTip(j.sessionId);
    back->setToolTip(l10n.pick("返回", "Back"));
    back->setAccessibleName(l10n.pick("返回", "Back"));

    chip->setStatus(j.status, j.stageLabel(l10n));
    fileIndex->setVisible(j.fileCount() > 0);
    fileIndex->setText(l10n.fileIndex(j.currentFileNumber(), j.fileCount()));

    submittedNote->setVisible(j.status == JobStatusUi::submitted);
    submittedNote->setText(l10n.pick("文件已上传，可以关闭 App。后台处理进度和结果请在网页查看。",
                                     "Upload complete. You can close the app and view processing results on the "
                                     "website."));
    checking->setVisible(j.phase == QLatin1String("checking"));
    checking->setText(checkingLine(l10n, j));

    const bool queued = j.status == JobStatusUi::queued;
    currentHeading->setText(l10n.pick("当前文件", "Current file"));
    // There may be no current file; the name then reads as a dash.
    const LocalAsset *current = j.currentFile();
    currentName->setText(current != nullptr ? current->filename : QStringLiteral("—"));
    // A queued job shows empty bars whatever progress it has already recorded; the overall bar
    // below follows the same rule.
    fileBar->setValue(queued ? 0.0 : j.currentFileProgress());
    fileBar->setAccessibleName(l10n.pick("当前文件", "Current file"));
    filePercent->setText(l10n.filePercent(wholePercent(j.currentFileProgress())));
    speed->setText(l10n.speedLine(j.currentBps, j.averageBps));

    progressText->setText(l10n.pick("进度", "Progress") + u' ' + QString::number(wholePercent(j.progress)) + u'%');
    progressBar->setValue(queued ? 0.0 : j.progress);
    progressBar->setAccessibleName(l10n.pick("进度", "Progress"));

    setFact(label, l10n.pick("标签", "Label"), j.labelTitle, true);
    // Names of people go through maskPhoneLike here and in the uploader row, so use it as well for
    // any new row that shows one.
    setFact(collector, l10n.pick("采集员", "Collector"), maskPhoneLike(j.collectorName), true);
    setFact(serial, l10n.pick("设备序列号", "Device serial"), j.serial, true);
    setFact(uploader, l10n.pick("上传人", "Uploaded by"), maskPhoneLike(j.operatorName), true);
    setFact(folder, l10n.pick("会话目录", "Session folder"), j.folder, !j.folder.isEmpty());
    setFact(missing, l10n.pick("缺项", "Missing"), j.missing.join(QStringLiteral(", ")), !j.missing.isEmpty());
    setFact(problem, l10n.pick("状态", "Status"), j.error.value_or(QString()), j.error.has_value());
    const QString problemLook = QStringLiteral("color: %1;").arg(warningColour(dark).name());
    // Setting a style sheet makes Qt restyle the label, and refresh runs on each progress report,
    // so it is set just when the colour has changed.
    if (problem.value->styleSheet() != problemLook) problem.value->setStyleSheet(problemLook);

    refreshFiles(j, l10n);

    const JobStatusUi status = j.status;
    // An uploading job with neither a folder nor any files gets no action row at all. As soon as
    // it has one of the two, the row comes back.
    actions->setVisible(!(status == JobStatusUi::uploading && j.folder.isEmpty() && j.files.empty()));
    // Has to be read before the buttons are shown and hidden below, because Qt moves the focus
    // away from a widget that is being hidden.
    const QWidget *focused = focusWidget();
    pause->setText(l10n.pick("暂停", "Pause"));
    resume->setText(l10n.pick("继续", "Resume"));
    retry->setText(l10n.pick("重试", "Retry"));
    remove->setText(l10n.pick("移除", "Remove"));
    pause->setVisible(status == JobStatusUi::uploading);
    resume->setVisible(status == JobStatusUi::paused || status == JobStatusUi::queued);
    retry->setVisible(status == JobStatusUi::failed);
    remove->setVisible(canRemove(status));
    // A refresh while the question is open must not re-enable the button that confirmRemove
    // switched off.
    remove->setEnabled(!asking);
    // The pressed action may just have hidden itself; keep the keyboard on the row.
    if (focused != nullptr && !focused->isVisible() && (focused == pause || focused == resume || focused == retry)) {
        // Takes the first visible button in row order. After pressing Pause, for example, the job
        // becomes paused, Pause hides, Resume appears and receives the focus.
        for (QPushButton *next : {pause, resume, retry, remove}) {
            if (next->isVisibleTo(this)) {
                next->setFocus();
                break;
            }
        }
    }
}

// Keeps one row of widgets per file, with lines[i] standing for files[i]. The two loops bring the
// number of rows into step first, and the last loop then rewrites the texts by index.
void JobDetailPage::refreshFiles(const UploadJob &j, const L10n &l10n)
{
    const bool hasFiles = !j.files.empty();
    filesHeading->setVisible(hasFiles);
    filesHeading->setText(l10n.pick("文件", "Files") + QStringLiteral("（") + QString::number(j.filesDone()) + u'/' +
                          QString::number(j.fileCount()) + QStringLiteral("）"));

    // The engine fills an empty list from the folder at most once; otherwise the rows stay and only their text moves.
    while (lines.size() > j.files.size()) {
        // Deleting the row widget also deletes its two labels and takes it out of the layout, so
        // just the stale entry is left to drop.
        delete lines.back().row;
        lines.pop_back();
    }
    while (lines.size() < j.files.size()) {
        FileLine line;
        line.row = new QWidget(filesHeading->parentWidget());
        line.row->setObjectName(QStringLiteral("DetailFileLine"));
        line.mark = new QLabel(line.row);
        line.mark->setTextFormat(Qt::RichText);
        line.mark->setAlignment(Qt::AlignCenter);
        // Marks of different widths would otherwise push the numbers out of line.
        line.mark->setFixedWidth(16);
        line.text = new QLabel(line.row);
        // File names are shown literally; as rich text, a name containing markup characters would
        // be interpreted. The mark sits in a separate label because it does need rich text.
        line.text->setTextFormat(Qt::PlainText);
        line.text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *rowLayout = new QHBoxLayout(line.row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(6);
        rowLayout->addWidget(line.mark);
        rowLayout->addWidget(line.text, 1);
        filesLayout->addWidget(line.row);
        lines.push_back(line);
    }

    const bool dark = isDarkTheme(*this);
    const ColourRoles &colours = colourRolesOf(*this);
    // Only an uploading job has a file marked as current. The loop compares addresses, so this
    // pointer must refer to an element of j.files itself and not to a copy.
    const LocalAsset *current = j.status == JobStatusUi::uploading ? j.currentFile() : nullptr;
    lineTexts.clear();
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const LocalAsset &file = j.files[i];
        QString mark = QStringLiteral("·");
        QColor colour = colours.onSurfaceVariant;
        bool strong = false;
        // Completion wins over being current, so a finished file gets its tick even while it is
        // still the current one.
        if (file.complete) {
            mark = QStringLiteral("✓");
            colour = successColour(dark);
        } else if (&file == current) {
            mark = QStringLiteral("▶");
            colour = colours.primary;
            strong = true;
        }
        // Positions count from 1. The third file, a.bin, with 50 of 100 bytes sent reads "3. a.bin
        // 50%", and the plain form adds the mark in front for fileLines and for screen readers.
        const QString rest = QString::number(i + 1) + QStringLiteral(". ") + file.filename + QStringLiteral("  ") +
                             QString::number(filePercentOf(file)) + u'%';
        const QString plain = mark + QStringLiteral("  ") + rest;
        lineTexts.append(plain);
        lines[i].mark->setText(QStringLiteral("<span style=\"color:%1;%2\">%3</span>")
                                   .arg(colour.name(), strong ? QStringLiteral("font-weight:600;") : QString(), mark));
        lines[i].text->setText(rest);
        lines[i].row->setAccessibleName(plain);
    }
}

QStringList JobDetailPage::fileLines() const
{
    return lineTexts;
}

// Keeps a second question from opening over the first. The flag is raised and lowered by
// confirmRemove.
void JobDetailPage::askToRemove()
{
    if (asking) return;
    startDetached(confirmRemove(), QStringLiteral("the removal of job %1").arg(id));
}

// Asks the user, then removes the job if that is still allowed. The page can be destroyed while
// the question is open, so self is tested after the wait before any member is touched.
QCoro::Task<> JobDetailPage::confirmRemove()
{
    const QPointer<JobDetailPage> self(this);
    asking = true;
    remove->setEnabled(false);
    QCoro::Task<bool> ask = askToConfirm(this, removeConfirmTexts(ui.state.t()));
    const bool confirmed = co_await std::move(ask);
    if (!self) co_return;
    asking = false;
    remove->setEnabled(true);
    if (!confirmed) co_return;
    // Looked up afresh by id, because the job may have changed status or left the queue while the
    // user was deciding.
    const UploadJob *current = ui.state.jobs().find(id);
    // It may have started uploading while the question was open; such a job stays.
    if (current == nullptr || !canRemove(current->status)) co_return;
    ui.state.removeJob(id);
    requestClose();
}

} // namespace ondrel
