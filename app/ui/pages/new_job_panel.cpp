/*
 * Runs a three-step wizard that turns a session folder into an upload job: pick the folder, look
 * up its device, choose a label. The step index and a handful of flags hold the state, and refresh
 * redraws the widgets from them, so code that changes state calls refresh afterwards. Slow work
 * runs in detached coroutines started by the main button or by a change of folder. After each wait
 * they check that the panel still exists, and where a newer request can replace an older one, a
 * generation number makes the older result drop out. The last step hands the finished job to the
 * application state and emits jobCreated.
 */
#include "ui/pages/new_job_panel.h"

#include "capture/capture_identity.h"
#include "capture/drop_paths.h"
#include "capture/scan_async.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/phone.h"
#include "core/state.h"
#include "ui/components/drop_zone.h"
#include "ui/components/line_icons.h"
#include "ui/components/spinner.h"
#include "ui/components/step_indicator.h"
#include "ui/pages/client_decryption_panel.h"
#include "ui/pages/register_device_sheet.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace ondrel {
namespace {

// Stands in for absent values on the device step, and through orMissing also goes into the
// collector name of a queued job.
const QString missingValue = QStringLiteral("—");

// Success and warning tones of the status texts, light and dark.
QColor successColour(bool dark)
{
    return dark ? QColor(0x3E, 0xE0, 0xA0) : QColor(0x1A, 0x8A, 0x5C);
}

QColor warningColour(bool dark)
{
    return dark ? QColor(0xFF, 0x8B, 0x4A) : QColor(0xC4, 0x5C, 0x20);
}

QString cssColour(const QColor &colour, qreal alpha = 1.0)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(qRound(alpha * 255));
}

// The theme is judged by the background colour itself, whose lightness runs from 0 to 255, so no
// separate theme flag has to be kept in step with the palette.
bool isDark(const QWidget &widget)
{
    return colourRolesOf(widget).background.lightness() < 128;
}

QLabel *captionLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    setTextLook(*label, TextLook::label);
    return label;
}

// A caption above its text field, the caption naming the field for screen readers too.
QVBoxLayout *captioned(QLabel *caption, QWidget *field)
{
    // The layout is created without a parent, so the caller has to add it to another layout, which
    // then takes ownership. The caption and the field already have their parent from the caller.
    auto *box = new QVBoxLayout;
    box->setSpacing(4);
    box->addWidget(caption);
    box->addWidget(field);
    caption->setBuddy(field);
    return box;
}

// A value of blanks only counts as missing. A real value is returned as it is, with its outer
// spaces kept.
QString orMissing(const std::optional<QString> &value)
{
    return value && !value->trimmed().isEmpty() ? *value : missingValue;
}

// The kit to suggest when registering: channel videos mean a quad kit.
std::optional<QString> suggestedKitFor(const DevicePreview &preview)
{
    // The pattern is built once and is not anchored, so it may match anywhere in the name. Names
    // are lower-cased first: "CH3_video.mp4" becomes "ch3_video.mp4" and matches, while
    // "ch_video.mp4" has no digit and does not.
    static const QRegularExpression channelVideo(QStringLiteral(R"(ch\d+_video)"));
    const bool channels = std::any_of(preview.fileNames.begin(), preview.fileNames.end(), [](const QString &name) {
        return channelVideo.match(name.toLower()).hasMatch();
    });
    // One matching file is enough, and a preview already marked as quad needs none. In other cases
    // nothing is suggested, so the sheet gets no preset kit.
    if (channels || preview.kit == QLatin1String("quad")) return QStringLiteral("quad");
    return std::nullopt;
}

} // namespace

NewJobPanel::NewJobPanel(UiServices &services, QString initialFolder, QWidget *parent) : QWidget(parent), ui(services)
{
    setObjectName(QStringLiteral("NewJobPanel"));
    // Drops are taken by the whole panel, not only by the drop zone; acceptsDrops decides when
    // they count.
    setAcceptDrops(true);

    steps = new StepIndicator(this);
    steps->setObjectName(QStringLiteral("stepIndicator"));

    // The step body scrolls: a quad folder lists many files.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("stepScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("stepContent"));
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 4, 8, 4);
    contentLayout->setSpacing(16);

    sourceStep = new QWidget(content);
    sourceStep->setObjectName(QStringLiteral("sourceStep"));
    auto *sourceLayout = new QVBoxLayout(sourceStep);
    sourceLayout->setContentsMargins(0, 0, 0, 0);
    // The three build calls create the fields and buttons that the connections below and refresh
    // use without a null check, so they have to run before both.
    buildSourceStep(sourceLayout);

    deviceStep = new QWidget(content);
    deviceStep->setObjectName(QStringLiteral("deviceStep"));
    auto *deviceLayout = new QVBoxLayout(deviceStep);
    deviceLayout->setContentsMargins(0, 0, 0, 0);
    buildDeviceStep(deviceLayout);

    labelStep = new QWidget(content);
    labelStep->setObjectName(QStringLiteral("labelStep"));
    auto *labelLayout = new QVBoxLayout(labelStep);
    labelLayout->setContentsMargins(0, 0, 0, 0);
    buildLabelStep(labelLayout);

    contentLayout->addWidget(sourceStep);
    contentLayout->addWidget(deviceStep);
    contentLayout->addWidget(labelStep);
    // The client decryption panel sits below the body of the first two steps, outside its scrolling: a folder of
    // many files must not push the preview out of sight.
    auto *decryptionArea = new QVBoxLayout;
    decryptionArea->setContentsMargins(0, 0, 8, 0);
    // Created before the two text connections below, because feedDecryptionPanel uses this pointer
    // on the first change of either field.
    decryptionPanel = new ClientDecryptionPanel(ui, this);
    decryptionArea->addWidget(decryptionPanel);
    connect(decryptionPanel, &ClientDecryptionPanel::busyChanged, this, &NewJobPanel::setDecrypting);
    // Every change of the fields, typed or set by a scan or a lookup.
    connect(folderEdit, &QLineEdit::textChanged, this, &NewJobPanel::feedDecryptionPanel);
    connect(serialEdit, &QLineEdit::textChanged, this, &NewJobPanel::feedDecryptionPanel);
    contentLayout->addStretch(1);
    scroll->setWidget(content);

    errorLine = new QLabel(this);
    errorLine->setObjectName(QStringLiteral("errorLine"));
    setTextLook(*errorLine, TextLook::error);
    errorLine->setWordWrap(true);
    errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    {
        QFont small = errorLine->font();
        small.setPixelSize(13);
        errorLine->setFont(small);
    }

    backButton = new QPushButton(this);
    backButton->setObjectName(QStringLiteral("backButton"));
    setButtonLook(*backButton, ButtonLook::outlined);
    primaryButton = new QPushButton(this);
    primaryButton->setObjectName(QStringLiteral("primaryButton"));
    auto *actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    actions->addWidget(backButton);
    actions->addStretch(1);
    actions->addWidget(primaryButton);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(steps);
    layout->addWidget(scroll, 1);
    layout->addLayout(decryptionArea);
    layout->addWidget(errorLine);
    layout->addLayout(actions);

    connect(backButton, &QPushButton::clicked, this, &NewJobPanel::goBack);
    connect(primaryButton, &QPushButton::clicked, this, &NewJobPanel::_onPrimary);
    // A change of the application state, such as another language, redraws the texts here without
    // touching the current step or the entered values.
    connect(&ui.state, &AppState::changed, this, &NewJobPanel::refresh);

    // The first refresh comes after the whole tree is built, since it reaches widgets of all three
    // steps, the error line and both action buttons.
    refresh();

    if (!initialFolder.isEmpty()) {
        // Setting the text from code emits textChanged but not textEdited, so this feeds the
        // decryption panel without starting a scan. The queued call below does the scan and the
        // lookup.
        folderEdit->setText(initialFolder);
        // After the first drawing, as if the user had pressed "Next".
        QMetaObject::invokeMethod(this, &NewJobPanel::openWithInitialFolder, Qt::QueuedConnection);
    }
}

NewJobPanel::~NewJobPanel() = default;

void NewJobPanel::buildSourceStep(QVBoxLayout *into)
{
    into->setSpacing(14);
    dropZone = new DropZone(sourceStep);
    dropZone->setObjectName(QStringLiteral("dropZone"));
    connect(dropZone, &DropZone::clicked, this, &NewJobPanel::_pickFolder);

    folderLabel = captionLabel(sourceStep);
    folderEdit = new QLineEdit(sourceStep);
    folderEdit->setObjectName(QStringLiteral("folderEdit"));
    folderEdit->setClearButtonEnabled(true);
    // Paths dropped on the field go to the wizard, which resolves files to their folder.
    folderEdit->setAcceptDrops(false);
    // textEdited fires for typing only. Code that sets the field itself, as the folder dialog and
    // a drop do, must call _applyFolder afterwards; with textChanged here the folder would be
    // applied twice.
    connect(folderEdit, &QLineEdit::textEdited, this, [this](const QString &text) { _applyFolder(text); });
    connect(folderEdit, &QLineEdit::returnPressed, this, [this] {
        // Enter follows the same rule as the button, so it does nothing while the button is
        // disabled.
        if (primaryButton->isEnabled()) _onPrimary();
    });

    serialLabel = captionLabel(sourceStep);
    serialEdit = new QLineEdit(sourceStep);
    serialEdit->setObjectName(QStringLiteral("serialEdit"));
    serialEdit->setAcceptDrops(false);
    // A typed serial only redraws the panel. It does not restart the folder scan or discard the
    // preview; the next lookup reads the field afresh.
    connect(serialEdit, &QLineEdit::textEdited, this, &NewJobPanel::refresh);
    connect(serialEdit, &QLineEdit::returnPressed, this, [this] {
        if (primaryButton->isEnabled()) _onPrimary();
    });

    chooseButton = new QPushButton(sourceStep);
    chooseButton->setObjectName(QStringLiteral("chooseFolderButton"));
    setButtonLook(*chooseButton, ButtonLook::outlined);
    chooseButton->setIconSize(QSize(18, 18));
    connect(chooseButton, &QPushButton::clicked, this, &NewJobPanel::_pickFolder);

    into->addWidget(dropZone);
    into->addLayout(captioned(folderLabel, folderEdit));
    into->addLayout(captioned(serialLabel, serialEdit));
    into->addWidget(chooseButton, 0, Qt::AlignLeft);
}

void NewJobPanel::buildDeviceStep(QVBoxLayout *into)
{
    into->setSpacing(14);

    lookupRow = new QWidget(deviceStep);
    lookupRow->setObjectName(QStringLiteral("lookupRow"));
    auto *lookupLayout = new QHBoxLayout(lookupRow);
    lookupLayout->setContentsMargins(0, 8, 0, 8);
    lookupLayout->setSpacing(12);
    lookupSpinner = new Spinner(lookupRow, 24);
    lookupText = new QLabel(lookupRow);
    lookupText->setObjectName(QStringLiteral("lookupText"));
    lookupLayout->addWidget(lookupSpinner);
    lookupLayout->addWidget(lookupText, 1);

    deviceDetails = new QWidget(deviceStep);
    deviceDetails->setObjectName(QStringLiteral("deviceDetails"));
    auto *details = new QVBoxLayout(deviceDetails);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(14);

    statusBox = new QFrame(deviceDetails);
    statusBox->setObjectName(QStringLiteral("statusBox"));
    auto *statusLayout = new QHBoxLayout(statusBox);
    statusLayout->setContentsMargins(14, 10, 14, 10);
    statusText = new QLabel(statusBox);
    statusText->setObjectName(QStringLiteral("statusText"));
    statusText->setWordWrap(true);
    statusText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusLayout->addWidget(statusText);

    registerButton = new QPushButton(deviceDetails);
    registerButton->setObjectName(QStringLiteral("registerButton"));
    registerButton->setIconSize(QSize(18, 18));
    connect(registerButton, &QPushButton::clicked, this, [this] {
        // The preview is copied into the coroutine, so the open sheet does not depend on
        // devicePreview, which a new folder resets.
        if (devicePreview) startDetached(_offerRegister(*devicePreview), QStringLiteral("device registration"));
    });

    auto *facts = new QGridLayout;
    facts->setContentsMargins(0, 0, 0, 0);
    facts->setHorizontalSpacing(16);
    facts->setVerticalSpacing(6);
    // Takes the member pointers by reference and fills them in, so each call creates one caption
    // and value pair and stores both for refreshDeviceStep.
    const auto factRow = [&](int row, QLabel *&caption, QLabel *&value, const char *name) {
        caption = captionLabel(deviceDetails);
        caption->setStyleSheet(QStringLiteral("font-size: 14px;"));
        value = new QLabel(deviceDetails);
        value->setObjectName(QLatin1String(name));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        facts->addWidget(caption, row, 0);
        facts->addWidget(value, row, 1);
    };
    factRow(0, serialCaption, serialValue, "serialValue");
    factRow(1, modelCaption, modelValue, "modelValue");
    factRow(2, collectorCaption, collectorValue, "collectorValue");
    facts->setColumnStretch(1, 1);

    filesHeading = new QLabel(deviceDetails);
    filesHeading->setObjectName(QStringLiteral("filesHeading"));
    {
        QFont bold = filesHeading->font();
        bold.setWeight(QFont::DemiBold);
        filesHeading->setFont(bold);
    }
    filesList = new QLabel(deviceDetails);
    filesList->setObjectName(QStringLiteral("filesList"));
    filesList->setTextFormat(Qt::PlainText);
    filesList->setTextInteractionFlags(Qt::TextSelectableByMouse);
    filesList->setWordWrap(true);

    missingLine = new QLabel(deviceDetails);
    missingLine->setObjectName(QStringLiteral("missingLine"));
    missingLine->setWordWrap(true);
    missingLine->setTextInteractionFlags(Qt::TextSelectableByMouse);

    details->addWidget(statusBox);
    details->addWidget(registerButton, 0, Qt::AlignLeft);
    details->addLayout(facts);
    auto *files = new QVBoxLayout;
    files->setSpacing(4);
    files->addWidget(filesHeading);
    files->addWidget(filesList);
    details->addLayout(files);
    details->addWidget(missingLine);

    into->addWidget(lookupRow);
    into->addWidget(deviceDetails);
}

void NewJobPanel::buildLabelStep(QVBoxLayout *into)
{
    into->setSpacing(14);

    labelsSpinner = new Spinner(labelStep);
    labelsSpinner->setObjectName(QStringLiteral("labelsSpinner"));
    noLabelsText = new QLabel(labelStep);
    noLabelsText->setObjectName(QStringLiteral("noLabelsText"));
    noLabelsText->setWordWrap(true);

    labelForm = new QWidget(labelStep);
    labelForm->setObjectName(QStringLiteral("labelForm"));
    auto *form = new QVBoxLayout(labelForm);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(14);

    guidanceBox = new QFrame(labelForm);
    guidanceBox->setObjectName(QStringLiteral("guidanceBox"));
    auto *guidance = new QHBoxLayout(guidanceBox);
    guidance->setContentsMargins(14, 10, 14, 10);
    guidance->setSpacing(10);
    guidanceIcon = new QLabel(guidanceBox);
    guidanceIcon->setFixedSize(20, 20);
    guidanceText = new QLabel(guidanceBox);
    guidanceText->setObjectName(QStringLiteral("guidanceText"));
    guidanceText->setWordWrap(true);
    guidance->addWidget(guidanceIcon, 0, Qt::AlignTop);
    guidance->addWidget(guidanceText, 1);

    const auto menu = [this](QLabel *&caption, QComboBox *&combo, const char *name) {
        caption = captionLabel(labelForm);
        combo = new QComboBox(labelForm);
        combo->setObjectName(QLatin1String(name));
        // The width follows the minimum length set below, not the longest entry, so a long label
        // name cannot stretch the form.
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(16);
        return captioned(caption, combo);
    };
    QVBoxLayout *level1Box = menu(level1Label, level1Menu, "level1Menu");
    QVBoxLayout *level2Box = menu(level2Label, level2Menu, "level2Menu");
    QVBoxLayout *level3Box = menu(level3Label, level3Menu, "level3Menu");
    // currentIndexChanged also fires when code moves the index, which is why the rebuild methods
    // block the signals of their menu while refilling it.
    connect(level1Menu, &QComboBox::currentIndexChanged, this, &NewJobPanel::onLevel1Chosen);
    connect(level2Menu, &QComboBox::currentIndexChanged, this, &NewJobPanel::onLevel2Chosen);
    connect(level3Menu, &QComboBox::currentIndexChanged, this, &NewJobPanel::onLevel3Chosen);

    sessionLabel = captionLabel(labelForm);
    sessionEdit = new QLineEdit(labelForm);
    sessionEdit->setObjectName(QStringLiteral("sessionIdEdit"));
    connect(sessionEdit, &QLineEdit::returnPressed, this, [this] {
        if (primaryButton->isEnabled()) _onPrimary();
    });

    validateCheck = new QCheckBox(labelForm);
    validateCheck->setObjectName(QStringLiteral("validateCheck"));
    validateNote = captionLabel(labelForm);
    validateNote->setObjectName(QStringLiteral("validateNote"));
    validateNote->setWordWrap(true);
    validateNote->setContentsMargins(24, 0, 0, 0);
    auto *validateBox = new QVBoxLayout;
    validateBox->setSpacing(2);
    validateBox->addWidget(validateCheck);
    validateBox->addWidget(validateNote);

    form->addWidget(guidanceBox);
    form->addLayout(level1Box);
    form->addLayout(level2Box);
    form->addLayout(level3Box);
    form->addLayout(captioned(sessionLabel, sessionEdit));
    form->addLayout(validateBox);

    into->addWidget(labelsSpinner, 0, Qt::AlignHCenter);
    into->addWidget(noLabelsText);
    into->addWidget(labelForm);
}

// Source step

void NewJobPanel::_applyFolder(const QString &folder)
{
    // The old preview belongs to the previous folder. Dropping it keeps the device step from going
    // on, and a job from being built, with another folder's device.
    devicePreview.reset();
    const QString trimmed = folder.trimmed();
    try {
        // The session ID is derived from the folder and replaces whatever the field held, so a
        // hand-typed ID lasts only until the folder changes. A folder that yields no ID clears the
        // field and shows why, but the scan below still runs.
        sessionEdit->setText(captureSessionId(trimmed));
        // A folder that names a session again makes an earlier complaint about it stale.
        clearError();
    } catch (const FormatError &e) {
        sessionEdit->clear();
        setError(e.message());
    }
    // The number is raised even when the field is now empty, so a scan still running for the
    // earlier text cannot fill in its serial later.
    const int generation = ++scanGeneration;
    if (!trimmed.isEmpty()) startDetached(scanForSerial(trimmed, generation), QStringLiteral("folder scan"));
    refresh();
}

QCoro::Task<> NewJobPanel::scanForSerial(QString folder, int generation)
{
    // The panel may be destroyed while the scan is awaited. The folder is a by-value parameter for
    // a similar reason: the caller's string may be gone by the time the coroutine resumes.
    const QPointer<NewJobPanel> self(this);
    std::optional<QString> serial;
    try {
        QCoro::Task<FolderScan> scanning = scanSessionFolderAsync(folder);
        const FolderScan scan = co_await std::move(scanning);
        serial = scan.serial;
    } catch (const std::exception &) {
        // An unreadable folder gives no serial here; the lookup reports the folder itself.
        co_return;
    }
    // The pointer is tested first, because reading scanGeneration needs a living panel. With quick
    // typing, scans 1, 2 and 3 may finish in any order, and only number 3 gets past this line.
    if (!self || generation != scanGeneration) co_return;
    if (serial && !serial->isEmpty()) {
        // A serial found in the folder replaces the field's text, unlike fillEmptySerialFrom,
        // which leaves a filled field alone. A scan without a serial changes nothing.
        serialEdit->setText(*serial);
        refresh();
    }
}

void NewJobPanel::_acceptDroppedPaths(const QStringList &paths)
{
    const std::optional<QString> folder = droppedSessionFolder(paths);
    if (!folder) {
        // A drop that gives no folder leaves the current folder, serial and preview as they were
        // and only shows the message.
        setError(Bilingual{QStringLiteral("请拖入文件夹"), QStringLiteral("Drop a folder")});
        refresh();
        return;
    }
    // Cleared before the folder is applied, because _applyFolder may set an error of its own that
    // has to stay visible.
    clearError();
    folderEdit->setText(*folder);
    _applyFolder(*folder);
}

void NewJobPanel::_pickFolder()
{
    // The folder may change only on the source step, and not while decryption is running on it.
    if (stepIndex != 0 || decrypting) return;
    const std::optional<QString> chosen =
        ui.folders.chooseFolder(this, tr2(ui.state.zh(), "选择会话目录", "Choose the session folder"));
    // No value or an empty path leaves the earlier folder in place.
    if (!chosen || chosen->isEmpty()) return;
    folderEdit->setText(*chosen);
    _applyFolder(*chosen);
}

QString NewJobPanel::trimmedSerialOrEmpty() const
{
    return serialEdit->text().trimmed();
}

// Only fills a gap: a serial that was typed or found by the scan wins over the one from the
// lookup.
void NewJobPanel::fillEmptySerialFrom(const DevicePreview &preview)
{
    if (serialEdit->text().trimmed().isEmpty() && preview.serialNumber) serialEdit->setText(*preview.serialNumber);
}

// Device step

bool NewJobPanel::_needsRegister(const QString &message)
{
    // The decision rests on the wording of the message, so a message phrased in another way offers
    // no registration. Only the English phrases need lower-casing: "Device Not Registered" matches
    // through the lowered copy, while the Chinese ones are compared as they come.
    const QString lower = message.toLower();
    return message.contains(QStringLiteral("未登记")) || message.contains(QStringLiteral("未绑定")) ||
           lower.contains(QLatin1String("not registered")) || lower.contains(QLatin1String("has no collector"));
}

// Moves to the device step at once, so the spinner shows during the lookup. A failed lookup
// returns to the source step, whereas a device that was found but is not ready stays on the device
// step with its message.
QCoro::Task<> NewJobPanel::lookUpDevice()
{
    const QPointer<NewJobPanel> self(this);
    clearError();
    stepIndex = 1;
    QCoro::Task<std::optional<DevicePreview>> resolving = resolveDevice(0);
    const std::optional<DevicePreview> preview = co_await std::move(resolving);
    // No preview means that the lookup failed, which resolveDevice has already reported, or that a
    // newer one replaced it.
    if (!self || !preview) co_return;
    if (!preview->ready && ui.state.isCollector() && _needsRegister(preview->message.value_or(QString()))) {
        // Once the device step has been drawn, so the sheet opens over it.
        QTimer::singleShot(0, this, [this, offered = *preview] {
            startDetached(_offerRegister(offered), QStringLiteral("device registration"));
        });
    }
}

// Returns the preview, or nothing when the lookup failed, was overtaken or outlived the panel. The
// argument is the step to go to on failure; without a value the panel stays where it is.
QCoro::Task<std::optional<DevicePreview>> NewJobPanel::resolveDevice(std::optional<int> stepOnFailure)
{
    const QPointer<NewJobPanel> self(this);
    lookingUp = true;
    // Folder and serial are read once, before the wait, so the lookup works on one consistent pair
    // even if a scan changes the serial field meanwhile.
    const int generation = ++lookupGeneration;
    const QString folder = folderEdit->text().trimmed();
    const QString serial = trimmedSerialOrEmpty();
    refresh();
    try {
        QCoro::Task<DevicePreview> previewing =
            ui.state.previewFolder(folder, serial.isEmpty() ? std::nullopt : std::optional(serial));
        DevicePreview preview = co_await std::move(previewing);
        // An overtaken lookup leaves without clearing lookingUp, because that flag now belongs to
        // the newer lookup, which clears it when it ends.
        if (!self || generation != lookupGeneration) co_return std::nullopt;
        devicePreview = preview;
        // Cleared before the serial is filled in, because that text change feeds the decryption
        // panel at once and its actions depend on this flag.
        lookingUp = false;
        fillEmptySerialFrom(preview);
        refresh();
        co_return preview;
    } catch (...) {
        const QString text = describe(std::current_exception());
        if (!self || generation != lookupGeneration) co_return std::nullopt;
        lookingUp = false;
        // An earlier preview is not reset here. When a repeated lookup after registration fails,
        // the device details stay visible together with the error.
        if (stepOnFailure) stepIndex = *stepOnFailure;
        setError(text);
        refresh();
    }
    co_return std::nullopt;
}

QCoro::Task<> NewJobPanel::_offerRegister(DevicePreview preview)
{
    // The sheet can be asked for by the button and by the timer after a lookup; the flag keeps a
    // second one from opening over the first.
    if (!ui.state.isCollector() || offeringRegistration) co_return;
    const QPointer<NewJobPanel> self(this);
    RegisterSheetOptions options;
    // The serial of the preview comes first, and the field is used only when the preview has none.
    options.initialSerial = preview.serialNumber.value_or(trimmedSerialOrEmpty());
    options.suggestedKit = suggestedKitFor(preview);
    offeringRegistration = true;
    bool registered = false;
    try {
        QCoro::Task<bool> sheet = showRegisterDeviceSheet(this, ui, std::move(options));
        registered = co_await std::move(sheet);
    } catch (...) {
        // The flag has to be released on failure too, or no further sheet could be opened from
        // this panel. The exception then goes on to the detached task.
        if (self) offeringRegistration = false;
        throw;
    }
    if (!self) co_return;
    offeringRegistration = false;
    // A sheet closed without registering changes nothing on the device, so the lookup is not
    // repeated.
    if (!registered) co_return;
    QCoro::Task<> again = _reresolveDevice();
    co_await std::move(again);
}

QCoro::Task<> NewJobPanel::_reresolveDevice()
{
    // Without a failure step, a failed repeat leaves the user on the device step instead of
    // sending them back to the source.
    QCoro::Task<std::optional<DevicePreview>> resolving = resolveDevice(std::nullopt);
    co_await std::move(resolving);
}

// Label step

QCoro::Task<> NewJobPanel::enterLabelStep()
{
    // Each entry loads the labels again and starts with nothing chosen, so going back and forward
    // drops an earlier choice. If loading fails, the panel stays on this step with the error.
    const QPointer<NewJobPanel> self(this);
    clearError();
    stepIndex = 2;
    loadingLabels = true;
    const int generation = ++labelsGeneration;
    refresh();
    try {
        QCoro::Task<std::vector<SelectableLabel>> loading = ui.state.loadLabels();
        std::vector<SelectableLabel> labels = co_await std::move(loading);
        if (!self || generation != labelsGeneration) co_return;
        loadedLabels = std::move(labels);
        // The choices are cleared before the menus are rebuilt, because the rebuild methods read
        // them: with level1 and level2 empty, the second and third menus come out empty.
        level1.reset();
        level2.reset();
        chosenLabel.reset();
        loadingLabels = false;
        rebuildLevel1();
        rebuildLevel2();
        rebuildLevel3();
        refresh();
    } catch (...) {
        const QString text = describe(std::current_exception());
        if (!self || generation != labelsGeneration) co_return;
        loadingLabels = false;
        setError(text);
        refresh();
    }
}

void NewJobPanel::rebuildLevel1()
{
    // Clearing and refilling can move the current index, which would reach onLevel1Chosen as if
    // the user had picked an entry.
    const QSignalBlocker quiet(level1Menu);
    level1Menu->clear();
    for (const SelectableLabel &label : loadedLabels)
        if (label.level == 1) level1Menu->addItem(label.name, QVariant::fromValue(label.id));
    // Index -1 means no choice, so the menu shows its placeholder text and the user has to pick an
    // entry.
    level1Menu->setCurrentIndex(-1);
}

// Lists the children of the chosen level 1 label: with level1 at 7, the level 2 labels whose
// parentId is 7. With nothing chosen the menu stays empty.
void NewJobPanel::rebuildLevel2()
{
    const QSignalBlocker quiet(level2Menu);
    level2Menu->clear();
    if (level1)
        for (const SelectableLabel &label : loadedLabels)
            if (label.level == 2 && label.parentId == level1)
                level2Menu->addItem(label.name, QVariant::fromValue(label.id));
    level2Menu->setCurrentIndex(-1);
}

// Entry 0 is present whenever the menu has entries and carries the level 2 id. refreshLabelStep
// relies on that position when it translates the entry after a language switch.
void NewJobPanel::rebuildLevel3()
{
    const QSignalBlocker quiet(level3Menu);
    level3Menu->clear();
    if (level2) {
        // The first entry stands for the level-2 label itself.
        level3Menu->addItem(tr2(ui.state.zh(), "使用二级标签", "Use level 2 label"), QVariant::fromValue(*level2));
        for (const SelectableLabel &label : loadedLabels)
            if (label.level == 3 && label.parentId == level2)
                level3Menu->addItem(label.name, QVariant::fromValue(label.id));
    }
    level3Menu->setCurrentIndex(-1);
}

void NewJobPanel::onLevel1Chosen(int index)
{
    if (index < 0) return;
    level1 = level1Menu->itemData(index).value<qint64>();
    // The lower choices belonged to the previous parent. Resetting chosenLabel also disables the
    // main button until a level 2 label is picked.
    level2.reset();
    chosenLabel.reset();
    rebuildLevel2();
    rebuildLevel3();
    refresh();
}

void NewJobPanel::onLevel2Chosen(int index)
{
    if (index < 0) return;
    level2 = level2Menu->itemData(index).value<qint64>();
    // A level 2 label is enough for a job, so it becomes the chosen label at once; a level 3 label
    // picked later replaces it.
    chosenLabel = level2;
    rebuildLevel3();
    refresh();
}

void NewJobPanel::onLevel3Chosen(int index)
{
    // Without a selection the choice falls back to the level 2 label, never to nothing while
    // level2 is set.
    chosenLabel = index < 0 ? level2 : std::optional(level3Menu->itemData(index).value<qint64>());
    refresh();
}

QCoro::Task<> NewJobPanel::addToQueue()
{
    if (adding || !chosenLabel) co_return;
    const auto label = std::find_if(loadedLabels.begin(), loadedLabels.end(),
                                    [this](const SelectableLabel &l) { return l.id == *chosenLabel; });
    // The queue takes only a ready device and a label still in the loaded list. If either is
    // lacking, the call ends without a message.
    if (!devicePreview || !devicePreview->ready || label == loadedLabels.end()) co_return;
    const QPointer<NewJobPanel> self(this);
    // Preview and label are copied before the wait. The user can go back while the folder is
    // scanned, and a new folder or a reload of the labels would otherwise leave the reference or
    // the iterator pointing at replaced data.
    const DevicePreview preview = *devicePreview;
    const SelectableLabel chosen = *label;
    const QString folder = folderEdit->text().trimmed();
    adding = true;
    clearError();
    refresh();
    FolderScan scan;
    try {
        // The folder is scanned again at this moment, with the data format of the preview, so the
        // job lists the files as they are now and not as they were at the lookup.
        QCoro::Task<FolderScan> scanning = scanSessionFolderAsync(folder, preview.dataFormat);
        scan = co_await std::move(scanning);
    } catch (...) {
        const QString text = describe(std::current_exception());
        if (!self) co_return;
        adding = false;
        setError(text);
        refresh();
        co_return;
    }
    if (!self) co_return;
    adding = false;
    // Read after the scan, so a correction typed during the wait still counts. Without an ID no
    // job is added, and the user stays on the label step with the choices kept.
    const QString sessionId = sessionEdit->text().trimmed();
    if (sessionId.isEmpty()) {
        setError(Bilingual{QStringLiteral("请填写会话 ID"), QStringLiteral("Enter a session ID")});
        refresh();
        co_return;
    }
    NewJob job;
    job.collectorName = orMissing(preview.collectorName);
    job.dataFormat = preview.dataFormat;
    job.files = localAssetsOf(scan.files);
    job.folder = folder;
    job.labelId = chosen.id;
    job.labelTitle = chosen.title;
    job.missing = preview.missing;
    job.requiredRoles = preview.requiredRoles;
    // The serial from the lookup takes precedence over the typed one, which is used only when the
    // preview has none.
    job.serial = preview.serialNumber.value_or(trimmedSerialOrEmpty());
    job.sessionId = sessionId;
    job.validateAfterUpload = validateCheck->isChecked();
    refresh();
    ui.state.addJob(std::move(job));
    // Adding the job may lead to this panel being destroyed, so the pointer is tested once more
    // before the signal is sent.
    if (self) Q_EMIT jobCreated();
}

// Actions

void NewJobPanel::openWithInitialFolder()
{
    // Applying the folder starts a scan that may still be running when the lookup reads the serial
    // field. The lookup then goes out without a serial, and either result can fill the field
    // later.
    _applyFolder(folderEdit->text());
    startDetached(lookUpDevice(), QStringLiteral("device lookup"));
}

// Checks the condition itself instead of trusting the button's look, then starts the work of the
// current step. The step index is moved by the coroutines, not here.
void NewJobPanel::_onPrimary()
{
    if (!primaryEnabled()) return;
    switch (stepIndex) {
    case 0:
        startDetached(lookUpDevice(), QStringLiteral("device lookup"));
        break;
    case 1:
        startDetached(enterLabelStep(), QStringLiteral("label loading"));
        break;
    default:
        startDetached(addToQueue(), QStringLiteral("adding a job"));
        break;
    }
}

void NewJobPanel::goBack()
{
    // A running lookup may set the step index itself when it fails, so stepping back has to wait
    // for it. Going back discards nothing: fields, preview and labels stay.
    if (stepIndex == 0 || lookingUp || decrypting) return;
    --stepIndex;
    refresh();
}

void NewJobPanel::setDecrypting(bool busy)
{
    // A repeated report of the same state ends here. This matters because refresh feeds the
    // decryption panel, which is the sender of this signal.
    if (busy == decrypting) return;
    decrypting = busy;
    // Drops are refused from now on, so a highlight left from a drag in progress would promise
    // something that no longer works.
    if (busy) dragging = false;
    refresh();
}

void NewJobPanel::setTabShown(bool shown)
{
    if (shown == tabShown) return;
    tabShown = shown;
    if (!shown) dragging = false;
    refresh();
}

// Reached from refresh and directly from the text signals of both fields, so the panel also learns
// of changes made by code. It stays shown on the first two steps, but its actions are off during a
// lookup or while the tab is hidden.
void NewJobPanel::feedDecryptionPanel()
{
    decryptionPanel->setHostShown(stepIndex < 2);
    decryptionPanel->setFolderPath(folderEdit->text());
    decryptionPanel->setSerialInput(serialEdit->text());
    decryptionPanel->setActionsEnabled(tabShown && stepIndex < 2 && !lookingUp);
}

// The one rule for the main button: a folder for the first step, a ready device for the second, a
// chosen label for the last. The serial is not required, and a running decryption blocks all
// three.
bool NewJobPanel::primaryEnabled() const
{
    if (decrypting) return false;
    switch (stepIndex) {
    case 0:
        return !folderEdit->text().trimmed().isEmpty() && !lookingUp;
    case 1:
        return devicePreview && devicePreview->ready && !lookingUp;
    default:
        return chosenLabel.has_value() && !adding;
    }
}

// Drag and drop

bool NewJobPanel::acceptsDrops() const
{
    return stepIndex == 0 && tabShown && !decrypting;
}

void NewJobPanel::dragEnterEvent(QDragEnterEvent *event)
{
    if (!acceptsDrops() || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // A drag has to be accepted here, or Qt sends this widget no move or drop events for it.
    event->acceptProposedAction();
    dragging = true;
    refresh();
}

void NewJobPanel::dragMoveEvent(QDragMoveEvent *event)
{
    // Tested again on each move, because the tab or the decryption state can change while the drag
    // is over the panel.
    if (!acceptsDrops() || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void NewJobPanel::dragLeaveEvent(QDragLeaveEvent *event)
{
    dragging = false;
    refresh();
    QWidget::dragLeaveEvent(event);
}

void NewJobPanel::dropEvent(QDropEvent *event)
{
    // Qt sends no leave event after a drop, so the highlight has to be cleared here, for a refused
    // drop as well.
    dragging = false;
    if (!acceptsDrops() || !event->mimeData()->hasUrls()) {
        event->ignore();
        refresh();
        return;
    }
    event->acceptProposedAction();
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls())
        paths.append(url.toLocalFile());
    _acceptDroppedPaths(paths);
    refresh();
}

// Texts and looks

void NewJobPanel::setError(Bilingual text)
{
    // Only stores the text. The error line changes with the next refresh, so callers follow up
    // with one.
    error = std::move(text);
}

// For texts that exist in one wording only, such as a description of an exception: a language
// switch leaves them as they are.
void NewJobPanel::setError(const QString &sameInBothLanguages)
{
    error = Bilingual{sameInBothLanguages, sameInBothLanguages};
}

void NewJobPanel::clearError()
{
    error.reset();
}

QString NewJobPanel::errorText() const
{
    // The language is picked at the time of the call, so a stored error in two languages follows a
    // later switch.
    if (!error) return {};
    return ui.state.zh() ? error->zh : error->en;
}

void NewJobPanel::changeEvent(QEvent *event)
{
    // Palette changes can arrive before the widgets are built, hence the test. The restyle is
    // forced because a new palette may change the colours while dark mode and tone stay the same.
    if (event->type() == QEvent::PaletteChange && statusBox) restyle(true);
    QWidget::changeEvent(event);
}

// Brings texts, visibility and enabled states in line with the fields, and can be called at any
// time after construction. It leaves the text of the input fields and the menu selections alone,
// so a redraw does not disturb typing.
void NewJobPanel::refresh()
{
    const bool zh = ui.state.zh();

    steps->setLabels({tr2(zh, "选源", "Source"), tr2(zh, "认设备", "Device"), tr2(zh, "选标签", "Label")});
    steps->setCurrent(stepIndex);
    sourceStep->setVisible(stepIndex == 0);
    deviceStep->setVisible(stepIndex == 1);
    labelStep->setVisible(stepIndex == 2);

    // Source
    dropZone->setTexts(tr2(zh, "把会话文件夹拖到这里", "Drop the session folder here"),
                       tr2(zh, "也可以点选或填写路径", "Or click to choose, or paste a path"));
    dropZone->setHighlighted(dragging);
    folderLabel->setText(tr2(zh, "会话目录", "Session folder"));
    folderEdit->setAccessibleName(folderLabel->text());
    serialLabel->setText(tr2(zh, "序列号（可手填）", "Serial (can type)"));
    serialEdit->setAccessibleName(serialLabel->text());
    // The style sheet puts no gap between a button's icon and its text.
    chooseButton->setText(QLatin1Char(' ') + tr2(zh, "选择目录", "Choose folder"));
    chooseButton->setAccessibleName(tr2(zh, "选择目录", "Choose folder"));
    const bool sourceEditable = !decrypting;
    dropZone->setEnabled(sourceEditable);
    folderEdit->setEnabled(sourceEditable);
    serialEdit->setEnabled(sourceEditable);
    chooseButton->setEnabled(sourceEditable);

    refreshDeviceStep(zh);
    refreshLabelStep(zh);
    feedDecryptionPanel();

    // Error line and actions
    const QString shownError = errorText();
    errorLine->setText(shownError);
    errorLine->setVisible(!shownError.isEmpty());
    backButton->setText(tr2(zh, "上一步", "Back"));
    backButton->setAccessibleName(backButton->text());
    backButton->setVisible(stepIndex > 0);
    backButton->setEnabled(!lookingUp && !decrypting);
    primaryButton->setText(stepIndex == 2 ? tr2(zh, "加入队列", "Add to queue") : tr2(zh, "下一步", "Next"));
    primaryButton->setAccessibleName(primaryButton->text());
    primaryButton->setEnabled(primaryEnabled());

    // Comes last because restyle reads the tone that refreshDeviceStep has just set on the status
    // box.
    restyle(false);
}

void NewJobPanel::refreshDeviceStep(bool zh)
{
    // During a repeated lookup the old preview still exists, so its details are hidden by the flag
    // and not by the absence of a preview.
    const bool showDetails = !lookingUp && devicePreview.has_value();
    lookupRow->setVisible(!showDetails);
    lookupSpinner->setVisible(lookingUp);
    lookupText->setText(tr2(zh, "正在认设备…", "Looking up device…"));
    deviceDetails->setVisible(showDetails);
    // The texts below keep their old values without a preview, which does not show because the
    // details were hidden just above.
    if (!devicePreview) return;
    const DevicePreview &preview = *devicePreview;

    statusText->setText(preview.ready ? tr2(zh, "设备已绑定，可以上传", "Device is bound. Upload is allowed.")
                                      : preview.message.value_or(QString()));
    // The property carries the tone to restyle, which picks the colours by it; setting it does not
    // recolour the box by itself.
    statusBox->setProperty("tone", preview.ready ? QStringLiteral("success") : QStringLiteral("error"));

    const QString message = preview.message.value_or(QString());
    const bool offer = !preview.ready && ui.state.isCollector() && _needsRegister(message);
    registerButton->setVisible(offer);
    registerButton->setEnabled(!lookingUp);
    // One button serves two cases, an unknown device and a known one without a collector. Only the
    // wording differs; both open the same sheet.
    const bool bind = message.contains(QStringLiteral("未绑定")) || message.contains(QLatin1String("has no collector"));
    const QString registerText =
        bind ? tr2(zh, "绑定到当前账号", "Bind to my account") : tr2(zh, "登记设备", "Register device");
    registerButton->setText(QLatin1Char(' ') + registerText);
    registerButton->setAccessibleName(registerText);

    serialCaption->setText(tr2(zh, "设备序列号", "Device serial"));
    serialValue->setText(orMissing(preview.serialNumber));
    modelCaption->setText(tr2(zh, "设备型号", "Device model"));
    modelValue->setText(orMissing(preview.name));
    collectorCaption->setText(tr2(zh, "采集员", "Collector"));
    // The masking applies to this label only; the preview keeps the name as received.
    collectorValue->setText(preview.collectorName && !preview.collectorName->trimmed().isEmpty()
                                ? maskPhoneLike(*preview.collectorName)
                                : missingValue);

    const qsizetype count = preview.fileNames.size();
    filesHeading->setVisible(count > 0);
    filesList->setVisible(count > 0);
    if (count > 0) {
        const QString number = QString::number(count);
        filesHeading->setText(zh ? QStringLiteral("识别到的文件（") + number + QStringLiteral("）")
                                 : QStringLiteral("Detected files (") + number + QLatin1Char(')'));
        QStringList lines;
        lines.reserve(count);
        for (const QString &name : preview.fileNames)
            lines.append(QStringLiteral("· ") + name);
        filesList->setText(lines.join(QLatin1Char('\n')));
    }
    missingLine->setVisible(!preview.missing.isEmpty());
    if (!preview.missing.isEmpty())
        missingLine->setText(tr2(zh, "缺项", "Missing") + QStringLiteral(": ") +
                             preview.missing.join(QStringLiteral(", ")));
}

void NewJobPanel::refreshLabelStep(bool zh)
{
    // One of spinner, empty notice and form is visible at a time: the spinner while loading, then
    // the notice or the form depending on whether the list has labels.
    labelsSpinner->setVisible(loadingLabels);
    noLabelsText->setVisible(!loadingLabels && loadedLabels.empty());
    noLabelsText->setText(tr2(zh, "暂无可用标签，请联系管理员", "No active labels. Contact an administrator"));
    labelForm->setVisible(!loadingLabels && !loadedLabels.empty());

    // The hint follows the choices in three stages: no level 1, level 1 without level 2, and level
    // 2 chosen, from which point a job can be added.
    if (!level1)
        guidanceText->setText(tr2(zh, "请先选择一级标签，再选择二级标签（必选）。三级标签可选，完成后点击“加入队列”。",
                                  "Choose a level 1 label, then a required level 2 label. Level 3 is optional. Then "
                                  "click “Add to queue”."));
    else if (!level2)
        guidanceText->setText(tr2(zh, "请选择二级标签（必选），选好后即可加入队列。三级标签可选。",
                                  "Choose a required level 2 label to enable “Add to queue”. Level 3 is optional."));
    else
        guidanceText->setText(tr2(zh, "标签已选择，可以点击“加入队列”。如需更精确分类，也可继续选择三级标签。",
                                  "Labels selected. Click “Add to queue”, or optionally choose a level 3 label for "
                                  "more detail."));

    level1Label->setText(tr2(zh, "一级标签（必选）", "Level 1 label (required)"));
    level1Menu->setAccessibleName(level1Label->text());
    level1Menu->setPlaceholderText(tr2(zh, "点击选择一级标签", "Choose a level 1 label"));

    level2Label->setText(tr2(zh, "二级标签（必选）", "Level 2 label (required)"));
    level2Menu->setAccessibleName(level2Label->text());
    level2Menu->setEnabled(level1.has_value());
    level2Menu->setPlaceholderText(level1 ? tr2(zh, "点击选择二级标签", "Choose a level 2 label")
                                          : tr2(zh, "请先选择一级标签", "Choose a level 1 label first"));

    level3Label->setText(tr2(zh, "三级标签（可选）", "Level 3 label (optional)"));
    level3Menu->setAccessibleName(level3Label->text());
    level3Menu->setEnabled(level2.has_value());
    level3Menu->setPlaceholderText(
        level2 ? tr2(zh, "可选，不选也能加入队列", "Optional; you can add to the queue without this")
               : tr2(zh, "请先选择二级标签", "Choose a level 2 label first"));
    const QString useLevel2 = tr2(zh, "使用二级标签", "Use level 2 label");
    // The entry was added in the language of that moment, and the menu is not rebuilt on a
    // language switch, so its text is renewed here. Renaming it in place keeps the selection,
    // which a rebuild would lose.
    if (level3Menu->count() > 0 && level3Menu->itemText(0) != useLevel2) level3Menu->setItemText(0, useLevel2);

    sessionLabel->setText(tr2(zh, "会话", "Session") + QStringLiteral(" ID"));
    sessionEdit->setAccessibleName(sessionLabel->text());
    validateCheck->setText(tr2(zh, "上传后校验数据", "Validate data after upload"));
    validateCheck->setAccessibleName(validateCheck->text());
    validateNote->setText(tr2(zh,
                              "默认关闭以加快上传。勾选后额外计算文件摘要，服务端后台校验并质检；上传完成后即可关闭 "
                              "App。",
                              "Off by default for faster uploads. Computes file digests and queues server validation "
                              "and QC. You can close the app after upload."));
    validateCheck->setAccessibleDescription(validateNote->text());
}

void NewJobPanel::restyle(bool force)
{
    const bool dark = isDark(*this);
    // Before the first preview the property is unset, so the box takes the error tone; it is
    // hidden until then.
    const bool success = statusBox->property("tone").toString() == QLatin1String("success");
    const std::pair<bool, bool> key{dark, success};
    // refresh runs on every edit, so the style sheets and icons are rebuilt only when dark mode or
    // tone has changed, or when the caller forces it.
    if (!force && styledFor == key) return;
    styledFor = key;

    const ColourRoles &colours = colourRolesOf(*this);
    const QColor tone = success ? successColour(dark) : colours.error;
    statusBox->setStyleSheet(QStringLiteral("QFrame#statusBox { background: %1; border: 1px solid %2; "
                                            "border-radius: 8px; } QLabel { color: %3; background: transparent; }")
                                 .arg(cssColour(tone, 0.12), cssColour(tone, 0.45), cssColour(tone)));
    guidanceBox->setStyleSheet(
        QStringLiteral("QFrame#guidanceBox { background: %1; border: 1px solid %2; "
                       "border-radius: 8px; } QLabel { color: %3; background: transparent; }")
            .arg(cssColour(colours.primary, 0.08), cssColour(colours.primary, 0.35), cssColour(colours.onSurface)));
    // Icons are drawn in a fixed colour and do not follow the palette, so they are made anew
    // together with the style sheets.
    guidanceIcon->setPixmap(lineIcon(LineIcon::info, colours.primary, 20).pixmap(20, 20));
    missingLine->setStyleSheet(QStringLiteral("color: %1;").arg(cssColour(warningColour(dark))));
    chooseButton->setIcon(lineIcon(LineIcon::folder, colours.onSurface));
    registerButton->setIcon(lineIcon(LineIcon::plus, colours.onPrimary));
}

} // namespace ondrel
