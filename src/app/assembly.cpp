/*
 * Creates the launcher window's controls, lays them out on the cards and wires them to the
 * launcher. createControls has to run first, with m_ui already set: it fills the members that
 * assembleWindow then configures, connects and places. assembleWindow ends by calling
 * setUpKeyboard, which needs those controls to exist, and by fitting the window to the screen. The
 * order of the place calls is also the reading order, so moving a block changes what is read
 * first, not just the code's layout.
 */
#include "launcher.h"
#include "release/server.h"
#include "ui/backdrop.h"
#include "ui/button.h"
#include "ui/changelogview.h"
#include "ui/focusring.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/menubutton.h"
#include "ui/pathfield.h"
#include "ui/row.h"
#include "ui/segments.h"
#include "ui/switch.h"
#include "ui/versionpanel.h"

#include <QUrl>

// Copies a changelog entry into the view's own type; no entry stays no entry.
std::optional<LKChangelogView::Entry>
lkChangelogViewEntry(const std::optional<LKChangelogEntry>& entry)
{
    if (!entry)
        return std::nullopt;
    return LKChangelogView::Entry{entry->date, entry->title, entry->items, entry->fixes};
}

namespace {

// Hands back the same pointer with its concrete type, so a control can be created, named and
// stored in its member in one expression.
template <typename T> T* named(T* view, const char* name)
{
    view->setObjectName(QLatin1String(name));
    return view;
}

void setTextColor(QLabel* label, const QColor& color)
{
    // palette() gives a read-only reference, so a copy is changed and set back; the other colour
    // roles stay as they were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

void Launcher::createControls()
{
    // Children of the root from the start, so they live and die with the window; the
    // assembly gives them their frames and order.
    QWidget* root = m_ui->root();
    using Kind = LKButton::Kind;
    m_versions = named(new LKVersionPanel(root), "versions");
    m_autoSwitch = named(new LKSwitch(root), "autoSwitch");
    m_pathField = named(new LKPathField(root), "pathField");
    m_play = named(
        new LKButton(QStringLiteral("Graj"), Kind::primary, QStringLiteral("play_arrow"), 20, root),
        "play");
    m_cancel =
        named(new LKButton(QStringLiteral("Anuluj"), Kind::soft, std::nullopt, 14, root), "cancel");
    m_openFolder = named(new LKButton(QStringLiteral("Otwórz"), Kind::soft, std::nullopt, 14, root),
                         "openFolder");
    m_statusIcon = named(new LKStateIcon(root), "statusIcon");
    m_statusTitle = named(new LKLabel(QString(), root), "statusTitle");
    m_statusNote = named(new LKLabel(QString(), root), "statusNote");
    m_check = named(new LKButton(QStringLiteral("Sprawdź aktualizacje"), Kind::soft,
                                 QStringLiteral("refresh"), 13, root),
                    "check");
    m_changelog = named(new LKChangelogView(root), "changelog");
    m_progressText = named(new LKLabel(QString(), root), "progressText");
    m_progressVersion = named(new LKLabel(QString(), root), "progressVersion");
    m_segments = named(new LKSegments(root), "segments");
    m_menuButton = named(new LKMenuButton(root), "menuButton");
    // Only direct children are hidden, so the inner widgets of a composed control keep their own
    // visibility. The name is the filter: a control added above without named() would not be
    // hidden here.
    for (QWidget* control : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!control->objectName().isEmpty())
            control->hide(); // shown when placed
}

void Launcher::assembleWindow()
{
    LKLayout& ui = *m_ui;
    window()->installEventFilter(this); // close requests come to windowShouldClose
    const QRect info = LKLayout::infoCard;
    const QRect status = LKLayout::statusCard;
    const QRect changes = LKLayout::changelogCard;
    const QRect progress = LKLayout::progressCard;
    using LK::Weight;

    // First in reading order: the top right corner, level with the logo, flush with the cards.
    const int side = qRound(LK::menuButton().side);
    m_menuButton->setAccessibleName(QStringLiteral("Menu"));
    // The focus state is read at the click, not when connecting, so openMenu learns whether the
    // button held the keyboard focus at that moment.
    connect(m_menuButton, &LKMenuButton::clicked, this,
            [this] { openMenu(m_menuButton->hasFocus()); });
    ui.place(m_menuButton, info.x() + info.width() - side, 22, side, side);

    ui.label(QStringLiteral("Informacje o grze"), info.x() + 24, info.y() + 14, 400, 28, 21,
             Weight::semibold, LK::ink());
    ui.label(QStringLiteral("Sprawdź aktualizacje i zarządzaj instalacją gry."), info.x() + 24,
             info.y() + 46, 480, 22);
    ui.inInfo(m_versions, 24, 76, 485, 78);
    ui.inInfo(new LKRow, 24, 164, 485, 38);

    // The switch starts from the session's setting; later changes go through toggleAuto.
    m_autoSwitch->setOn(m_session->autoUpdate());
    // The visible caption is a separate label, so the switch needs the same words as its own name
    // for a screen reader.
    m_autoSwitch->setAccessibleName(QStringLiteral("Aktualizuj automatycznie przy uruchomieniu"));
    connect(m_autoSwitch, &LKSwitch::clicked, this, &Launcher::toggleAuto);
    ui.inInfo(m_autoSwitch, 36, 170, 46, 26);
    ui.label(QStringLiteral("Aktualizuj automatycznie przy uruchomieniu"), info.x() + 96,
             info.y() + 172, 400, 22, 14, Weight::medium, LK::ink());
    ui.label(QStringLiteral("Katalog gry"), info.x() + 24, info.y() + 214, 300, 20, 14,
             Weight::semibold, LK::ink());
    // The rows share the right edge at 509: the path field ends at 24 + 385 = 409 and the folder
    // button, 8 further on, at 417 + 92. The buttons below do the same with 24 + 340 = 364 and 372
    // + 137. Changing one width means changing its neighbour.
    ui.inInfo(m_pathField, 24, 236, 385, 32);
    connect(m_openFolder, &LKButton::clicked, this, &Launcher::openGameFolder);
    ui.link()->setOpener([this](const QUrl& url) { openWebsite(url); });
    ui.inInfo(m_openFolder, 417, 236, 92, 32);
    connect(m_pathField, &LKPathField::clicked, this, &Launcher::chooseFolder);
    connect(m_play, &LKButton::clicked, this, &Launcher::playTapped);
    ui.inInfo(m_play, 24, 284, 340, 50);
    connect(m_cancel, &LKButton::clicked, this, &Launcher::cancelTapped);
    m_cancel->setFontSize(15);
    ui.inInfo(m_cancel, 372, 284, 137, 50);

    ui.place(m_statusIcon, status.x() + 18, status.y() + 14, 44, 44);
    // The status is what a screen reader announces as it changes.
    m_statusTitle->setLive(true);
    m_statusNote->setLive(true);
    m_statusTitle->setFont(LK::font(15, Weight::semibold));
    setTextColor(m_statusTitle, LK::ink());
    // The title has a single line and is cut with an ellipsis, while the note below may wrap onto
    // a second line.
    m_statusTitle->setElideMode(Qt::ElideRight);
    // The texts end at 76 + 262 = 338, 7 short of the check button at 345; a wider text would run
    // under it.
    ui.place(m_statusTitle, status.x() + 76, status.y() + 10, 262, 20);
    m_statusNote->setFont(LK::mono(12));
    setTextColor(m_statusNote, LK::note());
    m_statusNote->setWordWrap(true);
    m_statusNote->setMaximumLineCount(2);
    ui.place(m_statusNote, status.x() + 76, status.y() + 32, 262, 34);
    connect(m_check, &LKButton::clicked, this, &Launcher::checkTapped);
    ui.place(m_check, status.x() + 345, status.y() + 17, 170, 38);

    // Leaves 24 free on either side, 12 above and 8 below, since 12 + height - 20 ends 8 before
    // the card's edge.
    ui.place(m_changelog, changes.x() + 24, changes.y() + 12, changes.width() - 48,
             changes.height() - 20);
    // Placed again after the changelog, so the link is read after the list it sits beside.
    const QRect linkFrame = ui.link()->geometry();
    // The link gets back the frame it already had, so only its place in the order changes.
    ui.place(ui.link(), linkFrame.x(), linkFrame.y(), linkFrame.width(), linkFrame.height());

    // One line, one baseline: both texts are centred the same way.
    m_progressText->setFont(LK::mono(14));
    m_progressText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTextColor(m_progressText, LK::ink());
    ui.place(m_progressText, progress.x() + 18, progress.y() + 11, 480, 22);
    m_progressVersion->setFont(LK::mono(14));
    setTextColor(m_progressVersion, LK::ink());
    m_progressVersion->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The box ends 18 before the card's right edge, matching the left margin of the progress text;
    // right alignment keeps the text at that edge whatever its length.
    ui.place(m_progressVersion, progress.x() + progress.width() - 18 - 420, progress.y() + 11, 420,
             22);
    ui.place(m_segments, progress.x() + 18, progress.y() + 40, progress.width() - 36, 22);

    setUpKeyboard();
    m_ui->fitToScreen();
}

void Launcher::setUpKeyboard()
{
    // Tab follows the reading order; the ring shows where keyboard focus is.
    const QList<QWidget*> order = {m_menuButton, m_autoSwitch, m_pathField, m_openFolder,
                                   m_play,       m_cancel,     m_check,     m_ui->link()};
    // Created after the controls, so it stacks above them as a later sibling.
    auto* ring = named(new LKFocusRing(m_ui->root()), "focusRing");
    for (qsizetype i = 0; i < order.size(); ++i) {
        ring->track(order[i]);
        // Each call links one neighbouring pair, front to back: eight widgets give seven links. A
        // new control has to be added to the list at its reading position to be tracked and
        // reached in turn.
        if (i > 0)
            QWidget::setTabOrder(order[i - 1], order[i]);
    }
    installKeys();
}
