#pragma once

#include "ui/ui_services.h"

#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <array>
#include <optional>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace ondrel {

class BrandTitle;
class DropOverlay;
class NewJobPanel;

// The signed-in screen: four tabs under a title bar, each built on its first
// visit and kept, and a capture folder dropped anywhere on the jobs tab opening
// a fresh new-job panel for it.
class HomeShell final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeShell)

public:
    enum Tab { jobsTab = 0, newJobTab = 1, devicesTab = 2, settingsTab = 3 };

    explicit HomeShell(UiServices &ui, QWidget *parent = nullptr);
    ~HomeShell() override;

    int selectedTab() const { return selected; }
    bool isTabBuilt(int index) const { return visitedTabs.contains(index); }
    // The screen filling a tab slot (an empty placeholder until the tab is first
    // visited).
    QWidget *tabWidget(int index) const;
    NewJobPanel *newJobPanel() const;
    int newJobGeneration() const { return generation; }
    const std::optional<QString> &droppedFolder() const { return dropped; }
    bool isDragging() const { return dragging; }
    bool showsDropOverlay() const;

    // A capture folder handed over from outside the window (the program's command line, a second start): what a
    // drop on the jobs tab does, from whichever tab is shown. As with a drop, a new-job panel already filled in is
    // replaced by a fresh one for the folder.
    void openFolder(const QStringList &paths);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _selectTab(int index);
    void _dropOnHome(const QStringList &paths);
    void _jobCreated();

    void buildTab(int index);
    void replaceNewJobPanel();
    void setDragging(bool on);
    void retext();
    void restyleIcons();

    UiServices &ui;
    int selected = jobsTab;
    QSet<int> visitedTabs{jobsTab};
    int generation = 0;
    std::optional<QString> dropped;
    bool dragging = false;

    BrandTitle *brand = nullptr;
    QPushButton *accountButton = nullptr;
    QToolButton *newJobButton = nullptr;
    QStackedWidget *body = nullptr;
    std::array<QWidget *, 4> slots{};
    QWidget *newJobSlot = nullptr;
    QLabel *newJobHeading = nullptr;
    QVBoxLayout *newJobLayout = nullptr;
    QPointer<NewJobPanel> panel;
    QButtonGroup *navigation = nullptr;
    std::array<QToolButton *, 4> navButtons{};
    DropOverlay *overlay = nullptr;
};

} // namespace ondrel
