#pragma once

#include <QWidget>

class QLabel;

namespace ondrel {

class AppState;
class BrandTitle;

// Stands in a screen slot of the frame until the real screen is built: the product title and the screen's name.
class HoldingPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HoldingPage)

public:
    HoldingPage(AppState &state, const char *zhName, const char *enName, QWidget *parent = nullptr);

    QString shownName() const;

private:
    void retext();

    AppState &state;
    const char *zhName;
    const char *enName;
    BrandTitle *title = nullptr;
    QLabel *name = nullptr;
};

} // namespace ondrel
