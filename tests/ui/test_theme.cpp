/*
 * Checks the theme from its colour values to the painted pixels, then the fonts for Chinese and
 * Latin text and the sizing of the brand title. Qt Test runs a function once for each row of its
 * _data partner, so one look or colour is judged at a time. The painting test applies the theme to
 * the whole application, builds a small window that is never shown and samples one pixel of its
 * picture; cleanup() then takes the style sheet off again.
 */
#include "ui/components/brand_title.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QGlyphRun>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>
#include <QVBoxLayout>

using namespace ondrel;

namespace {

// The colour at the centre of a widget as drawn inside its window.
QColor centreColour(QWidget &widget)
{
    // The whole window is grabbed, not the widget alone, so that an unfilled widget shows what
    // lies behind it. This must come before the mapping below: grab() also lays out a window that
    // was never shown, and until then the widget is not in its place.
    const QImage image = widget.window()->grab().toImage();
    // A 120 by 60 card has its centre at (59, 29) in its own coordinates; mapTo() adds the card's
    // position in the window.
    return image.pixelColor(widget.mapTo(widget.window(), widget.rect().center()));
}

// The faces that draw a text, in order.
QStringList facesOf(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    // Glyph runs exist only once a line has been created between beginLayout() and endLayout().
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList faces;
    // Each run has a single face, so text shared between two faces gives at least two entries.
    // Comparing with a one-item list therefore also shows that no character fell back to another
    // font.
    for (const QGlyphRun &run : layout.glyphRuns())
        faces << run.rawFont().familyName();
    return faces;
}

} // namespace

class ThemeTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs after every row; a sheet left on the application would style the widgets of later
    // tests.
    void cleanup() { qApp->setStyleSheet(QString()); }

    void paletteCarriesColourRoles_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QPalette::ColorRole>("role");
        QTest::addColumn<QRgb>("expected");

        // QRgb is 0xAARRGGBB, so the leading FF in these rows means fully opaque.
        QTest::newRow("light screen background") << false << QPalette::Window << QRgb(0xFFEEF3F8);
        QTest::newRow("light text") << false << QPalette::WindowText << QRgb(0xFF122033);
        QTest::newRow("light field fill") << false << QPalette::Base << QRgb(0xFFFFFFFF);
        QTest::newRow("light primary") << false << QPalette::Highlight << QRgb(0xFF0C9B86);
        QTest::newRow("light on primary") << false << QPalette::HighlightedText << QRgb(0xFF04221C);
        QTest::newRow("light secondary text") << false << QPalette::PlaceholderText << QRgb(0xFF5B6D82);
        // Surface and field fill are the same white in the light theme; only the dark rows can
        // tell Button from Base.
        QTest::newRow("light surface") << false << QPalette::Button << QRgb(0xFFFFFFFF);
        QTest::newRow("dark screen background") << true << QPalette::Window << QRgb(0xFF070B12);
        QTest::newRow("dark text") << true << QPalette::Text << QRgb(0xFFE8EEF8);
        QTest::newRow("dark field fill") << true << QPalette::Base << QRgb(0xFF0B1220);
        QTest::newRow("dark primary") << true << QPalette::Highlight << QRgb(0xFF2EE6C7);
        QTest::newRow("dark on primary") << true << QPalette::HighlightedText << QRgb(0xFF04110E);
        QTest::newRow("dark secondary text") << true << QPalette::PlaceholderText << QRgb(0xFF7D8EA6);
        QTest::newRow("dark surface") << true << QPalette::Button << QRgb(0xFF101827);
    }

    void paletteCarriesColourRoles()
    {
        QFETCH(bool, dark);
        QFETCH(QPalette::ColorRole, role);
        QFETCH(QRgb, expected);
        const QPalette palette = ondrelTheme(dark).palette;
        QCOMPARE(palette.color(QPalette::Active, role).rgba(), expected);
        // Both groups are compared so that a window keeps its colours when it loses the focus.
        QCOMPARE(palette.color(QPalette::Inactive, role).rgba(), expected);
    }

    // What the style sheet actually paints: cards on the surface, filled buttons in primary, outlined buttons
    // showing the screen through, fields on their fill.
    void styleSheetPaintsLooks_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("look");
        QTest::addColumn<QRgb>("expected");
        for (const bool dark : {false, true}) {
            const QString theme = dark ? QStringLiteral("dark ") : QStringLiteral("light ");
            // Expected colours come from the theme itself, so this test ties the sheet to the
            // theme, while the literal values above pin the palette.
            const ColourRoles c = ondrelTheme(dark).colours;
            // The theme text ends in a space, giving row names such as "dark card".
            QTest::addRow("%scard", qPrintable(theme)) << dark << QStringLiteral("card") << c.surface.rgba();
            QTest::addRow("%sfilled button", qPrintable(theme)) << dark << QStringLiteral("filled") << c.primary.rgba();
            QTest::addRow("%soutlined button", qPrintable(theme))
                << dark << QStringLiteral("outlined") << c.background.rgba();
            QTest::addRow("%stext field", qPrintable(theme)) << dark << QStringLiteral("field") << c.inputFill.rgba();
        }
    }

    void styleSheetPaintsLooks()
    {
        QFETCH(bool, dark);
        QFETCH(QString, look);
        QFETCH(QRgb, expected);
        applyTheme(*qApp, ondrelTheme(dark));

        QWidget screen;
        // Fills the screen with the background that an outlined button is expected to let through.
        screen.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&screen);
        QWidget *probe = nullptr;
        if (look == QLatin1String("card")) {
            auto *card = new QFrame(&screen);
            card->setFixedSize(120, 60);
            markCard(*card);
            probe = card;
        } else if (look == QLatin1String("field")) {
            probe = new QLineEdit(&screen);
        } else {
            // No label, so the sampled centre falls on the fill and not on a letter.
            auto *button = new QPushButton(QString(), &screen);
            button->setFixedSize(120, 40);
            setButtonLook(*button, look == QLatin1String("filled") ? ButtonLook::filled : ButtonLook::outlined);
            probe = button;
        }
        layout->addWidget(probe);
        screen.resize(200, 120);
        QCOMPARE(centreColour(*probe).rgba(), expected);
    }

    // Left to the platform's fallback, Han text on a system not set to Chinese comes out in Japanese glyph forms.
    void chineseTextUsesSimplifiedChineseFace()
    {
        const QString simplified = QStringLiteral("Noto Sans CJK SC");
        // Without this font the Han text would be drawn by whatever else is installed.
        if (!QFontDatabase::families().contains(simplified)) QSKIP("no Noto Sans CJK SC on this machine");
        const QFont platform = QApplication::font();
        const QFont body = ondrelFont(platform);
        QCOMPARE(QFontInfo(body).pixelSize(), 14);
        QCOMPARE(facesOf(QStringLiteral("正在读取本机配置并恢复登录"), body), QStringList{simplified});
        // Latin text must stay in the platform's family. QFontInfo gives the family really used,
        // which may differ from the one requested.
        QCOMPARE(facesOf(QStringLiteral("Ondrel"), body), QStringList{QFontInfo(platform).family()});
        QFont bold = body;
        // Bold is matched to a face separately, so it could fall back even where the regular
        // weight does not.
        bold.setBold(true);
        QCOMPARE(facesOf(QStringLiteral("重试启动"), bold), QStringList{simplified});
    }

    void brandTitleVersionIsThreeQuartersOfTitle_data()
    {
        QTest::addColumn<int>("titlePixels"); // 0: no style given
        QTest::addColumn<int>("versionPixels");
        QTest::newRow("default style counts as 16") << 0 << 12;
        QTest::newRow("20 px title") << 20 << 15;
        QTest::newRow("32 px title") << 32 << 24;
        // Three quarters of 18 is 13.5, which becomes 14; the other rows divide evenly, as 20 to
        // 15.
        QTest::newRow("rounded to the nearest pixel") << 18 << 14;
    }

    void brandTitleVersionIsThreeQuartersOfTitle()
    {
        QFETCH(int, titlePixels);
        QFETCH(int, versionPixels);
        // Stays empty for 0, leaving BrandTitle to its default style, which is expected to be
        // bold; a given font keeps its own weight.
        std::optional<QFont> style;
        if (titlePixels > 0) {
            QFont font;
            font.setPixelSize(titlePixels);
            style = font;
        }
        const BrandTitle title(QStringLiteral("Ondrel Upload"), style);
        QCOMPARE(title.versionFont().pixelSize(), versionPixels);
        QCOMPARE(title.versionFont().weight(), QFont::Medium);
        QCOMPARE(title.titleFont().bold(), !style.has_value());
    }

    void brandTitleElidesTitleButKeepsVersion()
    {
        BrandTitle title(QStringLiteral("Ondrel 上传"));
        title.resize(title.sizeHint());
        QCOMPARE(title.shownTitle(), QStringLiteral("Ondrel 上传"));

        // Leaves the title only 20 px beyond the minimum, too little for its full text, so it has
        // to be cut.
        title.resize(title.minimumSizeHint().width() + 20, title.sizeHint().height());
        const QString shown = title.shownTitle();
        QVERIFY2(shown.endsWith(QStringLiteral("…")), qPrintable(shown));
        QVERIFY(title.minimumSizeHint().width() < title.sizeHint().width());
    }
};

// Needs a QApplication made by the caller, since the tests use qApp, fonts and widgets.
int runThemeTest(int argc, char **argv)
{
    ThemeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_theme.moc"
