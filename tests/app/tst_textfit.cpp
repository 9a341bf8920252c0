/*
 * Draws the launcher's controls one at a time into images and measures where their ink falls, so
 * that cut or crowded text is found by numbers. states() tells how each state is reached:
 * everyFixedText() makes a launcher, lets the state prepare the fixture, starts the launcher, lets
 * the state act on it, then hands the visible controls to check(). Misfits gather in one list,
 * reported at the end of the row. The second test compares the baselines of two labels with the
 * same drawn() and ink(). One fixture serves the whole run, so a state sets the server's answer
 * itself.
 */
#include "appfixture.h"
#include "statustexts.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/link.h"
#include "ui/theme.h"
#include "ui/versionpanel.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTest>
#include <functional>

// Every fixed text of every state of the window, drawn at scale 1 and 2, with Inter and
// with the desktop's fallback font: nothing is cut, and the ink keeps clear of the edges.
class TestTextFit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void everyFixedText_data();
    void everyFixedText();
    void textsOnOneLineShareABaseline_data();
    void textsOnOneLineShareABaseline();

private:
    std::unique_ptr<AppFixture> m_fixture;
};

namespace {

constexpr int margin = 4; // points between ink and a free edge
// published() serves the uuid "same" of 18 October 2026, so in turn these are that very build, one
// 17 days older, and one from the following January, later than the build on the server.
const QByteArray sameRecord = R"({"uuid":"same","buildTime":"2026-10-18T08:24:00Z"})";
const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})";
const QByteArray newerLocal = R"({"uuid":"local","buildTime":"2027-01-01T08:24:00Z"})";

// How a state is reached, and whether its status note is fixed text (error descriptions
// from elsewhere may be cut).
struct State
{
    const char* name;
    std::function<void(AppFixture&)> before; // server and disk before the start
    std::function<void(Launcher&)> after;    // what the player does then
    bool fixedNote = true;
};

// Sets the list and the status together, so that the 500 of the offline state does not carry over
// into the next one.
void serve(AppFixture& f, const QList<LKBuild>& builds, int status = 200)
{
    f.index = lkTestIndex(builds);
    f.indexStatus = status;
}

LKBuild published(const QString& file = "stall.zip")
{
    return lkTestBuild("same", "2026-10-18T08:24:00Z", file, 100000);
}

void settle(Launcher& l)
{
    // A timeout here returns from this helper only and the caller carries on, so everyFixedText()
    // asks currentTestFailed() afterwards.
    QTRY_VERIFY(lkText(l, "statusTitle") != statusText::checking);
}

QList<State> states()
{
    const auto withRecord = [](const QByteArray& record) {
        // The record is captured by value: the returned function is kept in a State and runs after
        // this call has ended.
        return [record](AppFixture& f) {
            f.installGame(record);
            serve(f, {published()});
        };
    };
    return {
        {"checking", [](AppFixture& f) { serve(f, {published()}); }, nullptr},
        {"not installed", [](AppFixture& f) { serve(f, {published()}); }, settle},
        {"current", withRecord(sameRecord), settle},
        {"newer", withRecord(oldRecord), settle},
        {"local newer", withRecord(newerLocal), settle},
        {"unknown version",
         [](AppFixture& f) {
             f.installGame();
             serve(f, {published()});
         },
         settle},
        {"offline", [](AppFixture& f) { serve(f, {}, 500); }, settle},
        {"no build for the platform",
         [](AppFixture& f) {
             // The list is not empty, but its one build is for another platform, which is a
             // different state from a server that fails.
             serve(f, {lkTestBuild("x", "2026-10-18T08:24:00Z", "a.zip", 1, "windows")});
         },
         settle},
        {"downloading", withRecord(oldRecord),
         [](Launcher& l) {
             // The check made at the start has to end first, so that the newer build is known when
             // the button is tapped. The archive stalls, so the download is still running when the
             // window is drawn.
             settle(l);
             l.checkTapped();
             QVERIFY(l.busy());
         }},
        {"cancelled", withRecord(oldRecord),
         [](Launcher& l) {
             settle(l);
             l.checkTapped();
             l.cancelTapped();
             QTRY_VERIFY(!l.busy());
         }},
        {"download failed",
         [](AppFixture& f) {
             f.installGame(oldRecord);
             serve(f, {lkTestBuild("new", "2026-10-18T08:24:00Z", "missing.zip", 100)});
         },
         [](Launcher& l) {
             settle(l);
             l.checkTapped();
             QTRY_VERIFY(!l.busy());
         }},
        {"game would not start",
         [](AppFixture& f) {
             f.installGame(sameRecord);
             // Without an execute bit the system refuses to run the file, while the game still
             // counts as installed and current.
             QFile::setPermissions(f.gameDir() + "/Boiskor.app/AppRun",
                                   QFile::ReadOwner | QFile::WriteOwner);
             serve(f, {published()});
         },
         [](Launcher& l) {
             settle(l);
             l.playTapped();
             QTRY_COMPARE(lkText(l, "statusTitle"), statusText::startFailed);
         },
         false},
    };
}

// The control drawn alone at the scale over background.
QImage drawn(QWidget* control, qreal scale, const QColor& background)
{
    QImage image(control->size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(background);
    // DrawChildren alone leaves out DrawWindowBackground, which could paint the widget's own
    // backdrop over the fill that ink() compares with.
    control->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Bounding box of what differs visibly from background, in points, leaving out corner
// squares of the given size (a rounded control's corners show what is behind it).
QRectF ink(const QImage& image, const QColor& background, qreal corner = 0)
{
    QRect box;
    const int c = qCeil(corner * image.devicePixelRatio());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool inCorner =
                (x < c || x >= image.width() - c) && (y < c || y >= image.height() - c);
            if (inCorner)
                continue;
            const QColor c = image.pixelColor(x, y);
            // The largest difference of the three channels decides. On white a grey of 215 differs
            // by 40 and is passed over as faint smoothing, while 214 counts as ink.
            const int d = std::max({std::abs(c.red() - background.red()),
                                    std::abs(c.green() - background.green()),
                                    std::abs(c.blue() - background.blue())});
            if (d > 40)
                box |= QRect(x, y, 1, 1);
        }
    // Pixels go back to points: a box starting at pixel 8 and 40 wide at scale 2 becomes 4 and 20.
    // With no ink the box stays null, which callers test before using it.
    const qreal s = image.devicePixelRatio();
    return box.isNull() ? QRectF()
                        : QRectF(box.x() / s, box.y() / s, box.width() / s, box.height() / s);
}

// Margins from the ink to each edge: left, top, right, bottom.
QString describe(const QRectF& box, const QSizeF& size)
{
    return QStringLiteral("ink %1,%2 – %3,%4 in %5×%6")
        .arg(box.left())
        .arg(box.top())
        .arg(box.right())
        .arg(box.bottom())
        .arg(size.width())
        .arg(size.height());
}

// Checks one control; a failure is described in failures.
void check(QWidget* control, qreal scale, const QString& where, QStringList& failures)
{
    QColor background = Qt::white;
    QMarginsF need(0, 0, 0, 0);
    QString text;
    qreal corner = 0;
    if (auto* button = qobject_cast<LKButton*>(control)) {
        need = QMarginsF(margin, margin, margin, margin);
        text = button->title();
        corner = button->cornerRadius();
    } else if (auto* link = qobject_cast<LKLink*>(control)) {
        // Anchored at its right end, free at the left.
        need = QMarginsF(margin, 0, 0, 0);
        text = link->text();
    } else if (auto* label = qobject_cast<LKLabel*>(control)) {
        text = label->text();
        if (label->wordWrap())
            return; // the status note: checked for cuts by the caller
        if (label->shownText() != text)
            failures << QStringLiteral("%1: \"%2\" is cut to \"%3\"")
                            .arg(where, text, label->shownText());
        // Only the side opposite the alignment needs room; the side the text is anchored to may
        // touch the edge.
        need = label->alignment() & Qt::AlignRight ? QMarginsF(margin, 0, 0, 0)
                                                   : QMarginsF(0, 0, margin, 0);
    } else if (auto* panel = qobject_cast<LKVersionPanel*>(control)) {
        need = QMarginsF(margin, margin, margin, margin);
        text = panel->leftTitle();
        corner = 14;
    }
    if (text.isEmpty())
        return;
    QImage image = drawn(control, scale, Qt::white);
    // Taken at the middle of the top edge, one pixel down, clear of the text. Compared with white,
    // the fill itself would count as ink and reach the edges.
    if (corner > 0) // what a rounded control filled itself with, on white
        background = image.pixelColor(image.width() / 2, 1);
    const QRectF box = ink(image, background, corner);
    if (box.isNull()) {
        failures << QStringLiteral("%1: \"%2\" drew nothing").arg(where, text);
        return;
    }
    // A 100×30 button with 4 points on each side allows ink from 4,4 to 96,26; ink that just
    // touches that line passes.
    const QRectF allowed = QRectF(QPointF(0, 0), QSizeF(control->size())).marginsRemoved(need);
    if (!allowed.contains(box))
        failures
            << QStringLiteral("%1: \"%2\" %3").arg(where, text, describe(box, control->size()));
}

} // namespace

void TestTextFit::initTestCase()
{
    qputenv("TZ", "UTC");
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_fixture->archives.insert("stall.zip",
                               {QByteArray(100000, 's'), 200, AppFixture::Archive::stall});
}

void TestTextFit::cleanup()
{
    // Runs after each row, failed ones too; otherwise the fallback font would stay on for a later
    // row that wants Inter.
    qunsetenv("LK_NO_INTER");
}

void TestTextFit::everyFixedText_data()
{
    QTest::addColumn<bool>("inter");
    QTest::addColumn<qreal>("scale");
    QTest::newRow("Inter, scale 1") << true << 1.0;
    QTest::newRow("Inter, scale 2") << true << 2.0;
    QTest::newRow("fallback font, scale 1") << false << 1.0;
    QTest::newRow("fallback font, scale 2") << false << 2.0;
}

void TestTextFit::everyFixedText()
{
    QFETCH(bool, inter);
    QFETCH(qreal, scale);
    if (!inter)
        qputenv("LK_NO_INTER", "1");
    QCOMPARE(LK::usesInter(), inter);

    QStringList failures;
    for (const State& state : states()) {
        auto launcher = m_fixture->make();
        state.before(*m_fixture);
        launcher->applicationDidFinishLaunching({"boiskor-launcher"});
        if (state.after)
            state.after(*launcher);
        // A wait that failed inside a state's function leaves the window in some other state, so
        // measuring it would add misleading failures.
        if (QTest::currentTestFailed())
            return;
        const QWidget* root = launcher->window();
        for (QWidget* control : root->findChildren<QWidget*>()) {
            if (!control->isVisible())
                continue;
            const QString where = QStringLiteral("%1, %2").arg(
                QLatin1String(state.name), control->objectName().isEmpty()
                                               ? QLatin1String(control->metaObject()->className())
                                               : control->objectName());
            check(control, scale, where, failures);
        }
        if (state.fixedNote) {
            // The update's size follows the fixed text once it is known; its figures vary and
            // may be cut, the fixed text never.
            const LKLabel* label = lkControl<LKLabel>(*launcher, "statusNote");
            const QString full = label->text();
            // With "A. Do pobrania: 5 MB" this keeps "A."; without the suffix indexOf() gives -1
            // and left(-1) returns the whole note, so fixed equals full.
            const QString fixed = full.left(full.indexOf(QStringLiteral(" Do pobrania:")));
            const QString note = label->shownText();
            const QString shown = QString(note).remove(QChar(0x2026)).simplified();
            // Two ways to fail: the fixed part is not there in full, or a note without a size ends
            // in an ellipsis.
            if (!shown.startsWith(fixed.simplified()) ||
                (fixed == full && note.endsWith(QChar(0x2026))))
                failures << QStringLiteral("%1: the note is cut: %2").arg(state.name, note);
        }
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

void TestTextFit::textsOnOneLineShareABaseline_data()
{
    QTest::addColumn<bool>("inter");
    QTest::addColumn<QString>("right"); // the version line; long ones are squeezed
    QTest::newRow("Inter") << true << "MMMM";
    QTest::newRow("fallback font") << false << "MMMM";
    QTest::newRow("squeezed right-hand text") << true << QString(50, QChar('M'));
}

void TestTextFit::textsOnOneLineShareABaseline()
{
    QFETCH(bool, inter);
    QFETCH(QString, right);
    if (!inter)
        qputenv("LK_NO_INTER", "1");
    auto launcher = m_fixture->make();
    serve(*m_fixture, {published()});
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    settle(*launcher);
    auto* left = lkControl<LKLabel>(*launcher, "progressText");
    auto* version = lkControl<LKLabel>(*launcher, "progressVersion");
    // Letters without descenders: the lowest ink row is the baseline.
    left->setText("MMMM");
    version->setText(right);
    // Each label is drawn into its own image, so equal ink bottoms mean a shared baseline only if
    // the labels themselves sit at the same height.
    QCOMPARE(left->y(), version->y());
    QCOMPARE(left->baselineOrigin().y(), version->baselineOrigin().y());
    for (const qreal scale : {1.0, 2.0}) {
        const QImage a = drawn(left, scale, Qt::white);
        const QImage b = drawn(version, scale, Qt::white);
        const QRectF inkA = ink(a, Qt::white);
        const QRectF inkB = ink(b, Qt::white);
        // Two null boxes would have equal bottoms of 0 and pass the comparison.
        QVERIFY(!inkA.isNull() && !inkB.isNull());
        QCOMPARE(inkA.bottom(), inkB.bottom());
    }
}

QTEST_MAIN(TestTextFit)
#include "tst_textfit.moc"
